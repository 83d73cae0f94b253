// Decoding and checking of GOP list files, and frame lookup in a decoded list.
#include "goplist/gop_list_reader.h"

#include <algorithm>
#include <cerrno>
#include <concepts>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "goplist/gop_list_file.h"

namespace gopscan {

namespace {

// Reads little-endian numbers from a span. Every take is preceded by a has() test of the
// caller's, so the position never passes the end.
class byte_cursor {
   public:
    explicit byte_cursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    size_t position() const { return position_; }
    size_t remaining() const { return bytes_.size() - position_; }
    bool has(size_t count) const { return count <= remaining(); }

    uint64_t take_unsigned(size_t width) {
        uint64_t value = 0;
        for (size_t i = 0; i < width; ++i) value |= uint64_t{bytes_[position_ + i]} << (8 * i);
        position_ += width;
        return value;
    }
    int32_t take32() { return static_cast<int32_t>(static_cast<uint32_t>(take_unsigned(4))); }
    int64_t take64() { return static_cast<int64_t>(take_unsigned(8)); }
    std::span<const uint8_t> take(size_t count) {
        std::span<const uint8_t> taken = bytes_.subspan(position_, count);
        position_ += count;
        return taken;
    }

   private:
    std::span<const uint8_t> bytes_;
    size_t position_ = 0;
};

void append(std::string& text, std::string_view part) { text += part; }

template <std::integral T>
void append(std::string& text, T number) {
    text += std::to_string(number);
}

// A message from its pieces: text and whole numbers, the numbers in decimal.
template <typename... Parts>
std::string cat(const Parts&... parts) {
    std::string text;
    (append(text, parts), ...);
    return text;
}

std::string hex_byte(uint8_t byte) {
    constexpr char digits[] = "0123456789ABCDEF";
    return {'0', 'x', digits[byte >> 4], digits[byte & 15]};
}

// The bytes as text, with anything but printable ASCII as \xNN, for messages about bytes that
// should have been text.
std::string printable(std::span<const uint8_t> bytes) {
    std::string text;
    for (uint8_t byte : bytes) {
        if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
            text += static_cast<char>(byte);
        } else {
            text += "\\x" + hex_byte(byte).substr(2);
        }
    }
    return text;
}

bool fail(std::string& reason, std::string text) {
    reason = std::move(text);
    return false;
}

// Checks the 32-byte signature and version, and that the whole head is there.
bool check_head(std::span<const uint8_t> bytes, std::string& reason) {
    if (bytes.size() < 8 || std::memcmp(bytes.data(), gop_list_signature, 8) != 0) {
        return fail(reason, cat("not a GOP list: the file does not start with \"",
                                gop_list_signature, "\""));
    }
    if (bytes.size() < gop_list_head_size) {
        return fail(reason, cat("the file ends at byte ", bytes.size(), ", inside the ",
                                gop_list_head_size, "-byte head"));
    }
    // Bytes 8 to 15 and 24 to 31 pad the name and the version.
    for (size_t i = 8; i < 32; i = i == 15 ? 24 : i + 1) {
        if (bytes[i] != 0)
            return fail(reason,
                        cat("byte ", i, " of the signature is ", hex_byte(bytes[i]), ", not zero"));
    }
    if (std::memcmp(bytes.data() + 16, gop_list_version, 8) != 0) {
        return fail(reason,
                    cat("version \"", printable(bytes.subspan(16, 8)), "\" at byte 16 is not ",
                        gop_list_version, ", the one this reader knows"));
    }
    return true;
}

bool read_entries(byte_cursor& in, int32_t entry_count, int32_t sequence_header_count,
                  gop_list& list, std::string& reason) {
    const auto count = static_cast<size_t>(entry_count);
    // Divided, not multiplied: 28 times a count near 2^31 does not fit a 32-bit size_t.
    const size_t rows_held = in.remaining() / gop_list_entry_size;
    if (count > rows_held) {
        const size_t cut = rows_held;
        return fail(reason, cat("entry ", cut, " of ", count, ", at byte ",
                                in.position() + cut * gop_list_entry_size,
                                ", runs past the end of the file at byte ",
                                in.position() + in.remaining()));
    }
    list.entries.clear();
    for (size_t i = 0; i < count; ++i) {
        const size_t at = in.position();
        gop_entry entry;
        entry.offset = in.take64();
        entry.first_frame = in.take64();
        entry.frame_count = in.take64();
        entry.sequence_header = in.take32();
        if (entry.sequence_header < 0 || entry.sequence_header >= sequence_header_count) {
            return fail(reason,
                        cat("entry ", i, " at byte ", at, " refers to sequence header ",
                            entry.sequence_header, ", but the list holds ", sequence_header_count));
        }
        list.entries.push_back(entry);
    }
    return true;
}

// Frame numbers: each entry starts where the one before ends. Every entry but the last holds at
// least one frame, so first_frame rises strictly and a lookup can search by it; the last may
// hold zero or fewer, the count of a group cut off at the end of the stream.
bool check_tiling(const gop_list& list, std::string& reason) {
    int64_t end = 0;
    for (size_t i = 0; i < list.entries.size(); ++i) {
        const gop_entry& entry = list.entries[i];
        const size_t at = gop_list_head_size + i * gop_list_entry_size;
        if (entry.first_frame != end) {
            if (i == 0) {
                return fail(reason, cat("entry 0 at byte ", at, " starts at frame ",
                                        entry.first_frame, ", not at frame 0"));
            }
            return fail(reason,
                        cat("entry ", i, " at byte ", at, " starts at frame ", entry.first_frame,
                            ", but entry ", i - 1, " ends at frame ", end));
        }
        const bool last = i + 1 == list.entries.size();
        if (!last && entry.frame_count < 1) {
            return fail(reason, cat("entry ", i, " at byte ", at, " holds ", entry.frame_count,
                                    " frames; only the last entry may hold fewer than one"));
        }
        // first_frame is `end`, which is at least 0 here, so only a positive count can overflow.
        if (entry.frame_count > 0 && entry.first_frame > INT64_MAX - entry.frame_count) {
            return fail(reason,
                        cat("entry ", i, " at byte ", at, ": frame ", entry.first_frame, " plus ",
                            entry.frame_count, " frames is past the largest frame number"));
        }
        end = entry.first_frame + entry.frame_count;
    }
    if (list.total_frames != end) {
        return fail(reason, cat("total_frames at byte 40 is ", list.total_frames,
                                ", but the last entry ends at frame ", end));
    }
    return true;
}

// Reads a record's parts as walk_sequence_header_record visits them, refusing one that runs
// past the end of the bytes with the name of the part it runs out in.
class record_reader {
   public:
    record_reader(byte_cursor& in, size_t index, std::string& reason)
        : in_(in), index_(index), start_(in.position()), reason_(reason) {}

