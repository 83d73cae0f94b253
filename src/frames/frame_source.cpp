// The frame source: ties the list, the entry check, the decode runs and the cache together, and
// chooses where a run starts: at the entry of the frame asked for, or, where that entry's I
// picture comes out concealed, entries earlier, so that the decoder holds there what a decode
// of the whole stream holds.
#include "frames/frame_source.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <new>
#include <optional>
#include <utility>

#include "frames/decode_lane.h"
#include "frames/decode_run.h"
#include "frames/decoder.h"
#include "frames/entry_check.h"
#include "frames/entry_workers.h"
#include "frames/frame_cache.h"
#include "frames/open_failure.h"
#include "frames/picture_table.h"
#include "frames/stream_facts.h"
#include "goplist/gop_list_file.h"
#include "goplist/gop_list_reader.h"
#include "pipeline/index_input.h"
#include "pipeline/suffix.h"
#include "source/file_set.h"
#include "source/settings.h"

namespace gopscan {

namespace {

frame_status failure(frame_error error, std::string message) {
    return {error, std::move(message), {}};
}

const settings_store& settings_of(const frame_source_options& options) {
    return options.settings != nullptr ? *options.settings : platform_settings();
}

frame_status index_failure_of(const char* doing, const index_failure& failed) {
    return {frame_error::index, std::string(doing) + ": " + failed.step + " failed", failed.step};
}

frame_status missing_frame_status(int64_t number) {
    return failure(frame_error::missing,
                   "the decoder gave no picture for frame " + std::to_string(number));
}

// A progress reporter that shows nothing: the library never prints.
class silent_progress final : public progress {
   public:
    void update(int32_t) override {}
    bool cancelled() override { return false; }
    void close() override {}
};

// The input's list, made now as the indexer makes it; null with `status` filled on failure.
std::unique_ptr<gop_list> index_now(const std::string& input, const frame_source_options& options,
                                    frame_status& status) {
    silent_progress reporter;
    index_failure indexing;
    std::unique_ptr<gop_list> made =
        index_input(input.c_str(), settings_of(options), reporter, indexing, options.stream);
    if (!made) status = open_failure(input, index_failure_of("can't be indexed", indexing));
    return made;
}

// The list's name when none is given: the input's, or its chosen stream's.
std::string default_list_name(const std::string& input, int32_t stream) {
    return stream == 0 ? gop_list_name(input.c_str())
                       : chosen_stream_list_name(input.c_str(), stream);
}

std::string hex_of(int32_t number) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(number));
    return text;
}

// Why a chosen video stream can't be read from an input of `kind`: the kind of input decides
// what the number names.
frame_status stream_failure(video_source_kind kind, int32_t stream) {
    std::string message;
    switch (kind) {
        case video_source_kind::transport:
            message = "has no MPEG video stream on PID " + std::to_string(stream) + " (" +
                      hex_of(stream) + ")";
            break;
        case video_source_kind::program:
            message = is_video_stream_id(stream)
                          ? "has no MPEG video stream with stream_id " + hex_of(stream)
                          : "is a program stream: its video streams are chosen by stream_id, "
                            "0xE0 to 0xEF, not " +
                                hex_of(stream);
            break;
        default:
            message = "is a bare video stream: it has no streams to choose from";
            break;
    }
    return failure(frame_error::stream, std::move(message));
}

class mpeg_frame_source final : public frame_source {
   public:
    bool open(const std::string& input, const frame_source_options& options, frame_status& status);

    const stream_info& info() const override { return info_; }
    const gop_list& list() const override { return list_; }
    const std::string& note() const override { return note_; }
    frame_ref get(int64_t number, frame_status& status) override;
    void expect(std::span<const int64_t> numbers) override;

   private:
    // The most the default cache budget comes to, and what each thread decoding entries ahead
    // adds to it.
    static constexpr int64_t default_budget_limit = int64_t{256} << 20;
    static constexpr int64_t budget_per_worker = int64_t{64} << 20;

