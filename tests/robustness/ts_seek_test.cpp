// Seeks of the transport-stream source that land in the PES packet it holds are served from that
// packet, so that a seek back into one long packet again and again (field pictures whose pairs
// never complete) does not gather the whole packet each time, a quadratic cost in a hostile
// stream. Served or gathered afresh, every seek must deliver the same bytes from the same
// position.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "source/pes_packet.h"
#include "source/ts_source.h"
#include "support/fake_settings.h"
#include "support/seek_delivery.h"
#include "support/temp_dir.h"
#include "support/ts_builder.h"

namespace gopscan::testing {
namespace {

constexpr uint16_t video_pid = 0x101;

// Video bytes whose value tells their offset, without start codes.
std::vector<uint8_t> es_bytes(size_t count, uint8_t salt) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(0x80 | ((i * 7 + salt) & 0x7F));
    return bytes;
}

// An open-ended video PES packet (no length) with an MPEG-2 header.
std::vector<uint8_t> open_pes(const std::vector<uint8_t>& payload) {
    constexpr uint8_t header[] = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, 0x00, 0x00};
    std::vector<uint8_t> pes(sizeof header + payload.size());
    std::copy(std::begin(header), std::end(header), pes.begin());
    std::copy(payload.begin(), payload.end(), pes.begin() + sizeof header);
    return pes;
}

ts_builder long_packets_stream() {
    ts_builder ts;
    ts.section(0, pat_section({{1, 0x100}}));
    ts.section(0x100, pmt_section(video_pid, {{0x02, video_pid, {}}}));
    // 17 whole transport packets, then a payload-unit start whose payload starts no PES packet:
    // the open packet runs on through it, so that its last bytes have positions at and behind
    // that packet's slot, where a fresh seek starts gathering.
    ts.pes(video_pid, open_pes(es_bytes(17 * 184 - 9, 1)));
    ts.packet(video_pid, true, es_bytes(184, 2));
    ts.pes(video_pid, open_pes(es_bytes(2000, 3)));
    ts.null_packet();
    // A packet that ends inside the first transport packet of the next one, so that its last
    // bytes have positions in that next packet's slot.
    std::vector<uint8_t> short_then_next = open_pes(es_bytes(100, 4));
    const std::vector<uint8_t> next = open_pes(es_bytes(60, 5));
    short_then_next.insert(short_then_next.end(), next.begin(), next.end());
    ts.pes(video_pid, short_then_next);
    ts.pes(video_pid, open_pes(es_bytes(400, 6)));
    ts.pes(video_pid, open_pes(es_bytes(10, 7)));  // the last packet is never delivered
    return ts;
}

TEST(ts_seek_test, a_seek_inside_the_packet_held_delivers_what_a_fresh_seek_does) {
    const ts_builder ts = long_packets_stream();
    const fake_settings defaults;
    temp_dir dir;
    const std::string path = dir.write("seek.ts", ts.data());
    std::unique_ptr<byte_source> source = open_ts_source(path.c_str(), kind_video, defaults);
    ASSERT_NE(source, nullptr);

    int served_from_the_packet = 0;
    for (int64_t target = 0; target < ts.size(); target += 5) {
        const delivery fresh = fresh_seek_and_read(*source, target, 96);
        // From the packet that a seek a little before the target gathered.
        const int64_t held_at = source->seek(seek_set, target - 9);
        const delivery served = seek_and_read(*source, target, 96);
        EXPECT_EQ(served, fresh) << "target " << target;
        if (held_at <= target && served.position == target) ++served_from_the_packet;
    }
    EXPECT_GT(served_from_the_packet, 500);
}

// Long open packets whose transport packets set payload_unit_start_indicator without starting a
// PES packet. A seek behind such a unit start walks back to the packet of the PID in front of
// it: where that is the open packet's first, gathering from there builds the packet held again,
// and the seek is served from it; anywhere else a fresh gathering decides.
struct unit_start_case {
    const char* name;
    std::set<int> unit_starts;  // the open packet's transport packets (from 1) that set it
    bool others_between;        // packets of other PIDs between the open packet's own
    // How many of the targets (7 bytes apart; some 1,050 in the open packet's payload) are
    // served from the packet held.
    int min_served;
    int max_served;
};

void PrintTo(const unit_start_case& c, std::ostream* os) { *os << c.name; }

class unit_start_test : public ::testing::TestWithParam<unit_start_case> {};

