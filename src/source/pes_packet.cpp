// The PES packet assembler.
#include "source/pes_packet.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "bitstream/start_code.h"

namespace gopscan {

namespace {

constexpr uint32_t private_stream_1 = 0xBD;

// A small bit reader over the bytes held; bytes past them read as zero, so any header parse
// ends. It serves requests of 1 to 24 bits, for which count is always large enough.
class header_bit_reader {
   public:
    header_bit_reader(const uint8_t* begin, const uint8_t* end) : next_(begin), end_(end) {
        refill();
    }

    uint32_t show_bits(int n) const { return window_ >> (count_ - n); }
    uint32_t read_bits(int n) {
        count_ -= n;
        uint32_t value = window_ >> count_;
        window_ &= low_bits(count_);
        consumed_ += static_cast<uint32_t>(n);
        refill();
        return value;
    }
    void skip_bits(int n) { read_bits(n); }
    uint32_t consumed() const { return consumed_; }

   private:
    static uint32_t low_bits(int n) { return n == 0 ? 0 : ~uint32_t{0} >> (32 - n); }
    void refill() {
        // After every refill count_ is between 25 and 32.
        while (count_ <= 24) {
            window_ = window_ << 8 | (next_ < end_ ? *next_++ : 0);
            count_ += 8;
        }
    }