    bool read_list(const std::string& input, const frame_source_options& options,
                   frame_status& status);
    bool index_into_memory(const frame_source_options& options, frame_status& status);
    bool open_first_readers(lane_readers& readers, frame_status& status);
    // A list for a chosen stream fits the stream where it counts as the list says at its
    // first entry: another stream of the input has the same size.
    bool fits_chosen_stream();
    // False with `status` filled when the chosen stream can't be read from the input.
    bool stream_readable(frame_status& status);
    // The pts of frame 0's picture, from a parse of the stream from its start.
    int64_t first_frame_pts(video_stream& stream) const;
    void describe_stream();
    // The bytes of the longest span's frames, and one frame more.
    int64_t span_bytes() const;
    int64_t cache_budget(int64_t asked, int32_t lanes) const;
    // Readers of the input for another lane, of the kind of source the first accepted.
    lane_readers open_readers() const;
    entry_workers::job make_job();
    // Decodes the frames of the span that starts at `entry` on `lane` into the cache.
    void decode_span(decode_lane& lane, size_t entry);
    void decode_entries(decode_lane& lane, size_t start, size_t end);
    // Cuts the list into spans, the units decoded ahead: runs of whole entries of at least
    // `frames` frames (the last may be shorter).
    void make_spans(int64_t frames);
    size_t span_end(size_t start) const;

    // Frame `number` as the decoder gives it; `missing` tells a frame it gives no picture for.
    frame_ref decode(int64_t number, frame_status& status, bool& missing);
    // The nearest earlier frame of the stream the decoder gives a picture for, standing in for
    // `number`.
    frame_ref substitute(int64_t number, frame_status& status);
    // Has the spans after the one of `entry` decoded ahead, as many as the cache holds, at most
    // two for each decoder.
    void decode_ahead(size_t entry);
    // Whether every frame of the span that starts at `start` is in the cache.
    bool held_whole(size_t start) const;

    std::string input_;
    std::string note_;
    const settings_store* settings_ = nullptr;
    video_source_kind kind_{};
    int32_t stream_ = 0;  // chosen, or 0
    gop_list list_;
    stream_info info_;
    missing_frame missing_ = missing_frame::error;
    bool progressive_flag_ = true;
    bool first_top_field_first_ = false;
    // libavcodec's, when no others are given; before the lanes, whose decoders it outlives.
    std::unique_ptr<decoder_factory> own_decoders_;
    lane_settings lane_settings_;
    std::optional<frame_cache> cache_;
    std::unique_ptr<decode_lane> lane_;  // the caller's
    entry_workers::job help_;            // decodes a span ahead on the caller's lane
    size_t ahead_spans_ = 0;             // decoded ahead at most: what the cache holds
    // Per entry, the first entry of its span. A lane decoding an entry ahead also decodes the
    // next entry's I picture (an open group's last B pictures are predicted from it) and is
    // given the B pictures in front of its own I picture, which belong to the entry before:
    // spans of several short entries keep that extra work to once per span.
    std::vector<size_t> span_start_;
    std::optional<size_t> last_entry_;  // of the frame asked for last
    std::optional<size_t> ahead_from_;  // the span whose followers were scheduled last
    // Last, so that its threads end before what their lanes use goes.
    std::unique_ptr<entry_workers> workers_;
};

bool mpeg_frame_source::read_list(const std::string& input, const frame_source_options& options,
                                  frame_status& status) {
    if (options.list != nullptr) {
        list_ = *options.list;
        return true;
    }
    const std::string path =
        options.list_path.empty() ? default_list_name(input, stream_) : options.list_path;
    std::error_code ignored;
    if (!std::filesystem::exists(path, ignored) && options.index_missing_list) {
        std::unique_ptr<gop_list> made = index_now(input, options, status);
        if (!made) return false;
        replace_failure failed;
        if (!write_gop_list(*made, path, failed)) {
            status = list_write_failure(path, failed);
            return false;
        }
    }
    std::string reason;
    if (!read_gop_list(path, list_, reason)) {
        status = list_read_failure(path, reason, errno);
        return false;
    }
    return true;
}

