// The program-stream source tells a reader when a seek into the payload it lent last would find
// that packet again: then the reader serves the seek from the bytes it holds. Bytes in the
// payload that read as a PES header of the stream with a length make the seek's backward search
// stop there instead, and so does nothing else. A seek back into the packet lent before the last
// one delivers what the backward search finds from there.
#include <gtest/gtest.h>

#include <algorithm>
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

// Three video packets, the case's fake written twice into the second, whose start it returns.
int64_t write_fakes_stream(ps_builder& ps, const fake_case& c) {
    bytes payload = counting_bytes(600);
    for (size_t at : {100u, 300u}) {
        std::copy(c.fake.begin(), c.fake.end(), payload.begin() + static_cast<std::ptrdiff_t>(at));
    }
    ps.pack();
    ps.pes(0xE0, counting_bytes(200, 3));
    ps.pack();
    ps.pes(0xC0, counting_bytes(50));
    const int64_t first = ps.pes(0xE0, payload);
    ps.pes(0xE0, counting_bytes(300, 5));
    ps.program_end();
    return first;
}

// The pieces a plain walk delivers, with their positions.
std::vector<delivery> walk(const std::string& path, const fake_settings& defaults) {
    std::unique_ptr<byte_source> walker = open_ps_source(path.c_str(), kind_video, defaults);
    std::vector<delivery> pieces;
    for (delivery d; !(d = read_delivery(*walker, 0x80000)).bytes.empty();) pieces.push_back(d);
    return pieces;
}

TEST_P(ps_seek_test, a_seek_kept_delivers_what_the_source_seeking_delivers) {
    const fake_case& c = GetParam();
    ps_builder ps;
    const int64_t first = write_fakes_stream(ps, c);
    const fake_settings defaults;
    temp_dir dir;
    const std::string path = dir.write("fakes.mpg", ps.data());
    std::unique_ptr<byte_source> walker = open_ps_source(path.c_str(), kind_video, defaults);
    std::unique_ptr<byte_source> seeker = open_ps_source(path.c_str(), kind_video, defaults);
    ASSERT_NE(walker, nullptr);
    ASSERT_NE(seeker, nullptr);

    const std::vector<int64_t> kept =
        expect_kept_seeks_deliver_alike(*walker, *seeker, 0x80000, 1, true).kept;
    const auto kept_after_fake = std::count_if(kept.begin(), kept.end(), [&](int64_t target) {
        return target > first + 100 && target < first + 600;
    });
    EXPECT_GT(kept.size(), 550u);
    if (c.kept_after) {
        EXPECT_GT(kept_after_fake, 400);
    } else {
        EXPECT_EQ(kept_after_fake, 0);
    }
}

// The walker has lent piece i, been asked about it and moved on to piece i + 1 before each seek
// back; the seeker, never asked, finds every target with the backward search.
TEST_P(ps_seek_test, a_seek_back_into_the_packet_before_delivers_what_the_search_finds) {
    ps_builder ps;
    write_fakes_stream(ps, GetParam());
    const fake_settings defaults;
    temp_dir dir;
    const std::string path = dir.write("fakes.mpg", ps.data());
    std::unique_ptr<byte_source> walker = open_ps_source(path.c_str(), kind_video, defaults);
    std::unique_ptr<byte_source> seeker = open_ps_source(path.c_str(), kind_video, defaults);
    ASSERT_NE(walker, nullptr);
    ASSERT_NE(seeker, nullptr);
    const std::vector<delivery> pieces = walk(path, defaults);
    ASSERT_EQ(pieces.size(), 3u);
    constexpr int32_t room = 0x1000;

    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
        const auto& [at, piece] = pieces[i];
        // From 2 bytes into the header in front of the payload to the payload's end.
        for (int64_t target = at - 2; target < at + static_cast<int64_t>(piece.size()); ++target) {
            ASSERT_EQ(seek_and_read(*walker, at, room), pieces[i]);
            walker->seek_keeps_bytes(target);
            ASSERT_EQ(read_delivery(*walker, room), pieces[i + 1]);
            EXPECT_EQ(seek_and_read(*walker, target, room),
                      fresh_seek_and_read(*seeker, target, room))
                << "target " << target;
            EXPECT_EQ(read_delivery(*walker, room), read_delivery(*seeker, room))
                << "target " << target;
        }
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