ts_builder unit_starts_stream(const unit_start_case& c) {
    ts_builder ts;
    ts.section(0, pat_section({{1, 0x100}}));
    ts.section(0x100, pmt_section(video_pid, {{0x02, video_pid, {}}}));
    ts.pes(video_pid, open_pes(es_bytes(300, 8)));
    const std::vector<uint8_t> open = open_pes(es_bytes(40 * 184 - 9, 9));
    for (size_t at = 0, k = 1; at < open.size(); at += 184, ++k) {
        const bool unit_start = k == 1 || c.unit_starts.count(static_cast<int>(k)) != 0;
        ts.packet(video_pid, unit_start,
                  std::vector<uint8_t>(open.begin() + static_cast<std::ptrdiff_t>(at),
                                       open.begin() + static_cast<std::ptrdiff_t>(at + 184)));
        if (c.others_between && k % 3 == 1) ts.packet(0x1FF, false, es_bytes(184, 10));
    }
    ts.pes(video_pid, open_pes(es_bytes(500, 11)));
    ts.pes(video_pid, open_pes(es_bytes(10, 12)));  // never delivered
    return ts;
}

TEST_P(unit_start_test, a_seek_delivers_what_a_fresh_seek_does) {
    const unit_start_case& c = GetParam();
    const ts_builder ts = unit_starts_stream(c);
    const fake_settings defaults;
    temp_dir dir;
    const std::string path = dir.write("unit_starts.ts", ts.data());
    std::unique_ptr<byte_source> source = open_ts_source(path.c_str(), kind_video, defaults);
    ASSERT_NE(source, nullptr);

    int served = 0;
    for (int64_t target = 0; target < ts.size(); target += 7) {
        const delivery fresh = fresh_seek_and_read(*source, target, 96);
        // The open packet, gathered by a seek to its first payload byte, is held.
        source->seek(seek_end, 0);
        source->seek(seek_set, 4 * 188 + 9);
        const bool kept = source->seek_keeps_bytes(target);
        const delivery again = seek_and_read(*source, target, 96);
        EXPECT_EQ(again, fresh) << "target " << target;
        if (kept) {
            EXPECT_EQ(again.position, target);
            ++served;
        }
    }
    EXPECT_GE(served, c.min_served);
    EXPECT_LE(served, c.max_served);
}

// Every seek that a walk's source says it keeps, every 3 bytes of each payload it lends,
// delivers what a fresh seek delivers; the targets kept.
size_t kept_seeks_of_a_walk(const ts_builder& ts) {
    const fake_settings defaults;
    temp_dir dir;
    const std::string path = dir.write("walk.ts", ts.data());
    std::unique_ptr<byte_source> walker = open_ts_source(path.c_str(), kind_video, defaults);
    std::unique_ptr<byte_source> seeker = open_ts_source(path.c_str(), kind_video, defaults);
    if (walker == nullptr || seeker == nullptr) {
        ADD_FAILURE() << "not opened";
        return 0;
    }
    return expect_kept_seeks_deliver_alike(*walker, *seeker, 0x80000, 3, true).kept.size();
}

// Where the PID's packet in front of a PES packet's first is a payload-unit start that begins
// none (in front of the 2000-byte packet above), the walk gives the packet's bytes positions from
// its own first transport packet on, and says it keeps seeks into it: a seek that gathered from
// that unit start would give them positions from its slot on, 188 bytes earlier.
TEST(ts_seek_test, a_kept_seek_of_a_walk_delivers_what_a_fresh_seek_does) {
    EXPECT_GT(kept_seeks_of_a_walk(long_packets_stream()), 0u);
}

TEST_P(unit_start_test, a_kept_seek_of_a_walk_delivers_what_a_fresh_seek_does) {
    EXPECT_GT(kept_seeks_of_a_walk(unit_starts_stream(GetParam())), 0u);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(shapes, unit_start_test, ::testing::Values(
    unit_start_case{"none",                       {},      false, 1000, 1100},
    unit_start_case{"second",                     {2},     false, 1000, 1100},
    unit_start_case{"second_with_others_between", {2},     true,  1000, 1100},
    // Up to the 30th packet's slot (5,452 bytes in).
    unit_start_case{"second_and_later",           {2, 30}, false,  740,  800},
    // Up to the third's slot: the walk back from behind it ends at the second.
    unit_start_case{"third",                      {3},     false,   40,   60},
    unit_start_case{"second_and_third",           {2, 3},  false,   40,   60},
    // Up to the 20th packet's slot, 26 slots in.
    unit_start_case{"later",                      {20},    true,   660,  720}));
// clang-format on

}  // namespace
}  // namespace gopscan::testing
