// The list file reader: every expected list decodes to what its decoding says and encodes back
// to the same bytes; damaged lists are refused with a reason naming the place; frame lookup.
#include "goplist/gop_list_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "gldump/json_value.h"
#include "gldump/sample_lists.h"
#include "goplist/gop_list_file.h"
#include "support/temp_dir.h"

namespace gopscan {
namespace {

using testing::expected_lists;
using testing::field_groups;
using testing::full_list;
using testing::json_value;
using testing::parse_json;
using testing::read_file;
using testing::test_data;

// Tests decode_gop_list from three sides: recorded lists against their JSON decodings, lists made
// by full_list through encode_gop_list and back, and good bytes damaged with put32 and put64 or
// cut short. A refusal has to come with a reason that names the place. The lookups of locate_frame
// then run on lists that were decoded first, as they lean on the joined frame ranges that decoding
// enforces. Byte positions follow one layout: a head of 56 bytes, 28 bytes for each entry, then
// the sequence header records, whose size depends on their flags.
json_value expected_decoding(const std::string& list_name) {
    const std::string json_name = list_name.substr(0, list_name.size() - 3) + ".json";
    const std::vector<uint8_t> bytes = read_file(test_data("expected/" + json_name));
    std::optional<json_value> value = parse_json(std::string(bytes.begin(), bytes.end()));
    EXPECT_TRUE(value) << json_name << " is not JSON";
    return value ? *value : json_value{};
}

// A missing key is recorded as a failure and read as 0, so the test goes on to its other fields.
// Where a key may rightly be absent, the caller has to look for it first.
int64_t number(const json_value& object, std::string_view key) {
    const json_value* value = object.find(key);
    EXPECT_TRUE(value != nullptr && value->type == json_value::kind::number) << "no number " << key;
    return value != nullptr ? value->number : 0;
}

// Comparing bytes takes in the matrices and any field added later. A change that brought padding
// into the record would break this, because padding bytes have no set value.
bool same_record(const sequence_header& a, const sequence_header& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;  // the record has no padding
}

// Overwrites four bytes in the file's order, lowest byte first. The value turns unsigned before
// the shift, so -1 becomes four bytes of 0xFF. The bytes must already be there: nothing is
// appended.
void put32(std::vector<uint8_t>& bytes, size_t at, int32_t value) {
    for (size_t i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * i));
}

// The same for the 8-byte fields: INT64_MAX becomes seven bytes of 0xFF and then 0x7F.
void put64(std::vector<uint8_t>& bytes, size_t at, int64_t value) {
    for (size_t i = 0; i < 8; ++i)
        bytes[at + i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
}

TEST(gop_list_reader, expected_lists_decode_to_their_decodings_and_encode_back_unchanged) {
    const std::vector<std::string> names = expected_lists();
    // With no names the loop below would check nothing and the test would still pass.
    ASSERT_FALSE(names.empty());
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> bytes = read_file(test_data("expected/" + name));
        gop_list list;
        std::string reason;
        ASSERT_TRUE(decode_gop_list(bytes, list, reason)) << reason;
        // Encoding back to identical bytes shows that decoding kept everything the file holds,
        // including what the JSON comparison below doesn't look at.
        EXPECT_EQ(encode_gop_list(list), bytes);

        const json_value expected = expected_decoding(name);
        EXPECT_EQ(list.stream_size, number(expected, "stream_size"));
        EXPECT_EQ(list.total_frames, number(expected, "total_frames"));
        // Both counts must match before the loops, which index the list and the decoding together.
        ASSERT_EQ(static_cast<int64_t>(list.entries.size()), number(expected, "entry_count"));
        ASSERT_EQ(static_cast<int64_t>(list.sequence_headers.size()),
                  number(expected, "sequence_header_count"));
        const json_value& entries = *expected.find("entries");
        ASSERT_EQ(entries.items.size(), list.entries.size());
        for (size_t i = 0; i < list.entries.size(); ++i) {
            const gop_entry& entry = list.entries[i];
            EXPECT_EQ(entry.offset, number(entries.items[i], "offset")) << "entry " << i;
            EXPECT_EQ(entry.first_frame, number(entries.items[i], "first_frame")) << "entry " << i;
            EXPECT_EQ(entry.frame_count, number(entries.items[i], "frame_count")) << "entry " << i;
            EXPECT_EQ(entry.sequence_header, number(entries.items[i], "sequence_header"))
                << "entry " << i;
        }

        const json_value& headers = *expected.find("sequence_headers");
        ASSERT_EQ(headers.items.size(), list.sequence_headers.size());
        // Records vary in size, so their places can only be found by adding up. For mpeg2_open the
        // sum starts at 56 + 28 * 4 = 168, and each record then moves it on by its own size.
        size_t file_offset = gop_list_head_size + gop_list_entry_size * list.entries.size();
        for (size_t i = 0; i < list.sequence_headers.size(); ++i) {
            SCOPED_TRACE("sequence header " + std::to_string(i));
            const sequence_header& h = list.sequence_headers[i];
            const json_value& e = headers.items[i];
            EXPECT_EQ(static_cast<int64_t>(file_offset), number(e, "file_offset"));
            EXPECT_EQ(static_cast<int64_t>(sequence_header_record_size(h)),
                      number(e, "record_size"));
            file_offset += sequence_header_record_size(h);
            // A field that the decoding leaves out is one that the file doesn't hold: zero.
            for (auto fields : field_groups) {
                for (const sequence_header_field& field : fields) {
                    // The key is looked for first because number would report its absence as a
                    // failure, while here absence means that the field must be 0.
                    const bool in_decoding = e.find(field.name) != nullptr;
                    EXPECT_EQ(h.*field.member, in_decoding ? number(e, field.name) : 0)
                        << field.name;
                }
            }
            for (const char* flag :
                 {"load_non_intra_quantiser_matrix", "has_sequence_extension",
                  "has_sequence_display_extension", "has_sequence_scalable_extension"}) {
                EXPECT_NE(e.find(flag), nullptr) << flag;
            }
            EXPECT_EQ(h.load_non_intra_quantiser_matrix,
                      number(e, "load_non_intra_quantiser_matrix"));
            EXPECT_EQ(h.has_sequence_extension, number(e, "has_sequence_extension"));
            EXPECT_EQ(h.has_sequence_display_extension,
                      number(e, "has_sequence_display_extension"));
            EXPECT_EQ(h.has_sequence_scalable_extension,
                      number(e, "has_sequence_scalable_extension"));
        }
        // A recorded list ends with its last record, in keeping with the reader's refusal of bytes
        // behind it.
        EXPECT_EQ(number(expected, "trailing_bytes"), 0);
    }
}

TEST(gop_list_reader, every_field_of_matrices_and_extensions_round_trips) {
    const gop_list list = full_list();
    const std::vector<uint8_t> bytes = encode_gop_list(list);
    // That is 480 bytes: the head, three entries, the record with every group and the one without
    // any optional group.
    ASSERT_EQ(bytes.size(), 56 + 3 * 28 + 284 + 56);

    gop_list decoded;
    std::string reason;
    ASSERT_TRUE(decode_gop_list(bytes, decoded, reason)) << reason;
    EXPECT_EQ(decoded.stream_size, list.stream_size);
    EXPECT_EQ(decoded.total_frames, list.total_frames);
    EXPECT_EQ(decoded.entries, list.entries);
    ASSERT_EQ(decoded.sequence_headers.size(), 2u);
    // Matrices and extension fields are covered by this one comparison, and the second record
    // shows that nothing of the first leaks into it.
    EXPECT_TRUE(same_record(decoded.sequence_headers[0], list.sequence_headers[0]));
    EXPECT_TRUE(same_record(decoded.sequence_headers[1], list.sequence_headers[1]));
}

TEST(gop_list_reader, fields_the_file_leaves_out_decode_as_zero) {
    // The writer stores a group only under its flag; whatever the record held beside a clear
    // flag is not in the file and can't come back.
    gop_list list = full_list();
    sequence_header h = list.sequence_headers[0];
    // Only the flags are cleared. The matrix and the display fields keep their values in h, so the
    // test would notice if the writer stored them regardless.
    h.load_intra_quantiser_matrix = 0;
    h.has_sequence_display_extension = 0;
    list.sequence_headers = {h, list.sequence_headers[1]};

    gop_list decoded;
    std::string reason;
    ASSERT_TRUE(decode_gop_list(encode_gop_list(list), decoded, reason)) << reason;
    // The expected record is h with the left-out values zeroed by hand. The other matrix and
    // extensions stay as they were, so dropping too much fails as well.
    sequence_header expected = h;
    std::fill(std::begin(expected.intra_quantiser_matrix),
              std::end(expected.intra_quantiser_matrix), 0);
    for (const sequence_header_field& field : sequence_display_extension_fields)
        expected.*field.member = 0;
    EXPECT_TRUE(same_record(decoded.sequence_headers[0], expected));
    // The matrix takes one byte for each of its 64 elements, and the seven display fields take
    // four bytes each: 284 - 64 - 28 = 192.
    EXPECT_EQ(sequence_header_record_size(h), 284u - 64 - 28);
}

// Goes through every length from 0 to one byte short of the whole. No shorter length is valid,
// since the counts in the head promise all the entries and records.
TEST(gop_list_reader, a_list_cut_short_anywhere_is_refused_at_its_end) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> lists;
    for (const std::string& name : expected_lists())
        lists.emplace_back(name, read_file(test_data("expected/" + name)));
    lists.emplace_back("full list", encode_gop_list(full_list()));
    for (const auto& [name, bytes] : lists) {
        SCOPED_TRACE(name);
        for (size_t length = 0; length < bytes.size(); ++length) {
            // An exact-size copy, so that the sanitizer catches any read past the end.
            const std::vector<uint8_t> cut(bytes.begin(),
                                           bytes.begin() + static_cast<std::ptrdiff_t>(length));
            gop_list list;
            std::string reason;
            ASSERT_FALSE(decode_gop_list(cut, list, reason)) << "length " << length;
            // Which message is due depends on the length: below 8 the name itself is incomplete,
            // below 56 the head is, and from 56 on an entry or a record is what runs out.
            const std::string_view expected_start = length < 8    ? "not a GOP list"
                                                    : length < 56 ? "the file ends at byte "
                                                                  : "";
            if (!expected_start.empty()) {
                EXPECT_TRUE(reason.starts_with(expected_start))
                    << "length " << length << ": " << reason;
            } else {
                // The reason must give the cut length as the end of the file: a list cut to 200
                // bytes says "at byte 200". Which entry or record it names is left open here.
                EXPECT_NE(
                    reason.find("runs past the end of the file at byte " + std::to_string(length)),
                    std::string::npos)
                    << "length " << length << ": " << reason;
            }
        }
    }
}

