// The PES packet assembler shared by the program-stream and transport-stream sources: it finds
// a packet start in bytes given in pieces of any size, gathers the packet and hands out its
// header fields and payload.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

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
    int32_t kind = kind_none;
    int32_t index = -1;
};

struct pes_header {
    int32_t syntax = 0;         // 2 for the MPEG-2 header form, 1 for the MPEG-1 form
    int32_t header_length = 0;  // bytes from the start of data to the first payload byte
    int64_t PTS = -1;           // 33 bits, or -1 when absent
    int64_t DTS = -1;
};

inline constexpr int32_t pes_growth_step = 0x10000;

struct pes_packet {
    pes_packet() = default;
    pes_packet(const pes_packet&) = delete;
    pes_packet& operator=(const pes_packet&) = delete;

    uint32_t stream_id = 0;         // the byte after 00 00 01; 0 until the start is matched
    int32_t PES_packet_length = 0;  // 0: the packet runs to the next packet start
    // The bytes after the length field: the rest of the header, then the payload. A packet
    // with a length gets exactly that many bytes at once; one without grows in steps.
    std::unique_ptr<uint8_t[]> data;
    int32_t capacity = 0;
    // While negative (-6 to -1), the state of the packet-start matcher; from 0 on, the number
    // of bytes held in data.
    int32_t fill = -6;
};

// Resets a record that holds no buffer to "looking for a packet start".
void pes_packet_init(pes_packet& packet);
// Releases the buffer and resets the record.
void pes_packet_clear(pes_packet& packet);

// Offers `count` bytes to the packet; returns how many it took. Bytes before a packet start are
// taken and dropped. A result below `count` means the packet ended inside the bytes given; a
// negative result means the next packet's start code began in up to three bytes an earlier call
// stored, which are taken back out of the packet.
int32_t pes_packet_append(pes_packet& packet, const uint8_t* bytes, int32_t count);

// For a source that gathers an open packet from many small pieces (a transport stream's
// 184-byte payloads): whether `count` more bytes fit the open packet begun without a growth
// step; copying them in without looking for the packet's end; and looking for it afterwards
// over all the bytes so copied at once. Ending the packet at the offset found gives what
// pes_packet_append would have left, had it been given the same pieces.
inline bool pes_packet_has_room(const pes_packet& packet, int32_t count) {
    return packet.fill >= 0 && packet.PES_packet_length == 0 && packet.data != nullptr &&
           packet.capacity - packet.fill >= count;
}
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
inline void pes_packet_copy_in(pes_packet& packet, const uint8_t* bytes, int32_t count) {
    copy_payload(packet.data.get() + packet.fill, bytes, count);
    packet.fill += count;
}
// Where the start codes among scan_code_ids begin in a packet's bytes, noted on the way by the
// searches below: ascending offsets in data, each of a code whose four bytes lie in the packet.
// While `complete`, every such code in the bytes searched so far is there. Notes are given up
// (the list emptied, `complete` false) past max_notes, a packet of little else, or when one
// can't be stored for want of memory; whoever reads the packet then searches it itself.
struct start_code_notes {
    static constexpr size_t max_notes = 0x10000;
    std::vector<int32_t> offsets;
    bool complete = true;

    void restart() {
        offsets.clear();
        complete = true;
    }
};

// The offset in data of the first packet start (a prefix and an id above 0xBB) whose id byte
// lies among the bytes held from `from` on, or -1. While the notes are complete, the start codes
// among scan_code_ids in front of it (or in all of those bytes) are noted too.
int32_t pes_packet_find_end(const pes_packet& packet, int32_t from, start_code_notes& notes);
// Only notes the start codes among scan_code_ids whose id byte lies among the bytes held from
// `from` on.
void pes_packet_note_codes(const pes_packet& packet, int32_t from, start_code_notes& notes);

// What the queries below read of a packet: its stream_id and the bytes held after its length
// field. A reader that holds a whole packet in a buffer of its own asks about it in place.
struct pes_bytes {
    uint32_t stream_id = 0;
    const uint8_t* data = nullptr;
    int32_t fill = 0;  // as in pes_packet: negative while no packet has begun
};
inline pes_bytes bytes_of(const pes_packet& packet) {
    return {packet.stream_id, packet.data.get(), packet.fill};
}

// Which elementary stream the packet belongs to; true for video, MPEG audio and sub-streams.
bool pes_packet_stream(const pes_bytes& packet, stream_identity& out);
inline bool pes_packet_stream(const pes_packet& packet, stream_identity& out) {
    return pes_packet_stream(bytes_of(packet), out);
}

// Reads the header from the bytes held; bytes past them read as zero.
void parse_pes_header(const pes_bytes& packet, pes_header& header);
inline void parse_pes_header(const pes_packet& packet, pes_header& header) {
    parse_pes_header(bytes_of(packet), header);
}

// The payload: the last bytes held, after the header (and a sub-stream's 4-byte header). A
// header that claims more bytes than the packet holds leaves an empty payload.
int32_t pes_payload_size(const pes_bytes& packet);
inline int32_t pes_payload_size(const pes_packet& packet) {
    return pes_payload_size(bytes_of(packet));
}
const uint8_t* pes_payload(const pes_bytes& packet);
inline const uint8_t* pes_payload(const pes_packet& packet) {
    return pes_payload(bytes_of(packet));
}
int32_t pes_copy_payload(const pes_packet& packet, uint8_t* destination, int32_t* size_out);

}  // namespace gopscan
