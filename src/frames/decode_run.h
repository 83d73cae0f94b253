// A decode run: from one entry of the list on, the pictures the parse names are fed to the
// decoder and the pictures that come out are given their frame numbers. A run that starts
// before the entry asked for (preroll) feeds the entries before it whole but gives out none of
// their frames: libavcodec conceals a damaged picture from what its B pictures leave behind too,
// so leaving them out would make the frames differ from a decode of the whole stream.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "frames/decoder.h"
#include "frames/entry_check.h"
#include "frames/frame_cache.h"
#include "frames/packet_bytes.h"
#include "frames/picture_table.h"
#include "goplist/gop_list.h"
#include "video/video_stream.h"

namespace gopscan {

// What the decoder made of an entry's I picture: it comes out clean, or concealed (the decoder
// flagged it or gave no picture for it).
enum class start_picture : int8_t { unknown, clean, concealed };

// What the run knows of the stream across runs.
struct run_findings {
    std::vector<start_picture> starts;  // per entry: its I picture
    std::set<int64_t> missing;          // frames the decoder gives no picture for
    // Entries whose frames a run gave concealed pictures for: their runs feed every picture.
    std::set<size_t> concealed;
};

class decode_run {
   public:
    decode_run(const gop_list& list, entry_check& check, frame_cache& cache, run_findings& findings,
               std::unique_ptr<video_stream> stream, std::unique_ptr<byte_source> bytes,
               bool progressive_flag, bool first_top_field_first, const decoder_factory& decoders,
               int32_t threads);

    // Starts decoding at entry `first` for the frames of entry `target` on (first <= target).
    // When the I picture of `first` comes out concealed, the run stops there if
    // `stop_if_concealed()` (the caller starts again earlier; asked only then, since finding
    // out reads the entry before); else, unless `first` is the
    // stream's first entry, the decoder did not hold there what a decode of the whole stream
    // holds, and the frames up to the next clean I picture are marked as possibly differing.
    // False with `status` filled when no decoder can be had.
    // `wanted_only`: B pictures are fed only for the frames asked for (the I and P pictures all
    // are, as references); a run reading on from frame to frame feeds every picture.
    bool start(size_t first, size_t target, std::function<bool()> stop_if_concealed,
               bool wanted_only, frame_status& status);
    // From now on every picture is fed: the frames are read on.
    void read_on() { wanted_only_ = false; }
    void stop() { active_ = false; }

    // Whether decoding on from where the run stands gives frame `number` of `entry`.
    bool can_continue(int64_t number, size_t entry);
    // Whether the run has reached `entry` (parsed its I picture) and serves its frames: going
    // on gives them without decoding an entry before it.
    bool inside(size_t entry) const {
        return active_ && entry >= target_entry_ && entry <= table_.entry_reached();
    }

    enum class outcome : int8_t {
        served,           // the frame came out (and is in the cache)
        missing,          // the decoder gave no picture for it
        mismatch,         // the count disagrees with the list on the way: see mismatch_entry()
        start_concealed,  // the run's first picture came out concealed (when asked to stop)
        // A picture came out concealed after B pictures were left out: libavcodec conceals from
        // what those leave behind too, so the run must feed every picture to give it right.
        needs_every_picture,
    };
    // Decodes on until frame `number` comes out or can't come.
    outcome serve(int64_t number, frame_ref& frame);
    size_t mismatch_entry() const { return mismatch_entry_; }

   private:
    // A picture fed this many pictures before the newest one and not decoded yet will not come
    // any more: the decoder gives each picture as soon as it is decoded.
    static constexpr int64_t decoder_delay_limit = 8;

    // One step of the run: feeds a picture, parses a unit or drains the decoder. False when
    // nothing is left to do.
    bool step();
    bool feed_next();
    // A B picture no frame asked for needs, left out while only wanted frames are fed.
    bool left_out(const coded_picture& picture) const;
    void take_decoded();
    void note_start_picture(const coded_picture& picture, bool concealed);
    // A picture is damaged when the decoder flagged it or the references it is predicted from
    // are damaged (a P picture from the I or P picture before, a B picture from the two).
    // Pictures come out in the order they are fed, each as soon as it is decoded.
    void inherit_damage(int64_t tag, coded_picture& picture, bool concealed);
    // Whether the run's numbers are right up to and including `entry`: the count agrees at
    // every entry from the one the run began at.
    bool agrees_through(size_t entry);
    void try_emit(picture_map::iterator at);
    void give_up_before(int64_t tag);
    void give_up(picture_map::iterator at);

    const gop_list& list_;
    entry_check& check_;
    frame_cache& cache_;
    run_findings& findings_;
    std::unique_ptr<video_stream> stream_;  // the parse
    packet_bytes bytes_;
    picture_table table_;
    const decoder_factory& decoders_;
    int32_t threads_;
    double frame_duration_ = 0;  // seconds, of the stream's first sequence header
    std::unique_ptr<decoder> decoder_;

    bool active_ = false;
    size_t first_entry_ = 0;
    size_t target_entry_ = 0;
    size_t unchecked_ = 0;  // entries from first_entry_ to before here agree
    bool unsure_ = false;
    std::optional<size_t> sure_from_;  // the first entry after an unsure start with a clean I
    bool end_sent_ = false;
    bool first_packet_ = true;
    int64_t header_at_ = -1;  // the stream's own sequence header in front of the first entry
    int64_t next_feed_tag_ = 0;
    std::vector<uint8_t> packet_;

    // The frame asked for.
    int64_t wanted_ = -1;
    frame_ref wanted_frame_;
    std::optional<outcome> lost_;
    size_t mismatch_entry_ = 0;
    std::function<bool()> stop_if_concealed_;
    bool wanted_only_ = false;
    bool left_any_out_ = false;
    // Whether the two newest I or P pictures, in the order fed, are damaged.
    bool older_reference_damaged_ = false;
    bool newer_reference_damaged_ = false;
    int64_t damage_through_ = -1;  // the newest tag whose damage is known
};

}  // namespace gopscan