bool mpeg_frame_source::open(const std::string& input, const frame_source_options& options,
                             frame_status& status) {
    input_ = input;
    settings_ = &settings_of(options);
    missing_ = options.missing;
    stream_ = options.stream;
    if (!input_readable(input, status)) return false;
    if (stream_ != 0 && !stream_readable(status)) return false;
    if (!read_list(input, options, status)) return false;
    lane_readers readers;
    if (!open_first_readers(readers, status)) {
        // The list beside the input is another input's (one stem, two inputs): this input is
        // indexed into memory, and that list left as it is.
        if (status.error != frame_error::list || !options.list_path.empty() ||
            options.list != nullptr || !index_into_memory(options, status)) {
            return false;
        }
        readers = {};
        if (!open_first_readers(readers, status)) return false;
    }
    describe_stream();
    info_.first_pts = first_frame_pts(*readers.parse);

    // Threads are spent on entries decoded side by side, each decoder on one thread, the
    // caller's thread one of them: entries scale with the threads where a picture's few slice
    // rows do not, and every frame is then the one a one-thread decode gives, damaged ones too
    // (slice threads conceal damage otherwise).
    const int32_t lanes = std::clamp(options.threads, 1, 64);
    // Spans of at least an entry's frames, and of a dozen: the longest entry's count is what
    // the cache's budget allows for already; the dozen keeps streams of very short groups from
    // repeating the extra work of a span on every entry.
    int64_t longest = 1;
    for (const gop_entry& entry : list_.entries) longest = std::max(longest, entry.frame_count);
    make_spans(lanes > 1 ? std::max<int64_t>(longest, 12) : 1);
    cache_.emplace(cache_budget(options.cache_bytes, lanes));
    // Spans decoded ahead beyond what the cache holds would be given up before they are read.
    const int64_t held_spans = cache_budget(options.cache_bytes, lanes) / span_bytes();
    ahead_spans_ = static_cast<size_t>(std::clamp<int64_t>(held_spans - 1, 1, 2 * int64_t{lanes}));
    if (options.decoders == nullptr) own_decoders_ = make_libav_decoders();
    lane_settings_ = {
        .progressive_flag = progressive_flag_,
        .first_top_field_first = first_top_field_first_,
        .decoders = options.decoders != nullptr ? options.decoders : own_decoders_.get(),
        .decoder_threads = 1,
        .preroll_entries = std::max(options.preroll_entries, 0),
    };
    lane_ = std::make_unique<decode_lane>(list_, *cache_, std::move(readers), lane_settings_);
    help_ = [this](size_t entry) { decode_span(*lane_, entry); };
    // Entries decoded ahead are kept in the cache until they are asked for.
    if (lanes > 1 && options.cache_bytes != 0) {
        workers_ = std::make_unique<entry_workers>(static_cast<size_t>(lanes - 1),
                                                   [this] { return make_job(); });
    }
    return true;
}

bool mpeg_frame_source::index_into_memory(const frame_source_options& options,
                                          frame_status& status) {
    std::unique_ptr<gop_list> made = index_now(input_, options, status);
    if (!made) return false;
    list_ = std::move(*made);
    note_ = "the list beside it, " + default_list_name(input_, stream_) +
            ", belongs to another input: this input was indexed into memory and that list left "
            "as it is";
    status = {};
    return true;
}

bool mpeg_frame_source::open_first_readers(lane_readers& readers, frame_status& status) {
    // One file set for the input: the readers after the first open the kind of source that
    // accepted it, trying no other.
    input_files files(input_.c_str(), *settings_);
    std::unique_ptr<byte_source> first = open_video_source(files, kind_, stream_);
    if (!first) {
        status = open_failure(
            input_, failure(frame_error::open, "can't be opened as an MPEG video stream"));
        return false;
    }
    readers.parse = std::make_unique<video_stream>();
    readers.parse->mark_packets();  // for the pictures' time stamps
    readers.parse->attach(std::move(first));
    // The probe the indexer made: the list does not hold the first picture's field order,
    // which decides which pictures count twice.
    stream_probe probe;
    index_failure probing;
    const int64_t window_end = readers.parse->tell() + int64_t{get_search_limit(*settings_)};
    if (!probe_stream(*readers.parse, window_end, input_.c_str(), probe, probing)) {
        status = index_failure_of("can't be probed", probing);
        return false;
    }
    if (readers.parse->stream_size() != list_.stream_size) {
        status = failure(frame_error::list, "the list does not belong to this input");
        return false;
    }
    progressive_flag_ = probe.progressive_flag;
    first_top_field_first_ = probe.picture.top_field_first != 0;
    readers.packets = open_video_source_of_kind(files, kind_, stream_);
    std::unique_ptr<byte_source> checked = open_video_source_of_kind(files, kind_, stream_);
    if (!readers.packets || !checked) {
        status = open_failure(
            input_, failure(frame_error::open, "can't be opened as an MPEG video stream"));
        return false;
    }
    readers.check = std::make_unique<video_stream>();
    readers.check->attach(std::move(checked));
    if (stream_ != 0 && !fits_chosen_stream()) {
        status = failure(frame_error::list,
                         "the list does not belong to this input's stream " + hex_of(stream_));
        return false;
    }
    return true;
}

