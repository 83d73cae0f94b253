// glframe's FRAMES argument.
#include "glframe/frame_list.h"

#include <gtest/gtest.h>

namespace gopscan::testing {
namespace {

// Drains the list through next(), which gives an empty optional at the end. ASSERT_TRUE can't be
// used in a function that returns a value, so a failed parse is recorded and an empty vector
// returned.
std::vector<int64_t> walk(std::string_view text, int64_t count) {
    std::optional<frame_list> list = frame_list::parse(text, count);
    EXPECT_TRUE(list) << text;
    std::vector<int64_t> numbers;
    if (!list) return numbers;
    for (std::optional<int64_t> n = list->next(); n; n = list->next()) numbers.push_back(*n);
    return numbers;
}

TEST(frame_list_test, items_are_walked_in_the_order_given) {
    EXPECT_EQ(walk("", 4), (std::vector<int64_t>{0, 1, 2, 3}));
    EXPECT_EQ(walk("", 0), std::vector<int64_t>{});
    EXPECT_EQ(walk("5", 4), std::vector<int64_t>{5});  // the source refuses what is outside
    // Ranges include both ends and may count down: 3-1 gives 3, 2, 1, and 7-7 a single 7.
    EXPECT_EQ(walk("2-4,0,3-1,7-7", 4), (std::vector<int64_t>{2, 3, 4, 0, 3, 2, 1, 7}));
}

TEST(frame_list_test, the_first_number_outside_is_the_first_one_served_outside) {
    struct outside_case {
        const char* text;
        int64_t count;
        std::optional<int64_t> first;
    };
    // First means first in walking order, not smallest: 2-1,7,5 with 4 frames gives 7, though 5 is
    // outside too.
    const outside_case cases[] = {
        {"", 4, std::nullopt},
        {"0-3,3-0", 4, std::nullopt},
        {"999", 4, 999},
        {"1,2-9", 4, 4},  // counting up, the range leaves the stream at its end
        {"9-2", 4, 9},    // counting down, only its start can be outside
        {"2-1,7,5", 4, 7},
        {"0", 0, 0},  // a stream without frames
    };
    for (const outside_case& c : cases) {
        std::optional<frame_list> list = frame_list::parse(c.text, c.count);
        ASSERT_TRUE(list) << c.text;
        EXPECT_EQ(list->first_outside(c.count), c.first) << c.text;
    }
}

TEST(frame_list_test, anything_else_is_refused) {
    // The last text has twenty digits, one more than the largest int64_t, so it must be refused
    // rather than wrapped to some valid number.
    for (const char* text : {",", "1,", ",1", "-1", "1-", "1--2", "a", "1-b", "1 ", "+1", "1-2-3",
                             "99999999999999999999"}) {
        EXPECT_FALSE(frame_list::parse(text, 10)) << text;
    }
}

}  // namespace
}  // namespace gopscan::testing
