// How many coded pictures this program has handed to libavcodec, for the frame benchmark.
#pragma once

#include <cstdint>

namespace gopscan::bench {

// Packets with data that the decoder took (avcodec_send_packet calls that did not answer
// EAGAIN), since the program started: one per coded picture the frame source feeds.
int64_t pictures_fed();

}  // namespace gopscan::bench