TEST(gop_list_reader, damaged_lists_are_refused_with_what_and_where) {
    // mpeg2_open.m2v.gl: 4 entries (0+15, 15+15, 30+14, 44-1; 43 frames) and one 80-byte
    // record at byte 168; 248 bytes.
    const std::vector<uint8_t> good = read_file(test_data("expected/mpeg2_open.m2v.gl"));
    // The offsets in the table rest on this file: 56 + 4 * 28 + 80 = 248. If the recorded list
    // changed, this stops the test before the cases fail in confusing ways.
    ASSERT_EQ(good.size(), 248u);
    // A case names the damage for the trace, changes the bytes in place, and gives the text that
    // the reason must begin with.
    struct damage {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> apply;
        const char* reason;
    };
    // Entry i starts at 56 + 28 * i, with first_frame 8 bytes in, frame_count 16 and the header
    // index 24, so 56 + 2 * 28 + 24 is the index of entry 2. With too many entries, entry 6 at
    // byte 224 is the first not to fit, as 224 + 28 = 252. Rows 4 and 5 would be read from the
    // header record, so the length has to be judged before the frames. With the display flag set,
    // the old scalable flag at 244 is read as video_format, and colour_description runs out at
    // 248.
    const damage cases[] = {
        {"another signature", [](auto& b) { b[3] = 'X'; },
         "not a GOP list: the file does not start with \"GOP_LIST\""},
        {"lower case signature", [](auto& b) { b[0] = 'g'; }, "not a GOP list"},
        {"a nonzero pad after the name", [](auto& b) { b[9] = 1; },
         "byte 9 of the signature is 0x01, not zero"},
        {"a nonzero pad after the version", [](auto& b) { b[31] = 0xFF; },
         "byte 31 of the signature is 0xFF, not zero"},
        {"an older version", [](auto& b) { b[23] = '2'; },
         "version \"00000002\" at byte 16 is not 00000003, the one this reader knows"},
        {"a version that is not text", [](auto& b) { b[16] = 0; },
         "version \"\\x000000003\" at byte 16"},
        {"no entries", [](auto& b) { put32(b, 48, 0); },
         "entry_count at byte 48 is 0; a list holds at least one entry"},
        {"a negative entry count", [](auto& b) { put32(b, 48, -1); },
         "entry_count at byte 48 is -1"},
        {"more entries than the file holds", [](auto& b) { put32(b, 48, INT32_MAX); },
         "entry 6 of 2147483647, at byte 224, runs past the end of the file at byte 248"},
        // 28 times this count is 2^32 + 24: a 32-bit size_t that multiplies sees 24 bytes.
        {"an entry count whose rows pass 4 GiB", [](auto& b) { put32(b, 48, 153391690); },
         "entry 6 of 153391690, at byte 224, runs past the end of the file at byte 248"},
        {"no sequence headers", [](auto& b) { put32(b, 52, 0); },
         "sequence_header_count at byte 52 is 0; a list holds at least one sequence header"},
        {"an index past the records", [](auto& b) { put32(b, 56 + 2 * 28 + 24, 1); },
         "entry 2 at byte 112 refers to sequence header 1, but the list holds 1"},
        {"a negative index", [](auto& b) { put32(b, 56 + 24, -1); },
         "entry 0 at byte 56 refers to sequence header -1, but the list holds 1"},
        {"a first entry not at frame 0", [](auto& b) { put64(b, 56 + 8, 1); },
         "entry 0 at byte 56 starts at frame 1, not at frame 0"},
        {"a gap between entries", [](auto& b) { put64(b, 56 + 2 * 28 + 8, 31); },
         "entry 2 at byte 112 starts at frame 31, but entry 1 ends at frame 30"},
        {"an overlap between entries", [](auto& b) { put64(b, 56 + 28 + 16, 16); },
         "entry 2 at byte 112 starts at frame 30, but entry 1 ends at frame 31"},
        {"an empty entry before the last", [](auto& b) { put64(b, 56 + 28 + 16, 0); },
         "entry 1 at byte 84 holds 0 frames; only the last entry may hold fewer than one"},
        {"a total that is not the last entry's end", [](auto& b) { put64(b, 40, 44); },
         "total_frames at byte 40 is 44, but the last entry ends at frame 43"},
        {"a frame count past the largest frame number",
         [](auto& b) { put64(b, 56 + 3 * 28 + 16, INT64_MAX); },
         "entry 3 at byte 140: frame 44 plus 9223372036854775807 frames is past the largest frame "
         "number"},
        {"a record the count promises but the file lacks", [](auto& b) { put32(b, 52, 2); },
         "sequence header 1, from byte 248, runs past the end of the file at byte 248 in its "
         "horizontal_size_value "
         "at byte 248"},
        {"a huge record count", [](auto& b) { put32(b, 52, INT32_MAX); },
         "sequence header 1, from byte 248"},
        // The record: ten fields to byte 208 (load_intra_quantiser_matrix at 204), the non-intra
        // flag at 208, the extension flag at 212 and its six fields, the display and scalable
        // flags at 240 and 244.
        {"an intra matrix flag without its matrix", [](auto& b) { put32(b, 204, 1); },
         "sequence header 0, from byte 168, runs past the end of the file at byte 248 in its "
         "intra_quantiser_matrix at byte 208"},
        {"a display extension flag without its fields", [](auto& b) { put32(b, 240, 1); },
         "sequence header 0, from byte 168, runs past the end of the file at byte 248 in its "
         "colour_description "
         "at byte 248"},
        {"a byte after the last record", [](auto& b) { b.push_back(0); },
         "1 byte follows the last sequence header record, from byte 248"},
        {"a list written twice", [&good](auto& b) { b.insert(b.end(), good.begin(), good.end()); },
         "248 bytes follow the last sequence header record, from byte 248"},
    };
    for (const damage& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from its own copy, so damages don't add up and the recorded bytes stay
        // whole for the case that appends them.
        std::vector<uint8_t> bytes = good;
        c.apply(bytes);
        gop_list list;
        std::string reason;
        ASSERT_FALSE(decode_gop_list(bytes, list, reason));
        // Only the beginning is compared, which lets a row give a shortened reason such as "not a
        // GOP list".
        EXPECT_TRUE(reason.starts_with(c.reason)) << reason;
    }
}

