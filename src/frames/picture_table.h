// The coded pictures of a decode run between the parse and the decoder: each named by the
// indexer's own picture counter, with the place of its bytes, the entry its frames belong to and
// its frame numbers in display order, so that a decoded frame is known by the packet it came
// from and never by the decoder's output count.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>

#include "frames/decoder.h"
#include "frames/frame.h"
#include "goplist/gop_list.h"
#include "goplist/picture_counter.h"
#include "video/sequence_header.h"
#include "video/video_stream.h"

namespace gopscan {

// A coded picture, known by its tag: its serial number in the run, which the decoder hands back
// with the picture decoded from it.
struct coded_picture {
    int64_t packet_start = 0;
    int64_t packet_end = -1;    // -1: runs to the next unit, not parsed yet, or to the end
    bool complete = false;      // packet_end is known, or the data ended
    bool anchor = false;        // an I or P picture: displayed after the B pictures that follow
    bool starts_entry = false;  // the I picture an entry of the list begins with
    bool fields = false;        // coded as field pictures (a pair, or a field alone)
    // The packet holds a whole frame's picture and nothing in front of it (no sequence or group
    // header): a B picture that is left out then changes nothing the decoder holds for the
    // clean pictures after it.
    bool plain = false;
    size_t entry = 0;           // the entry of the list its frames belong to
    int32_t frames = 0;         // the frame numbers it takes; 0 when not counted
    int64_t first_number = -1;  // the first of them, once placed in display order
    bool fed = false;
    // A sequence header of another picture size comes first: at such a change the decoder drops
    // any picture it still holds, so it is drained before.
    bool drain_before = false;
    std::optional<decoded_picture> decoded;
    bool damaged = false;  // flagged, or predicted from damaged references
    frame_info info;
};

using picture_map = std::map<int64_t, coded_picture>;

std::array<int32_t, 3> format_of(const sequence_header& header);

class picture_table {
   public:
    // `progressive_flag` and `first_top_field_first` as the picture counter takes them.
    picture_table(video_stream& stream, bool progressive_flag, bool first_top_field_first)
        : stream_(stream),
          progressive_flag_(progressive_flag),
          first_top_field_first_(first_top_field_first) {}

    // Forgets every picture and starts the parse at `entry`, entry number `index` of its list,
    // whose sequence header is `header`. The stream must stand at the entry's offset (or at 0,
    // for a count from the stream's start).
    void start(const gop_entry& entry, size_t index, const sequence_header& header);

    // Parses one unit. The tag of the picture it placed in display order, if any.
    std::optional<int64_t> parse_unit();
    bool done() const { return done_; }

    picture_map& pictures() { return pictures_; }
    int64_t next_tag() const { return next_tag_; }
    // The number the next picture placed in display order begins at.
    int64_t next_number() const { return next_number_; }
    // The newest entry the count has reached.
    size_t entry_reached() const { return entry_; }

   private:
    void note_sequence_header();
    // Where the parse starts inside a PES packet with a time stamp: whether a picture begins
    // in the packet in front of that place, which would then be the one the stamp is for.
    void look_back_in_packet();
    // Notes the PES packet of the picture start code the stream stands at.
    void note_picture_start();
    std::optional<int64_t> take_picture();
    std::optional<int64_t> place(int64_t tag);
    std::optional<int64_t> end_of_data();

    video_stream& stream_;
    bool progressive_flag_;
    bool first_top_field_first_;
    std::optional<picture_counter> counter_;
    sequence_header sequence_{};
    std::array<int32_t, 3> format_{};  // of the newest sequence header
    bool drain_pending_ = false;
    uint32_t last_code_ = 0;
    int64_t unit_start_ = -1;  // the first header of the picture being parsed
    bool done_ = false;
    picture_map pictures_;
    int64_t next_tag_ = 0;
    std::optional<int64_t> held_anchor_;
    int64_t next_number_ = 0;
    size_t entry_ = 0;
    bool entry_started_ = false;  // an I picture has begun an entry
    // A packet's time stamp is for the first picture beginning in it: the packet of the last
    // picture start code, and the stamp of the first one since the last picture was taken.
    int64_t last_picture_packet_ = -1;
    std::optional<int64_t> picture_pts_;
};

}  // namespace gopscan
