// One lane of decoding: an entry check, a decode run and what they found, over readers of its
// own. The frame source serves from one lane on the caller's thread; each thread that decodes
// entries ahead has another.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "frames/decode_run.h"
#include "frames/entry_check.h"
#include "frames/frame_cache.h"
#include "goplist/gop_list.h"

namespace gopscan {

struct lane_readers {
    std::unique_ptr<video_stream> parse;
    std::unique_ptr<byte_source> packets;
    std::unique_ptr<video_stream> check;
};

struct lane_settings {
    bool progressive_flag = true;
    bool first_top_field_first = false;
    const decoder_factory* decoders = nullptr;
    int32_t decoder_threads = 1;
    int32_t preroll_entries = 3;
};

class decode_lane {
   public:
    decode_lane(const gop_list& list, frame_cache& cache, lane_readers readers,
                const lane_settings& settings);

    entry_check& check() { return check_; }
    // Ends the run where it stands (after a failure inside it): the next frame starts another.
    void stop_run() { run_.stop(); }
    // Readies the lane to decode the whole of `entry` while other lanes decode the entries
    // around it: a run is gone on with only when it has reached the entry already, for
    // going on from further back would decode an entry another lane decodes.
    void start_entry(size_t entry) {
        if (!run_.inside(entry)) run_.stop();
    }
    const run_findings& findings() const { return findings_; }

    enum class result : int8_t { served, missing, mismatch, failed };
    // Frame `number` of `entry` (an entry that agrees with the stream). `wanted_only`: a run
    // started for it feeds only what the frame depends on. For mismatch, `mismatch_entry` names
    // the entry; for failed, `status` says why.
    result serve(int64_t number, size_t entry, bool wanted_only, frame_ref& frame,
                 size_t& mismatch_entry, frame_status& status);

   private:
    // Where a run for the frames of `entry` starts: entries earlier while the start's I picture
    // is known to come out concealed, as far as the preroll reaches.
    size_t choose_start(size_t entry);
    bool can_step_back(size_t start, size_t entry);

    const gop_list& list_;
    int32_t preroll_entries_;
    entry_check check_;
    run_findings findings_;
    decode_run run_;
};

}  // namespace gopscan