TEST(gop_list_reader, a_frame_is_found_in_the_entry_that_holds_it) {
    gop_list list;
    std::string reason;
    ASSERT_TRUE(decode_gop_list(read_file(test_data("expected/mpeg2_open.m2v.gl")), list, reason))
        << reason;
    // The entry is an index into list.entries, and the skip is the frame's distance from
    // first_frame.
    struct lookup {
        int64_t frame;
        size_t entry;
        int64_t offset;
        int64_t first_frame;
        int64_t skip;
    };
    // Most of these frames lie on the edges of entries, where an off-by-one would show: 14 is the
    // last of entry 0 and 15 the first of entry 1, so the skip falls from 14 to 0.
    for (const lookup& c : {lookup{0, 0, 22, 0, 0}, lookup{14, 0, 22, 0, 14},
                            lookup{15, 1, 216186, 15, 0}, lookup{29, 1, 216186, 15, 14},
                            lookup{30, 2, 297396, 30, 0}, lookup{42, 2, 297396, 30, 12}}) {
        SCOPED_TRACE("frame " + std::to_string(c.frame));
        std::optional<frame_location> found = locate_frame(list, c.frame);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->entry, c.entry);
        EXPECT_EQ(found->offset, c.offset);
        EXPECT_EQ(found->first_frame, c.first_frame);
        EXPECT_EQ(found->skip, c.skip);
    }
    // 43 frames: the cut-off last group starts past them and holds none.
    for (int64_t outside : {int64_t{-1}, int64_t{43}, int64_t{44}, INT64_MIN, INT64_MAX}) {
        // The extremes of int64_t are tried as well as the near misses. Frame 44 equals the
        // first_frame of entry 3, so a lookup that went by the starts alone would wrongly find it
        // there.
        EXPECT_FALSE(locate_frame(list, outside)) << outside;
    }
}

