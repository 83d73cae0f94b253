// The rules by which a GOP list counts frames: which coded pictures count, how many frames
// each adds and to which entry they belong. The list's builder and the frame source both count
// through this one reader, so that a frame has the same number for both.
#pragma once

#include <cstdint>

#include "video/picture_header_parser.h"
#include "video/sequence_header.h"
#include "video/video_stream.h"

namespace gopscan {

enum class picture_role : uint8_t {
    // Not counted: a picture before the first I picture, a leading B picture that can't be
    // decoded from anything in the stream, a D picture, or a repeated temporal_reference.
    not_counted,
    starts_entry,  // an I picture: a new entry begins with it
    counted,       // adds its frames to the newest entry's group
    // A leading B picture decoded from the group before: its frames come before the newest
    // entry's first frame, at the end of the entry before.
    leading,
};

// What read_unit found at a start code.
enum class scan_unit : uint8_t {
    sequence_header,  // parsed into the caller's record
    group,
    picture,  // read and counted
    other,    // consumed
    failed,   // a header that ends the count: it can't go on
};

// Moves to the next start code read_unit handles, passing over the others, as the list's scan
// does: after a sequence_end_code (`last_code`) nothing is passed over, so that the last code
// met is that end code exactly when the stream's last start code is. False at the end.
bool next_unit_code(video_stream& stream, uint32_t last_code);

class picture_counter {
   public:
    // `progressive_flag` and `first_top_field_first` come from the probe of the stream's first
    // sequence header and picture.
    picture_counter(video_stream& stream, bool progressive_flag, bool first_top_field_first)
        : stream_(stream),
          progressive_flag_(progressive_flag),
          first_top_field_first_(first_top_field_first) {}

    // Counts on from an entry after the first, whose group header (or, without one, I picture)
    // is the next start code: the next I picture starts an entry at `first_frame`, as a count
    // from the stream's start reaches it. The leading B pictures of its group that a count from
    // the start gives to the entry before are not this count's: they are counted not at all.
    void resume_at_entry(int64_t first_frame);

    // Handles the start code `code` at the stream's position as the list's scan does: parses a
    // sequence header into `sequence` (a record reused from header to header, so that fields a
    // header does not carry keep the last values), reads a group header, reads and counts a
    // picture, or consumes any other code.
    scan_unit read_unit(uint32_t code, sequence_header& sequence);

    // Reads the group header at the stream's position.
    void read_group();
    // Reads the picture at the stream's position, with its partner when it is a field picture,
    // and counts it. False when no partner field can be found: the count can't go on.
    [[nodiscard]] bool read_picture();

    // Of the picture last read:
    picture_role role() const { return role_; }
    const picture_header& picture() const { return records_[current_]; }  // the first field's
    int64_t picture_offset() const { return picture_offset_; }
    // Where the start code of the picture's partner field lies, -1 when it has none.
    int64_t second_field_offset() const { return field_pair_ ? ahead_.partner : -1; }
    int32_t picture_frames() const { return picture_frames_; }
    bool field_pair() const { return field_pair_; }

    // An I picture has started an entry.
    bool started() const { return started_; }
    // Of the newest entry: where its group is decoded from, its first frame (which its group's
    // leading B pictures move on when they belong to the entry before) and the frames counted
    // for its group so far.
    int64_t entry_offset() const { return entry_offset_; }
    int64_t first_frame() const { return first_frame_; }
    int64_t frames() const { return frames_; }

   private:
    static constexpr int64_t none = -1;

    // Parses the header of the picture at the stream's position into the current record, or
    // takes the one find_second_field read ahead when it is this picture's.
    void read_header();
    // The frames the picture just read adds: a field picture is paired with its partner first,
    // and repeat_first_field counts two frames when the picture starts with the same field as
    // the stream's first picture.
    bool count_frames();
    picture_role role_of_i_picture();
    picture_role role_of_b_picture();

    video_stream& stream_;
    const bool progressive_flag_;
    const bool first_top_field_first_;

    // The current record, reused from picture to picture (fields a header does not carry keep
    // the last values), and the one find_second_field parses the next picture into.
    picture_header records_[2]{};
    int current_ = 0;
    // The picture the last search for a partner field went back to. Only the next read_unit may
    // take it: the stream stands at its start code until then, since the stream's user moves it
    // only through this counter while a count lasts.
    picture_ahead ahead_;
    int64_t picture_offset_ = 0;
    int32_t picture_frames_ = 1;
    bool field_pair_ = false;
    picture_role role_ = picture_role::not_counted;

    bool started_ = false;
    int64_t entry_offset_ = 0;
    int64_t first_frame_ = 0;
    int64_t frames_ = 0;

    int64_t gop_offset_ = none;  // group header met since the last counted picture
    bool closed_gop_ = false;
    bool broken_link_ = false;
    bool skip_leading_ = false;    // leading B pictures of the newest group can't be decoded
    bool leading_run_ = true;      // from an I picture until the next P picture
    bool resume_pending_ = false;  // resumed, before the I picture of the entry resumed at
    bool resumed_run_ = false;     // in the leading run of the entry a count resumed at
    int32_t last_temporal_reference_ = -1;
};

}  // namespace gopscan