    bool field(std::string_view name, int32_t& value) {
        if (!in_.has(4)) return cut(name);
        value = in_.take32();
        return true;
    }
    bool matrix(std::string_view name, uint16_t (&matrix)[64]) {
        if (!in_.has(64)) return cut(name);
        std::span<const uint8_t> values = in_.take(64);
        std::copy(values.begin(), values.end(), matrix);
        return true;
    }

   private:
    bool cut(std::string_view name) {
        return fail(reason_, cat("sequence header ", index_, ", from byte ", start_,
                                 ", runs past the end of the file at byte ",
                                 in_.position() + in_.remaining(), " in its ", name, " at byte ",
                                 in_.position()));
    }

    byte_cursor& in_;
    size_t index_;
    size_t start_;
    std::string& reason_;
};

// Fields that the file leaves out stay zero.
bool read_sequence_header_record(byte_cursor& in, size_t index, sequence_header& h,
                                 std::string& reason) {
    record_reader r(in, index, reason);
    h = sequence_header{};
    return walk_sequence_header_record(h, r);
}

// A record the indexer writes agrees with itself: the aligned sizes are the sizes rounded up as
// the parse rounds them, and each presence or load flag is 0 or 1. A record that does not was
// damaged after it was written (one flipped bit in a size shows here).
bool check_record(const sequence_header& h, size_t index, size_t start, std::string& reason) {
    const auto contradicts = [&](const std::string& what) {
        return fail(reason, cat("sequence header ", index, ", from byte ", start,
                                ", contradicts itself: ", what));
    };
    // As the parse rounds: add, then clear the low bits.
    const auto rounded = [](int32_t size, int64_t to) {
        return (int64_t{size} + to - 1) & ~(to - 1);
    };
    if (h.aligned_width != rounded(h.horizontal_size_value, 16)) {
        return contradicts(cat("aligned_width ", h.aligned_width, " is not horizontal_size_value ",
                               h.horizontal_size_value, " rounded up to a multiple of 16"));
    }
    const int64_t height_step =
        h.has_sequence_extension == 1 && h.progressive_sequence == 0 ? 32 : 16;
    if (h.aligned_height != rounded(h.vertical_size_value, height_step)) {
        return contradicts(cat("aligned_height ", h.aligned_height, " is not vertical_size_value ",
                               h.vertical_size_value, " rounded up to a multiple of ",
                               height_step));
    }
    const std::pair<const char*, int32_t> flags[] = {
        {"load_intra_quantiser_matrix", h.load_intra_quantiser_matrix},
        {"load_non_intra_quantiser_matrix", h.load_non_intra_quantiser_matrix},
        {"has_sequence_extension", h.has_sequence_extension},
        {"has_sequence_display_extension", h.has_sequence_display_extension},
        {"has_sequence_scalable_extension", h.has_sequence_scalable_extension},
    };
    for (const auto& [name, value] : flags) {
        if (value != 0 && value != 1) return contradicts(cat(name, " is ", value, ", not 0 or 1"));
    }
    return true;
}

}  // namespace

