// The scan that builds a GOP list from the video reader, reporting its progress.
#pragma once

#include <cstdint>
#include <memory>

#include "goplist/gop_list.h"
#include "goplist/progress.h"
#include "video/video_stream.h"

namespace gopscan {

// Scans the whole stream once from its first byte and builds its list. `progressive_flag` and
// `first_top_field_first` come from the caller's probe of the first sequence and picture
// headers. Null when the stream holds no I picture after a sequence header, when a header of
// the first group can't be parsed, or when the scan is cancelled or memory runs out.
std::unique_ptr<gop_list> new_gop_list(video_stream& stream, bool progressive_flag,
                                       bool first_top_field_first, int32_t progress_kind);

// The same scan reporting to a reporter of the caller's, which it closes on every way out.
std::unique_ptr<gop_list> new_gop_list(video_stream& stream, bool progressive_flag,
                                       bool first_top_field_first, progress& reporter);

}  // namespace gopscan
