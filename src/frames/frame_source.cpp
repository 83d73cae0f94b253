// The frame source: ties the list, the entry check, the decode runs and the cache together, and
// chooses where a run starts: at the entry of the frame asked for, or, where that entry's I
// picture comes out concealed, entries earlier, so that the decoder holds there what a decode
// of the whole stream holds.
#include "frames/frame_source.h"

#include <algorithm>
#include <filesystem>
#include <new>
#include <optional>
#include <utility>

#include "driver/index_input.h"
#include "driver/suffix.h"
#include "frames/decode_run.h"
#include "frames/decoder.h"
#include "frames/entry_check.h"
#include "frames/frame_cache.h"
#include "frames/stream_facts.h"
#include "goplist/gop_list_file.h"
#include "goplist/gop_list_reader.h"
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

class mpeg_frame_source final : public frame_source {
   public:
    bool open(const std::string& input, const frame_source_options& options,
              frame_status& status);

    const stream_info& info() const override { return info_; }
    const gop_list& list() const override { return list_; }
    frame_ref get(int64_t number, frame_status& status) override;

   private:
    // The most the default cache budget comes to.
    static constexpr int64_t default_budget_limit = int64_t{256} << 20;

    bool read_list(const std::string& input, const frame_source_options& options,
                   frame_status& status);
    void describe_stream();
    int64_t cache_budget(int64_t asked) const;

    // Frame `number` as the decoder gives it; `missing` tells a frame it gives no picture for.
    frame_ref decode(int64_t number, frame_status& status, bool& missing);
    // The nearest earlier frame of the stream the decoder gives a picture for, standing in for
    // `number`.
    frame_ref substitute(int64_t number, frame_status& status);
    // Where a run for the frames of `entry` starts: entries earlier while the start's I picture
    // is known to come out concealed, as far as the preroll reaches.
    size_t choose_start(size_t entry);
    bool can_step_back(size_t start, size_t entry);

    gop_list list_;
    stream_info info_;
    missing_frame missing_ = missing_frame::error;
    int32_t preroll_entries_ = 0;
    int32_t progressive_flag_ = 1;
    int32_t first_top_field_first_ = 0;
    std::optional<entry_check> check_;
    std::optional<frame_cache> cache_;
    run_findings findings_;
    std::optional<decode_run> run_;
    std::optional<size_t> last_entry_;  // of the frame asked for last
};

bool mpeg_frame_source::read_list(const std::string& input, const frame_source_options& options,
                                  frame_status& status) {
    const std::string path =
        options.list_path.empty() ? gop_list_name(input.c_str()) : options.list_path;
    std::error_code ignored;
    if (!std::filesystem::exists(path, ignored) && options.index_missing_list) {
        silent_progress reporter;
        index_failure indexing;
        std::unique_ptr<gop_list> made =
            index_input(input.c_str(), settings_of(options), reporter, indexing);
        if (!made) {
            status = index_failure_of("can't be indexed", indexing);
            return false;
        }
        if (!write_gop_list(*made, path)) {
            status = failure(frame_error::list, "the list can't be written to " + path);
            return false;
        }
    }
    std::string reason;
    if (!read_gop_list(path, list_, reason)) {
        status = failure(frame_error::list, path + ": " + reason);
        return false;
    }
    return true;
}

bool mpeg_frame_source::open(const std::string& input, const frame_source_options& options,
                             frame_status& status) {
    missing_ = options.missing;
    preroll_entries_ = std::max(options.preroll_entries, 0);
    if (!read_list(input, options, status)) return false;

    // One file set for the input: the readers after the first open the kind of source that
    // accepted it, trying no other.
    input_files files(input.c_str(), settings_of(options));
    video_source_kind kind{};
    auto parse = std::make_unique<video_stream>();
    auto checker = std::make_unique<video_stream>();
    std::unique_ptr<byte_source> first = open_video_source(files, kind);
    if (!first) {
        status = failure(frame_error::open, "can't be opened as an MPEG video stream");
        return false;
    }
    parse->attach(std::move(first));
    // The probe the indexer made: the list does not hold the first picture's field order,
    // which decides which pictures count twice.
    stream_probe probe;
    index_failure probing;
    const int64_t window_end = parse->tell() + int64_t{get_search_limit(settings_of(options))};
    if (!probe_stream(*parse, window_end, input.c_str(), probe, probing)) {
        status = index_failure_of("can't be probed", probing);
        return false;
    }
    if (parse->stream_size() != list_.stream_size) {
        status = failure(frame_error::list, "the list does not belong to this input");
        return false;
    }
    progressive_flag_ = probe.progressive_flag;
    first_top_field_first_ = probe.picture.top_field_first;
    std::unique_ptr<byte_source> bytes = open_video_source_of_kind(files, kind);
    std::unique_ptr<byte_source> checked = open_video_source_of_kind(files, kind);
    if (!bytes || !checked) {
        status = failure(frame_error::open, "can't be opened as an MPEG video stream");
        return false;
    }
    checker->attach(std::move(checked));
    describe_stream();
    check_.emplace(list_, std::move(checker), progressive_flag_, first_top_field_first_);
    cache_.emplace(cache_budget(options.cache_bytes));
    findings_.starts.assign(list_.entries.size(), start_picture::unknown);
    const decoder_factory& decoders =
        options.decoders != nullptr ? *options.decoders : libav_decoders();
    run_.emplace(list_, *check_, *cache_, findings_, std::move(parse), std::move(bytes),
                 progressive_flag_, first_top_field_first_, decoders, options.threads);
    return true;
}