// A plain scan over all entries serves as the check on locate_frame, for every frame of every
// recorded list.
TEST(gop_list_reader, every_frame_of_every_expected_list_is_found_where_a_scan_finds_it) {
    for (const std::string& name : expected_lists()) {
        SCOPED_TRACE(name);
        gop_list list;
        std::string reason;
        ASSERT_TRUE(decode_gop_list(read_file(test_data("expected/" + name)), list, reason))
            << reason;
        // A total of -1 is possible for a list without whole groups, and the loop then does
        // nothing.
        for (int64_t frame = 0; frame < list.total_frames; ++frame) {
            size_t holder = list.entries.size();
            for (size_t i = 0; i < list.entries.size(); ++i) {
                const gop_entry& e = list.entries[i];
                // The end is exclusive, so an entry with a count of -1 never matches. Decoding has
                // refused gaps and overlaps, which leaves one entry for each frame below the
                // total, and the loop can run on without a break.
                if (e.first_frame <= frame && frame < e.first_frame + e.frame_count) holder = i;
            }
            std::optional<frame_location> found = locate_frame(list, frame);
            ASSERT_TRUE(found) << "frame " << frame;
            EXPECT_EQ(found->entry, holder) << "frame " << frame;
            // For frame 42 of mpeg2_open the scan gives entry 2, which starts at 30, so the skip
            // has to be 12.
            EXPECT_EQ(found->skip, frame - list.entries[holder].first_frame);
        }
    }
}

TEST(gop_list_reader, a_list_without_frames_locates_none) {
    // One group cut off after its I picture: one entry of -1 frames, a total of -1.
    gop_list list = full_list();
    // The values are offset, first_frame, frame_count and sequence_header. The index 0 stays valid
    // because the sample's headers are kept.
    list.entries = {{0, 0, -1, 0}};
    // The total has to equal the last entry's end, 0 + -1 = -1, or decoding would refuse the list.
    list.total_frames = -1;
    gop_list decoded;
    std::string reason;
    // Decoding has to accept such a list: only an entry before the last one must hold at least one
    // frame.
    ASSERT_TRUE(decode_gop_list(encode_gop_list(list), decoded, reason)) << reason;
    // Frame 0 is the entry's first_frame and -1 equals the total, so these are the two numbers
    // that a careless comparison would let through.
    EXPECT_FALSE(locate_frame(decoded, 0));
    EXPECT_FALSE(locate_frame(decoded, -1));
}

}  // namespace
}  // namespace gopscan
