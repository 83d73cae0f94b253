// The GOP list builder: one pass over the stream, start code by start code.
#include "goplist/gop_list.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "goplist/progress.h"
#include "video/picture_header.h"

namespace gopscan {

namespace {

constexpr int64_t none = -1;

// The codes the scan stops at are the ones it handles below.
static_assert(scan_code_ids == start_code_ids{picture_start_code & 0xFF,
                                              sequence_header_code & 0xFF, group_start_code & 0xFF,
                                              sequence_end_code & 0xFF});

class gop_list_builder {
   public:
    gop_list_builder(video_stream& stream, const int32_t& progressive_flag,
                     int32_t first_top_field_first, progress& reporter)
        : stream_(stream),
          progressive_flag_(progressive_flag),
          first_top_field_first_(first_top_field_first),
          reporter_(reporter) {}

    std::unique_ptr<gop_list> build() {
        stream_.seek(seek_set, 0);
        if (!scan_to_first_i_picture()) return nullptr;
        if (cancelled_) return nullptr;
        scan_rest();
        if (cancelled_) return nullptr;
        return finish();
    }

   private:
    enum class step { go_on, end, fail };

    // Steps common to every start code: stop at the end or on cancellation, report progress,
    // and return the code, which the handler then consumes. The reporter ignores a percentage
    // that did not change, so it is handed only the changes.
    //
    // Slice start codes, hundreds per picture, and the other codes the scan only consumes are
    // passed over inside the search while they could not change the percentage: each would give
    // the percentage last worked out. Before the next code after a sequence_end_code nothing is
    // passed over, so that last_code_ is that end code exactly when the stream's last start code
    // is.
    bool next_code(uint32_t& code) {
        const bool found =
            last_code_ == sequence_end_code
                ? stream_.next_start_code()
                : stream_.next_start_code_among(scan_code_ids, percent_from_, percent_until_);
        if (!found) return false;
        if (reporter_.cancelled()) {
            cancelled_ = true;
            return false;
        }
        const int32_t percent = percent_done();
        if (percent != reported_percent_) {
            reporter_.update(percent);
            reported_percent_ = percent;
        }
        code = stream_.show_bits(32);
        last_code_ = code;
        return true;
    }

    // 100 * tell / size, truncated and clamped to 0 ... 100. Start codes lie a few hundred bytes
    // apart and the value changes at most a hundred times, so it is divided out only when the
    // position leaves the range of positions that give the value last worked out.
    int32_t percent_done() {
        const int64_t size = stream_.stream_size();
        if (size <= 0) return 0;
        const int64_t position = stream_.tell();
        if (position >= percent_from_ && position < percent_until_) return percent_;
        percent_ = static_cast<int32_t>(std::clamp<int64_t>(100 * position / size, 0, 100));
        // 100 * t / size (for t >= 0) is at least v exactly when t >= ceil(v * size / 100).
        const auto first_giving = [size](int64_t v) { return (v * size + 99) / 100; };
        percent_from_ = percent_ == 0 ? INT64_MIN : first_giving(percent_);
        percent_until_ = percent_ == 100 ? INT64_MAX : first_giving(percent_ + 1);
        return percent_;
    }

    void read_group_header(int32_t& broken_link) {
        gop_offset_ = stream_.tell();
        stream_.skip_bits(32);
        stream_.skip_bits(25);  // time_code
        closed_gop_ = static_cast<int32_t>(stream_.read_bits(1));
        broken_link = static_cast<int32_t>(stream_.read_bits(1));
        last_temporal_reference_ = -1;
    }

    // Parses a picture. False when its temporal reference repeats the last one: such a picture
    // is not looked at further.
    bool read_picture(int64_t& picture_offset) {
        picture_offset = stream_.tell();
        stream_.skip_bits(32);
        read_picture_header(stream_, picture_, progressive_flag_);
        if (picture_.temporal_reference == last_temporal_reference_) return false;
        last_temporal_reference_ = picture_.temporal_reference;
        return true;
    }

    // The frames the picture just read adds: a field picture is paired with its partner first,
    // and repeat_first_field counts two frames when the picture starts with the same field as
    // the stream's first picture. False when no partner field can be found.
    bool count_picture_frames() {
        picture_frames_ = 1;
        if (!picture_.has_picture_coding_extension) return true;
        if (picture_.picture_structure != frame_picture &&
            !find_second_field(stream_, progressive_flag_, picture_)) {
            return false;
        }
        if (picture_.repeat_first_field) {
            picture_frames_ = picture_.top_field_first == first_top_field_first_ ? 2 : 1;
        }
        return true;
    }

    int32_t newest_copy() const { return static_cast<int32_t>(copies_.size()) - 1; }

    // Up to and including the first I picture; only the newest sequence header is kept before
    // it. False when the stream ends first or a header can't be parsed.
    bool scan_to_first_i_picture() {
        uint32_t code;
        while (next_code(code)) {
            int32_t broken_link;
            int64_t picture_offset;
            switch (code) {
                case sequence_header_code:
                    stream_.skip_bits(32);
                    if (!read_sequence_header(stream_, sequence_)) return false;
                    copies_.assign(1, sequence_);
                    break;
                case group_start_code:
                    read_group_header(broken_link);  // broken_link is not used before the first I
                    break;
                case picture_start_code:
                    if (!read_picture(picture_offset)) break;
                    if (!count_picture_frames()) return false;
                    if (picture_.picture_coding_type != coding_i) {
                        gop_offset_ = none;  // not counted
                        closed_gop_ = 0;
                        break;
                    }
                    // An I picture before any sequence header has nothing to decode with.
                    if (copies_.empty()) return false;
                    entries_.push_back(
                        {gop_offset_ != none ? gop_offset_ : picture_offset, 0, 0, newest_copy()});
                    frames_ = picture_frames_;
                    gop_offset_ = none;
                    return true;
                default:
                    stream_.skip_bits(32);
                    break;
            }
        }
        return false;
    }

