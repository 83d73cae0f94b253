// Faults the fuzz targets found, one permanent test each, on the smallest input that shows it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "source/pes_packet.h"

namespace gopscan {
namespace {

// Feeds `bytes` in pieces of `chunk` until the packet ends; returns the offset of the first
// byte it did not take (the size when it never ended).
int64_t packet_end(pes_packet& packet, const std::vector<uint8_t>& bytes, int32_t chunk) {
    int64_t at = 0;
    while (at < static_cast<int64_t>(bytes.size())) {
        const auto count =
            static_cast<int32_t>(std::min<int64_t>(chunk, static_cast<int64_t>(bytes.size()) - at));
        const int32_t taken = pes_packet_append(packet, bytes.data() + at, count);
        at += taken;
        if (taken < count) return at;
    }
    return at;
}

// An open-ended packet holding fewer than three bytes when the next packet's start code
// arrived missed that start when it came in pieces, and took the next packet into its own.
TEST(fuzz_regression_test, an_open_packet_ends_at_a_start_right_behind_its_length_in_any_chunking) {
    // clang-format off
    const std::vector<std::vector<uint8_t>> inputs = {
        {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00,              // video, PES_packet_length 0, no bytes
         0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0xFF, 0xFF}, // the next packet
        {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80,        // one byte held
         0x00, 0x00, 0x01, 0xC0, 0x00, 0x00, 0xFF, 0xFF},
    };
    // clang-format on
    for (size_t i = 0; i < inputs.size(); ++i) {
        const int64_t next_start = 6 + static_cast<int64_t>(i);
        for (int32_t chunk : {1, 2, 3, 64}) {
            pes_packet packet;
            EXPECT_EQ(packet_end(packet, inputs[i], chunk), next_start)
                << "input " << i << ", chunk " << chunk;
            EXPECT_EQ(packet.fill, static_cast<int32_t>(i)) << "input " << i << ", chunk " << chunk;
        }
    }
}

}  // namespace
}  // namespace gopscan
