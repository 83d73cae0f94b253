// The frame source over a program stream whose video bytes hold a packet start of the video
// stream itself in front of an entry: a seek to the entry's offset lands behind the offset.
#include <gtest/gtest.h>

#include <algorithm>

#include "bitstream/byte_source.h"
#include "frames/frame_source.h"
#include "frames/frame_test_support.h"
#include "goplist/gop_list.h"
#include "platform/settings_store.h"
#include "support/ps_builder.h"
#include "video/video_stream.h"

namespace gopscan::testing {
namespace {

// mpeg2_closed.m2v (four closed groups of 12 frames) in E0 packets, with 9 bytes in front of
// its second group header that read as the start of an E0 packet of 200 bytes whose header
// holds 40 more: 00 00 01 E0 00 C8 80 00 28. To the video they are a start code the scan passes
// over and the decoder ignores; the packets are cut so that no packet start lies between them
// and the group header. A seek to the group header finds them first, and the offset lies in
// their header, so the source delivers from their "payload", 40 bytes on.
class fake_packet_start : public ::testing::Test {
   protected:
    void SetUp() override {
        const bytes es = read_file(test_data("fixtures/mpeg2_closed.m2v"));
        constexpr size_t second_group = 79648;  // 00 00 01 B8 of the second group
        ASSERT_EQ(bytes(es.begin() + second_group, es.begin() + second_group + 4),
                  (bytes{0x00, 0x00, 0x01, 0xB8}));
        bytes video(es.begin(), es.begin() + second_group);
        // clang-format off
        const bytes fake = {0x00, 0x00, 0x01, 0xE0,  // packet_start_code_prefix, stream_id
                            0x00, 0xC8,              // PES_packet_length 200
                            0x80, 0x00, 0x28};       // '10' flags, no stamps, 40 header bytes
        // clang-format on
        video.insert(video.end(), fake.begin(), fake.end());
        video.insert(video.end(), es.begin() + second_group, es.end());

        ps_builder ps;
        const size_t around = second_group - 100;  // a packet begins here, 100 bytes in front
        for (size_t at = 0; at < video.size();) {
            size_t end = std::min(at + 4000, video.size());
            if (at < around && end > around) end = around;
            ps.pack();
            ps.pes(0xE0, bytes(video.begin() + at, video.begin() + end));
            at = end;
        }
        ps.program_end();
        path_ = dir_.write("fake_start.mpg", ps.data());
    }

    temp_dir dir_;
    settings_override settings_{""};
    std::string path_;
};

TEST_F(fake_packet_start, the_list_counts_the_stream_and_a_seek_to_an_entry_lands_behind_it) {
    std::unique_ptr<frame_source> source = open_source(path_);
    ASSERT_TRUE(source);
    const gop_list& list = source->list();
    ASSERT_EQ(list.entries.size(), 4u);
    EXPECT_EQ(list.total_frames, 48);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(list.entries[i].first_frame, int64_t(12 * i));

    // The source's seek to the second entry: the fake packet holds the offset in its header.
    std::unique_ptr<byte_source> bytes_source =
        open_video_source(path_.c_str(), platform_settings());
    ASSERT_TRUE(bytes_source);
    const int64_t offset = list.entries[1].offset;
    EXPECT_EQ(bytes_source->seek(seek_set, offset), offset - 9 + 6 + 3 + 40);
}

// The frame source reaches such an entry by counting on from the entry before: every frame is
// the one the plain stream gives, read in order, at random, or first of all.
TEST_F(fake_packet_start, every_frame_is_served_as_the_plain_stream_gives_it) {
    const std::vector<std::string> expected =
        reference_md5s({.id = "mpeg2_closed.m2v", .md5s = "frames/mpeg2_closed.m2v.md5"});
    ASSERT_EQ(expected.size(), 48u);
    // In a mixed order, then straight into the entry with nothing decoded before.
    expect_frames_served_as(path_, expected, {0, 11, 12, 13, 23, 24, 47, 12, 30, 5}, {12, 23});
}

}  // namespace
}  // namespace gopscan::testing
