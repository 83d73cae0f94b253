// The GOP list builder: one pass over the stream, start code by start code.
#include "goplist/gop_list.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "goplist/gop_list_builder.h"
#include "goplist/gop_list_file.h"
#include "goplist/picture_counter.h"
#include "goplist/progress.h"
#include "video/picture_header.h"

namespace gopscan {

namespace {

// The codes the scan stops at are the ones it handles below.
static_assert(scan_code_ids == start_code_ids{picture_start_code & 0xFF,
                                              sequence_header_code & 0xFF, group_start_code & 0xFF,
                                              sequence_end_code & 0xFF});

class gop_list_builder {
   public:
    gop_list_builder(video_stream& stream, bool progressive_flag, bool first_top_field_first,
                     progress& reporter)
        : stream_(stream),
          reporter_(reporter),
          counter_(stream, progressive_flag, first_top_field_first) {}

    std::unique_ptr<gop_list> build() {
        stream_.seek(seek_set, 0);
        if (!scan() || cancelled_) return nullptr;
        return finish();
    }

   private:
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

    int32_t newest_copy() const { return static_cast<int32_t>(copies_.size()) - 1; }

    void keep_copy() {
        copies_.push_back(sequence_);
        newest_ = sequence_;
    }

    // One pass to the end of the stream, or to a header that can't be parsed. Before the first
    // I picture only the newest sequence header is kept, and a failure fails the build (false);
    // after it, a failure ends the scan and the list is finished from what was gathered.
    bool scan() {
        uint32_t code;
        while (next_code(code)) {
            switch (counter_.read_unit(code, sequence_)) {
                case scan_unit::sequence_header:
                    if (!counter_.started()) {
                        copies_.clear();
                        keep_copy();
                    } else if (std::memcmp(&sequence_, &newest_, sizeof sequence_) != 0) {
                        // Only the newest copy is compared: a return to an older header is
                        // stored again.
                        keep_copy();
                    }
                    break;
                case scan_unit::picture:
                    if (!take_picture()) return false;
                    break;
                case scan_unit::failed:
                    return counter_.started();
                case scan_unit::group:
                case scan_unit::other:
                    break;
            }
        }
        return counter_.started();
    }

    // Records what the picture just counted does to the entries. False for an I picture
    // before any sequence header: it has nothing to decode with.
    bool take_picture() {
        switch (counter_.role()) {
            case picture_role::starts_entry:
                if (copies_.empty()) return false;
                entries_.push_back(
                    {counter_.entry_offset(), counter_.first_frame(), 0, newest_copy()});
                break;
            case picture_role::leading:
                entries_.set_first_frame(entries_.size() - 1, counter_.first_frame());
                break;
            case picture_role::counted:
            case picture_role::not_counted:
                break;
        }
        return true;
    }

    std::unique_ptr<gop_list> finish() {
        // Each entry ends where the next begins. Without a sequence_end_code as the last start
        // code, the last two frames are taken as not decodable.
        const size_t last = entries_.size() - 1;
        int64_t next_first = entries_[0].first_frame;
        for (size_t i = 0; i < last; ++i) {
            const int64_t first = next_first;
            next_first = entries_[i + 1].first_frame;
            entries_.set_frame_count(i, next_first - first);
        }
        const int64_t frames = counter_.frames();
        const int64_t last_frames = last_code_ == sequence_end_code ? frames : frames - 2;
        entries_.set_frame_count(last, last_frames);

        auto list = std::make_unique<gop_list>();
        list->stream_size = stream_.stream_size();
        list->total_frames = next_first + last_frames;
        list->entries = std::move(entries_);
        list->sequence_headers = std::move(copies_);
        // B pictures that the first entry's group gives to an entry before it count as the
        // first entry's own.
        const gop_entry first = list->entries.front();
        if (first.first_frame != 0) {
            list->entries.set_frame_count(0, first.frame_count + first.first_frame);
            list->entries.set_first_frame(0, 0);
        }
        return list;
    }

    video_stream& stream_;
    progress& reporter_;
    picture_counter counter_;

    sequence_header sequence_{};  // reused from header to header without clearing
    // The copies as the list file holds them, and the newest one whole: the comparison takes in
    // the values a header left from the one before, which its file form does not hold.
    sequence_header_records copies_;
    sequence_header newest_{};
    gop_entries entries_;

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

void gop_entries::push_back(const gop_entry& entry) {
    if (blocks_.empty() || blocks_.back().size() == block_size) {
        blocks_.emplace_back();
        blocks_.back().reserve(block_size);
    }
    blocks_.back().push_back(
        {entry.offset, entry.first_frame, entry.frame_count, entry.sequence_header});
    ++size_;
}

sequence_header_records& sequence_header_records::operator=(
    std::initializer_list<sequence_header> headers) {
    clear();
    for (const sequence_header& header : headers) push_back(header);
    return *this;
}

void sequence_header_records::push_back(const sequence_header& header) {
    if (blocks_.empty() || block_bytes - blocks_.back().size() < largest_sequence_header_record) {
        blocks_.emplace_back();
        blocks_.back().reserve(block_bytes);
    }
    std::vector<uint8_t>& block = blocks_.back();
    const size_t at = block.size();
    if (count_ % marked == 0) marks_.push_back({blocks_.size() - 1, at});
    block.resize(at + largest_sequence_header_record);
    block.resize(at + put_sequence_header(header, block.data() + at));
    ++count_;
}

void sequence_header_records::clear() {
    blocks_.clear();
    marks_.clear();
    count_ = 0;
}

sequence_header sequence_header_records::operator[](size_t i) const {
    place p = marks_[i / marked];
    sequence_header header;
    for (size_t k = i % marked;; --k) {
        const std::vector<uint8_t>& block = blocks_[p.block];
        const size_t size = get_sequence_header(block.data() + p.at, header);
        if (k == 0) return header;
        p.at += size;
        if (p.at == block.size()) p = {p.block + 1, 0};
    }
}

void sequence_header_records::iterator::load() {
    size_ = get_sequence_header(records_->blocks_[block_].data() + at_, header_);
}

std::vector<std::span<const uint8_t>> sequence_header_records::blocks() const {
    std::vector<std::span<const uint8_t>> spans;
    spans.reserve(blocks_.size());
    for (const std::vector<uint8_t>& block : blocks_) spans.emplace_back(block);
    return spans;
}

std::unique_ptr<gop_list> new_gop_list(video_stream& stream, bool progressive_flag,
                                       bool first_top_field_first, progress& reporter) {
    std::unique_ptr<gop_list> list;
    try {
        list = gop_list_builder(stream, progressive_flag, first_top_field_first, reporter).build();
    } catch (const std::bad_alloc&) {
        list = nullptr;
    }
    reporter.close();
    return list;
}

std::unique_ptr<gop_list> new_gop_list(video_stream& stream, bool progressive_flag,
                                       bool first_top_field_first, int32_t progress_kind) {
    std::unique_ptr<progress> reporter = new_progress(progress_kind);
    if (!reporter) return nullptr;
    return new_gop_list(stream, progressive_flag, first_top_field_first, *reporter);
}

}  // namespace gopscan
