// Decoded frames kept by number within a byte budget, the least recently used given up first.
// Safe to share between threads: the threads that decode entries ahead fill it too.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>

#include "frames/frame.h"

namespace gopscan {

class frame_cache {
   public:
    explicit frame_cache(int64_t budget) : budget_(budget) {}

    // The frame of that number, now the most recently used; null when not held.
    frame_ref find(int64_t number);
    // Whether the frame of that number is held, leaving the order of use as it is.
    bool holds(int64_t number) const;
    // Keeps `frame` under its number, giving up older frames while the bytes held pass the
    // budget. A frame larger than the whole budget is not kept.
    void insert(frame_ref frame);
    void clear();

    int64_t bytes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }

    // The bytes a frame's planes take.
    static int64_t size_of(const decoded_frame& frame);

   private:
    using order = std::list<frame_ref>;
    mutable std::mutex mutex_;
    int64_t budget_;
    int64_t bytes_ = 0;
    order order_;  // most recently used first
    std::unordered_map<int64_t, order::iterator> by_number_;
};

}  // namespace gopscan
