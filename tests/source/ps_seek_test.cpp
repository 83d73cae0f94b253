// The program-stream source tells a reader when a seek into the payload it lent last would find
// that packet again: then the reader serves the seek from the bytes it holds. Bytes in the
// payload that read as a PES header of the stream with a length make the seek's backward search
// stop there instead, and so does nothing else.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "source/pes_packet.h"
#include "source/ps_source.h"
#include "support/fake_settings.h"
#include "support/memory_source.h"
#include "support/ps_builder.h"
#include "support/seek_delivery.h"
#include "support/temp_dir.h"

namespace gopscan::testing {
namespace {

struct fake_case {
    const char* name;
    bytes fake;       // written into the second video payload, 100 bytes in, and 300 bytes in
    bool kept_after;  // whether targets behind the first fake are still served
};

void PrintTo(const fake_case& c, std::ostream* os) { *os << c.name; }

class ps_seek_test : public ::testing::TestWithParam<fake_case> {};

TEST_P(ps_seek_test, a_seek_kept_delivers_what_the_source_seeking_delivers) {
    const fake_case& c = GetParam();
    bytes payload = counting_bytes(600);
    for (size_t at : {100u, 300u}) {
        std::copy(c.fake.begin(), c.fake.end(), payload.begin() + static_cast<std::ptrdiff_t>(at));
    }
    ps_builder ps;
    ps.pack();
    ps.pes(0xE0, counting_bytes(200, 3));
    ps.pack();
    ps.pes(0xC0, counting_bytes(50));
    const int64_t first = ps.pes(0xE0, payload);
    ps.pes(0xE0, counting_bytes(300, 5));
    ps.program_end();

    const fake_settings defaults;
    temp_dir dir;
    const std::string path = dir.write("fakes.mpg", ps.data());
    std::unique_ptr<byte_source> walker = open_ps_source(path.c_str(), kind_video, defaults);
    std::unique_ptr<byte_source> seeker = open_ps_source(path.c_str(), kind_video, defaults);
    ASSERT_NE(walker, nullptr);
    ASSERT_NE(seeker, nullptr);

    // The pieces a plain walk delivers, with their positions.
    std::vector<delivery> pieces;
    for (delivery d; !(d = read_delivery(*walker, 0x80000)).bytes.empty();) pieces.push_back(d);
    walker = open_ps_source(path.c_str(), kind_video, defaults);

    int kept = 0;
    int kept_after_fake = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const auto& [at, piece] = pieces[i];
        ASSERT_EQ(read_chunk(*walker, 0x80000), piece);
        const delivery next = i + 1 < pieces.size() ? pieces[i + 1] : delivery{at, {}};
        for (int64_t k = 0; k < static_cast<int64_t>(piece.size()); ++k) {
            if (!walker->seek_keeps_bytes(at + k)) continue;
            ++kept;
            if (at + k > first + 100 && at + k < first + 600) ++kept_after_fake;
            const delivery rest{at + k,
                                bytes(piece.begin() + static_cast<std::ptrdiff_t>(k), piece.end())};
            EXPECT_EQ(seek_and_read(*seeker, at + k, 0x80000), rest) << "target " << at + k;
            const delivery after = read_delivery(*seeker, 0x80000);
            EXPECT_EQ(after.bytes, next.bytes) << "target " << at + k;
        }
        // Outside the piece: never.
        EXPECT_FALSE(walker->seek_keeps_bytes(at - 1));
        EXPECT_FALSE(walker->seek_keeps_bytes(at + static_cast<int64_t>(piece.size())));
    }
    EXPECT_GT(kept, 550);
    if (c.kept_after) {
        EXPECT_GT(kept_after_fake, 400);
    } else {
        EXPECT_EQ(kept_after_fake, 0);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(fakes, ps_seek_test, ::testing::Values(
    fake_case{"none",                 {0x55},                               true},
    fake_case{"zero_length",          {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00}, true},
    fake_case{"with_a_length",        {0x00, 0x00, 0x01, 0xE0, 0x00, 0x20}, false},
    fake_case{"long_length",          {0x00, 0x00, 0x01, 0xE0, 0x7F, 0x00}, false},
    fake_case{"another_stream",       {0x00, 0x00, 0x01, 0xC0, 0x00, 0x20}, true},
    fake_case{"a_picture",            {0x00, 0x00, 0x01, 0x00, 0x00, 0x20}, true}));
// clang-format on

}  // namespace
}  // namespace gopscan::testing