bool mpeg_frame_source::stream_readable(frame_status& status) {
    if (stream_ < 1 || stream_ > 0x1FFF) {
        status = failure(frame_error::stream,
                         "a video stream is chosen by a PID, 1 to 8191 "
                         "(0x1FFF), or a stream_id, not " +
                             std::to_string(stream_));
        return false;
    }
    input_files files(input_.c_str(), *settings_);
    if (open_video_source(files, kind_, stream_)) return true;
    status = open_failure(input_, stream_failure(kind_, stream_));
    return false;
}

bool mpeg_frame_source::fits_chosen_stream() {
    input_files files(input_.c_str(), *settings_);
    std::unique_ptr<byte_source> source = open_video_source_of_kind(files, kind_, stream_);
    if (!source) return false;
    auto stream = std::make_unique<video_stream>();
    stream->attach(std::move(source));
    entry_check check(list_, std::move(stream), progressive_flag_, first_top_field_first_);
    check.check(0);
    return !check.differing(0);
}

int64_t mpeg_frame_source::first_frame_pts(video_stream& stream) const {
    // A bare stream carries no time stamps.
    if (list_.entries.empty() || kind_ == video_source_kind::plain) return -1;
    const gop_entry& first = list_.entries.front();
    picture_table table(stream, progressive_flag_, first_top_field_first_);
    stream.seek(seek_set, 0);
    table.start(first, 0, list_.sequence_headers[static_cast<size_t>(first.sequence_header)]);
    // Frame 0 is placed among the first entry's pictures, or the count ends before it.
    while (!table.done() && table.entry_reached() <= 1) {
        const std::optional<int64_t> placed = table.parse_unit();
        if (!placed) continue;
        const coded_picture& picture = table.pictures().at(*placed);
        if (picture.frames > 0) return picture.first_number == 0 ? picture.info.pts : -1;
    }
    return -1;
}

lane_readers mpeg_frame_source::open_readers() const {
    input_files files(input_.c_str(), *settings_);
    std::unique_ptr<byte_source> parse = open_video_source_of_kind(files, kind_, stream_);
    std::unique_ptr<byte_source> packets = open_video_source_of_kind(files, kind_, stream_);
    std::unique_ptr<byte_source> check = open_video_source_of_kind(files, kind_, stream_);
    lane_readers readers;
    if (!parse || !packets || !check) return readers;
    readers.parse = std::make_unique<video_stream>();
    readers.parse->mark_packets();  // for the pictures' time stamps
    readers.parse->attach(std::move(parse));
    readers.packets = std::move(packets);
    readers.check = std::make_unique<video_stream>();
    readers.check->attach(std::move(check));
    return readers;
}

entry_workers::job mpeg_frame_source::make_job() {
    lane_readers readers = open_readers();
    if (!readers.parse) return {};
    auto lane = std::make_shared<decode_lane>(list_, *cache_, std::move(readers), lane_settings_);
    return [this, lane](size_t entry) { decode_span(*lane, entry); };
}

void mpeg_frame_source::decode_span(decode_lane& lane, size_t start) {
    try {
        decode_entries(lane, start, span_end(start));
    } catch (const std::bad_alloc&) {
        // The run is left where it failed: the lane's next span starts another.
        lane.stop_run();
        throw;
    }
}

void mpeg_frame_source::decode_entries(decode_lane& lane, size_t start, size_t end) {
    for (size_t entry = start; entry < end; ++entry) {
        lane.check().check(entry);
        if (lane.check().differing(entry)) return;
        const gop_entry& e = list_.entries[entry];
        const int64_t last = std::min(e.first_frame + e.frame_count, list_.total_frames) - 1;
        if (last < e.first_frame) return;
        // Goes on from the entry before, which the same run decoded.
        lane.start_entry(entry);
        // Every frame, not only the last one shown: pictures shown before it may be decoded
        // after it (B pictures after their later reference).
        for (int64_t number = e.first_frame; number <= last; ++number) {
            if (cache_->holds(number)) continue;
            frame_ref frame;
            size_t mismatch_entry = 0;
            frame_status status;
            const decode_lane::result result =
                lane.serve(number, entry, false, frame, mismatch_entry, status);
            // Whoever asks for the frames after learns why they can't be had.
            if (result == decode_lane::result::mismatch || result == decode_lane::result::failed)
                return;
        }
    }
}

