// A pool of frame sources over one input, shared by the threads a frame server calls from: each
// request is served by one source at a time, the source chosen by the entry it last decoded.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frames/frame_source.h"

namespace gopscan {

// A frame_source is not safe to share between threads, so the pool holds up to `most` of them,
// opened as they are needed. A frame is served by the source that last went to its entry:
// going on inside an entry (or stepping back into the frames it keeps) costs little, while any
// other source would decode the entry again from its I picture. A request for an entry no
// source is at takes an idle source, preferring one at the entry before (it goes on from
// there without a seek), then the one idle longest; only when every open source is busy is
// another opened, up to `most`, since each holds a decoder and its frames. So requests for
// different entries decode in parallel, and requests for one entry wait for one another
// instead of decoding it twice.
class source_pool {
   public:
    // Opens the first source, whose failure is the pool's; the others open with the same
    // options when first needed.
    static std::unique_ptr<source_pool> open(const std::string& input,
                                             const frame_source_options& options, int32_t most,
                                             frame_status& status);

    const stream_info& info() const { return first_->info(); }
    const gop_list& list() const { return first_->list(); }
    const std::string& note() const { return first_->note(); }

    // Frame `number`, as frame_source::get gives it; safe to call from any number of threads.
    frame_ref get(int64_t number, frame_status& status);

   private:
    struct slot {
        std::unique_ptr<frame_source> source;  // null until opened
        bool busy = false;
        int64_t entry = -1;     // the entry it serves or last served; -1: none yet
        uint64_t last_use = 0;  // the pool's clock when it was last taken
    };

    source_pool(std::string input, const frame_source_options& options, int32_t most,
                std::unique_ptr<frame_source> first);

    // Under the lock: the slot to serve `entry`, marked busy; -1 when the caller must wait.
    int32_t choose(int64_t entry);

    const std::string input_;
    const frame_source_options options_;
    const frame_source* first_;  // slots_[0]'s, which is never closed
    std::mutex mutex_;
    std::condition_variable released_;
    std::vector<slot> slots_;
    uint64_t clock_ = 0;
};

}  // namespace gopscan
