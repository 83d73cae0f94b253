// The frame source over a transport stream where the video PID's packet in front of an entry's
// PES packet sets payload_unit_start_indicator without beginning a PES packet.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frames/frame_source.h"
#include "frames/frame_test_support.h"
#include "goplist/gop_list.h"

namespace gopscan::testing {
namespace {

constexpr size_t packet_size = 188;
constexpr int video_pid = 0x100;

int pid_of(const std::vector<uint8_t>& ts, size_t at) {
    return (ts[at + 1] & 0x1F) << 8 | ts[at + 2];
}
bool unit_start(const std::vector<uint8_t>& ts, size_t at) { return (ts[at + 1] & 0x40) != 0; }

// ts188.ts with the flag set on the video packet in front of the second entry's PES packet: the
// last of the packet before, which the open packet in progress takes in. Read in order, the
// entry's picture has the positions of its own PES packet; a seek to the entry must find it
// there too, not 19 slots earlier, where gathering from the flagged packet would put it.
class stray_unit_start : public ::testing::Test {
   protected:
    void SetUp() override {
        const reference_case ts188{.id = "ts188.ts", .input = "ts188.ts"};
        expected_ = reference_md5s(ts188);
        {
            const staged_input clean(ts188);
            std::unique_ptr<frame_source> source = open_source(clean.path());
            ASSERT_TRUE(source);
            clean_list_ = source->list();
        }
        ASSERT_EQ(clean_list_.entries.size(), 4u);
        std::vector<uint8_t> ts = read_file(test_data("fixtures/ts188.ts"));
        const auto entry = static_cast<size_t>(clean_list_.entries[1].offset);
        size_t first = entry / packet_size * packet_size;
        while (pid_of(ts, first) != video_pid || !unit_start(ts, first)) first -= packet_size;
        size_t before = first - packet_size;
        while (pid_of(ts, before) != video_pid) before -= packet_size;
        ASSERT_EQ(first - before, 19 * packet_size);
        ASSERT_FALSE(unit_start(ts, before));
        ts[before + 1] |= 0x40;
        path_ = dir_.write("stray.ts", ts);
    }

    temp_dir dir_;
    settings_override settings_{""};
    std::string path_;
    std::vector<std::string> expected_;
    gop_list clean_list_;
};

TEST_F(stray_unit_start, the_list_stays_and_every_frame_is_the_plain_streams) {
    ASSERT_EQ(expected_.size(), 37u);
    std::unique_ptr<frame_source> source = open_source(path_);
    ASSERT_TRUE(source);
    ASSERT_EQ(source->list().entries.size(), clean_list_.entries.size());
    for (size_t i = 0; i < clean_list_.entries.size(); ++i) {
        EXPECT_EQ(source->list().entries[i].offset, clean_list_.entries[i].offset) << i;
    }
    // In a mixed order, then straight into the entry with nothing decoded before.
    expect_frames_served_as(path_, expected_, {20, 12, 36, 5, 13, 23, 0, 12}, {12, 23});
}

}  // namespace
}  // namespace gopscan::testing
