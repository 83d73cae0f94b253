// Indexing one input, from its name to its list in memory: the steps the tool runs for every
// file, with the failing step and the tool's message kept for the caller to show.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "goplist/gop_list.h"
#include "goplist/progress.h"
#include "video/picture_header.h"
#include "video/sequence_header.h"
#include "video/video_stream.h"

namespace gopscan {

// What the probe learns from the stream's first sequence header and picture. The scan and the
// frame source count frames with these.
struct stream_probe {
    sequence_header sequence{};
    picture_header picture{};
    bool progressive_flag = true;
};

// Why indexing failed: the step, as the tool's messages name it ("open_video_stream",
// "sequence_start_code", ...), and the exact bytes the tool writes for it.
struct index_failure {
    std::string step;
    std::string message;
};

// Looks for the first sequence header and then the first picture within `window_end` and
// parses both. On failure fills `failure` (its message names `path`) and returns false.
[[nodiscard]] bool probe_stream(video_stream& stream, int64_t window_end, const char* path,
                                stream_probe& probe, index_failure& failure);

// Checks the suffix, opens the stream (the `chosen` one, as open_video_source takes it),
// probes it within the `limit` setting and scans it, reporting to `reporter`. Null on failure,
// with `failure` filled.
std::unique_ptr<gop_list> index_input(const char* path, const settings_store& settings,
                                      progress& reporter, index_failure& failure,
                                      int32_t chosen = 0);

}  // namespace gopscan