bool decode_gop_list(std::span<const uint8_t> bytes, gop_list& list, std::string& reason) {
    if (!check_head(bytes, reason)) return false;
    byte_cursor in(bytes);
    in.take(32);
    list.stream_size = in.take64();
    list.total_frames = in.take64();
    const int32_t entry_count = in.take32();
    const int32_t sequence_header_count = in.take32();
    if (entry_count < 1) {
        return fail(reason, cat("entry_count at byte 48 is ", entry_count,
                                "; a list holds at least one entry"));
    }
    if (sequence_header_count < 1) {
        return fail(reason, cat("sequence_header_count at byte 52 is ", sequence_header_count,
                                "; a list holds at least one sequence header"));
    }

    if (!read_entries(in, entry_count, sequence_header_count, list, reason)) return false;
    if (!check_tiling(list, reason)) return false;

    // Records are taken one at a time, so a count larger than the rest of the file allows sizes
    // nothing: the walk below stops at the end of the bytes.
    const auto record_count = static_cast<size_t>(sequence_header_count);
    list.sequence_headers.clear();
    sequence_header header;
    for (size_t i = 0; i < record_count; ++i) {
        const size_t start = in.position();
        if (!read_sequence_header_record(in, i, header, reason)) return false;
        if (!check_record(header, i, start, reason)) return false;
        list.sequence_headers.push_back(header);
    }
    if (in.remaining() != 0) {
        return fail(reason,
                    cat(in.remaining(), in.remaining() == 1 ? " byte follows" : " bytes follow",
                        " the last sequence header record, from byte ", in.position()));
    }
    return true;
}

std::optional<std::vector<uint8_t>> read_whole_file(const std::string& path, std::string& reason) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        reason = std::string("cannot open: ") + std::strerror(errno);
        return std::nullopt;
    }
    std::vector<uint8_t> bytes;
    uint8_t block[65536];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, file)) > 0)
        bytes.insert(bytes.end(), block, block + n);
    const bool failed = std::ferror(file) != 0;
    const int read_errno = errno;
    std::fclose(file);
    if (failed) {
        reason = std::string("cannot read: ") + std::strerror(read_errno);
        return std::nullopt;
    }
    return bytes;
}

bool read_gop_list(const std::string& path, gop_list& list, std::string& reason) {
    std::optional<std::vector<uint8_t>> bytes = read_whole_file(path, reason);
    return bytes && decode_gop_list(*bytes, list, reason);
}

std::optional<frame_location> locate_frame(const gop_list& list, int64_t frame) {
    if (frame < 0 || frame >= list.total_frames || list.entries.empty()) return std::nullopt;
    // The first entry starting after `frame`; the one before it holds the frame, since the
    // entries tile the frames from 0 and first_frame rises strictly.
    size_t after = 0;
    for (size_t count = list.entries.size(); count > 0;) {
        const size_t half = count / 2;
        if (list.entries[after + half].first_frame <= frame) {
            after += half + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    if (after == 0) return std::nullopt;
    const gop_entry& entry = list.entries[after - 1];
    return frame_location{
        .entry = after - 1,
        .offset = entry.offset,
        .first_frame = entry.first_frame,
        .skip = frame - entry.first_frame,
    };
}

}  // namespace gopscan