    int count_ = 0;
    uint32_t window_ = 0;
    uint32_t consumed_ = 0;
    const uint8_t* next_;
    const uint8_t* end_;
};

// 3 bits, marker, 15 bits, marker, 15 bits: a 33-bit time stamp after its 4-bit prefix.
int64_t read_time_stamp_tail(header_bit_reader& reader) {
    uint64_t v = reader.read_bits(3);
    reader.skip_bits(1);
    v = v << 15 | reader.read_bits(15);
    reader.skip_bits(1);
    v = v << 15 | reader.read_bits(15);
    return static_cast<int64_t>(v);
}

int64_t read_time_stamp(header_bit_reader& reader) {
    reader.skip_bits(4);
    return read_time_stamp_tail(reader);
}

// The sub-stream id of a private_stream_1 packet, or -1 when it lies outside the bytes held.
int32_t substream_id(const pes_view& packet) {
    if (packet.bytes.empty()) return -1;
    pes_header header;
    parse_pes_header(packet, header);
    if (header.header_length >= static_cast<int64_t>(packet.bytes.size())) return -1;
    return packet.bytes[static_cast<size_t>(header.header_length)];
}

bool is_substream_id(int32_t id) { return id >= 0x80 && id <= 0x8F; }

// The first prefix in [from, end) whose id byte lies before end and is above 0xBB, or null.
const uint8_t* find_packet_start(const uint8_t* from, const uint8_t* end) {
    return find_start_code_above(from, end, 0xBB);
}

// The matcher's step for one byte.
packet_start_matcher::state next_state(packet_start_matcher::state s, uint8_t b) {
    using state = packet_start_matcher::state;
    switch (s) {
        case state::looking:
            return b == 0x00 ? state::after_00 : state::looking;
        case state::after_00:
            return b == 0x00 ? state::after_00_00 : state::looking;
        case state::after_00_00:
            return b == 0x00   ? state::after_00_00
                   : b == 0x01 ? state::after_prefix
                               : state::looking;
        case state::after_prefix:
            // Pack (0xBA) and system headers (0xBB), the end code and every video start code
            // are passed over; a zero may begin the next prefix.
            if (b >= 0xBC) return state::after_stream_id;
            return b == 0x00 ? state::after_00 : state::looking;
        case state::after_stream_id:
            return state::after_length_high;
        default:
            return state::matched;
    }
}

}  // namespace

int32_t packet_start_matcher::take(const uint8_t* bytes, int32_t count) {
    const uint8_t* p = bytes;
    const uint8_t* const end = bytes + count;
    while (state_ != state::matched && p < end) {
        if (state_ == state::looking && end - p > 2) {
            const uint8_t* found = find_start_code(p, end);
            p = found != nullptr ? found : end - 2;
        }
        const uint8_t b = *p++;
        const state before = state_;
        state_ = next_state(state_, b);
        if (state_ == state::after_stream_id) {
            stream_id_ = b;
        } else if (before == state::after_stream_id) {
            PES_packet_length_ = b << 8;
        } else if (state_ == state::matched) {
            PES_packet_length_ += b;
        }
    }
    return static_cast<int32_t>(p - bytes);
}

bool pes_buffer::reallocate(int32_t capacity) {
    // An empty buffer is replaced. A growing one is reallocated, which may extend the block
    // where it lies (a large block by remapping its pages), so that a long packet is not held
    // twice while it grows; when that fails the bytes held stay as they are.
    if (size_ == 0) release();
    void* bigger = std::realloc(data_.get(), static_cast<size_t>(capacity));
    if (bigger == nullptr) return false;
    (void)data_.release();
    data_.reset(static_cast<uint8_t*>(bigger));
    capacity_ = capacity;
    return true;
}

bool pes_buffer::reserve(int32_t total) { return total <= capacity_ || reallocate(total); }

void pes_buffer::grow_step() {
    const int32_t step = std::min(std::max(capacity_, pes_growth_step), INT32_MAX - capacity_);
    if (step > 0) reallocate(capacity_ + step);
}

pes_assembler::append_result pes_assembler::append(const uint8_t* bytes, int32_t count) {
    int32_t taken = 0;
    if (!matcher_.matched()) {
        taken = matcher_.take(bytes, count);
        count -= taken;
        buffer_.clear();
        // A packet with a length gets its bytes at once; when they can't be had it takes none.
        if (matcher_.matched() && matcher_.PES_packet_length() != 0 &&
            !buffer_.reserve(matcher_.PES_packet_length())) {
            buffer_.release();
        }
    }
    if (count <= 0) return {taken, 0, false};
    if (matcher_.PES_packet_length() != 0) {
        const int32_t n = append_sized(bytes + taken, count);
        return {taken + n, 0, n < count};
    }
    append_result open = append_open(bytes + taken, count);
    open.taken += taken;
    return open;
}

int32_t pes_assembler::append_sized(const uint8_t* bytes, int32_t count) {
    const int32_t length = matcher_.PES_packet_length();
    if (buffer_.data() == nullptr || buffer_.size() >= length) return 0;
    const int32_t n = std::min(length - buffer_.size(), count);
    buffer_.append(bytes, n);
    return n;
}

pes_assembler::append_result pes_assembler::append_open(const uint8_t* bytes, int32_t count) {
    // At most one growth step per call; when it fails the packet takes what still fits.
    if (buffer_.room() < count) buffer_.grow_step();
    if (buffer_.data() == nullptr) return {0, 0, true};

    const int32_t n = std::min(buffer_.room(), count);
    const int32_t fill = buffer_.size();
    const uint8_t* const dst = buffer_.data() + fill;

    // The next packet starts at a prefix whose id byte is above 0xBB. Three bytes of look-back
    // find a prefix split across calls; one whose id byte has not arrived yet is found next time.
    // A packet holding fewer than three bytes looks back to its first. The prefixes beginning in
    // the bytes held are tested one by one (each needs the last held byte to be 00 or 01); the
    // rest are searched for in the caller's bytes rather than in the copy about to be written,
    // which would make the search's loads wait for the copy's stores.
    const auto byte_at = [dst, bytes](int32_t i) { return i < 0 ? dst[i] : bytes[i]; };
    bool found = false;
    int32_t next_start = 0;  // from dst
    if (fill > 0 && dst[-1] <= 0x01) {
        for (int32_t q = -std::min(fill, 3); q < 0 && q + 3 < n; ++q) {
            if (byte_at(q) == 0 && byte_at(q + 1) == 0 && byte_at(q + 2) == 1 &&
                byte_at(q + 3) > 0xBB) {
                found = true;
                next_start = q;
                break;
            }
        }
    }
    if (!found) {
        const uint8_t* start = find_packet_start(bytes, bytes + n);
        found = start != nullptr;
        if (found) next_start = static_cast<int32_t>(start - bytes);
    }
    buffer_.append(bytes, n);
    if (found) {
        buffer_.resize(fill + next_start);
        return {std::max(next_start, 0), std::max(-next_start, 0), true};
    }
    return {n, 0, n < count};
}

namespace {

void give_up(start_code_notes& notes) {
    notes.complete = false;
    notes.offsets.clear();
}

// The first prefix whose id byte lies among the bytes from `from` on and is above `end_id`, as
// an offset, or -1; the wanted codes in front of it noted while the notes are complete.
// An `end_id` of 0xFF asks for the notes alone: nothing is above it.
int32_t find_and_note(std::span<const uint8_t> bytes, int32_t from, uint8_t end_id,
                      start_code_notes& notes) {
    if (bytes.empty()) return -1;
    // A prefix whose id byte lies at `from` begins three bytes earlier.
    const uint8_t* const begin = bytes.data();
    const uint8_t* const end = begin + bytes.size();
    for (const uint8_t* p = begin + std::max(from - 3, 0);;) {
        if (!notes.complete) {
            if (end_id == 0xFF) return -1;
            const uint8_t* found = find_packet_start(p, end);
            return found != nullptr ? static_cast<int32_t>(found - begin) : -1;
        }
        const uint8_t* found = notes.search(p, end, end_id);
        if (found == nullptr) return -1;
        const auto offset = static_cast<int32_t>(found - begin);
        if (found[3] > end_id) {
            // A code whose id byte is the first of the packet start ends outside the packet.
            if (!notes.offsets.empty() && notes.offsets.back() + 3 >= offset)
                notes.offsets.pop_back();
            return offset;
        }
        if (notes.offsets.size() >= start_code_notes::max_notes) {
            give_up(notes);
        } else {
            try {
                notes.offsets.push_back(offset);
            } catch (const std::bad_alloc&) {
                give_up(notes);
            }
        }
        p = found + 3;  // a picture start code's 00 may begin the next prefix
    }
}

}  // namespace

int32_t pes_assembler::find_end(int32_t from, start_code_notes& notes) const {
    return find_and_note(buffer_.bytes(), from, 0xBB, notes);
}

void pes_assembler::note_codes(int32_t from, start_code_notes& notes) const {
    find_and_note(buffer_.bytes(), from, 0xFF, notes);
}

void parse_pes_header(const pes_view& packet, pes_header& header) {
    const uint8_t* begin = packet.bytes.data();
    header_bit_reader reader(begin, begin + packet.bytes.size());

    if (reader.show_bits(2) == 0b10) {
        header.syntax = 2;
        reader.skip_bits(8);  // '10', scrambling, priority, alignment, copyright, original
        uint32_t pts_dts_flags = reader.read_bits(2);
        reader.skip_bits(6);
        header.header_length = static_cast<int32_t>(reader.read_bits(8)) + 3;
        header.PTS = header.DTS = -1;
        // Stamps the header's length leaves no room for are the payload's bytes, not stamps.
        const int32_t stamps_room = header.header_length - 3;
        if (stamps_room < (pts_dts_flags == 3 ? 10 : 5)) pts_dts_flags = 0;
        if (pts_dts_flags == 2) {
            header.PTS = read_time_stamp(reader);
        } else if (pts_dts_flags == 3) {
            header.PTS = read_time_stamp(reader);
            reader.skip_bits(5);  // its marker bit and the decoding stamp's prefix
            header.DTS = read_time_stamp_tail(reader);
        }
        return;
    }

    header.syntax = 1;
    while (reader.show_bits(8) == 0xFF) reader.skip_bits(8);  // stuffing
    if (reader.show_bits(2) == 0b01) reader.skip_bits(16);    // STD_buffer_scale and size
    uint32_t prefix = reader.show_bits(4);
    if (prefix == 0b0010) {
        header.PTS = read_time_stamp(reader);
        header.DTS = -1;
        reader.skip_bits(1);
    } else if (prefix == 0b0011) {
        header.PTS = read_time_stamp(reader);
        reader.skip_bits(5);
        header.DTS = read_time_stamp_tail(reader);
        reader.skip_bits(1);
    } else {
        header.PTS = header.DTS = -1;
        reader.skip_bits(8);  // the 0x0F closing a header without stamps, not verified
    }
    header.header_length = static_cast<int32_t>((reader.consumed() + 7) / 8);
}

bool pes_packet_stream(const pes_view& packet, stream_identity& out) {
    const uint32_t id = packet.stream_id;
    if (id == private_stream_1) {
        int32_t sub = substream_id(packet);
        if (is_substream_id(sub)) {
            out = {kind_substream, sub & 0x0F};
            return true;
        }
        out = {kind_private, -1};
        return false;
    }
    if (id >= 0xC0 && id <= 0xDF) {
        out = {kind_mpeg_audio, static_cast<int32_t>(id & 0x1F)};
        return true;
    }
    if (id >= 0xE0 && id <= 0xEF) {
        out = {kind_video, static_cast<int32_t>(id & 0x0F)};
        return true;
    }
    out = {kind_none, -1};
    return false;
}

std::span<const uint8_t> pes_payload(const pes_view& packet) {
    const uint32_t id = packet.stream_id;
    const auto held = static_cast<int32_t>(packet.bytes.size());
    if (held == 0) return {};
    int32_t header_bytes = 0;  // in front of the payload
    if (id == private_stream_1) {
        if (!is_substream_id(substream_id(packet))) return packet.bytes.last(0);
        header_bytes = 4;
    } else if (id < 0xC0 || id > 0xEF) {
        return packet.bytes.last(0);
    }
    pes_header header;
    parse_pes_header(packet, header);
    header_bytes += header.header_length;
    return packet.bytes.last(static_cast<size_t>(std::max(held - header_bytes, 0)));
}

}  // namespace gopscan
