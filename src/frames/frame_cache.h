// Decoded frames kept by number within a byte budget, the least recently used given up first.
#pragma once

#include <cstdint>
#include <list>
#include <unordered_map>

#include "frames/frame.h"

namespace gopscan {

class frame_cache {
   public:
    explicit frame_cache(int64_t budget) : budget_(budget) {}

    // The frame of that number, now the most recently used; null when not held.
    frame_ref find(int64_t number);
    // Keeps `frame` under its number, giving up older frames while the bytes held pass the
    // budget. A frame larger than the whole budget is not kept.
    void insert(frame_ref frame);
    void clear();

    int64_t bytes() const { return bytes_; }

    // The bytes a frame's planes take.
    static int64_t size_of(const decoded_frame& frame);

   private:
    using order = std::list<frame_ref>;
    int64_t budget_;
    int64_t bytes_ = 0;
    order order_;  // most recently used first
    std::unordered_map<int64_t, order::iterator> by_number_;
};

}  // namespace gopscan
