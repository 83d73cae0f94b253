// Decode runs over the fake decoder: whichever way a frame is reached (in order, reversed,
// shuffled without a cache, one per fresh source), it is the same frame with the same marks,
// when pictures come out concealed, late or never.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "frames/frame_source.h"
#include "frames/frame_test_support.h"
#include "support/fake_decoder.h"

namespace gopscan::testing {
namespace {

struct rule_case {
    const char* name;
    fake_rule rule;
};

// Rules keyed on the hash of a picture's bytes, so that the same pictures are hit on every path.
const rule_case rule_cases[] = {
    {"clean", nullptr},
    {"half_the_I_pictures_concealed",
     [](const fake_picture& p) {
         // A picture with hash 6 comes out concealed, one with hash 7 normally; P and B pictures
         // are left alone.
         return p.coding_type == 1 && p.hash % 2 == 0 ? fake_outcome::concealed
                                                      : fake_outcome::normal;
     }},
    {"every_I_picture_and_some_P_pictures_concealed",
     [](const fake_picture& p) {
         // Damages the P pictures that follow as well: one with hash 9 is concealed, one with hash
         // 10 is not. B pictures stay normal.
         if (p.coding_type == 1 || (p.coding_type == 2 && p.hash % 3 == 0))
             return fake_outcome::concealed;
         return fake_outcome::normal;
     }},
    {"some_B_pictures_never_come",
     [](const fake_picture& p) {
         return p.coding_type == 3 && p.hash % 3 == 0 ? fake_outcome::never : fake_outcome::normal;
     }},
    {"some_I_pictures_never_come",
     [](const fake_picture& p) {
         return p.coding_type == 1 && p.hash % 2 == 1 ? fake_outcome::never : fake_outcome::normal;
     }},
    {"P_pictures_late_B_pictures_concealed",
     [](const fake_picture& p) {
         if (p.coding_type == 2) return fake_outcome::late;
         if (p.coding_type == 3 && p.hash % 2 == 0) return fake_outcome::concealed;
         return fake_outcome::normal;
     }},
};

// Holds a pointer into the static rule_cases table, so a copied case stays valid for as long as
// the tests run.
struct run_case {
    const char* fixture;
    const rule_case* rules;
};

void PrintTo(const run_case& c, std::ostream* os) { *os << c.fixture << "/" << c.rules->name; }

std::vector<run_case> run_cases() {
    std::vector<run_case> cases;
    for (const char* fixture : {"mpeg2_open.m2v", "mpeg2_field_pictures.m2v", "clip_1.vob",
                                "ts188.ts", "mpeg1_system.mpg"}) {
        // The loop variable must be a reference: with a copy, the stored address would dangle
        // after each round. Five fixtures times six rules give 30 cases.
        for (const rule_case& rules : rule_cases) cases.push_back({fixture, &rules});
    }
    return cases;
}

// What a path gives for a frame: its MD5 and marks, or that it is missing.
struct served {
    std::string md5;  // empty: missing
    bool corrupt = false;
    bool may_differ = false;
    bool substitute = false;
    int64_t substitute_of = -1;
    // Leaves out may_differ on purpose: callers check that mark themselves before they compare.
    // Two missing frames are equal, since both keep the default values.
    bool operator==(const served& other) const {
        return md5 == other.md5 && corrupt == other.corrupt && substitute == other.substitute &&
               substitute_of == other.substitute_of;
    }
};

std::ostream& operator<<(std::ostream& os, const served& s) {
    return os << (s.md5.empty() ? "missing" : s.md5) << (s.corrupt ? " corrupt" : "")
              << (s.substitute ? " substitute of " + std::to_string(s.substitute_of) : "");
}

// Turns one request into a comparable value. A frame that can't be had must fail with the missing
// error and its exact message; any other failure is reported here, and the default value still
// goes back, so the caller's loop runs on.
served serve(frame_source& source, int64_t number) {
    frame_status status;
    frame_ref frame = source.get(number, status);
    if (!frame) {
        EXPECT_EQ(status.error, frame_error::missing) << number << ": " << status.message;
        EXPECT_EQ(status.message,
                  "the decoder gave no picture for frame " + std::to_string(number));
        return {};
    }
    // Holds for substitutes too: they carry the number asked for, not that of the frame they were
    // taken from.
    EXPECT_EQ(frame->info.number, number);
    return {frame_md5(*frame), frame->info.corrupt, frame->info.may_differ, frame->info.substitute,
            frame->info.substitute_of};
}

class decode_run_test : public ::testing::TestWithParam<run_case> {
   protected:
    // Hands out a pointer to the fixture's decoders_, so the sources opened with it must not
    // outlive the fixture; as locals of the test body they don't.
    frame_source_options options(missing_frame missing, int64_t cache = -1) {
        frame_source_options o;
        o.decoders = &decoders_;
        o.missing = missing;
        o.cache_bytes = cache;
        return o;
    }
    fake_decoders decoders_{GetParam().rules->rule};
};

TEST_P(decode_run_test, a_frame_is_the_same_however_it_is_reached) {
    staged_input input(reference_case{.id = GetParam().fixture, .input = GetParam().fixture});
    for (missing_frame missing : {missing_frame::error, missing_frame::previous}) {
        SCOPED_TRACE(missing == missing_frame::error ? "missing: error" : "missing: previous");
        std::unique_ptr<frame_source> in_order = open_source(input.path(), options(missing));
        ASSERT_TRUE(in_order);
        const int64_t count = in_order->info().frame_count;
        // The in-order run is the reference for all later paths. One entry is pushed per frame, so
        // the index is the frame number.
        std::vector<served> expected;
        for (int64_t n = 0; n < count; ++n) {
            expected.push_back(serve(*in_order, n));
            // Reading from frame 0 onwards skips nothing, so no frame may be marked as unsure,
            // whatever the rule does.
            EXPECT_FALSE(expected.back().may_differ) << n;
            // With substitutes only frame 0 may be missing, as no earlier frame exists to replace
            // it.
            if (missing == missing_frame::previous && n > 0) {
                EXPECT_FALSE(expected.back().md5.empty()) << n;
            }
            if (expected.back().substitute) {
                // The lookup needs substitute_of to name a frame already pushed, so a number from
                // 0 up to n.
                EXPECT_EQ(expected.back().md5,
                          expected[static_cast<size_t>(expected.back().substitute_of)].md5);
            }
        }
        std::vector<int64_t> reversed(static_cast<size_t>(count));
        // With five frames this gives 4, 3, 2, 1, 0.
        for (int64_t n = 0; n < count; ++n) reversed[static_cast<size_t>(n)] = count - 1 - n;
        std::vector<int64_t> shuffled = reversed;
        // The fixed seed gives the same order in both rounds and on every run with the same
        // standard library, so a failure can be repeated.
        std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(2027));

        // Within the preroll's reach of the first entry no frame is left unsure.
        const bool reachable = in_order->list().entries.size() <= 4;
        const auto compare = [&](const char* path, frame_source& source, int64_t n) {
            const served got = serve(source, n);
            // Damage past the preroll's reach is marked, never silently different.
            if (got.may_differ) {
                // A marked frame is excused from the comparison, but only in a stream of more than
                // four entries. In a shorter one the mark itself is the failure, which keeps a
                // source from passing by marking everything.
                EXPECT_FALSE(reachable) << path << " frame " << n;
                return;
            }
            EXPECT_EQ(got, expected[static_cast<size_t>(n)]) << path << " frame " << n;
        };
        // Opened anew so that nothing decoded for the in-order run can answer these requests.
        std::unique_ptr<frame_source> backwards = open_source(input.path(), options(missing));
        for (int64_t n : reversed) compare("reversed", *backwards, n);
        std::unique_ptr<frame_source> uncached = open_source(input.path(), options(missing, 0));
        for (int64_t n : shuffled) compare("shuffled without a cache", *uncached, n);
        // Opens one source per frame, so each frame is the first request its source gets and can't
        // lean on earlier ones.
        for (int64_t n = 0; n < count; ++n) {
            std::unique_ptr<frame_source> fresh = open_source(input.path(), options(missing));
            compare("a fresh source", *fresh, n);
        }
        // Entries decoded ahead on other threads, in order and in the shuffled order.
        for (const std::vector<int64_t>* order : {&reversed, &shuffled}) {
            frame_source_options parallel = options(missing);
            parallel.threads = 4;
            std::unique_ptr<frame_source> source = open_source(input.path(), parallel);
            std::vector<int64_t> numbers = *order;
            // Turning the reversed list round again gives 0, 1, 2 and so on, which makes this the
            // in-order pass; the shuffled list is used as it is.
            if (order == &reversed) std::reverse(numbers.begin(), numbers.end());
            for (size_t i = 0; i < numbers.size(); ++i) {
                // Announces the current request and all that follow it: at i = 2 of 0, 1, 2, 3, 4
                // the source is told 2, 3, 4.
                source->expect(std::span<const int64_t>(numbers).subspan(i));
                compare("four threads", *source, numbers[i]);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(fakes, decode_run_test, ::testing::ValuesIn(run_cases()),
                         [](const ::testing::TestParamInfo<run_case>& c) {
                             std::string name =
                                 std::string(c.param.fixture) + "_" + c.param.rules->name;
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so ts188.ts with the clean rule becomes ts188_ts_clean.
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

// With no preroll allowed, a frame reached from an entry whose I picture came out concealed is
// marked as possibly differing; reached in order from the stream's start it is not.
TEST(decode_run_preroll_test, frames_past_the_prerolls_reach_are_marked) {
    const fake_decoders decoders([](const fake_picture& p) {
        return p.coding_type == 1 ? fake_outcome::concealed : fake_outcome::normal;
    });
    staged_input input(reference_case{.id = "mpeg2_open.m2v", .input = "mpeg2_open.m2v"});
    frame_source_options options;
    options.decoders = &decoders;
    // Has to be set before the source is opened; the second half of the test opens another source
    // with 3 to show the contrast.
    options.preroll_entries = 0;
    std::unique_ptr<frame_source> source = open_source(input.path(), options);
    ASSERT_TRUE(source);
    const gop_list& list = source->list();
    // Entries 1 and 2 are indexed below, so a shorter list has to stop the test here.
    ASSERT_GE(list.entries.size(), 3U);
    const int64_t second = list.entries[1].first_frame;
    const int64_t third = list.entries[2].first_frame;
    frame_status status;
    // The first request goes straight to the second entry, so the source has no frames from the
    // first one to build on.
    frame_ref frame = source->get(second, status);
    ASSERT_TRUE(frame) << status.message;
    EXPECT_TRUE(frame->info.may_differ);
    EXPECT_TRUE(frame->info.corrupt);
    // Its I picture was concealed as well: the next entry is not put right by it.
    frame = source->get(third + 1, status);
    ASSERT_TRUE(frame) << status.message;
    EXPECT_TRUE(frame->info.may_differ);

    options.preroll_entries = 3;
    std::unique_ptr<frame_source> reaching = open_source(input.path(), options);
    frame = reaching->get(third + 1, status);
    ASSERT_TRUE(frame) << status.message;
    EXPECT_FALSE(frame->info.may_differ);
}

// A frame whose picture never comes fails alone; with substitutes the nearest earlier frame
// stands in, and frame 0 has none to stand in for it.
TEST(decode_run_missing_test, a_missing_frame_fails_alone_or_is_substituted) {
    const fake_decoders decoders([](const fake_picture& p) {
        return p.coding_type == 1 ? fake_outcome::never : fake_outcome::normal;
    });
    staged_input input(reference_case{.id = "mpeg2_closed.m2v", .input = "mpeg2_closed.m2v"});
    frame_source_options options;
    options.decoders = &decoders;
    std::unique_ptr<frame_source> source = open_source(input.path(), options);
    ASSERT_TRUE(source);
    const int64_t second = source->list().entries[1].first_frame;
    frame_status status;
    EXPECT_FALSE(source->get(0, status));
    EXPECT_EQ(status.error, frame_error::missing);
    EXPECT_TRUE(source->get(1, status)) << status.message;
    EXPECT_FALSE(source->get(second, status));
    // Kept as the reference for the substitute below. It must be a real picture, which also makes
    // it the nearest earlier frame for second.
    frame_ref before = source->get(second - 1, status);
    ASSERT_TRUE(before) << status.message;

    options.missing = missing_frame::previous;
    std::unique_ptr<frame_source> substituting = open_source(input.path(), options);
    EXPECT_FALSE(substituting->get(0, status));
    // Asking for substitutes doesn't change the message when there is nothing to substitute.
    EXPECT_EQ(status.message, "the decoder gave no picture for frame 0");
    frame_ref frame = substituting->get(second, status);
    ASSERT_TRUE(frame) << status.message;
    // The frame answers to the number asked for, while substitute_of tells where the picture came
    // from: if second were 12, these would be 12 and 11.
    EXPECT_EQ(frame->info.number, second);
    EXPECT_TRUE(frame->info.substitute);
    EXPECT_EQ(frame->info.substitute_of, second - 1);
    EXPECT_EQ(frame_md5(*frame), frame_md5(*before));
}

}  // namespace
}  // namespace gopscan::testing
