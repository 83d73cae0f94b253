// The interface every source below the video reader offers: tell, seek and read over 64-bit
// positions, and the pieces a reader takes the stream in. Closing a source is destroying it;
// each layer owns the one below.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

namespace gopscan {

enum seek_whence : int { seek_set = 0, seek_cur = 1, seek_end = 2 };

// A reader's search for the start codes it wants a source to index: the first 00 00 01 in
// [begin, end) whose id byte lies inside too and is above `above` or one the reader wants, or
// null. An `above` of 0xFF asks for the wanted codes alone.
using code_index_search = const uint8_t* (*)(const uint8_t* begin, const uint8_t* end,
                                             uint8_t above);

// Where the start codes a reader asked for begin in the bytes of a piece: ascending offsets
// from `base`, of every such code whose four bytes lie in the piece (and maybe of codes
// outside it too).
struct start_code_index {
    const uint8_t* base = nullptr;
    std::span<const int32_t> offsets;
};

// The PES packet a piece's bytes belong to, where the source reads packets: the position of
// its first payload byte (which tells packets apart) and its presentation time stamp, 33 bits
// as carried; -1 where there is none.
struct pes_mark {
    int64_t payload_start = -1;
    int64_t pts = -1;
};

// A run of the stream's bytes as a source hands it up: the bytes, the position of the first,
// and the index of the start codes in them when the source has one. A container source never
// puts two packets' bytes in one piece.
struct piece {
    std::span<const uint8_t> bytes;
    int64_t position = 0;
    const start_code_index* codes = nullptr;  // null when the source did not index them
};

class byte_source {
   public:
    virtual ~byte_source() = default;

    // Position of the next byte a read would deliver.
    virtual int64_t tell() = 0;
    // Moves the position (whence 0 from the start, 1 from the current position, 2 from the end)
    // and returns it as tell() would.
    virtual int64_t seek(int whence, int64_t offset) = 0;
    // Delivers up to `count` bytes; fewer are allowed, 0 only at the end of the data.
    virtual int32_t read(uint8_t* destination, int32_t count) = 0;

    // Hands up the next piece of at most room.size() bytes, empty only at the end of the data:
    // read into `room`, or, by a source that holds its bytes in buffers of its own, where they
    // lie, valid until the next call on the source.
    virtual piece next_piece(std::span<uint8_t> room) {
        const int32_t n = std::max(read(room.data(), static_cast<int32_t>(room.size())), 0);
        return {room.first(static_cast<size_t>(n)), tell() - n};
    }
    // Asks the source to index, in the pieces it lends from bytes it gathers from then on, the
    // start codes `search` finds. A source that finds no packet ends of its own ignores it.
    virtual void index_start_codes(code_index_search search) { (void)search; }
    // Asks a source that reads PES packets to note the packet of each piece it hands up from
    // then on, for packet_of_last_piece. The scan never asks: working the notes out would cost
    // it a few per cent.
    virtual void mark_packets() {}
    // The PES packet of the last piece handed up, once asked to mark them; none otherwise.
    virtual pes_mark packet_of_last_piece() const { return {}; }

    // Whether seek(seek_set, target), for a target among the bytes of the last piece, would
    // deliver those same bytes again from there on, and then what follows them as it is to
    // follow now: a reader that still holds them may then serve the seek from them without
    // moving the source. Asked without moving.
    virtual bool seek_keeps_bytes(int64_t target) {
        (void)target;
        return false;
    }
};

// A source whose bytes lie in buffers of its own: every piece is lent, and read copies it.
class lending_source : public byte_source {
   public:
    int32_t read(uint8_t* destination, int32_t count) final {
        const piece p = next_piece({destination, static_cast<size_t>(std::max(count, 0))});
        if (!p.bytes.empty()) std::memcpy(destination, p.bytes.data(), p.bytes.size());
        return static_cast<int32_t>(p.bytes.size());
    }
    piece next_piece(std::span<uint8_t> room) override = 0;
};

}  // namespace gopscan
