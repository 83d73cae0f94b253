// The frame source over any bytes: the input is indexed, then frames are asked for in an order
// the first bytes choose. Every answer must be a frame or an error, the frame of the number
// asked for, with planes of the stream's size.
#include <cstring>
#include <string>

#include "frames/frame_source.h"
#include "pipeline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const gopscan::fuzz::scratch files("");
    // The first 8 bytes seed the order of requests; the rest is the stream.
    uint64_t seed = 0;
    const size_t seed_size = size < 8 ? size : 8;
    std::memcpy(&seed, data, seed_size);
    const std::string input = files.path("input.m2v");
    gopscan::fuzz::scratch::write(input, data + seed_size, size - seed_size);
    ::unlink(files.path("input.gl").c_str());

    gopscan::frame_status status;
    gopscan::frame_source_options options;
    options.settings = &files.settings();
    std::unique_ptr<gopscan::frame_source> source =
        gopscan::frame_source::open(input, options, status);
    if (!source) {
        if (status.message.empty()) std::abort();
        return 0;
    }
    const int64_t count = source->info().frame_count;
    for (int request = 0; request < 12; ++request) {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        // Mostly frames of the list, now and then one outside it.
        const int64_t span = count + 2;
        const int64_t number = static_cast<int64_t>((seed >> 33) % static_cast<uint64_t>(span)) - 1;
        gopscan::frame_ref frame = source->get(number, status);
        if (!frame) {
            if (status.message.empty() ||
                (number >= 0 && number < count && status.error == gopscan::frame_error::range)) {
                std::abort();
            }
            continue;
        }
        if (frame->info.number != number || number < 0 || number >= count) std::abort();
        for (const gopscan::frame_plane& plane : frame->planes) {
            if (plane.data == nullptr || plane.width <= 0 || plane.height <= 0) std::abort();
            // Touch the first and last byte, so that a plane shorter than it says is found.
            volatile uint8_t first = plane.data[0];
            volatile uint8_t last =
                plane.data[int64_t{plane.height - 1} * plane.stride + plane.width - 1];
            (void)first, (void)last;
        }
    }
    return 0;
}
