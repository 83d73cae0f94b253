// Encoding and writing of GOP list files, and the record form the list in memory keeps.
#include "goplist/gop_list_file.h"

#include <algorithm>
#include <cstring>

namespace gopscan {

namespace {

uint8_t* put32(uint8_t* out, int32_t value) {
    auto v = static_cast<uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) *out++ = static_cast<uint8_t>(v >> shift);
    return out;
}

uint8_t* put64(uint8_t* out, int64_t value) {
    auto v = static_cast<uint64_t>(value);
    for (int shift = 0; shift < 64; shift += 8) *out++ = static_cast<uint8_t>(v >> shift);
    return out;
}

int32_t get32(const uint8_t* in) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{in[i]} << (8 * i);
    return static_cast<int32_t>(v);
}

uint8_t* put_eight(uint8_t* out, const char* text) {
    std::memcpy(out, text, 8);
    std::memset(out + 8, 0, 8);
    return out + 16;
}

// Writes a record's parts at `at`; a matrix keeps the low byte of each value.
struct record_writer {
    uint8_t* at;
    bool field(std::string_view, int32_t value) {
        at = put32(at, value);
        return true;
    }
    bool matrix(std::string_view, const uint16_t (&values)[64]) {
        for (uint16_t value : values) *at++ = static_cast<uint8_t>(value);
        return true;
    }
};

// Reads the parts of a record that record_writer wrote.
struct record_getter {
    const uint8_t* at;
    bool field(std::string_view, int32_t& value) {
        value = get32(at);
        at += 4;
        return true;
    }
    bool matrix(std::string_view, uint16_t (&values)[64]) {
        std::copy(at, at + 64, values);
        at += 64;
        return true;
    }
};

struct record_sizer {
    size_t size = 0;
    bool field(std::string_view, int32_t) {
        size += 4;
        return true;
    }
    bool matrix(std::string_view, const uint16_t (&)[64]) {
        size += 64;
        return true;
    }
};

// Gathers small writes into a buffer of the caller's for the sink; a span at least the
// buffer's size goes straight through.
class buffered_sink {
   public:
    buffered_sink(byte_sink& sink, std::span<uint8_t> buffer) : sink_(sink), buffer_(buffer) {}

    // Room for `count` bytes (at most the buffer's size), which the caller fills and then
    // commits.
    uint8_t* room(size_t count) {
        if (buffer_.size() - used_ < count) flush();
        return buffer_.data() + used_;
    }
    void commit(uint8_t* end) { used_ = static_cast<size_t>(end - buffer_.data()); }
    void write(std::span<const uint8_t> bytes) {
        if (bytes.size() < buffer_.size()) {
            uint8_t* at = room(bytes.size());
            std::memcpy(at, bytes.data(), bytes.size());
            commit(at + bytes.size());
            return;
        }
        flush();
        ok_ = ok_ && sink_.write(bytes);
    }
    [[nodiscard]] bool finish() {
        flush();
        return ok_;
    }

   private:
    void flush() {
        ok_ = ok_ && sink_.write(buffer_.first(used_));
        used_ = 0;
    }

    byte_sink& sink_;
    std::span<uint8_t> buffer_;
    size_t used_ = 0;
    bool ok_ = true;
};

// What writing a list needs besides the list, taken before the file is made so that running
// out of memory can't happen halfway through it.
struct list_writing {
    explicit list_writing(const gop_list& list)
        : records(list.sequence_headers.blocks()), buffer(size_t{1} << 16) {}
    std::vector<std::span<const uint8_t>> records;  // the record bytes, block by block
    std::vector<uint8_t> buffer;
};

// The whole file, piece by piece, into `out`.
bool put_gop_list(const gop_list& list, list_writing& writing, byte_sink& out) {
    buffered_sink sink(out, writing.buffer);
    uint8_t* at = sink.room(gop_list_head_size);
    at = put_eight(at, gop_list_signature);
    at = put_eight(at, gop_list_version);
    at = put64(at, list.stream_size);
    at = put64(at, list.total_frames);
    at = put32(at, static_cast<int32_t>(list.entries.size()));
    at = put32(at, static_cast<int32_t>(list.sequence_headers.size()));
    sink.commit(at);
    for (const gop_entry& entry : list.entries) {
        at = sink.room(gop_list_entry_size);
        at = put64(at, entry.offset);
        at = put64(at, entry.first_frame);
        at = put64(at, entry.frame_count);
        at = put32(at, entry.sequence_header);
        sink.commit(at);
    }
    for (std::span<const uint8_t> block : writing.records) sink.write(block);
    return sink.finish();
}

class vector_sink final : public byte_sink {
   public:
    explicit vector_sink(std::vector<uint8_t>& out) : out_(out) {}
    bool write(std::span<const uint8_t> bytes) override {
        out_.insert(out_.end(), bytes.begin(), bytes.end());
        return true;
    }

   private:
    std::vector<uint8_t>& out_;
};

}  // namespace

size_t sequence_header_record_size(const sequence_header& header) {
    record_sizer sizer;
    walk_sequence_header_record(header, sizer);
    return sizer.size;
}

size_t put_sequence_header(const sequence_header& header, uint8_t* out) {
    record_writer writer{out};
    walk_sequence_header_record(header, writer);
    return static_cast<size_t>(writer.at - out);
}

void encode_sequence_header(const sequence_header& header, std::vector<uint8_t>& out) {
    uint8_t record[largest_sequence_header_record];
    out.insert(out.end(), record, record + put_sequence_header(header, record));
}

size_t get_sequence_header(const uint8_t* record, sequence_header& header) {
    header = sequence_header{};
    record_getter getter{record};
    walk_sequence_header_record(header, getter);
    return static_cast<size_t>(getter.at - record);
}

std::vector<uint8_t> encode_gop_list(const gop_list& list) {
    list_writing writing(list);
    size_t record_bytes = 0;
    for (std::span<const uint8_t> block : writing.records) record_bytes += block.size();
    std::vector<uint8_t> out;
    out.reserve(gop_list_head_size + gop_list_entry_size * list.entries.size() + record_bytes);
    vector_sink sink(out);
    (void)put_gop_list(list, writing, sink);
    return out;
}

bool write_gop_list(const gop_list& list, const std::string& path, replace_failure& failure) {
    list_writing writing(list);
    return replace_file_with(
        path, [&](byte_sink& sink) { return put_gop_list(list, writing, sink); }, failure);
}

bool write_gop_list(const gop_list& list, const std::string& path) {
    replace_failure ignored;
    return write_gop_list(list, path, ignored);
}

}  // namespace gopscan