void mpeg_frame_source::make_spans(int64_t frames) {
    span_start_.resize(list_.entries.size());
    size_t start = 0;
    int64_t held = 0;
    for (size_t entry = 0; entry < list_.entries.size(); ++entry) {
        if (held >= frames) {
            start = entry;
            held = 0;
        }
        span_start_[entry] = start;
        held += std::max<int64_t>(list_.entries[entry].frame_count, 0);
    }
}

size_t mpeg_frame_source::span_end(size_t start) const {
    size_t end = start + 1;
    while (end < span_start_.size() && span_start_[end] == start) ++end;
    return end;
}

int64_t mpeg_frame_source::span_bytes() const {
    int64_t most_frames = 1;
    for (size_t start = 0; start < list_.entries.size(); start = span_end(start)) {
        int64_t frames = 0;
        for (size_t entry = start, end = span_end(start); entry < end; ++entry)
            frames += std::max<int64_t>(list_.entries[entry].frame_count, 0);
        most_frames = std::max(most_frames, frames);
    }
    const int64_t luma = int64_t{info_.width} * info_.height;
    const int64_t chroma = info_.chroma_format == 3   ? 2 * luma
                           : info_.chroma_format == 2 ? luma
                                                      : luma / 2;
    const int64_t frame_bytes = std::max<int64_t>(luma + chroma, 1);
    // One frame more: the next entry's I picture, which an open group's last B pictures are
    // decoded after (without it the entry's first frame is given up at its last one).
    const int64_t cap = default_budget_limit / frame_bytes + 1;
    // A list's counts may reach the largest int64_t: no one more past it.
    return (most_frames >= cap ? cap : most_frames + 1) * frame_bytes;
}

int64_t mpeg_frame_source::cache_budget(int64_t asked, int32_t lanes) const {
    if (asked >= 0) return asked;
    // A span's frames at the stream's size (with one thread a span is an entry): stepping back
    // inside the entry being read decodes nothing. With more threads, two spans more for each
    // decoder, decoded ahead and kept until read: while the caller's thread decodes a span
    // (which holds back asking for more), each worker has a second one queued; with one span
    // each, the workers stood idle about a fifth of the time at 8 threads.
    const int64_t limit = default_budget_limit + budget_per_worker * (lanes - 1);
    const int64_t spans = lanes > 1 ? 2 * int64_t{lanes} + 1 : 1;
    return std::min(spans * span_bytes(), limit);
}

void mpeg_frame_source::describe_stream() {
    const sequence_header& first =
        list_.sequence_headers[static_cast<size_t>(list_.entries.front().sequence_header)];
    info_.width = first.horizontal_size_value;
    info_.height = first.vertical_size_value;
    info_.mpeg1 = first.has_sequence_extension == 0;
    info_.chroma_format = info_.mpeg1 ? 1 : std::clamp(first.chroma_format, 1, 3);
    info_.frame_rate = frame_rate_of(first);
    info_.sample_aspect = sample_aspect_of(first);
    info_.display_aspect = display_aspect_of(first);
    info_.frame_count = std::max<int64_t>(list_.total_frames, 0);
    info_.stream_size = list_.stream_size;
    info_.progressive_sequence = info_.mpeg1 || first.progressive_sequence != 0;
    info_.top_field_first = first_top_field_first_;
    info_.matrix_coefficients = first.has_sequence_display_extension && first.colour_description
                                    ? first.matrix_coefficients
                                    : 5;
}

frame_ref mpeg_frame_source::get(int64_t number, frame_status& status) {
    status = {};
    try {
        bool missing = false;
        frame_ref frame = decode(number, status, missing);
        if (frame || !missing || missing_ != missing_frame::previous) return frame;
        return substitute(number, status);
    } catch (const std::bad_alloc&) {
        // The run is left where it stopped; the next request starts one afresh.
        lane_->stop_run();
        status = failure(frame_error::memory, "out of memory");
        return nullptr;
    }
}

