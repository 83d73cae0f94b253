// The frame source over any bytes: the input is indexed, then frames are asked for in an order
// the first bytes choose. Every answer must be a frame or an error, the frame of the number
// asked for, with planes of the stream's size.
#include <cstring>
#include <string>

#include "frame_requests.h"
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

    gopscan::frame_source_options options;
    options.settings = &files.settings();
    std::unique_ptr<gopscan::frame_source> source = gopscan::fuzz::open_checked(input, options);
    if (!source) return 0;
    const int64_t count = source->info().frame_count;
    for (int request = 0; request < 12; ++request)
        gopscan::fuzz::check_request(*source, gopscan::fuzz::next_request(seed, count), count);
    return 0;
}
