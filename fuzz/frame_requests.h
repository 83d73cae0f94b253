// What the frame-source targets ask of a source and what they hold every answer to.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "frames/frame_source.h"

namespace gopscan::fuzz {

// A source of `input`, or null when it can't be opened, which must then be said.
inline std::unique_ptr<frame_source> open_checked(const std::string& input,
                                                  const frame_source_options& options) {
    frame_status status;
    std::unique_ptr<frame_source> source = frame_source::open(input, options, status);
    if (!source && status.message.empty()) std::abort();
    return source;
}

// The next frame number to ask for: mostly frames of the list, now and then one outside it.
inline int64_t next_request(uint64_t& seed, int64_t count) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    const int64_t span = count + 2;
    return static_cast<int64_t>((seed >> 33) % static_cast<uint64_t>(span)) - 1;
}

// Frame `number` of a source of `count` frames is a frame of that number with planes it can
// read, or an error with a message (never "out of range" for a number inside the list).
inline void check_request(frame_source& source, int64_t number, int64_t count) {
    frame_status status;
    frame_ref frame = source.get(number, status);
    if (!frame) {
        if (status.message.empty() ||
            (number >= 0 && number < count && status.error == frame_error::range)) {
            std::abort();
        }
        return;
    }
    if (frame->info.number != number || number < 0 || number >= count) std::abort();
    for (const frame_plane& plane : frame->planes) {
        if (plane.data == nullptr || plane.width <= 0 || plane.height <= 0) std::abort();
        // Touch the first and last byte, so that a plane shorter than it says is found.
        volatile uint8_t first = plane.data[0];
        volatile uint8_t last =
            plane.data[int64_t{plane.height - 1} * plane.stride + plane.width - 1];
        (void)first, (void)last;
    }
}

}  // namespace gopscan::fuzz
