// The frame source against the reference MD5s that ffmpeg's decoder gives for every fixture,
// numbered by the list's rules: in order, in every other order, through one source and through
// a fresh one per frame.
#include "frames/frame_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "frames/frame_test_support.h"

namespace gopscan::testing {
namespace {

// Holds no state: each TEST_P below stages its own copy of the input, so the cases don't affect
// one another.
class reference_frames : public ::testing::TestWithParam<reference_case> {};

// The orders a caller may ask in: forwards, backwards, shuffled, and across every entry's
// boundary in both directions.
std::vector<std::pair<std::string, std::vector<int64_t>>> orders(const gop_list& list) {
    const int64_t count = list.total_frames;
    std::vector<int64_t> forwards(static_cast<size_t>(count));
    for (int64_t n = 0; n < count; ++n) forwards[static_cast<size_t>(n)] = n;
    std::vector<int64_t> backwards(forwards.rbegin(), forwards.rend());
    std::vector<int64_t> shuffled = forwards;
    // The seed is fixed so that a failing shuffled order comes back on the next run.
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(20261220));
    std::vector<int64_t> boundaries;
    // Starts at 1 because the first entry has no boundary in front of it.
    for (size_t i = 1; i < list.entries.size(); ++i) {
        const int64_t first = list.entries[i].first_frame;
        // Relies on first_frame not going down from entry to entry: once one is at or past the
        // count, no later entry has a frame to ask for.
        if (first >= count) break;
        // For an entry starting at frame 12 this asks for 11, 12, 11, 13, 10: into the entry, back
        // out, in again past its first frame, and out once more. Near the ends of the stream some
        // of these fall outside and are dropped.
        for (int64_t n : {first - 1, first, first - 1, first + 1, first - 2})
            if (n >= 0 && n < count) boundaries.push_back(n);
    }
    return {{"forwards", forwards},
            {"backwards", backwards},
            {"shuffled", shuffled},
            {"boundaries", boundaries}};
}

TEST_P(reference_frames, every_order_gives_the_reference_frames) {
    const std::vector<std::string> expected = reference_md5s(GetParam());
    staged_input input(GetParam());
    std::unique_ptr<frame_source> source = open_source(input.path());
    ASSERT_TRUE(source);
    // Must hold before the loops, since frame numbers from the list index expected below.
    ASSERT_EQ(source->info().frame_count, static_cast<int64_t>(expected.size()));

    frame_source_options uncached;
    // With no budget for kept frames, repeated and backward requests test the decoding path rather
    // than the cache.
    uncached.cache_bytes = 0;
    std::unique_ptr<frame_source> no_cache = open_source(input.path(), uncached);
    ASSERT_TRUE(no_cache);
    for (const auto& [name, numbers] : orders(source->list())) {
        // Both sources live through all four orders, so each order starts from the state the last
        // one left: backwards asks for the last frame right after forwards ended on it.
        for (frame_source* each : {source.get(), no_cache.get()}) {
            for (int64_t n : numbers) {
                frame_status status;
                frame_ref frame = each->get(n, status);
                ASSERT_TRUE(frame) << name << " frame " << n << ": " << status.message;
                EXPECT_EQ(frame->info.number, n);
                EXPECT_EQ(frame_md5(*frame), expected[static_cast<size_t>(n)])
                    << name << " frame " << n << (each == no_cache.get() ? " uncached" : "");
            }
        }
    }
}

// With a new source each time, no frame can lean on an earlier request: it has to be right when
// reached straight from opening. The input is staged once, outside the loop, so every source reads
// the same file.
TEST_P(reference_frames, a_fresh_source_per_frame_gives_the_reference_frames) {
    const std::vector<std::string> expected = reference_md5s(GetParam());
    staged_input input(GetParam());
    for (size_t n = 0; n < expected.size(); ++n) {
        std::unique_ptr<frame_source> source = open_source(input.path());
        ASSERT_TRUE(source);
        frame_status status;
        frame_ref frame = source->get(static_cast<int64_t>(n), status);
        ASSERT_TRUE(frame) << "frame " << n << ": " << status.message;
        EXPECT_EQ(frame_md5(*frame), expected[n]) << "frame " << n;
    }
}

// googletest requires the names from reference_case_name to be unique within one instantiation;
// the prefix keeps these cases apart from the crafted ones.
INSTANTIATE_TEST_SUITE_P(fixtures, reference_frames, ::testing::ValuesIn(reference_cases()),
                         reference_case_name);
// Streams cut and edited from the fixtures for the rules that break frame sources (see
// tests/data/crafted/README.md).
INSTANTIATE_TEST_SUITE_P(crafted, reference_frames, ::testing::ValuesIn(crafted_cases()),
                         reference_case_name);

TEST(frame_source_test, frames_carry_their_picture_properties) {
    staged_input input(reference_case{.id = "mpeg2_pulldown.m2v", .input = "mpeg2_pulldown.m2v"});
    std::unique_ptr<frame_source> source = open_source(input.path());
    ASSERT_TRUE(source);
    const stream_info& info = source->info();
    EXPECT_FALSE(info.mpeg1);
    // In MPEG-2, chroma_format 1 is 4:2:0.
    EXPECT_EQ(info.chroma_format, 1);
    EXPECT_EQ(info.frame_rate, (rational{30000, 1001}));
    EXPECT_TRUE(info.top_field_first);

    // A picture counted twice is served as two frames of the same decoded picture, the second
    // marked as the copy; each other frame is its own picture.
    int copies = 0;
    // The frame served just before. A copy is compared with its neighbour at n - 1, so the loop
    // has to read in order, and frame 0 can't be a copy. Holding the reference also keeps the
    // earlier owner alive for the comparison.
    frame_ref before;
    for (int64_t n = 0; n < info.frame_count; ++n) {
        frame_status status;
        frame_ref frame = source->get(n, status);
        ASSERT_TRUE(frame) << status.message;
        if (frame->info.second_copy) {
            ++copies;
            ASSERT_TRUE(before);
            EXPECT_EQ(frame->owner, before->owner) << "frame " << n;
            EXPECT_TRUE(frame->info.repeat_first_field);
            EXPECT_EQ(frame->info.top_field_first, info.top_field_first);
        }
        EXPECT_EQ(frame->info.decode_error_flags, 0);
        before = frame;
    }
    // Without this count, a source that never marked a copy would pass, as the checks inside the
    // loop would not run.
    EXPECT_EQ(copies, 9);
}

TEST(frame_source_test, field_pairs_are_one_frame) {
    staged_input input(
        reference_case{.id = "mpeg2_field_pictures.m2v", .input = "mpeg2_field_pictures.m2v"});
    std::unique_ptr<frame_source> source = open_source(input.path());
    ASSERT_TRUE(source);
    frame_status status;
    frame_ref frame = source->get(0, status);
    ASSERT_TRUE(frame) << status.message;
    EXPECT_TRUE(frame->info.field_pair);
    EXPECT_EQ(frame->info.picture_type, 'I');
    // A single field has only half the lines, so full height shows that both fields are in the
    // frame.
    EXPECT_EQ(frame->planes[0].height, source->info().height);
}

TEST(frame_source_test, a_cache_hit_hands_out_the_same_frame) {
    staged_input input(reference_case{.id = "mpeg2_closed.m2v", .input = "mpeg2_closed.m2v"});
    std::unique_ptr<frame_source> source = open_source(input.path());
    ASSERT_TRUE(source);
    frame_status status;
    frame_ref first = source->get(5, status);
    ASSERT_TRUE(first);
    // Puts another request in between, so frame 5 is no longer the last one given out when it is
    // asked for again.
    source->get(6, status);
    frame_ref again = source->get(5, status);
    // Comparing addresses is sound because first still holds its frame: a frame decoded anew could
    // not reuse that address.
    EXPECT_EQ(first.get(), again.get());
}

// Reading on, the default cache holds the whole entry being read besides what is decoded
// ahead: stepping back to any frame of it hands out the frame already given, decoding nothing.
TEST(frame_source_test, stepping_back_inside_the_entry_read_decodes_nothing) {
    for (const char* fixture : {"mpeg2_open.m2v", "mpeg2_pulldown.m2v", "ts188.ts"}) {
        // With three threads, more may be decoded ahead, and those frames share the cache with the
        // entry being read.
        for (int32_t threads : {1, 3}) {
            staged_input input(reference_case{.id = fixture, .input = fixture});
            // cache_bytes is left alone, as the default budget is what this test is about.
            frame_source_options options;
            options.threads = threads;
            std::unique_ptr<frame_source> source = open_source(input.path(), options);
            ASSERT_TRUE(source) << fixture;
            const gop_list& list = source->list();
            // Indexed by frame number below, which works because the entries follow one another
            // from frame 0 without gaps. It also keeps every frame alive, so an equal address
            // means the same frame and not a new one in freed memory.
            std::vector<frame_ref> given;
            frame_status status;
            for (const gop_entry& entry : list.entries) {
                // Clipped so that an entry counting past the stream's total asks for no frame
                // outside it.
                const int64_t end =
                    std::min(entry.first_frame + entry.frame_count, list.total_frames);
                for (int64_t n = entry.first_frame; n < end; ++n) {
                    given.push_back(source->get(n, status));
                    ASSERT_TRUE(given.back()) << fixture << " frame " << n;
                }
                // For an entry of frames 0 to 11, this asks for 11 down to 0 right after 0 to 11
                // were read. Only then does reading go on to the next entry, so earlier entries
                // need not stay cached.
                for (int64_t n = end - 1; n >= entry.first_frame; --n) {
                    EXPECT_EQ(source->get(n, status).get(), given[static_cast<size_t>(n)].get())
                        << fixture << " threads " << threads << " frame " << n;
                }
            }
        }
    }
}

}  // namespace
}  // namespace gopscan::testing
