// The GOP list: one entry per I picture, telling where decoding of its group starts, which
// display frames belong to it and which sequence header governs it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "goplist/progress.h"
#include "video/sequence_header.h"
#include "video/video_stream.h"

namespace gopscan {

struct gop_entry {
    int64_t offset;           // stream position to decode the group from
    int64_t first_frame;      // display-order number of its first frame
    int64_t frame_count;      // negative for a cut-off last group
    int32_t sequence_header;  // index into gop_list::sequence_headers
    bool operator==(const gop_entry&) const = default;
};

struct gop_list {
    int64_t stream_size = 0;
    int64_t total_frames = 0;        // the last entry's first_frame plus its frame_count
    std::vector<gop_entry> entries;  // at least one, in stream order
    std::vector<sequence_header> sequence_headers;  // every distinct one, in the order met
};

// Scans the whole stream once from its first byte and builds its list. `progressive_flag` and
// `first_top_field_first` come from the caller's probe of the first sequence and picture
// headers. Null when the stream holds no I picture after a sequence header, when a header of
// the first group can't be parsed, or when the scan is cancelled or memory runs out.
std::unique_ptr<gop_list> new_gop_list(video_stream& stream, const int32_t& progressive_flag,
                                       int32_t first_top_field_first, int32_t progress_kind);

// The same scan reporting to a reporter of the caller's, which it closes on every way out.
std::unique_ptr<gop_list> new_gop_list(video_stream& stream, const int32_t& progressive_flag,
                                       int32_t first_top_field_first, progress& reporter);

}  // namespace gopscan
