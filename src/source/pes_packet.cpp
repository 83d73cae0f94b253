// The PES packet assembler.
#include "source/pes_packet.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "video/start_code.h"

namespace gopscan {

namespace {

constexpr int32_t looking_for_prefix = -6;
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

bool holds_bytes(const pes_bytes& packet) { return packet.data != nullptr && packet.fill > 0; }

// The sub-stream id of a private_stream_1 packet, or -1 when it lies outside the bytes held.
int32_t substream_id(const pes_bytes& packet) {
    if (!holds_bytes(packet)) return -1;
    pes_header header;
    parse_pes_header(packet, header);
    if (header.header_length >= packet.fill) return -1;
    return packet.data[static_cast<size_t>(header.header_length)];
}

bool is_substream_id(int32_t id) { return id >= 0x80 && id <= 0x8F; }

void allocate(pes_packet& packet, int32_t size) {
    packet.data.reset(new (std::nothrow) uint8_t[static_cast<size_t>(size)]);
    packet.capacity = size;
}

// The packet-start matcher: moves through the states in `fill` byte by byte, but jumps over
// bytes that can't start a prefix with the start-code search.
int32_t pes_match_start(pes_packet& packet, const uint8_t* bytes, int32_t count) {
    const uint8_t* p = bytes;
    const uint8_t* const end = bytes + count;
    while (packet.fill != 0 && p < end) {
        if (packet.fill == looking_for_prefix && end - p > 2) {
            const uint8_t* found = find_start_code(p, end);
            p = found != nullptr ? found : end - 2;
        }
        const uint8_t b = *p++;
        switch (packet.fill) {
            case -6:
                packet.fill = b == 0x00 ? -5 : -6;
                break;
            case -5:
                packet.fill = b == 0x00 ? -4 : -6;
                break;
            case -4:
                packet.fill = b == 0x00 ? -4 : b == 0x01 ? -3 : -6;
                break;
            case -3:
                // Pack (0xBA) and system headers (0xBB), the end code and every video start
                // code are passed over; a zero may begin the next prefix.
                if (b >= 0xBC) {
                    packet.stream_id = b;
                    packet.fill = -2;
                } else {
                    packet.fill = b == 0x00 ? -5 : -6;
                }
                break;
            case -2:
                packet.PES_packet_length = b << 8;
                packet.fill = -1;
                break;
            default:
                packet.PES_packet_length += b;
                packet.fill = 0;
                break;
        }
    }
    if (packet.fill == 0 && packet.PES_packet_length != 0)
        allocate(packet, packet.PES_packet_length);
    return static_cast<int32_t>(p - bytes);
}

int32_t pes_append_sized(pes_packet& packet, const uint8_t* bytes, int32_t count) {
    if (packet.data == nullptr || packet.PES_packet_length == 0 ||
        packet.fill >= packet.PES_packet_length) {
        return 0;
    }
    int32_t n = std::min(packet.PES_packet_length - packet.fill, count);
    std::memcpy(packet.data.get() + packet.fill, bytes, static_cast<size_t>(n));
    packet.fill += n;
    return n;
}

// The first prefix in [from, end) whose id byte lies before end and is above 0xBB, or null.
const uint8_t* find_packet_start(const uint8_t* from, const uint8_t* end) {
    return find_start_code_above(from, end, 0xBB);
}

int32_t pes_append_open(pes_packet& packet, const uint8_t* bytes, int32_t count) {
    if (packet.capacity - packet.fill < count) {
        // At most one growth step per call; when it fails the packet takes what still fits.
        // From the second step on a packet grows by its own size, so that one that never ends
        // (a stream with a single packet start) costs copies in proportion to its size, not to
        // its square; the capacity stays within int32_t.
        const int32_t step =
            std::min(std::max(packet.capacity, pes_growth_step), INT32_MAX - packet.capacity);
        const int32_t grown = packet.capacity + step;
        auto* bigger = step > 0 ? new (std::nothrow) uint8_t[static_cast<size_t>(grown)] : nullptr;
        if (bigger != nullptr) {
            if (packet.data)
                std::memcpy(bigger, packet.data.get(), static_cast<size_t>(packet.fill));
            packet.data.reset(bigger);
            packet.capacity = grown;
        }
    }
    if (packet.data == nullptr) return 0;

    const int32_t n = std::min(packet.capacity - packet.fill, count);
    uint8_t* const dst = packet.data.get() + packet.fill;

    // The next packet starts at a prefix whose id byte is above 0xBB. Three bytes of look-back
    // find a prefix split across calls; one whose id byte has not arrived yet is found next time.
    // A packet holding fewer than three bytes looks back to its first. The prefixes beginning in
    // the bytes held are tested one by one (each needs the last held byte to be 00 or 01); the
    // rest are searched for in the caller's bytes rather than in the copy about to be written,
    // which would make the search's loads wait for the copy's stores.
    const auto byte_at = [dst, bytes](int32_t i) { return i < 0 ? dst[i] : bytes[i]; };
    const uint8_t* next_start = nullptr;
    int32_t next_start_offset = 0;  // from dst
    if (packet.fill > 0 && dst[-1] <= 0x01) {
        for (int32_t q = -std::min(packet.fill, 3); q < 0 && q + 3 < n; ++q) {
            if (byte_at(q) == 0 && byte_at(q + 1) == 0 && byte_at(q + 2) == 1 &&
                byte_at(q + 3) > 0xBB) {
                next_start = dst + q;
                next_start_offset = q;
                break;
            }
        }
    }
    if (next_start == nullptr) {
        next_start = find_packet_start(bytes, bytes + n);
        if (next_start != nullptr) next_start_offset = static_cast<int32_t>(next_start - bytes);
    }
    pes_packet_copy_in(packet, bytes, n);
    if (next_start != nullptr) {
        packet.fill -= n - next_start_offset;
        return next_start_offset;
    }
    return n;
}

}  // namespace

void pes_packet_init(pes_packet& packet) {
    packet.stream_id = 0;
    packet.PES_packet_length = 0;
    packet.data.reset();
    packet.capacity = 0;
    packet.fill = looking_for_prefix;
}

void pes_packet_clear(pes_packet& packet) {
    packet.data.reset();
    pes_packet_init(packet);
}

int32_t pes_packet_append(pes_packet& packet, const uint8_t* bytes, int32_t count) {
    int32_t taken = 0;
    if (packet.fill < 0) {
        taken = pes_match_start(packet, bytes, count);
        count -= taken;
    }
    if (count <= 0) return taken;
    if (packet.PES_packet_length != 0)
        return taken + pes_append_sized(packet, bytes + taken, count);
    return taken + pes_append_open(packet, bytes + taken, count);
}

namespace {

void give_up(start_code_notes& notes) {
    notes.complete = false;
    notes.offsets.clear();
}

// The first prefix whose id byte lies among the bytes held from `from` on and is above
// `end_id`, as an offset, or -1; those among scan_code_ids in front of it noted while the notes
// are complete. An `end_id` of 0xFF asks for the notes alone: nothing is above it.
int32_t find_and_note(const pes_packet& packet, int32_t from, uint8_t end_id,
                      start_code_notes& notes) {
    if (packet.data == nullptr || packet.fill <= 0) return -1;
    // A prefix whose id byte lies at `from` begins three bytes earlier.
    const uint8_t* const begin = packet.data.get();
    const uint8_t* const end = begin + packet.fill;
    for (const uint8_t* p = begin + std::max(from - 3, 0);;) {
        if (!notes.complete) {
            if (end_id == 0xFF) return -1;
            const uint8_t* found = find_packet_start(p, end);
            return found != nullptr ? static_cast<int32_t>(found - begin) : -1;
        }
        const uint8_t* found = find_start_code_above_or_among(p, end, end_id, scan_code_ids);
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

int32_t pes_packet_find_end(const pes_packet& packet, int32_t from, start_code_notes& notes) {
    return find_and_note(packet, from, 0xBB, notes);
}

void pes_packet_note_codes(const pes_packet& packet, int32_t from, start_code_notes& notes) {
    find_and_note(packet, from, 0xFF, notes);
}

void parse_pes_header(const pes_bytes& packet, pes_header& header) {
    const uint8_t* begin = holds_bytes(packet) ? packet.data : nullptr;
    const uint8_t* end = begin != nullptr ? begin + packet.fill : nullptr;
    header_bit_reader reader(begin, end);

    if (reader.show_bits(2) == 0b10) {
        header.syntax = 2;
        reader.skip_bits(8);  // '10', scrambling, priority, alignment, copyright, original
        uint32_t pts_dts_flags = reader.read_bits(2);
        reader.skip_bits(6);
        header.header_length = static_cast<int32_t>(reader.read_bits(8)) + 3;
        header.PTS = header.DTS = -1;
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

bool pes_packet_stream(const pes_bytes& packet, stream_identity& out) {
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

int32_t pes_payload_size(const pes_bytes& packet) {
    const uint32_t id = packet.stream_id;
    if (!holds_bytes(packet)) return 0;
    pes_header header;
    if (id == private_stream_1) {
        if (!is_substream_id(substream_id(packet))) return 0;
        parse_pes_header(packet, header);
        return std::max(packet.fill - header.header_length - 4, 0);
    }
    if (id >= 0xC0 && id <= 0xEF) {
        parse_pes_header(packet, header);
        return std::max(packet.fill - header.header_length, 0);
    }
    return 0;
}

const uint8_t* pes_payload(const pes_bytes& packet) {
    if (packet.data == nullptr) return nullptr;
    return packet.data + std::max(packet.fill, 0) - pes_payload_size(packet);
}

int32_t pes_copy_payload(const pes_packet& packet, uint8_t* destination, int32_t* size_out) {
    if (destination == nullptr || size_out == nullptr) return 0;
    int32_t n = pes_payload_size(packet);
    *size_out = n;
    if (n > 0) std::memcpy(destination, pes_payload(packet), static_cast<size_t>(n));
    return n;
}

}  // namespace gopscan
