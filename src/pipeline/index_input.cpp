// Indexing one input: suffix check, source, probes and scan.
#include "pipeline/index_input.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "goplist/gop_list_builder.h"
#include "pipeline/suffix.h"
#include "source/settings.h"
#include "video/picture_header_parser.h"
#include "video/sequence_header_parser.h"

namespace gopscan {

namespace {

bool fail(index_failure& failure, const char* step, std::string message) {
    failure.step = step;
    failure.message = std::move(message);
    return false;
}

bool fail_step(index_failure& failure, const char* step, const char* path) {
    return fail(failure, step, std::string("error - failed on ") + step + "().\n\t" + path + "\n");
}

// Looks for `sought` from the current position. The window is tested only after a start code
// that is not the one sought, so that one is accepted wherever it lies as long as every start
// code before it ended within the window.
bool probe_for(video_stream& stream, uint32_t sought, int64_t window_end) {
    while (stream.next_start_code()) {
        if (stream.read_bits(32) == sought) return true;
        if (stream.tell() > window_end) return false;
    }
    return false;
}

// Bounds the stream's searches while the probe runs: at the window's end or at the stream's
// end as measured when it was opened, whichever lies further. A file is searched through as
// always (its first start code is taken wherever it lies), while an input without a size (a
// device such as /dev/zero, a pipe) ends the probe at the window's end instead of being read
// for ever.
class probe_searches {
   public:
    probe_searches(video_stream& stream, int64_t window_end) : stream_(stream) {
        stream_.give_up_searches_beyond(std::max(window_end, stream.stream_size()));
    }
    ~probe_searches() { stream_.give_up_searches_beyond(INT64_MAX); }
    probe_searches(const probe_searches&) = delete;
    probe_searches& operator=(const probe_searches&) = delete;

   private:
    video_stream& stream_;
};

// The two probe messages end without a newline: whatever the tool writes next continues on
// their line.
bool fail_missing(index_failure& failure, const char* code_name, int64_t window_end,
                  const char* path) {
    char text[96];
    std::snprintf(text, sizeof text, "error - %s is not found in %" PRId64 " bytes.\n\t", code_name,
                  window_end);
    return fail(failure, code_name, text + std::string(path));
}

}  // namespace

bool probe_stream(video_stream& stream, int64_t window_end, const char* path, stream_probe& probe,
                  index_failure& failure) {
    const probe_searches bounded(stream, window_end);
    if (!probe_for(stream, sequence_header_code, window_end)) {
        return fail_missing(failure, "sequence_start_code", window_end, path);
    }
    if (!read_sequence_header(stream, probe.sequence)) {
        return fail_step(failure, "read_sequence_header", path);
    }
    probe.progressive_flag = progressive_flag_of(probe.sequence);

    if (!probe_for(stream, picture_start_code, window_end)) {
        return fail_missing(failure, "picture_start_code", window_end, path);
    }
    if (!read_picture_header(stream, probe.picture, probe.progressive_flag)) {
        return fail_step(failure, "read_picture_header", path);
    }
    return true;
}

std::unique_ptr<gop_list> index_input(const char* path, const settings_store& settings,
                                      progress& reporter, index_failure& failure, int32_t chosen) {
    if (!check_suffix(path)) {
        fail(
            failure, "check_suffix",
            std::string("error - '") + get_suffix(path) + "' is unknown suffix.\n\t" + path + "\n");
        return nullptr;
    }
    // The stream holds the reader's 512 KiB buffer; it lives only for this input, and its
    // destructor closes the source chain on every way out.
    auto stream = std::make_unique<video_stream>();
    if (!open_video_stream(path, *stream, settings, chosen)) {
        fail_step(failure, "open_video_stream", path);
        return nullptr;
    }
    stream_probe probe;
    const int64_t window_end = stream->tell() + int64_t{get_search_limit(settings)};
    if (!probe_stream(*stream, window_end, path, probe, failure)) return nullptr;

    std::unique_ptr<gop_list> list =
        new_gop_list(*stream, probe.progressive_flag, probe.picture.top_field_first != 0, reporter);
    if (!list) fail_step(failure, "new_gop_list", path);
    return list;
}

}  // namespace gopscan
