// The interface every source below the video reader offers: tell, seek and read over 64-bit
// positions. Closing a source is destroying it; each layer owns the one below.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

namespace gopscan {

enum seek_whence : int { seek_set = 0, seek_cur = 1, seek_end = 2 };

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
    // As read, but lends the bytes where they lie: points `data` at them, valid until the next
    // call on the source. -1 from a source that holds no bytes of its own to lend; its bytes
    // are only to be had through read.
    virtual int32_t read_in_place(const uint8_t*& data, int32_t count) {
        (void)data, (void)count;
        return -1;
    }
    // What a lending source may know of the bytes it lent last, without moving: where each start
    // code among `ids` begins whose four bytes lie in them, as ascending offsets from `marks.base`
    // (a list that may hold codes outside those bytes too). False when it does not know them all.
    struct start_code_marks {
        const uint8_t* base = nullptr;
        const int32_t* offsets = nullptr;
        int32_t count = 0;
    };
    virtual bool lent_start_codes(const std::array<uint8_t, 4>& ids, start_code_marks& marks) {
        (void)ids, (void)marks;
        return false;
    }
    // Whether seek(seek_set, target), for a target among the bytes delivered (or lent) by the
    // last read, would deliver those same bytes again from there on, and then what follows them
    // as it is to follow now: a reader that still holds them may then serve the seek from them
    // without moving the source. Asked without moving.
    virtual bool seek_keeps_bytes(int64_t target) {
        (void)target;
        return false;
    }
};

// A source whose bytes lie in buffers of its own: read copies what read_in_place lends.
class lending_source : public byte_source {
   public:
    int32_t read(uint8_t* destination, int32_t count) final {
        const uint8_t* data = nullptr;
        const int32_t n = read_in_place(data, count);
        if (n > 0) std::memcpy(destination, data, static_cast<size_t>(n));
        return n;
    }
    int32_t read_in_place(const uint8_t*& data, int32_t count) override = 0;
};

}  // namespace gopscan
