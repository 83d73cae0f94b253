// The frame source over a transport or program stream: the input is indexed for the stream its
// first bytes choose (the indexer's own or one named by PID or stream_id), then frames are asked
// for in an order they choose, so that seeks land inside packets and PES packets of every kind.
// Every answer must be a frame or an error, the frame of the number asked for.
#include <cstring>
#include <string>

#include "frame_requests.h"
#include "frames/frame_source.h"
#include "pipeline.h"
#include "pipeline/suffix.h"

namespace {

// The PID of the first packet that starts a video PES packet in 188-byte packets, else 0x100.
int32_t first_video_pid(const uint8_t* data, size_t size) {
    for (size_t at = 0; at + 188 <= size; at += 188) {
        const uint8_t* p = data + at;
        if (p[0] == 0x47 && (p[1] & 0x40) != 0 && (p[3] & 0x30) == 0x10 && p[4] == 0 && p[5] == 0 &&
            p[6] == 1 && (p[7] & 0xF0) == 0xE0) {
            return (p[1] & 0x1F) << 8 | p[2];
        }
    }
    return 0x100;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const gopscan::fuzz::scratch files("");
    // Bytes 0-7 seed the order of requests (the lowest bit of byte 7: decode on two threads,
    // where entries are read ahead while others are sought); byte 8 picks the container and the
    // stream (low bits: transport stream, M2TS or program stream; high bits: the default stream,
    // the first video PID or stream_id, or one nearby); the rest is the stream.
    constexpr size_t head = 9;
    if (size < head) return 0;
    uint64_t seed = 0;
    std::memcpy(&seed, data, 8);
    const uint8_t pick = data[8];
    const uint8_t* body = data + head;
    const size_t body_size = size - head;

    static const char* const names[] = {"input.ts", "input.m2ts", "input.vob", "input.ts"};
    const int container = pick & 3;
    const bool program_stream = container == 2;
    int32_t stream = 0;
    switch (pick >> 2 & 3) {
        case 0:
            break;
        case 1:
            stream = program_stream ? 0xE0 : first_video_pid(body, body_size);
            break;
        case 2:
            stream = program_stream ? 0xE1 : first_video_pid(body, body_size) + 1;
            break;
        case 3:
            stream = program_stream ? 0xE0 + (pick >> 4) : 0x100 + (pick >> 4);
            break;
    }
    const std::string input = files.path(names[container]);
    gopscan::fuzz::scratch::write(input, body, body_size);
    // The list the source keeps, so that each run indexes afresh.
    ::unlink(files.path("input.gl").c_str());
    if (stream != 0) {
        ::unlink(gopscan::chosen_stream_list_name(input.c_str(), stream).c_str());
    }

    gopscan::frame_source_options options;
    options.settings = &files.settings();
    options.stream = stream;
    options.threads = (data[7] & 1) != 0 ? 2 : 1;
    std::unique_ptr<gopscan::frame_source> source = gopscan::fuzz::open_checked(input, options);
    if (!source) return 0;
    const int64_t count = source->info().frame_count;
    for (int request = 0; request < 12; ++request) {
        const int64_t number = gopscan::fuzz::next_request(seed, count);
        if (options.threads > 1 && request == 0) {
            const int64_t ahead[] = {number + 1, count / 2, number + 2};
            source->expect(ahead);
        }
        gopscan::fuzz::check_request(*source, number, count);
    }
    return 0;
}
