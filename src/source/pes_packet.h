// The PES packet assembler shared by the program-stream and transport-stream sources: the
// packet-start matcher, the buffer that owns a packet's bytes, the assembler that finds a packet
// in bytes given in pieces of any size, and the queries on a packet's header and payload.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "bitstream/byte_source.h"

namespace gopscan {

// The (kind, index) pair that names an elementary stream.
enum stream_kind : int32_t {
    kind_none = 0,
    kind_video = 1,       // stream_id 0xE0-0xEF, index stream_id & 0x0F
    kind_mpeg_audio = 2,  // 0xC0-0xDF, index stream_id & 0x1F
    kind_private = 3,     // private_stream_1 without a sub-stream id
    kind_substream = 4,   // private_stream_1 with sub-stream id 0x80-0x8F, index id & 0x0F
};

struct stream_identity {
    stream_kind kind = kind_none;
    int32_t index = -1;
};

struct pes_header {
    int32_t syntax = 0;         // 2 for the MPEG-2 header form, 1 for the MPEG-1 form
    int32_t header_length = 0;  // bytes from the start of data to the first payload byte
    int64_t PTS = -1;           // 33 bits, or -1 when absent
    int64_t DTS = -1;
};

// What the queries below read of a packet: its stream_id and the bytes held after its length
// field (none while no packet has begun). A reader that holds a whole packet in a buffer of its
// own asks about it in place.
struct pes_view {
    uint32_t stream_id = 0;
    std::span<const uint8_t> bytes;
};

// Which elementary stream the packet belongs to; true for video, MPEG audio and sub-streams.
bool pes_packet_stream(const pes_view& packet, stream_identity& out);
// Reads the header from the bytes held; bytes past them read as zero.
void parse_pes_header(const pes_view& packet, pes_header& header);
// The header's PTS as parse_pes_header reads it, -1 when absent. Inline for the MPEG-2 form,
// which the sources meet in nearly every packet: a program stream's packets are a few KiB, and
// parsing each header twice (once for its payload) would cost a few per cent of the scan.
inline int64_t pes_pts(const pes_view& packet) {
    const std::span<const uint8_t> b = packet.bytes;
    if (b.size() < 8 || (b[0] & 0xC0) != 0x80) {
        pes_header header;
        parse_pes_header(packet, header);
        return header.PTS;
    }
    const int flags = b[1] >> 6;
    // PTS_DTS_flags 2 or 3 carry a PTS, where PES_header_data_length leaves room for the
    // stamps: else the bytes that would hold one are the payload's.
    if (flags < 2 || b[2] < (flags == 3 ? 10 : 5)) return -1;
    return int64_t{(b[3] >> 1) & 7} << 30 | int64_t{b[4]} << 22 | int64_t{b[5] >> 1} << 15 |
           int64_t{b[6]} << 7 | int64_t{b[7] >> 1};
}
// The payload: the last bytes held, after the header (and a sub-stream's 4-byte header), for
// video, MPEG audio and sub-streams; empty for other streams, and where a header claims more
// bytes than the packet holds.
std::span<const uint8_t> pes_payload(const pes_view& packet);

// Finds a packet start, 00 00 01, a stream_id above 0xBB and the two bytes of
// PES_packet_length, in bytes given in pieces of any size.
class packet_start_matcher {
   public:
    enum class state : uint8_t {
        looking,  // for the first 00 of a prefix
        after_00,
        after_00_00,      // or a longer run of zeros
        after_prefix,     // 00 00 01: the id byte is next
        after_stream_id,  // the length's high byte is next
        after_length_high,
        matched,
    };

    // Takes bytes until the start is matched; returns how many. Bytes that can't begin a
    // prefix are jumped over with the start-code search.
    int32_t take(const uint8_t* bytes, int32_t count);
    void restart() { *this = {}; }

    bool matched() const { return state_ == state::matched; }
    // From the id byte on, stream_id() is the packet's.
    bool has_stream_id() const { return state_ >= state::after_stream_id; }
    uint32_t stream_id() const { return stream_id_; }
    // 0: the packet runs to the next packet start. Known once matched.
    int32_t PES_packet_length() const { return PES_packet_length_; }

   private:
    state state_ = state::looking;
    uint32_t stream_id_ = 0;  // 0 until the id byte is matched
    int32_t PES_packet_length_ = 0;
};

inline constexpr int32_t pes_growth_step = 0x10000;

// Copies a transport packet's payload; inline, as it runs once per packet. A whole payload's 184
// bytes are copied with a size known here rather than by a call, which for so few bytes costs
// as much as the copy.
inline void copy_payload(uint8_t* destination, const uint8_t* bytes, int32_t count) {
    if (count == 184) {
        std::memcpy(destination, bytes, 184);
    } else {
        std::memcpy(destination, bytes, static_cast<size_t>(count));
    }
}

// The one owner of a PES packet's bytes. It is kept from packet to packet and only grows, so a
// source that reads one packet after another allocates once for packets of a size it has held
// before. When an allocation fails the buffer stays as it was.
class pes_buffer {
   public:
    pes_buffer() = default;
    pes_buffer(const pes_buffer&) = delete;
    pes_buffer& operator=(const pes_buffer&) = delete;

