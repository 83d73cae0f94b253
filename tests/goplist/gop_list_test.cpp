// The GOP list builder's rules, each shown on a small hand-made stream.
#include "goplist/gop_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "bitstream/start_code.h"
#include "goplist/gop_list_builder.h"
#include "support/es_builder.h"
#include "support/memory_source.h"

namespace gopscan::testing {
namespace {

// A reporter that keeps each percentage handed to it, in order, and gives the same answer to each
// question about cancelling. With cancel set before the build, the very first poll already asks it
// to stop.
class recording_progress final : public progress {
   public:
    void update(int32_t percent) override { reports.push_back(percent); }
    bool cancelled() override { return cancel; }
    void close() override {}
    std::vector<int32_t> reports;
    bool cancel = false;
};

// Runs the builder over bytes held in memory and hands the list to the caller, or null where the
// build fails. The stream ends with this call, so a test looks only at the list and at its own
// reporter.
std::unique_ptr<gop_list> build(const std::vector<uint8_t>& bytes, bool progressive = true,
                                bool first_tff = false, recording_progress* reporter = nullptr) {
    // Declared even when the caller passes a reporter, since new_gop_list takes a reference and
    // needs an object that lives through the call.
    recording_progress own;
    video_stream stream;
    stream.attach(std::make_unique<memory_source>(bytes));
    return new_gop_list(stream, progressive, first_tff, reporter != nullptr ? *reporter : own);
}

// The part of an entry that the table states. The byte offset is left out, and the default index
// lets a case with one sequence header write just {0, 7}.
struct frames {
    int64_t first_frame;
    int64_t frame_count;
    int32_t sequence_header = 0;
    bool operator==(const frames&) const = default;
};

// googletest finds this by argument-dependent lookup, so a failed comparison shows numbers instead
// of raw bytes.
void PrintTo(const frames& f, std::ostream* os) {
    *os << "{" << f.first_frame << ", " << f.frame_count << ", " << f.sequence_header << "}";
}

// One row of the table. The stream is a function, so its bytes are built when the test runs and
// not while the table is set up; progressive comes last so that only the interlaced cases need to
// give it.
struct builder_case {
    const char* name;
    std::function<es_builder()> stream;
    std::vector<frames> entries;
    int64_t total_frames;
    int32_t progressive = 1;
};

void PrintTo(const builder_case& c, std::ostream* os) { *os << c.name; }

class builder_rules : public ::testing::TestWithParam<builder_case> {};

// Compares entries as a whole vector, so a missing, extra or misplaced group fails as well as a
// wrong count.
TEST_P(builder_rules, count_frames_per_group) {
    const builder_case& c = GetParam();
    std::unique_ptr<gop_list> list = build(c.stream().data(), c.progressive != 0, true);
    ASSERT_NE(list, nullptr);
    std::vector<frames> got;
    for (const gop_entry& e : list->entries)
        got.push_back({e.first_frame, e.frame_count, e.sequence_header});
    EXPECT_EQ(got, c.entries);
    EXPECT_EQ(list->total_frames, c.total_frames);
}

// The two flags that decide how many fields a frame picture is shown for: two fields, or three
// when rff is 1 in an interlaced sequence.
picture_fields flags(uint32_t tff, uint32_t rff) {
    picture_fields f;
    f.top_field_first = tff;
    f.repeat_first_field = rff;
    return f;
}

// Structure 1 is a top field and 2 a bottom field, so a pair is a picture of each with the same
// temporal reference.
picture_fields field(uint32_t structure) {
    picture_fields f;
    f.picture_structure = structure;
    return f;
}

// Changes the width alone: equal widths give equal headers, and different widths give headers that
// differ in one field.
sequence_fields sized(uint32_t width) {
    sequence_fields f;
    f.width = width;
    return f;
}

// Each case's first picture has top_field_first 1 (the builds pass 1 as the first picture's flag).
// clang-format off
INSTANTIATE_TEST_SUITE_P(table, builder_rules, ::testing::Values(
    builder_case{"closed_groups_ended_by_the_end_code",
        [] { return es_builder().sequence().group(true).pictures("IPBBPBB").group(true).pictures("IPBB").end(); },
        {{0, 7}, {7, 4}}, 11},
    builder_case{"no_end_code_loses_two_frames",
        [] { return es_builder().sequence().group(true).pictures("IPBBPBB").group(true).pictures("IPBB"); },
        {{0, 7}, {7, 2}}, 9},
    builder_case{"open_first_group_drops_its_leading_b_pictures",
        [] { return es_builder().sequence().group(false).pictures("IBBPBB").end(); },
        {{0, 4}}, 4},
    builder_case{"later_open_group_gives_its_leading_b_pictures_to_the_group_before",
        [] { return es_builder().sequence().group(false).pictures("IBBPBB").group(false).pictures("IBBP").end(); },
        {{0, 6}, {6, 2}}, 8},
    builder_case{"broken_link_drops_the_leading_b_pictures",
        [] { return es_builder().sequence().group(false).pictures("IBBPBB").group(false, true).pictures("IBBP").end(); },
        {{0, 4}, {4, 2}}, 6},
    builder_case{"closed_group_counts_its_leading_b_pictures",
        [] { return es_builder().sequence().group(false).pictures("IBBPBB").group(true).pictures("IBBP").end(); },
        {{0, 4}, {4, 4}}, 8},
    // Without a group header the I picture starts an open group, even after a closed one.
    builder_case{"i_picture_without_group_header_starts_an_open_group",
        [] { return es_builder().sequence().group(true).pictures("IPBBP").pictures("IBBP").end(); },
        {{0, 7}, {7, 2}}, 9},
    builder_case{"soft_pulldown_counts_repeated_fields_against_the_first_picture",
        [] {
            // The pictures last 3, 2, 3 and 2 fields, 10 in all, which makes 5 frames from 4
            // pictures. The top_field_first values 1, 0, 0, 1 follow from this: each three-field
            // picture flips the field that the next one starts with.
            return es_builder().sequence().group(true)
                .picture(1, 0, flags(1, 1)).picture(2, 1, flags(0, 0))
                .picture(2, 2, flags(0, 1)).picture(2, 3, flags(1, 0)).end();
        },
        {{0, 5}}, 5, 0},
    builder_case{"field_pairs_count_once",
        [] {
            // Four coded pictures, but two frames: each top field is completed by the bottom field
            // behind it.
            return es_builder().sequence().group(true)
                .picture(1, 0, field(1)).picture(1, 0, field(2))
                .picture(2, 1, field(1)).picture(2, 1, field(2)).end();
        },
        {{0, 2}}, 2, 0},
    builder_case{"lone_field_followed_by_a_frame_counts_once",
        [] { return es_builder().sequence().group(true).picture(1, 0, field(1)).picture(2, 1).end(); },
        {{0, 2}}, 2, 0},
    // The scan ends at the lone field; its start code was the last one examined.
    builder_case{"lone_field_at_the_end_ends_the_scan",
        [] { return es_builder().sequence().group(true).pictures("IP").picture(2, 2, field(1)); },
        {{0, 0}}, 0, 0},
    builder_case{"repeated_temporal_reference_is_passed_over",
        [] { return es_builder().sequence().group(true).pictures("IP").picture(2, 1).end(); },
        {{0, 2}}, 2},
    builder_case{"pictures_before_the_first_i_picture_are_not_counted",
        [] { return es_builder().sequence().pictures("PBB", 5).group(true).pictures("IPBB").end(); },
        {{0, 4}}, 4},
    builder_case{"sequence_headers_a_a_b_a_give_three_copies",
        [] {
            // A header is compared with the last copy kept, not with all of them. The second 720
            // matches copy 0 and reuses it, 704 becomes copy 1, and the final 720 differs from
            // copy 1 and so becomes copy 2, although it equals copy 0.
            return es_builder().sequence(sized(720)).group(true).pictures("IP")
                .sequence(sized(720)).group(true).pictures("IP")
                .sequence(sized(704)).group(true).pictures("IP")
                .sequence(sized(720)).group(true).pictures("IP").end();
        },
        {{0, 2, 0}, {2, 2, 0}, {4, 2, 1}, {6, 2, 2}}, 8},
    builder_case{"only_the_last_sequence_header_before_the_first_i_picture_is_kept",
        [] { return es_builder().sequence(sized(352)).sequence(sized(704)).group(true).pictures("IP").end(); },
        {{0, 2, 0}}, 2},
    // B pictures that an open group header behind the first I picture gives to the group before
    // move the first entry's first frame; the list starts at frame 0 all the same and the entry
    // keeps them.
    builder_case{"first_entry_always_starts_at_frame_zero",
        [] { return es_builder().sequence().group(true).pictures("I").group(false).pictures("BBP", 1).end(); },
        {{0, 4}}, 4},
    builder_case{"short_last_group_without_end_code_has_a_negative_count",
        [] { return es_builder().sequence().group(true).pictures("IPP").group(true).pictures("I"); },
        {{0, 3}, {3, -1}}, 2}));
// clang-format on

TEST(new_gop_list, entries_start_at_the_group_header_else_at_the_picture) {
    es_builder b;
    b.sequence();
    // The size so far is the offset of whatever is appended next, so each position must be taken
    // just before its append.
    const auto group_position = static_cast<int64_t>(b.size());
    b.group(true).pictures("I");
    const auto second_i = static_cast<int64_t>(b.size());
    b.pictures("I", 1);
    // The repeated header stands before the third group, whose entry still starts at its group
    // header and not here. Being equal to the first, it adds no second copy.
    b.sequence();
    const auto third_group = static_cast<int64_t>(b.size());
    b.group(true).pictures("I", 0).end();

    std::unique_ptr<gop_list> list = build(b.data());
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->entries.size(), 3u);
    EXPECT_EQ(list->entries[0].offset, group_position);
    EXPECT_EQ(list->entries[1].offset, second_i);
    EXPECT_EQ(list->entries[2].offset, third_group);
    EXPECT_EQ(list->stream_size, static_cast<int64_t>(b.size()));
    EXPECT_EQ(list->sequence_headers.size(), 1u);
}

TEST(new_gop_list, keeps_the_copies_in_their_file_form) {
    sequence_fields with_matrix;
    with_matrix.intra_matrix = true;
    es_builder b;
    b.sequence(with_matrix).group(true).pictures("IP").sequence().group(true).pictures("IP").end();
    std::unique_ptr<gop_list> list = build(b.data());
    ASSERT_NE(list, nullptr);
    // The second header loads no matrix: it differs by its load flag, and its copy holds no
    // matrix, as the file holds none for it.
    ASSERT_EQ(list->sequence_headers.size(), 2u);
    // The last element shows that the matrix was copied to its end; a matrix carried over into the
    // second copy would show the same 71 there.
    EXPECT_EQ(list->sequence_headers[0].intra_quantiser_matrix[63], 8 + 63);
    EXPECT_EQ(list->sequence_headers[1].load_intra_quantiser_matrix, 0);
    EXPECT_EQ(list->sequence_headers[1].intra_quantiser_matrix[63], 0);
}

TEST(new_gop_list, fails_without_a_usable_first_i_picture) {
    EXPECT_EQ(build(es_builder().sequence().group(true).pictures("PBBP").end().data()), nullptr);
    EXPECT_EQ(build(es_builder().group(true).pictures("IP").sequence().pictures("IP").end().data()),
              nullptr);
    EXPECT_EQ(build(es_builder().sequence().group(true).picture(1, 0, field(1)).data(), 0),
              nullptr);
    EXPECT_EQ(build({}), nullptr);
}

TEST(new_gop_list, reports_progress_and_stops_when_cancelled) {
    es_builder b;
    b.sequence().group(true).pictures("IPBBPBB").end();
    recording_progress reporter;
    ASSERT_NE(build(b.data(), 1, 0, &reporter), nullptr);
    ASSERT_FALSE(reporter.reports.empty());
    // Equal neighbours would pass here. Since the reports are sorted, checking the first against 0
    // and the last against 100 bounds all of them.
    EXPECT_TRUE(std::is_sorted(reporter.reports.begin(), reporter.reports.end()));
    EXPECT_GE(reporter.reports.front(), 0);
    EXPECT_LE(reporter.reports.back(), 100);

    recording_progress cancelling;
    cancelling.cancel = true;
    // A cancelled build gives no list, not a partial one.
    EXPECT_EQ(build(b.data(), 1, 0, &cancelling), nullptr);
}

// The reporter is handed the percentage of every start code's position, 100 * position / size
// truncated, each time it changes, and nothing in between: the builder works the value out only
// when the position leaves the range that gives the last one.
TEST(new_gop_list, reports_each_change_of_the_percentage_at_the_start_codes) {
    es_builder b;
    b.sequence();
    for (int i = 0; i < 40; ++i) b.group(i % 2 == 0).pictures("IBBPBBPBB");
    b.end();
    const std::vector<uint8_t>& bytes = b.data();
    std::vector<int32_t> want;
    const uint8_t* const begin = bytes.data();
    const uint8_t* const end = begin + bytes.size();
    // Stepping by 3 passes the 00 00 01 prefix just found, so the search can't return it again;
    // two prefixes can't overlap, so none is missed.
    for (const uint8_t* q = begin; (q = stepping_searches.find(q, end)) != nullptr; q += 3) {
        // Multiplying before dividing keeps the fraction until the final truncation: position 1999
        // of 10000 gives 19.
        const auto percent =
            static_cast<int32_t>(100 * (q - begin) / static_cast<int64_t>(bytes.size()));
        // Positions only grow, so a value can repeat only directly after itself, and comparing
        // with the last one is enough.
        if (want.empty() || want.back() != percent) want.push_back(percent);
    }
    // A start code lies before the end, so at most the 100 values 0 to 99 can occur. Needing more
    // than 90 makes sure the stream is dense enough to exercise nearly every change.
    ASSERT_GT(want.size(), 90u);

    recording_progress reporter;
    ASSERT_NE(build(bytes, true, false, &reporter), nullptr);
    EXPECT_EQ(reporter.reports, want);
}

}  // namespace
}  // namespace gopscan::testing
