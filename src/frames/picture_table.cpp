// The picture table: the run's parse, through the indexer's picture counter.
#include "frames/picture_table.h"

#include <utility>

namespace gopscan {

namespace {

char picture_type_letter(int32_t coding_type) {
    switch (coding_type) {
        case coding_i:
            return 'I';
        case coding_p:
            return 'P';
        case coding_b:
            return 'B';
        default:
            return 'D';
    }
}

}  // namespace

std::array<int32_t, 3> format_of(const sequence_header& header) {
    return {header.horizontal_size_value, header.vertical_size_value,
            header.has_sequence_extension ? header.chroma_format : 1};
}

void picture_table::start(const gop_entry& entry, size_t index, const sequence_header& header) {
    counter_.emplace(stream_, progressive_flag_, first_top_field_first_);
    // The first entry is counted as from the stream's start; a later one takes its first frame
    // from the list, which the entry check confirms at the entries that follow.
    if (index > 0) counter_->resume_at_entry(entry.first_frame);
    next_number_ = index > 0 ? entry.first_frame : 0;
    entry_ = index;
    format_ = format_of(header);
    drain_pending_ = false;
    last_code_ = 0;
    unit_start_ = -1;
    done_ = false;
    pictures_.clear();
    next_tag_ = 0;
    held_anchor_.reset();
    entry_started_ = false;
    picture_pts_.reset();
    last_picture_packet_ = -1;
    look_back_in_packet();
}

void picture_table::look_back_in_packet() {
    const int64_t from = stream_.tell();
    const pes_mark pes = stream_.pes_at(from);
    if (pes.pts < 0 || pes.payload_start < 0 || pes.payload_start >= from) return;
    // The packet's bytes in front of `from` lie at consecutive positions from its first
    // payload byte on; a start code beginning among them counts.
    stream_.seek(seek_set, pes.payload_start);
    while (stream_.tell() < from && stream_.next_start_code() && stream_.tell() < from) {
        if (stream_.read_bits(32) == picture_start_code) {
            last_picture_packet_ = pes.payload_start;
            break;
        }
    }
    stream_.seek(seek_set, from);
}

void picture_table::note_picture_start() {
    const pes_mark pes = stream_.pes_at(stream_.tell());
    const bool first_in_packet =
        pes.payload_start >= 0 && pes.payload_start != last_picture_packet_;
    last_picture_packet_ = pes.payload_start;
    // The first field of a pair is the picture a time stamp may be for.
    if (!picture_pts_) picture_pts_ = first_in_packet ? pes.pts : -1;
}

std::optional<int64_t> picture_table::parse_unit() {
    if (!next_unit_code(stream_, last_code_)) return end_of_data();
    const uint32_t code = stream_.show_bits(32);
    last_code_ = code;
    if (code == picture_start_code) note_picture_start();
    if (code == sequence_header_code || code == group_start_code || code == picture_start_code) {
        if (unit_start_ < 0) {
            unit_start_ = stream_.tell();
            // The picture before ends where the headers of the next begin.
            if (next_tag_ > 0) {
                auto before = pictures_.find(next_tag_ - 1);
                if (before != pictures_.end() && !before->second.complete) {
                    before->second.packet_end = unit_start_;
                    before->second.complete = true;
                }
            }
        }
    }
    switch (counter_->read_unit(code, sequence_)) {
        case scan_unit::sequence_header:
            note_sequence_header();
            return std::nullopt;
        case scan_unit::picture:
            return take_picture();
        case scan_unit::failed:
            // The count can't go on: the stream ends here for the list too.
            return end_of_data();
        default:
            return std::nullopt;
    }
}

void picture_table::note_sequence_header() {
    const std::array<int32_t, 3> format = format_of(sequence_);
    if (format != format_) {
        format_ = format;
        drain_pending_ = true;
    }
}

std::optional<int64_t> picture_table::take_picture() {
    const picture_role role = counter_->role();
    // The entries the count reaches; the entry check finds whether they lie where the list says.
    // (A run from the stream's start may meet pictures before the first entry's I picture.)
    if (role == picture_role::starts_entry && std::exchange(entry_started_, true)) ++entry_;

    const picture_header& header = counter_->picture();
    coded_picture picture;
    picture.packet_start = unit_start_;
    unit_start_ = -1;
    picture.anchor = header.picture_coding_type != coding_b;
    picture.starts_entry = role == picture_role::starts_entry;
    picture.fields =
        header.has_picture_coding_extension && header.picture_structure != frame_picture;
    picture.entry = role == picture_role::leading && entry_ > 0 ? entry_ - 1 : entry_;
    picture.drain_before = std::exchange(drain_pending_, false);
    picture.frames = role == picture_role::not_counted ? 0 : counter_->picture_frames();
    const bool whole = !header.has_picture_coding_extension ||
                       header.picture_structure == frame_picture || counter_->field_pair();
    picture.plain = whole && picture.packet_start == counter_->picture_offset();
    frame_info& info = picture.info;
    info.picture_type = picture_type_letter(header.picture_coding_type);
    const bool extended = header.has_picture_coding_extension;
    info.top_field_first = extended && (header.picture_structure == frame_picture
                                            ? header.top_field_first != 0
                                            : header.picture_structure == top_field);
    info.repeat_first_field = extended && header.repeat_first_field != 0;
    info.progressive_frame = !extended || header.progressive_frame != 0;
    info.field_pair = counter_->field_pair();
    info.pts = picture_pts_.value_or(-1);
    picture_pts_.reset();
    // The count read the second field's header past this table: the packet its start code
    // began in is the last that a picture began in (the reader stands behind the header, which
    // may have spilled over into the next packet).
    if (info.field_pair) {
        const int64_t partner = counter_->second_field_offset();
        last_picture_packet_ =
            stream_.pes_at(partner >= 0 ? partner : stream_.tell()).payload_start;
    }
    const int64_t tag = next_tag_++;
    pictures_.emplace(tag, std::move(picture));
    return place(tag);
}

std::optional<int64_t> picture_table::place(int64_t tag) {
    // B pictures are displayed as they come; an I or P picture once the next one comes, since
    // the B pictures between them are displayed before it.
    std::optional<int64_t> shown = tag;
    if (pictures_.at(tag).anchor) shown = std::exchange(held_anchor_, tag);
    if (!shown) return std::nullopt;
    auto at = pictures_.find(*shown);
    if (at == pictures_.end()) return std::nullopt;
    at->second.first_number = next_number_;
    next_number_ += at->second.frames;
    return shown;
}

std::optional<int64_t> picture_table::end_of_data() {
    done_ = true;
    if (next_tag_ > 0) {
        auto last = pictures_.find(next_tag_ - 1);
        if (last != pictures_.end()) last->second.complete = true;
    }
    if (!held_anchor_) return std::nullopt;
    auto at = pictures_.find(*std::exchange(held_anchor_, std::nullopt));
    if (at == pictures_.end()) return std::nullopt;
    at->second.first_number = next_number_;
    next_number_ += at->second.frames;
    return at->first;
}

}  // namespace gopscan
