// The picture table over every fixture, from the first entry to the end: the numbers it gives
// in display order are each frame's once, from 0 on, and the pictures it names as starting
// entries, and the entries it gives each picture's frames, are the list's.
#include "frames/picture_table.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "frames/frame_test_support.h"
#include "goplist/gop_list_reader.h"
#include "pipeline/index_input.h"
#include "platform/settings_store.h"
#include "source/settings.h"

namespace gopscan::testing {
namespace {

class picture_table_test : public ::testing::TestWithParam<reference_case> {};

TEST_P(picture_table_test, numbers_and_entries_are_the_lists) {
    staged_input input(GetParam());
    std::unique_ptr<frame_source> source = open_source(input.path());
    ASSERT_TRUE(source);
    const gop_list& list = source->list();

    video_stream stream;
    ASSERT_TRUE(open_video_stream(input.path().c_str(), stream, platform_settings()));
    stream_probe probe;
    index_failure failure;
    ASSERT_TRUE(probe_stream(stream, stream.tell() + get_search_limit(platform_settings()),
                             input.path().c_str(), probe, failure));
    stream.seek(seek_set, list.entries[0].offset);
    picture_table table(stream, probe.progressive_flag, probe.picture.top_field_first != 0);
    table.start(list.entries[0], 0, list.sequence_headers[0]);

    std::map<int64_t, size_t> entry_of;  // frame number: entry of the picture it came from
    std::vector<size_t> starts;
    int64_t seen = 0;  // tags below this were looked at
    while (!table.done()) {
        const std::optional<int64_t> placed = table.parse_unit();
        for (; seen < table.next_tag(); ++seen) {
            const coded_picture& picture = table.pictures().at(seen);
            if (picture.starts_entry) starts.push_back(picture.entry);
        }
        if (!placed) continue;
        const coded_picture& picture = table.pictures().at(*placed);
        for (int32_t copy = 0; copy < picture.frames; ++copy) {
            const int64_t number = picture.first_number + copy;
            EXPECT_TRUE(entry_of.emplace(number, picture.entry).second) << "frame " << number;
        }
        table.pictures().erase(*placed);
    }
    std::vector<size_t> expected_starts(list.entries.size());
    for (size_t i = 0; i < expected_starts.size(); ++i) expected_starts[i] = i;
    EXPECT_EQ(starts, expected_starts);
    ASSERT_GE(static_cast<int64_t>(entry_of.size()), list.total_frames);
    for (int64_t n = 0; n < list.total_frames; ++n) {
        ASSERT_TRUE(entry_of.contains(n)) << "frame " << n;
        EXPECT_EQ(entry_of[n], locate_frame(list, n)->entry) << "frame " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(fixtures, picture_table_test, ::testing::ValuesIn(reference_cases()),
                         reference_case_name);
INSTANTIATE_TEST_SUITE_P(crafted, picture_table_test, ::testing::ValuesIn(crafted_cases()),
                         reference_case_name);

}  // namespace
}  // namespace gopscan::testing
