// An open-ended PES packet that never meets the next packet start (a transport stream whose
// video PID starts one packet only) grows with the whole stream. Its cost must stay in
// proportion to its size: the buffer is reallocated, and everything held copied, only a
// logarithmic number of times.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "source/pes_packet.h"

namespace gopscan {
namespace {

TEST(open_packet_growth_test, a_packet_that_never_ends_is_reallocated_logarithmically_often) {
    // clang-format off
    const std::vector<uint8_t> start = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00,  // video, no length
                                        0x80, 0x00, 0x00};                   // MPEG-2 header
    // clang-format on
    pes_assembler packet;
    ASSERT_EQ(packet.append(start.data(), static_cast<int32_t>(start.size())).taken, 9);

    // 16 MiB in transport-packet payloads of 184 bytes, none holding a start code.
    constexpr int32_t total = 16 << 20;
    std::vector<uint8_t> piece(184);
    int32_t reallocations = 0;
    for (int32_t appended = 0; appended < total; appended += 184) {
        for (size_t i = 0; i < piece.size(); ++i)
            piece[i] = static_cast<uint8_t>(0x80 | ((appended + i) & 0x7F));
        const int32_t capacity = packet.buffer().capacity();
        ASSERT_EQ(packet.append(piece.data(), 184).taken, 184);
        if (packet.buffer().capacity() != capacity) ++reallocations;
    }
    EXPECT_GE(packet.buffer().capacity(), packet.buffer().size());
    // 64 KiB, then doubling up to 16 MiB: 9 allocations. Fixed 64 KiB steps would take 257.
    EXPECT_LE(reallocations, 10);
    EXPECT_EQ(packet.buffer().data()[3 + 184 * 1000],
              static_cast<uint8_t>(0x80 | ((184 * 1000) & 0x7F)));
}

}  // namespace
}  // namespace gopscan
