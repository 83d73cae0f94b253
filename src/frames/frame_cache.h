// Decoded frames kept by number within a byte budget. Frames not asked for yet (decoded ahead)
// are kept before those already given out: the given ones are given up first, the least
// recently used first, then the unasked ones, the oldest first. Safe to share between threads:
// the threads that decode entries ahead fill it too.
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
    // Keeps `frame` under its number, as not asked for yet, giving up frames as above while
    // the bytes held pass the budget. A frame larger than the whole budget is not kept. A
    // number held already keeps its frame, which may have been given out (two decoders can
    // decode one picture: the first frame of an entry another one decodes), unless that one
    // may differ from a whole decode and `frame` may not.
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
    struct place {
        order* list;
        order::iterator at;
    };
    void erase(std::unordered_map<int64_t, place>::iterator held);

    mutable std::mutex mutex_;
    int64_t budget_;
    int64_t bytes_ = 0;
    order given_;    // asked for, most recently used first
    order unasked_;  // decoded ahead, newest first
    std::unordered_map<int64_t, place> by_number_;
};

}  // namespace gopscan
