// The video bit window against a plain bit-by-bit reader of the same bytes, over sources that
// deliver them in pieces of every small size, so that the refill meets buffer ends at every
// place: the one-step refill and the byte-wise one must give the same bits and positions.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "support/memory_source.h"
#include "video/video_stream.h"

namespace gopscan {
namespace {

// The n bits from bit position `at`, zeros past the end.
uint32_t bits_at(const std::vector<uint8_t>& data, int64_t at, int n) {
    uint32_t value = 0;
    for (int i = 0; i < n; ++i) {
        const int64_t bit = at + i;
        const auto byte = static_cast<size_t>(bit / 8);
        const uint32_t b = byte < data.size() ? (data[byte] >> (7 - bit % 8)) & 1 : 0;
        value = value << 1 | b;
    }
    return value;
}

TEST(bit_window_test, agrees_with_a_plain_reader_over_pieces_of_every_size) {
    std::mt19937 random(32);
    std::vector<uint8_t> data(5000);
    for (uint8_t& b : data) b = static_cast<uint8_t>(random());
    const auto size = static_cast<int64_t>(data.size()) * 8;

    for (const int32_t piece : {1, 2, 3, 4, 5, 7, 9, 64, 1000, 0x80000}) {
        SCOPED_TRACE(piece);
        video_stream stream;
        stream.attach(std::make_unique<testing::memory_source>(data, piece));
        std::uniform_int_distribution<int> width(0, 32);
        std::uniform_int_distribution<int> action(0, 9);
        int64_t at = 0;
        while (at < size + 64) {
            const int n = width(random);
            // The window holds at least 25 bits while the data lasts; show_bits never loads.
            const int shown = std::min(n, stream.bit_count());
            ASSERT_EQ(stream.show_bits(shown), bits_at(data, at, shown)) << "at bit " << at;
            switch (action(random)) {
                case 0:
                    ASSERT_EQ(stream.skip_bits(n), n == 0 || at + n <= size) << "at bit " << at;
                    break;
                default:
                    ASSERT_EQ(stream.read_bits(n), bits_at(data, at, n)) << "at bit " << at;
                    break;
            }
            at += n;
            if (at <= size) {
                ASSERT_EQ(stream.tell(), (at + 7) / 8) << "at bit " << at;
            }
        }
    }
}

}  // namespace
}  // namespace gopscan
