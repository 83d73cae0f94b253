// The interface every source below the video reader offers: tell, seek and read over 64-bit
// positions. Closing a source is destroying it; each layer owns the one below.
#pragma once

#include <cstdint>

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
};

}  // namespace gopscan
