// Transport packets: packet size detection, the reader's buffer of whole slots, the payload
// rule, PSI sections and the vote that chooses the PID.
#include "source/ts_packet_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <vector>

#include "support/fake_settings.h"
#include "support/memory_source.h"
#include "support/ps_builder.h"
#include "support/ts_builder.h"

namespace gopscan {
namespace {

using testing::bytes;
using testing::counting_bytes;
using testing::ts_builder;

ts_packet_reader reader_over(bytes stream) {
    return ts_packet_reader(std::make_unique<testing::memory_source>(std::move(stream)));
}

// `count` packets of increasing PIDs from 16 on, so that each slot can be told by its PID.
bytes numbered_packets(int32_t packet_size, int32_t count) {
    ts_builder ts(packet_size);
    for (int32_t i = 0; i < count; ++i)
        ts.packet(static_cast<uint16_t>(16 + i % 8000), false, counting_bytes(184));
    return ts.data();
}

bytes cut(bytes b, size_t size) {
    b.resize(size);
    return b;
}

bytes with_byte(bytes b, size_t offset, uint8_t value) {
    b[offset] = value;
    return b;
}

struct size_case {
    const char* name;
    bytes stream;
    bool recognised;
    int32_t packet_size;
    int32_t sync_offset;
};

void PrintTo(const size_case& c, std::ostream* os) { *os << c.name; }

class packet_size_test : public ::testing::TestWithParam<size_case> {};

TEST_P(packet_size_test, recognises_the_slot_layout_from_the_first_6144_bytes) {
    const size_case& c = GetParam();
    ts_packet_reader reader = reader_over(c.stream);
    ASSERT_EQ(reader.detect_packet_size(), c.recognised);
    if (!c.recognised) return;
    EXPECT_EQ(reader.packet_size(), c.packet_size);
    EXPECT_EQ(reader.sync_offset(), c.sync_offset);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(streams, packet_size_test, ::testing::Values(
    size_case{"188",                     numbered_packets(188, 40),                   true,  188, 0},
    size_case{"192_with_prefix",         numbered_packets(192, 40),                   true,  192, 4},
    size_case{"204_with_trailer",        numbered_packets(204, 40),                   true,  204, 0},
    size_case{"no_sync_bytes",           counting_bytes(8000),                        false, 0,   0},
    size_case{"188_one_bad_sync",        with_byte(numbered_packets(188, 40), 188 * 20, 0x00), false, 0, 0},
    size_case{"188_bad_sync_past_6144",  with_byte(numbered_packets(188, 40), 188 * 33, 0x00), true, 188, 0},
    size_case{"one_204_packet", numbered_packets(204, 1),                    true,  204, 0},
    size_case{"empty",                   {},                                          true,  188, 0},
    // Bytes past the end read as 0: a slot that starts inside the file must show its sync byte.
    size_case{"192_cut_before_a_sync",   cut(numbered_packets(192, 3), 192 + 4),     false, 0,   0},
    size_case{"192_cut_behind_a_sync",   cut(numbered_packets(192, 3), 192 + 5),     true,  192, 4},
    size_case{"188_cut_inside_a_slot",   cut(numbered_packets(188, 3), 188 + 100),   true,  188, 0}));
// clang-format on

TEST(ts_packet_reader_test, buffers_hold_whole_slots_and_whole_blocks) {
    for (auto [packet_size, buffer_size] :
         {std::pair{188, 577536}, std::pair{192, 528384}, std::pair{204, 626688}}) {
        ts_packet_reader reader = reader_over(numbered_packets(packet_size, 4));
        ASSERT_TRUE(reader.detect_packet_size());
        ASSERT_TRUE(reader.set_buffer_size());
        EXPECT_EQ(reader.buffer_size(), buffer_size) << packet_size;
        EXPECT_EQ(reader.size(), 4 * packet_size);
    }
}

// 3200 slots of 192 bytes are more than one buffer (2752 slots); a partial slot ends the file.
TEST(ts_packet_reader_test, walks_slots_across_loads_forwards_and_backwards) {
    constexpr int32_t slots = 3200;
    bytes stream = numbered_packets(192, slots);
    stream.resize(stream.size() + 100);
    ts_packet_reader reader = reader_over(stream);
    ASSERT_TRUE(reader.detect_packet_size());
    ASSERT_TRUE(reader.set_buffer_size());
    auto pid_here = [&] { return ts_packet{reader.current_packet()}.PID(); };

    int32_t seen = 0;
    for (; reader.current_packet() != nullptr; reader.next_packet(), ++seen) {
        ASSERT_EQ(reader.packet_position(), int64_t{seen} * 192);
        ASSERT_EQ(pid_here(), 16 + seen);
    }
    EXPECT_EQ(seen, slots);  // the partial slot is never presented

    // Targets inside the loaded piece and outside it, in slots and between them.
    for (int32_t slot : {3000, 10, 2751, 2752, 2753, 0, 3199}) {
        EXPECT_EQ(reader.set_reader_position(seek_set, int64_t{slot} * 192), int64_t{slot} * 192);
        ASSERT_NE(reader.current_packet(), nullptr);
        EXPECT_EQ(pid_here(), 16 + slot) << slot;
    }
    reader.set_reader_position(seek_set, 2753 * 192);
    reader.previous_packet();
    reader.previous_packet();  // in front of the loaded piece
    EXPECT_EQ(reader.packet_position(), 2751 * 192);
    EXPECT_EQ(pid_here(), 16 + 2751);

    EXPECT_EQ(reader.set_reader_position(seek_set, -10), 0);
    reader.previous_packet();  // in front of position 0 stays at 0
    EXPECT_EQ(reader.packet_position(), 0);
    EXPECT_EQ(reader.set_reader_position(seek_end, 0), static_cast<int64_t>(stream.size()));
    EXPECT_EQ(reader.current_packet(), nullptr);
    EXPECT_EQ(reader.set_reader_position(seek_set, int64_t{slots} * 192), int64_t{slots} * 192);
    EXPECT_EQ(reader.current_packet(), nullptr);  // the partial slot
    EXPECT_EQ(reader.set_reader_position(seek_cur, -192), int64_t{slots - 1} * 192);
    EXPECT_EQ(pid_here(), 16 + slots - 1);
}

TEST(ts_packet_reader_test, the_payload_follows_the_adaptation_field) {
    struct payload_case {
        uint8_t adaptation_field_control;
        uint8_t adaptation_field_length;
        int32_t offset;
        int32_t size;
    };
    // clang-format off
    const payload_case cases[] = {
        {1,   0,   4, 184},  // payload only
        {0,   0,   4, 184},  // reserved: taken by the high bit alone, as payload only
        {3,  10,  15, 173},
        {3,   0,   5, 183},
        {2, 183, 188,   0},  // the adaptation field fills the packet
        {3, 183, 188,   0},
        {3, 200, 188,   0},  // a length past the packet: empty
    };
    // clang-format on
    for (const payload_case& c : cases) {
        uint8_t packet[188] = {0x47, 0x01, 0x00,
                               static_cast<uint8_t>(c.adaptation_field_control << 4),
                               c.adaptation_field_length};
        EXPECT_EQ(ts_packet{packet}.PID(), 0x100);
        const ts_payload_span payload = ts_packet{packet}.payload();
        EXPECT_EQ(payload.data - packet, c.offset)
            << int{c.adaptation_field_control} << "/" << int{c.adaptation_field_length};
        EXPECT_EQ(payload.size, c.size);
    }
}

// Sections gathered from payloads as one transport packet after another brings them.
class section_test : public ::testing::Test {
   protected:
    void append(bool unit_start, const bytes& payload) {
        section_append(section_, payload.data(), static_cast<int32_t>(payload.size()), unit_start);
    }
    bytes held() const {
        return bytes(section_.bytes.begin(), section_.bytes.begin() + section_.fill);
    }

    psi_section section_;
};

TEST_F(section_test, a_section_spread_over_packets_lists_the_programs) {
    const bytes pat = testing::pat_section({{0, 0x10}, {1, 0x1000}, {2, 0x1001}});
    // The section's first 5 bytes behind a pointer_field of 2, the rest in the next packet.
    append(true, {0x02, 0xEE, 0xEE, pat[0], pat[1], pat[2], pat[3], pat[4]});
    EXPECT_FALSE(section_complete(section_));
    append(false, bytes(pat.begin() + 5, pat.end()));
    ASSERT_TRUE(section_complete(section_));
    EXPECT_EQ(held(), pat);
    append(false, {0x00, 0xB0});  // a complete section takes nothing more
    EXPECT_EQ(held(), pat);

    pid_roles roles{};
    parse_pat(section_, roles);
    EXPECT_EQ(roles[0], pid_role::pat);
    EXPECT_EQ(roles[0x10], pid_role::network);
    EXPECT_EQ(roles[0x1000], pid_role::pmt);
    EXPECT_EQ(roles[0x1001], pid_role::pmt);
}

TEST_F(section_test, damaged_pointers_stay_inside_the_payload) {
    append(true, {});  // a unit start without a pointer_field byte is ignored
    EXPECT_EQ(section_.fill, 0);
    append(true, {0x00, 0x00, 0xB0, 0x40, 0x01, 0x02});  // a section under way, 5 bytes held
    EXPECT_EQ(section_.fill, 5);
    // A pointer_field past the payload: its bytes go to the section under way, then a new,
    // empty section starts.
    append(true, {0x20, 0x03, 0x04, 0x05});
    EXPECT_EQ(section_.fill, 0);
    EXPECT_FALSE(section_complete(section_));
    // The longest section_length, 4095: copies stop at the buffer's end, 4096 bytes.
    append(true, {0x00, 0x00, 0xBF, 0xFF});
    for (int i = 0; i < 30 && !section_complete(section_); ++i) append(false, bytes(184, 0x11));
    EXPECT_TRUE(section_complete(section_));
    EXPECT_EQ(section_.fill, section_capacity);
}

TEST_F(section_test, the_pmt_gives_the_first_video_stream_walking_past_descriptors) {
    // clang-format off
    const bytes pmt = testing::pmt_section(0x100, {
        {0x03, 0x101, {0x0A, 0x04, 'e', 'n', 'g', 0x00}},   // audio with a language descriptor
        {0x06, 0x102, {0x05, 0x04, 'A', 'C', '-', '3'}},     // private data, registration descriptor
        {0x02, 0x1E0, {0x02, 0x01, 0x00}},                  // MPEG-2 video with a descriptor
        {0x01, 0x1E1, {}},                                  // a second video stream
    });
    // clang-format on
    append(true, testing::ts_builder::section_payload(pmt));
    ASSERT_TRUE(section_complete(section_));
    pid_roles roles{};
    EXPECT_EQ(parse_pmt(section_, roles, kind_video), 0x1E0);
    EXPECT_EQ(roles[0x101], pid_role::mpeg1_audio);
    EXPECT_EQ(roles[0x102], pid_role::unknown);  // an unknown stream_type leaves it as it was
    EXPECT_EQ(roles[0x1E0], pid_role::mpeg2_video);
    EXPECT_EQ(roles[0x1E1], pid_role::mpeg1_video);
    EXPECT_EQ(parse_pmt(section_, roles, kind_mpeg_audio), 0);  // the PMT chooses video only
}

// Streams for the vote, in slots of 188 bytes. choose_pid probes at eight slots spread evenly.
class vote_test : public ::testing::Test {
   protected:
    pid_choice choose(const bytes& stream, stream_kind kind = kind_video) {
        ts_packet_reader reader = reader_over(stream);
        EXPECT_TRUE(reader.detect_packet_size());
        EXPECT_TRUE(reader.set_buffer_size());
        return choose_pid(reader, kind, settings_);
    }
    testing::fake_settings settings_;
};

bytes video_pes(uint8_t stream_id, uint8_t first) {
    return testing::pes_packet_bytes(stream_id, testing::mpeg2_pes_header(90000),
                                     counting_bytes(300, first));
}

TEST_F(vote_test, through_the_pat_and_a_pmt_listing_audio_first) {
    ts_builder ts;
    for (int round = 0; round < 8; ++round) {
        ts.section(0, testing::pat_section({{1, 0x1000}}));
        ts.section(0x1000,
                   testing::pmt_section(0x100, {{0x04, 0x101, {0x0A, 0x04, 'd', 'e', 'u', 0x00}},
                                                {0x02, 0x100, {0x02, 0x01, 0x00}}}));
        ts.pes(0x101,
               testing::pes_packet_bytes(0xC0, testing::mpeg2_pes_header(), counting_bytes(200)));
        ts.pes(0x100, video_pes(0xE2, 1));  // the index is not looked at through the PMT
    }
    const pid_choice choice = choose(ts.data());
    EXPECT_EQ(choice.pid, 0x100);
    EXPECT_EQ(choice.index, 0);
}

TEST_F(vote_test, without_a_pat_the_pes_packets_give_pid_and_index) {
    ts_builder ts;
    for (int round = 0; round < 8; ++round) {
        ts.pes(0x101,
               testing::pes_packet_bytes(0xC0, testing::mpeg2_pes_header(), counting_bytes(200)));
        ts.pes(0x1E2, video_pes(0xE2, 1));
        ts.null_packet();
    }
    const pid_choice choice = choose(ts.data());
    EXPECT_EQ(choice.pid, 0x1E2);
    EXPECT_EQ(choice.index, 2);
    EXPECT_EQ(choose(ts.data(), kind_mpeg_audio).pid, 0x101);
    EXPECT_EQ(choose(ts.data(), kind_substream).pid, 0);
}

TEST_F(vote_test, a_pat_without_a_usable_pmt_falls_back_to_the_pes_packets) {
    ts_builder ts;
    for (int round = 0; round < 8; ++round) {
        ts.section(0, testing::pat_section({{1, 0x1000}}));
        ts.section(0x1000,
                   testing::pmt_section(0x100, {{0x1B, 0x100, {}}}));  // a type it does not know
        ts.pes(0x100, video_pes(0xE1, 1));
    }
    const pid_choice choice = choose(ts.data());
    EXPECT_EQ(choice.pid, 0x100);
    EXPECT_EQ(choice.index, 1);
}

TEST_F(vote_test, a_pmt_pid_is_read_for_pes_packets_until_a_section_begins_in_it) {
    // The PAT names 0x1000 as a PMT. Its packets bring the start of a video PES packet without a
    // payload unit start; with no PMT to give a PID, the PES search runs from the stream's start
    // and the last packet of the kind in the window decides.
    struct pmt_case {
        const char* what;
        bool section_begun;
        int32_t pid;
        int32_t index;
    };
    const pmt_case cases[] = {
        {"no section ever begins: its packet start counts", false, 0x1000, 3},
        {"a section begins and never ends: its bytes are section bytes", true, 0x100, 1},
    };
    const bytes pes_start = video_pes(0xE3, 1);
    for (const pmt_case& c : cases) {
        ts_builder ts;
        for (int round = 0; round < 8; ++round) {
            ts.section(0, testing::pat_section({{1, 0x1000}}));
            // pointer_field 0, then a PMT's first bytes with a section_length of 255
            if (c.section_begun) ts.packet(0x1000, true, {0x00, 0x02, 0xB0, 0xFF});
            ts.pes(0x100, video_pes(0xE1, 1));
            ts.packet(0x1000, false, bytes(pes_start.begin(), pes_start.begin() + 184));
        }
        const pid_choice choice = choose(ts.data());
        EXPECT_EQ(choice.pid, c.pid) << c.what;
        EXPECT_EQ(choice.index, c.index) << c.what;
    }
}

// 64 slots: the probes start at slots 0, 8, 16, ... 56 and, with a limit of 3 slots, look at
// that slot and the three behind it.
bytes probe_windows(const std::vector<uint16_t>& pid_of_window) {
    ts_builder ts;
    for (uint16_t pid : pid_of_window) {
        if (pid == 0) {
            for (int i = 0; i < 8; ++i) ts.null_packet();
        } else {
            ts.pes(pid, testing::pes_packet_bytes(0xE0, testing::mpeg2_pes_header(),
                                                  counting_bytes(100)));
            for (int i = 0; i < 7; ++i) ts.null_packet();
        }
    }
    return ts.data();
}

TEST_F(vote_test, four_of_eight_probes_must_agree) {
    settings_.set_text("limit=564\n");  // 3 slots
    struct vote_case {
        std::vector<uint16_t> windows;
        int32_t pid;
    };
    // clang-format off
    const vote_case cases[] = {
        {{0x200, 0x200, 0x200, 0,     0,     0,     0,     0},     0},      // three votes
        {{0x200, 0,     0x200, 0,     0x200, 0,     0x200, 0},     0x200},  // four
        {{0x300, 0x200, 0x300, 0x200, 0x200, 0x300, 0x300, 0x200}, 0x300},  // a tie: reported first
        {{0x200, 0x300, 0x300, 0x200, 0x300, 0x200, 0x200, 0x300}, 0x200},
        {{0x200, 0x300, 0x400, 0x200, 0x300, 0x400, 0x200, 0},     0},
    };
    // clang-format on
    for (const vote_case& c : cases) EXPECT_EQ(choose(probe_windows(c.windows)).pid, c.pid);
}

TEST_F(vote_test, a_negative_limit_looks_at_no_packet) {
    settings_.set_text("limit=0xFFFFFFFF\n");
    EXPECT_EQ(choose(probe_windows({0x200, 0x200, 0x200, 0x200, 0x200, 0x200, 0x200, 0x200})).pid,
              0);
}

}  // namespace
}  // namespace gopscan
