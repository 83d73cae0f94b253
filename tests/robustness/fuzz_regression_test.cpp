// Faults the fuzz targets found, one permanent test each, on the smallest input that shows it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "source/pes_packet.h"
#include "support/bit_writer.h"
#include "support/memory_source.h"
#include "video/sequence_header_parser.h"

namespace gopscan {
namespace {

// Feeds `bytes` in pieces of `chunk` until the packet ends; returns the offset of the first
// byte it did not take (the size when it never ended).
int64_t packet_end(pes_assembler& packet, const std::vector<uint8_t>& bytes, int32_t chunk) {
    int64_t at = 0;
    while (at < static_cast<int64_t>(bytes.size())) {
        const auto count =
            static_cast<int32_t>(std::min<int64_t>(chunk, static_cast<int64_t>(bytes.size()) - at));
        const pes_assembler::append_result r = packet.append(bytes.data() + at, count);
        at += r.taken - r.taken_back;
        if (r.ended) return at;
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
            pes_assembler packet;
            EXPECT_EQ(packet_end(packet, inputs[i], chunk), next_start)
                << "input " << i << ", chunk " << chunk;
            EXPECT_EQ(packet.buffer().size(), static_cast<int32_t>(i))
                << "input " << i << ", chunk " << chunk;
        }
    }
}

// A sequence header followed by the same sequence extension again and again added its high bits
// once per copy, overflowing the 32-bit fields (undefined behaviour; the sanitizer build
// traps on it). Now each sum wraps as its field does.
TEST(fuzz_regression_test, repeated_sequence_extensions_wrap_instead_of_overflowing) {
    testing::bit_writer w;
    // clang-format off
    w.start_code(0xB3).put(4095, 12).put(4095, 12).put(1, 4).put(3, 4)  // sizes, aspect, rate
     .put(0x3FFFF, 18).put(1, 1).put(1023, 10).put(0, 1)                // bit rate, marker, vbv, cpf
     .put(0, 1).put(0, 1);                                              // no matrices
    constexpr uint32_t copies = 3;
    for (uint32_t i = 0; i < copies; ++i) {
        w.start_code(0xB5).put(1, 4).put(0x48, 8).put(0, 1).put(1, 2)   // id, profile, interlaced, 4:2:0
         .put(3, 2).put(3, 2).put(0xFFF, 12).put(1, 1).put(0xFF, 8)     // size, bit rate and vbv extensions
         .put(0, 1).put(0, 2).put(0, 5);
    }
    // clang-format on
    w.start_code(0x00);
    video_stream stream;
    stream.attach(std::make_unique<testing::memory_source>(w.data()));
    stream.skip_bits(32);
    sequence_header h{};
    ASSERT_EQ(read_sequence_header(stream, h), 1);

    auto wrapped = [](uint32_t base, uint32_t high) {
        return static_cast<int32_t>(base + copies * high);
    };
    EXPECT_EQ(h.horizontal_size_value, wrapped(4095, 3u << 12));
    EXPECT_EQ(h.vertical_size_value, wrapped(4095, 3u << 12));
    EXPECT_EQ(h.bit_rate_value, wrapped(0x3FFFF, 0xFFFu << 18));
    EXPECT_EQ(h.vbv_buffer_size_value, wrapped(1023, 0xFFu << 10));
    EXPECT_EQ(h.aligned_width, (h.horizontal_size_value + 15) & ~15);
    EXPECT_EQ(h.aligned_height, (h.vertical_size_value + 31) & ~31);
}

}  // namespace
}  // namespace gopscan