int64_t mpeg_frame_source::cache_budget(int64_t asked) const {
    if (asked >= 0) return asked;
    // Two entries' frames at the stream's size.
    int64_t most_frames = 1;
    for (const gop_entry& entry : list_.entries)
        most_frames = std::max(most_frames, entry.frame_count);
    const int64_t luma = int64_t{info_.width} * info_.height;
    const int64_t chroma = info_.chroma_format == 3   ? 2 * luma
                           : info_.chroma_format == 2 ? luma
                                                      : luma / 2;
    const int64_t frame_bytes = std::max<int64_t>(luma + chroma, 1);
    most_frames = std::min(most_frames, default_budget_limit / frame_bytes / 2 + 1);
    return std::min(2 * most_frames * frame_bytes, default_budget_limit);
}

void mpeg_frame_source::describe_stream() {
    const sequence_header& first = list_.sequence_headers[static_cast<size_t>(
        list_.entries.front().sequence_header)];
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
    info_.top_field_first = first_top_field_first_ != 0;
    info_.matrix_coefficients =
        first.has_sequence_display_extension && first.colour_description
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
        run_->stop();
        status = failure(frame_error::memory, "out of memory");
        return nullptr;
    }
}

frame_ref mpeg_frame_source::substitute(int64_t number, frame_status& status) {
    for (int64_t earlier = number - 1; earlier >= 0; --earlier) {
        if (findings_.missing.count(earlier) != 0) continue;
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
    check_->check(entry);
    if (std::optional<size_t> differs = check_->differing(entry)) {
        status = failure(frame_error::mismatch,
                         "the list does not match the stream at entry " + std::to_string(*differs));
        return nullptr;
    }
    if (frame_ref held = cache_->find(number)) return held;
    if (findings_.missing.count(number) != 0) {
        missing = true;
        status = missing_frame_status(number);
        return nullptr;
    }
    frame_ref frame;
    decode_run::outcome outcome = decode_run::outcome::missing;
    // A frame near the last one asked for is read on to: every picture is fed, as frames
    // around it are likely to follow. Else only what the frame depends on is.
    const bool near = last_entry_ && entry >= *last_entry_ && entry <= *last_entry_ + 1;
    last_entry_ = entry;
    bool fresh = true;
    if (run_->can_continue(number, entry)) {
        run_->read_on();
        outcome = run_->serve(number, frame);
        fresh = outcome == decode_run::outcome::needs_every_picture;
    }
    bool wanted_only = !near && !findings_.concealed.contains(entry);
    for (size_t start = choose_start(entry); fresh;) {
        if (outcome == decode_run::outcome::needs_every_picture) {
            // Concealed from what B pictures left out would have left behind.
            findings_.concealed.insert(entry);
            wanted_only = false;
        }
        if (!run_->start(start, entry, can_step_back(start, entry), wanted_only, status))
            return nullptr;
        outcome = run_->serve(number, frame);
        if (outcome == decode_run::outcome::start_concealed) {
            // The run's first I picture came out concealed: the decoder needs what the entry
            // before leaves it.
            --start;
            continue;
        }
        fresh = outcome == decode_run::outcome::needs_every_picture;
    }
    switch (outcome) {
        case decode_run::outcome::served:
            return frame;
        case decode_run::outcome::mismatch:
            status = failure(frame_error::mismatch, "the list does not match the stream at entry " +
                                                        std::to_string(run_->mismatch_entry()));
            return nullptr;
        default:
            missing = true;
            status = missing_frame_status(number);
            return nullptr;
    }
}

size_t mpeg_frame_source::choose_start(size_t entry) {
    size_t start = entry;
    while (findings_.starts[start] == start_picture::concealed && can_step_back(start, entry))
        --start;
    return start;
}

bool mpeg_frame_source::can_step_back(size_t start, size_t entry) {
    if (start == 0 || entry - start >= static_cast<size_t>(preroll_entries_)) return false;
    const size_t before = start - 1;
    check_->check(before);
    if (!check_->agrees(before)) return false;
    // Both decoded by one decoder: MPEG-1 and MPEG-2 video are not mixed in one run.
    const auto mpeg2 = [this](size_t at) {
        const auto record = static_cast<size_t>(list_.entries[at].sequence_header);
        return list_.sequence_headers[record].has_sequence_extension != 0;
    };
    return mpeg2(before) == mpeg2(start);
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
