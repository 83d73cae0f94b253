// The video bit window against a plain bit-by-bit reader of the same bytes, over sources that
// deliver them in pieces of every small size, so that the refill meets buffer ends at every
// place: the one-step refill and the byte-wise one must give the same bits and positions, and
// fields read at once the same as fields read one by one.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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

// A source whose every third read delivers nothing, as a program stream's empty packet does
// in the middle of the data.
class stuttering_source final : public byte_source {
   public:
    stuttering_source(std::vector<uint8_t> bytes, int32_t piece)
        : bytes_(std::move(bytes)), inner_(bytes_, piece) {}
    int64_t tell() override { return inner_.tell(); }
    int64_t seek(int whence, int64_t offset) override { return inner_.seek(whence, offset); }
    int32_t read(uint8_t* destination, int32_t count) override {
        return ++reads_ % 3 == 0 ? 0 : inner_.read(destination, count);
    }

   private:
    std::vector<uint8_t> bytes_;
    testing::memory_source inner_;
    int reads_ = 0;
};

// Fields read at once by read_fields, on `a`, and one by one by read_bits, on `b`.
template <int... widths>
void expect_fields_as_one_by_one(video_stream& a, video_stream& b) {
    const auto at_once = a.read_fields<widths...>();
    const std::array<uint32_t, sizeof...(widths)> one_by_one{b.read_bits(widths)...};
    ASSERT_EQ(at_once, one_by_one);
}

TEST(bit_window_test, fields_read_at_once_are_those_read_one_by_one) {
    std::mt19937 random(64);
    std::vector<uint8_t> data(3000);
    for (uint8_t& b : data) b = static_cast<uint8_t>(random());

    for (const bool stutters : {false, true}) {
        for (const int32_t piece : {1, 2, 3, 5, 7, 9, 13, 64, 0x80000}) {
            SCOPED_TRACE(::testing::Message() << "piece " << piece << " stutters " << stutters);
            const auto source = [&]() -> std::unique_ptr<byte_source> {
                if (stutters) return std::make_unique<stuttering_source>(data, piece);
                return std::make_unique<testing::memory_source>(data, piece);
            };
            video_stream a;
            video_stream b;
            a.attach(source());
            b.attach(source());
            std::uniform_int_distribution<int> action(0, 5);
            // Some 21 bits a read on average: the reads end a little past the data.
            for (int reads = 0; reads < 1200; ++reads) {
                switch (action(random)) {
                    case 0:
                        expect_fields_as_one_by_one<10, 3, 16>(a, b);
                        break;
                    case 1:
                        expect_fields_as_one_by_one<4, 4, 4, 4, 2, 2>(a, b);
                        break;
                    case 2:
                        expect_fields_as_one_by_one<1, 1, 1, 1, 1, 1, 1, 1, 1, 1>(a, b);
                        break;
                    case 3:
                        expect_fields_as_one_by_one<32>(a, b);
                        break;
                    case 4:
                        expect_fields_as_one_by_one<7, 25>(a, b);
                        break;
                    default:
                        expect_fields_as_one_by_one<1, 3>(a, b);
                        break;
                }
                ASSERT_EQ(a.tell(), b.tell());
                ASSERT_EQ(a.bit_count(), b.bit_count());
                ASSERT_EQ(a.show_bits(a.bit_count()), b.show_bits(b.bit_count()));
            }
        }
    }
}

}  // namespace
}  // namespace gopscan
