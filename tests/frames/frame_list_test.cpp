// glframe's FRAMES argument.
#include "glframe/frame_list.h"

#include <gtest/gtest.h>

namespace gopscan::testing {
namespace {

// Parses a FRAMES text and drains the result through next(), so a test compares the complete order
// at once; a refused text records a failure and comes back as no numbers.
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
    // 3-1 counts down as 3, 2, 1, and 7-7 is a single frame.
    EXPECT_EQ(walk("2-4,0,3-1,7-7", 4), (std::vector<int64_t>{2, 3, 4, 0, 3, 2, 1, 7}));
}

TEST(frame_list_test, anything_else_is_refused) {
    for (const char* text : {",", "1,", ",1", "-1", "1-", "1--2", "a", "1-b", "1 ", "+1", "1-2-3",
                             "99999999999999999999"}) {
        // The twenty-digit entry exceeds INT64_MAX, so overflow has to be refused as well.
        EXPECT_FALSE(frame_list::parse(text, 10)) << text;
    }
}

}  // namespace
}  // namespace gopscan::testing