frame_ref mpeg_frame_source::substitute(int64_t number, frame_status& status) {
    for (int64_t earlier = number - 1; earlier >= 0; --earlier) {
        if (lane_->findings().missing.count(earlier) != 0) continue;
        frame_status tried;
        bool missing = false;
        frame_ref found = decode(earlier, tried, missing);
        if (missing) continue;
        if (!found) {
            status = tried;
            return nullptr;
        }
        auto frame = std::make_shared<decoded_frame>(*found);
        frame->info.number = number;
        frame->info.second_copy = false;
        frame->info.substitute = true;
        frame->info.substitute_of = earlier;
        status = {};
        return frame;
    }
    return nullptr;  // nothing earlier: the status says the frame is missing
}

void mpeg_frame_source::expect(std::span<const int64_t> numbers) {
    if (!workers_) return;
    std::optional<size_t> previous;
    size_t scheduled = 0;
    for (int64_t number : numbers) {
        std::optional<frame_location> location = locate_frame(list_, number);
        if (!location) continue;
        const size_t span = span_start_[location->entry];
        if (span == previous) continue;
        previous = span;
        if (held_whole(span)) continue;
        workers_->schedule(span);
        if (++scheduled == ahead_spans_) return;
    }
}

void mpeg_frame_source::decode_ahead(size_t entry) {
    const size_t span = span_start_[entry];
    if (ahead_from_ == span) return;
    ahead_from_ = span;
    size_t next = span_end(span);
    for (size_t scheduled = 0; scheduled < ahead_spans_ && next < list_.entries.size();
         ++scheduled) {
        if (!held_whole(next)) workers_->schedule(next);
        next = span_end(next);
    }
}

bool mpeg_frame_source::held_whole(size_t start) const {
    const gop_entry& first = list_.entries[start];
    const gop_entry& last = list_.entries[span_end(start) - 1];
    const int64_t end = std::min(last.first_frame + last.frame_count, list_.total_frames);
    return end <= first.first_frame || (cache_->holds(first.first_frame) && cache_->holds(end - 1));
}

frame_ref mpeg_frame_source::decode(int64_t number, frame_status& status, bool& missing) {
    missing = false;
    std::optional<frame_location> location = locate_frame(list_, number);
    if (!location) {
        status = failure(frame_error::range,
                         "frame " + std::to_string(number) +
                             (list_.total_frames > 0
                                  ? " is outside 0 to " + std::to_string(list_.total_frames - 1)
                                  : " is outside the list, which holds no frames"));
        return nullptr;
    }
    const size_t entry = location->entry;
    entry_check& check = lane_->check();
    check.check(entry);
    if (std::optional<size_t> differs = check.differing(entry)) {
        status = failure(frame_error::mismatch,
                         "the list does not match the stream at entry " + std::to_string(*differs));
        return nullptr;
    }
    // A frame near the last one asked for is read on to: every picture is fed, as frames
    // around it are likely to follow, and the entries after it are decoded ahead. Else only
    // what the frame depends on is fed.
    const bool near = last_entry_ && entry >= *last_entry_ && entry <= *last_entry_ + 1;
    last_entry_ = entry;
    if (workers_ && near) decode_ahead(entry);
    if (frame_ref held = cache_->find(number)) return held;
    if (workers_ && workers_->wait_for(span_start_[entry], help_)) {
        if (frame_ref held = cache_->find(number)) return held;
    }
    frame_ref frame;
    size_t mismatch_entry = 0;
    switch (lane_->serve(number, entry, !near, frame, mismatch_entry, status)) {
        case decode_lane::result::served:
            return frame;
        case decode_lane::result::mismatch:
            status = failure(frame_error::mismatch, "the list does not match the stream at entry " +
                                                        std::to_string(mismatch_entry));
            return nullptr;
        case decode_lane::result::failed:
            return nullptr;
        default:
            missing = true;
            status = missing_frame_status(number);
            return nullptr;
    }
}

}  // namespace

std::unique_ptr<frame_source> frame_source::open(const std::string& input,
                                                 const frame_source_options& options,
                                                 frame_status& status) {
    status = {};
    try {
        auto source = std::make_unique<mpeg_frame_source>();
        if (!source->open(input, options, status)) return nullptr;
        return source;
    } catch (const std::bad_alloc&) {
        status = failure(frame_error::memory, "out of memory");
        return nullptr;
    }
}

}  // namespace gopscan
