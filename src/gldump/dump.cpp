// Text and JSON forms of a decoded GOP list.
#include "gldump/dump.h"

#include <algorithm>
#include <span>
#include <string_view>
#include <vector>

#include "goplist/gop_list_file.h"

namespace gopscan {

namespace {

// Renders a gop_list or frame_location already in memory as text or JSON, reading no file and
// checking no values. Both list forms print the totals, then the entries, then the sequence
// headers. Extension fields come from shared tables that pair a name with a member pointer, so
// text and JSON use the same names in the same order. The text form measures its table before
// printing it and carries a running byte offset from one header record to the next. The JSON
// helpers append to a string the caller owns, and commas are written ahead of each following item.
std::string pad_left(const std::string& text, size_t width) {
    return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
}

// Items joined by ", " and broken into lines of at most `width` characters where they fit,
// each line after the first indented by `indent` spaces.
std::string wrap_fields(const std::string& lead, const std::vector<std::string>& items,
                        size_t indent, size_t width) {
    std::string text = lead;
    size_t line_length = lead.size();
    bool line_empty = true;
    for (size_t i = 0; i < items.size(); ++i) {
        // The comma is part of the item, so it counts towards the width and never starts a line.
        const std::string item = items[i] + (i + 1 < items.size() ? "," : "");
        // The 1 is the space before the item: at width 100, a line of 90 and an item of 10 make
        // 101, so the item moves down. An item too long for any line still goes out whole, because
        // an empty line is never broken again. The first item stays behind the lead for the same
        // reason, and gets no space, so the lead must end in its own.
        if (!line_empty && line_length + 1 + item.size() > width) {
            text += '\n' + std::string(indent, ' ');
            line_length = indent;
            line_empty = true;
        }
        if (!line_empty) {
            text += ' ';
            ++line_length;
        }
        text += item;
        line_length += item.size();
        line_empty = false;
    }
    return text + '\n';
}

std::vector<std::string> named_values(const sequence_header& header,
                                      std::span<const sequence_header_field> fields) {
    std::vector<std::string> items;
    for (const sequence_header_field& field : fields) {
        // The member pointer picks the field out of this header, so one table serves every record.
        items.push_back(std::string(field.name) + ' ' + std::to_string(header.*field.member));
    }
    return items;
}

// Prints the 64 values as eight rows in array order, without rearranging them into a block's rows
// and columns. Cells are four characters wide, so values up to 999 keep a space between them;
// longer ones are not cut, since pad_left only adds.
std::string matrix_text(std::string_view name, const uint16_t (&matrix)[64]) {
    std::string text = "  " + std::string(name) + " (in the order transmitted):\n";
    for (size_t row = 0; row < 8; ++row) {
        text += "   ";
        for (size_t column = 0; column < 8; ++column)
            text += pad_left(std::to_string(matrix[row * 8 + column]), 4);
        text += '\n';
    }
    return text;
}

// The caller supplies the record's position, because it depends on the sizes of the records before
// it. Only the extension lines are wrapped to the width below.
std::string header_text(size_t index, size_t file_offset, const sequence_header& h) {
    constexpr size_t width = 100;
    std::string text = "sequence header " + std::to_string(index) + ": " +
                       std::to_string(sequence_header_record_size(h)) + " bytes at byte " +
                       std::to_string(file_offset) + "\n";
    text += "  size " + std::to_string(h.horizontal_size_value) + "x" +
            std::to_string(h.vertical_size_value) + ", aligned " + std::to_string(h.aligned_width) +
            "x" + std::to_string(h.aligned_height) + "\n";
    text += "  aspect_ratio_information " + std::to_string(h.aspect_ratio_information) +
            ", frame_rate_code " + std::to_string(h.frame_rate_code) +
            ", constrained_parameters_flag " + std::to_string(h.constrained_parameters_flag) + "\n";
    // The stream counts the bit rate in units of 400 bit/s and the VBV buffer in 16384 bits.
    text += "  bit_rate_value " + std::to_string(h.bit_rate_value) + " (" +
            std::to_string(int64_t{h.bit_rate_value} * 400) + " bit/s), vbv_buffer_size_value " +
            std::to_string(h.vbv_buffer_size_value) + " (" +
            std::to_string(int64_t{h.vbv_buffer_size_value} * 16384) + " bits)\n";
    // This line appears only when both matrices are absent. When just one is loaded, that one is
    // printed and the other goes unmentioned.
    if (!h.load_intra_quantiser_matrix && !h.load_non_intra_quantiser_matrix) {
        text += "  quantiser matrices: none loaded\n";
    }
    if (h.load_intra_quantiser_matrix)
        text += matrix_text("intra_quantiser_matrix", h.intra_quantiser_matrix);
    if (h.load_non_intra_quantiser_matrix) {
        text += matrix_text("non_intra_quantiser_matrix", h.non_intra_quantiser_matrix);
    }
    struct extension {
        const char* name;
        int32_t present;
        std::span<const sequence_header_field> fields;
    };
    // One table lets the loop below treat the three extensions alike. An absent one still gets a
    // line of its own, so the reader can tell it from one left out.
    const extension extensions[] = {
        {"sequence extension", h.has_sequence_extension, sequence_extension_fields},
        {"sequence display extension", h.has_sequence_display_extension,
         sequence_display_extension_fields},
        {"sequence scalable extension", h.has_sequence_scalable_extension,
         sequence_scalable_extension_fields},
    };
    for (const extension& e : extensions) {
        if (e.present) {
            text +=
                wrap_fields("  " + std::string(e.name) + ": ", named_values(h, e.fields), 4, width);
        } else {
            text += "  no " + std::string(e.name) + "\n";
        }
    }
    return text;
}

std::string entries_text(const gop_list& list) {
    const char* headings[] = {"entry", "offset", "first_frame", "frame_count", "sequence_header"};
    std::vector<std::vector<std::string>> rows;
    rows.reserve(list.entries.size());
    size_t widths[5];
    // Columns start at their heading's width and only grow: "offset" takes 6 characters, and an
    // entry at 1048576 widens it to 7. With no entries the table is just its heading line.
    for (size_t c = 0; c < 5; ++c) widths[c] = std::string_view(headings[c]).size();
    for (size_t i = 0; i < list.entries.size(); ++i) {
        const gop_entry& e = list.entries[i];
        std::vector<std::string> row = {
            std::to_string(i), std::to_string(e.offset), std::to_string(e.first_frame),
            std::to_string(e.frame_count), std::to_string(e.sequence_header)};
        // Measured before the row is moved away. Nothing can be printed until the last entry has
        // been seen, as it may still widen a column.
        for (size_t c = 0; c < 5; ++c) widths[c] = std::max(widths[c], row[c].size());
        rows.push_back(std::move(row));
    }
    std::string text;
    // `cell` maps a column number to its text, so the headings and the rows go through the same
    // padding and stay aligned.
    auto add_line = [&](auto&& cell) {
        for (size_t c = 0; c < 5; ++c) text += (c == 0 ? "" : "  ") + pad_left(cell(c), widths[c]);
        text += '\n';
    };
    add_line([&](size_t c) { return std::string(headings[c]); });
    for (const std::vector<std::string>& row : rows) add_line([&](size_t c) { return row[c]; });
    return text;
}

// Appends one "key": value pair with no comma on either side; the caller separates pairs. The key
// is copied without escaping, so it must not hold quotes or backslashes.
void json_number(std::string& out, std::string_view key, int64_t value) {
    out += '"';
    out += key;
    out += "\": ";
    out += std::to_string(value);
}

// Writes the separator before each field, so the object must already hold a member when this is
// called.
void json_fields(std::string& out, const sequence_header& h,
                 std::span<const sequence_header_field> fields, const char* separator) {
    for (const sequence_header_field& field : fields) {
        out += separator;
        json_number(out, field.name, h.*field.member);
    }
}

void json_matrix(std::string& out, std::string_view key, const uint16_t (&matrix)[64],
                 const char* separator) {
    out += separator;
    out += '"';
    out += key;
    out += "\": [";
    for (size_t i = 0; i < 64; ++i) {
        if (i != 0) out += ", ";
        out += std::to_string(matrix[i]);
    }
    out += ']';
}

// The record's fields in file order, by their names; a matrix only when its load flag is set,
// an extension's fields only when its presence flag is set, as the file holds them.
void json_header(std::string& out, const sequence_header& h) {
    // Ends in the same six spaces as the opening below, so the members line up.
    constexpr const char* separator = ",\n      ";
    out += "    {\n      ";
    // The first field goes out alone because the opening brace has already placed the line break
    // and indent. The rest follow from index 1, each behind a separator; the table therefore must
    // not be empty.
    json_number(out, sequence_header_fields[0].name, h.*sequence_header_fields[0].member);
    json_fields(out, h, std::span(sequence_header_fields).subspan(1), separator);
    if (h.load_intra_quantiser_matrix)
        json_matrix(out, "intra_quantiser_matrix", h.intra_quantiser_matrix, separator);
    out += separator;
    json_number(out, "load_non_intra_quantiser_matrix", h.load_non_intra_quantiser_matrix);
    if (h.load_non_intra_quantiser_matrix) {
        json_matrix(out, "non_intra_quantiser_matrix", h.non_intra_quantiser_matrix, separator);
    }
    out += separator;
    json_number(out, "has_sequence_extension", h.has_sequence_extension);
    if (h.has_sequence_extension) json_fields(out, h, sequence_extension_fields, separator);
    out += separator;
    json_number(out, "has_sequence_display_extension", h.has_sequence_display_extension);
    if (h.has_sequence_display_extension)
        json_fields(out, h, sequence_display_extension_fields, separator);
    out += separator;
    json_number(out, "has_sequence_scalable_extension", h.has_sequence_scalable_extension);
    if (h.has_sequence_scalable_extension)
        json_fields(out, h, sequence_scalable_extension_fields, separator);
    out += "\n    }";
}

}  // namespace

std::string format_list_text(const std::string& name, const gop_list& list) {
    std::string text = "GOP list " + name + ", version " + gop_list_version + "\n";
    text += "  stream size       " + std::to_string(list.stream_size) + " bytes\n";
    text += "  total frames      " + std::to_string(list.total_frames) + "\n";
    text += "  entries           " + std::to_string(list.entries.size()) + "\n";
    text += "  sequence headers  " + std::to_string(list.sequence_headers.size()) + "\n\n";
    text += entries_text(list);
    // Records start after the head and the fixed-size entries. Their own sizes vary with what each
    // header holds, so later positions are found by adding up sizes rather than by multiplying.
    size_t file_offset = gop_list_head_size + gop_list_entry_size * list.entries.size();
    size_t i = 0;
    for (const sequence_header& h : list.sequence_headers) {
        text += '\n';
        text += header_text(i++, file_offset, h);
        // Advanced only after printing, so each header shows where its own record begins.
        file_offset += sequence_header_record_size(h);
    }
    return text;
}

// Takes no file name, unlike the text form, so no outside text needs escaping. The version is
// written as a string, the totals and counts as plain numbers.
std::string format_list_json(const gop_list& list) {
    std::string out = "{\n  \"version\": \"";
    out += gop_list_version;
    out += "\",\n  ";
    json_number(out, "stream_size", list.stream_size);
    out += ",\n  ";
    json_number(out, "total_frames", list.total_frames);
    out += ",\n  ";
    json_number(out, "entry_count", static_cast<int64_t>(list.entries.size()));
    out += ",\n  ";
    json_number(out, "sequence_header_count", static_cast<int64_t>(list.sequence_headers.size()));
    out += ",\n  \"entries\": [";
    for (size_t i = 0; i < list.entries.size(); ++i) {
        const gop_entry& e = list.entries[i];
        // The comma goes before every entry but the first, as JSON allows none after the last. An
        // empty list leaves only whitespace between the brackets, which is still a valid array.
        out += i == 0 ? "\n    {" : ",\n    {";
        json_number(out, "offset", e.offset);
        out += ", ";
        json_number(out, "first_frame", e.first_frame);
        out += ", ";
        json_number(out, "frame_count", e.frame_count);
        out += ", ";
        json_number(out, "sequence_header", e.sequence_header);
        out += '}';
    }
    out += "\n  ],\n  \"sequence_headers\": [";
    bool first = true;
    for (const sequence_header& h : list.sequence_headers) {
        // Same comma rule as for the entries; json_header supplies the indent and braces but no
        // comma.
        out += first ? "\n" : ",\n";
        first = false;
        json_header(out, h);
    }
    out += "\n  ]\n}\n";
    return out;
}

// One line ending in a newline, with label and value separated by single spaces, so it splits
// easily on blanks.
std::string format_frame_text(const frame_location& location) {
    return "entry " + std::to_string(location.entry) + " offset " +
           std::to_string(location.offset) + " first_frame " +
           std::to_string(location.first_frame) + " skip " + std::to_string(location.skip) + "\n";
}

// The same four values in the same order as the text form, as an object on one line.
std::string format_frame_json(const frame_location& location) {
    std::string out = "{";
    json_number(out, "entry", static_cast<int64_t>(location.entry));
    out += ", ";
    json_number(out, "offset", location.offset);
    out += ", ";
    json_number(out, "first_frame", location.first_frame);
    out += ", ";
    json_number(out, "skip", location.skip);
    return out + "}\n";
}

}  // namespace gopscan