    // From the first I picture to the end of the stream, or to a header that can't be parsed.
    void scan_rest() {
        // The first group's leading B pictures can't be decoded when it is open.
        int32_t skip_leading = closed_gop_ == 0 ? 1 : 0;
        int32_t leading_run = 1;  // from an I picture until the next P picture
        uint32_t code;
        while (next_code(code)) {
            int32_t broken_link;
            int64_t picture_offset;
            switch (code) {
                case sequence_header_code:
                    stream_.skip_bits(32);
                    if (!read_sequence_header(stream_, sequence_)) return;
                    // Only the newest copy is compared: a return to an older header is stored
                    // again.
                    if (std::memcmp(&sequence_, &copies_.back(), sizeof sequence_) != 0)
                        copies_.push_back(sequence_);
                    break;
                case group_start_code:
                    read_group_header(broken_link);
                    skip_leading = closed_gop_ ? 0 : broken_link;
                    break;
                case picture_start_code: {
                    if (!read_picture(picture_offset)) break;
                    if (!count_picture_frames()) return;
                    gop_entry* current = &entries_.back();
                    switch (picture_.picture_coding_type) {
                        case coding_i:
                            if (gop_offset_ == none) {
                                // No group header since the last counted picture: an open
                                // group, whose leading B pictures go to the group before.
                                closed_gop_ = 0;
                                skip_leading = 0;
                            }
                            if (leading_run) close_previous();
                            previous_ = static_cast<int64_t>(entries_.size()) - 1;
                            entries_.push_back({gop_offset_ != none ? gop_offset_ : picture_offset,
                                                current->first_frame + frames_, 0, newest_copy()});
                            frames_ = picture_frames_;
                            leading_run = 1;
                            break;
                        case coding_p:
                            if (leading_run) close_previous();
                            frames_ += picture_frames_;
                            skip_leading = 0;
                            leading_run = 0;
                            break;
                        case coding_b:
                            if (!leading_run) {
                                frames_ += picture_frames_;
                            } else if (skip_leading) {
                                // Not decodable from anything in the stream: not counted.
                            } else if (closed_gop_) {
                                frames_ += picture_frames_;
                            } else {
                                // Decoded from the group before, whose count is fixed later.
                                current->first_frame += picture_frames_;
                            }
                            break;
                        default:
                            break;
                    }
                    gop_offset_ = none;
                    break;
                }
                default:
                    stream_.skip_bits(32);
                    break;
            }
        }
    }

    // The entry before the newest one ends where the newest one begins.
    void close_previous() {
        if (previous_ == none) return;
        gop_entry& previous = entries_[static_cast<size_t>(previous_)];
        previous.frame_count = entries_.back().first_frame - previous.first_frame;
    }

    std::unique_ptr<gop_list> finish() {
        // Without a sequence_end_code as the last start code, the last two frames are taken as
        // not decodable.
        const int64_t last_frames = last_code_ == sequence_end_code ? frames_ : frames_ - 2;
        gop_entry& current = entries_.back();
        current.frame_count = last_frames;
        close_previous();

        auto list = std::make_unique<gop_list>();
        list->stream_size = stream_.stream_size();
        list->total_frames = current.first_frame + last_frames;
        list->entries = std::move(entries_);
        list->sequence_headers = std::move(copies_);
        gop_entry& first = list->entries.front();
        if (first.first_frame != 0) {
            first.frame_count += first.first_frame;
            first.first_frame = 0;
        }
        return list;
    }

    video_stream& stream_;
    const int32_t& progressive_flag_;
    const int32_t first_top_field_first_;
    progress& reporter_;

    picture_header picture_{};
    sequence_header sequence_{};  // reused from header to header without clearing
    std::vector<sequence_header> copies_;
    std::vector<gop_entry> entries_;
    int64_t previous_ = none;  // index of the entry before the newest one

    int64_t frames_ = 0;  // frames counted for the newest entry's group so far
    int32_t picture_frames_ = 1;
    int64_t gop_offset_ = none;  // group_start_code met since the last counted picture
    int32_t closed_gop_ = 0;
    int32_t last_temporal_reference_ = -1;
    uint32_t last_code_ = 0;
    bool cancelled_ = false;
    // The percentage last worked out and the positions [percent_from_, percent_until_) that give
    // it; the empty range makes the first start code work it out.
    int32_t percent_ = 0;
    int64_t percent_from_ = 0;
    int64_t percent_until_ = 0;
    int32_t reported_percent_ = INT32_MIN;  // none yet
};

}  // namespace

std::unique_ptr<gop_list> new_gop_list(video_stream& stream, const int32_t& progressive_flag,
                                       int32_t first_top_field_first, progress& reporter) {
    std::unique_ptr<gop_list> list;
    try {
        list = gop_list_builder(stream, progressive_flag, first_top_field_first, reporter).build();
    } catch (const std::bad_alloc&) {
        list = nullptr;
    }
    reporter.close();
    return list;
}

std::unique_ptr<gop_list> new_gop_list(video_stream& stream, const int32_t& progressive_flag,
                                       int32_t first_top_field_first, int32_t progress_kind) {
    std::unique_ptr<progress> reporter = new_progress(progress_kind);
    if (!reporter) return nullptr;
    return new_gop_list(stream, progressive_flag, first_top_field_first, *reporter);
}

}  // namespace gopscan
