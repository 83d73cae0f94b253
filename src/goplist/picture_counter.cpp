// Counting frames picture by picture.
#include "goplist/picture_counter.h"

#include <cstdint>

#include "video/sequence_header_parser.h"

namespace gopscan {

bool next_unit_code(video_stream& stream, uint32_t last_code) {
    return last_code == sequence_end_code
               ? stream.next_start_code()
               : stream.next_start_code_among(scan_code_ids, INT64_MIN, INT64_MAX);
}

void picture_counter::resume_at_entry(int64_t first_frame) {
    started_ = true;
    first_frame_ = first_frame;
    frames_ = 0;
    gop_offset_ = none;
    closed_gop_ = false;
    skip_leading_ = false;
    leading_run_ = true;
    resume_pending_ = true;
    resumed_run_ = false;
    last_temporal_reference_ = -1;
    ahead_ = {};
}

scan_unit picture_counter::read_unit(uint32_t code, sequence_header& sequence) {
    if (code != picture_start_code) ahead_ = {};
    switch (code) {
        case sequence_header_code:
            stream_.skip_bits(32);
            if (!read_sequence_header(stream_, sequence)) return scan_unit::failed;
            return scan_unit::sequence_header;
        case group_start_code:
            read_group();
            return scan_unit::group;
        case picture_start_code:
            return read_picture() ? scan_unit::picture : scan_unit::failed;
        default:
            stream_.skip_bits(32);
            return scan_unit::other;
    }
}

void picture_counter::read_group() {
    gop_offset_ = stream_.tell();
    stream_.skip_bits(32);
    stream_.skip_bits(25);  // time_code
    closed_gop_ = stream_.read_bits(1) != 0;
    broken_link_ = stream_.read_bits(1) != 0;
    // Before the first I picture broken_link has no use: the leading B pictures of the first
    // group are decided by closed_gop alone.
    if (started_) skip_leading_ = !closed_gop_ && broken_link_;
    last_temporal_reference_ = -1;
}

bool picture_counter::count_frames() {
    picture_frames_ = 1;
    field_pair_ = false;
    const picture_header& picture = records_[current_];
    if (!picture.has_picture_coding_extension) return true;
    if (picture.picture_structure != frame_picture) {
        if (!find_second_field(stream_, progressive_flag_, picture, records_[current_ ^ 1],
                               ahead_)) {
            return false;
        }
        // Without its partner the reader is back at the next picture's start code; with it,
        // past the partner's header.
        field_pair_ = stream_.show_bits(32) != picture_start_code;
    }
    if (picture.repeat_first_field) {
        picture_frames_ = (picture.top_field_first != 0) == first_top_field_first_ ? 2 : 1;
    }
    return true;
}

void picture_counter::read_header() {
    // The stream stands at ahead_.position exactly when it went back there and nothing moved it
    // since; from the bytes it holds a seek there delivers what that parse read.
    const bool take_ahead = ahead_.position == picture_offset_ && stream_.seek_in_held(ahead_.end);
    ahead_ = {};
    if (take_ahead) {
        current_ ^= 1;
        return;
    }
    stream_.skip_bits(32);
    read_picture_header(stream_, records_[current_], progressive_flag_);
}

bool picture_counter::read_picture() {
    picture_offset_ = stream_.tell();
    read_header();
    const picture_header& picture = records_[current_];
    role_ = picture_role::not_counted;
    // A picture that repeats the last temporal_reference is not looked at further.
    if (picture.temporal_reference == last_temporal_reference_) return true;
    last_temporal_reference_ = picture.temporal_reference;
    if (!count_frames()) return false;

    switch (picture.picture_coding_type) {
        case coding_i:
            role_ = role_of_i_picture();
            break;
        case coding_p:
            if (!started_) break;
            frames_ += picture_frames_;
            role_ = picture_role::counted;
            skip_leading_ = false;
            leading_run_ = false;
            resumed_run_ = false;
            break;
        case coding_b:
            if (started_) role_ = role_of_b_picture();
            break;
        default:
            break;
    }
    if (!started_) closed_gop_ = false;  // a picture before the first I picture
    gop_offset_ = none;
    return true;
}

picture_role picture_counter::role_of_i_picture() {
    if (!started_) {
        // The first group's leading B pictures can't be decoded when it is open.
        skip_leading_ = !closed_gop_;
        started_ = true;
    } else {
        if (gop_offset_ == none) {
            // No group header since the last counted picture: an open group, whose leading B
            // pictures go to the group before.
            closed_gop_ = false;
            skip_leading_ = false;
        }
        // A resumed count's first entry begins where it was told to begin.
        if (!resume_pending_) first_frame_ += frames_;
    }
    resumed_run_ = resume_pending_;
    resume_pending_ = false;
    entry_offset_ = gop_offset_ != none ? gop_offset_ : picture_offset_;
    frames_ = picture_frames_;
    leading_run_ = true;
    return picture_role::starts_entry;
}

picture_role picture_counter::role_of_b_picture() {
    if (!leading_run_) {
        frames_ += picture_frames_;
        return picture_role::counted;
    }
    // A B picture between an I picture and the next P picture.
    if (skip_leading_) return picture_role::not_counted;
    if (closed_gop_) {
        frames_ += picture_frames_;
        return picture_role::counted;
    }
    if (resumed_run_) return picture_role::not_counted;  // the entry before's, not this count's
    first_frame_ += picture_frames_;
    return picture_role::leading;
}

}  // namespace gopscan