    uint8_t* data() { return data_.get(); }
    const uint8_t* data() const { return data_.get(); }
    int32_t size() const { return size_; }
    int32_t capacity() const { return capacity_; }
    int32_t room() const { return capacity_ - size_; }
    std::span<const uint8_t> bytes() const { return {data_.get(), static_cast<size_t>(size_)}; }

    // Room for `total` bytes in all: a packet with a length gets exactly its size at once.
    // False when that can't be had. The bytes held are kept.
    [[nodiscard]] bool reserve(int32_t total);
    // One growth step for a packet without a length: from the second step on a buffer grows by
    // its own size, so that a packet that never ends (a stream with a single packet start) costs
    // copies in proportion to its size, not to its square; the capacity stays within int32_t.
    void grow_step();

    // Appends `count` bytes, at most room().
    void append(const uint8_t* bytes, int32_t count) {
        copy_payload(data_.get() + size_, bytes, count);
        size_ += count;
    }
    // Counts the first `size` bytes (at most capacity()) as the ones held: drops those behind,
    // or takes in bytes written through data().
    void resize(int32_t size) { size_ = size; }
    void clear() { size_ = 0; }
    void release() {
        data_.reset();
        capacity_ = size_ = 0;
    }

   private:
    bool reallocate(int32_t capacity);

    struct free_bytes {
        void operator()(uint8_t* bytes) const { std::free(bytes); }
    };
    std::unique_ptr<uint8_t[], free_bytes> data_;
    int32_t capacity_ = 0;
    int32_t size_ = 0;
};

// Where the start codes a reader wants indexed begin in a packet's bytes, noted on the way by
// the searches for the packet's end, which find them with the reader's `search`: ascending
// offsets in the bytes, each of a code whose four bytes lie in the packet. While `complete`,
// every such code in the bytes searched so far is there. Without a search nothing is noted;
// notes are given up (the list emptied, `complete` false) past max_notes, a packet of little
// else, or when one can't be stored for want of memory. Whoever reads the packet then searches
// it itself.
struct start_code_notes {
    static constexpr size_t max_notes = 0x10000;
    code_index_search search = nullptr;
    std::vector<int32_t> offsets;
    bool complete = false;

    void restart() {
        offsets.clear();
        complete = search != nullptr;
    }
};

// A PES packet gathered from bytes given in pieces: the matcher finds its start, the buffer
// takes its bytes. A packet with a length is complete with that many; one without ends in
// front of the next packet start (a prefix and an id above 0xBB).
class pes_assembler {
   public:
    struct append_result {
        int32_t taken = 0;  // of the bytes given; bytes before a packet start are taken, dropped
        // 0 to 3 bytes of earlier calls that the packet gave up again: the next packet's start
        // code began in them.
        int32_t taken_back = 0;
        // The packet ended inside the bytes given (or in front of them): those not taken are
        // the next packet's. A packet whose bytes end exactly with these ends with the next call.
        bool ended = false;
    };
    append_result append(const uint8_t* bytes, int32_t count);

    // For a source that gathers an open packet from many small pieces (a transport stream's
    // 184-byte payloads): whether `count` more bytes fit the open packet without a growth step;
    // copying them in without looking for the packet's end; and looking for it afterwards over
    // all the bytes so copied at once. Ending the packet at the offset found gives what append
    // would have left, had it been given the same pieces.
    bool is_open() const {
        return matcher_.matched() && matcher_.PES_packet_length() == 0 && buffer_.capacity() > 0;
    }
    bool has_room(int32_t count) const { return is_open() && buffer_.room() >= count; }
    void copy_in(const uint8_t* bytes, int32_t count) { buffer_.append(bytes, count); }
    // The offset of the first packet start whose id byte lies among the bytes held from `from`
    // on, or -1. While the notes are complete, the wanted start codes in front of it (or in all
    // of those bytes) are noted too.
    int32_t find_end(int32_t from, start_code_notes& notes) const;
    // Only notes the wanted start codes whose id byte lies among the bytes held from `from` on.
    void note_codes(int32_t from, start_code_notes& notes) const;
    void end_at(int32_t size) { buffer_.resize(size); }

    // Looks for a packet start again; the buffer is kept for the next packet.
    void restart() {
        matcher_.restart();
        buffer_.clear();
    }
    // As restart, and frees the buffer.
    void release() {
        matcher_.restart();
        buffer_.release();
    }

    const packet_start_matcher& start() const { return matcher_; }
    const pes_buffer& buffer() const { return buffer_; }
    // For a walk that copies payloads in place, within has_room.
    pes_buffer& buffer() { return buffer_; }
    pes_view view() const { return {matcher_.stream_id(), buffer_.bytes()}; }

   private:
    int32_t append_sized(const uint8_t* bytes, int32_t count);
    append_result append_open(const uint8_t* bytes, int32_t count);

    packet_start_matcher matcher_;
    pes_buffer buffer_;
};

}  // namespace gopscan
