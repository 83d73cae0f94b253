// The frame cache: within its budget, frames decoded ahead and not asked for yet outlive those
// already given out, which go least recently used first.
#include "frames/frame_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace gopscan::testing {
namespace {

frame_ref frame_of(int64_t number) {
    auto frame = std::make_shared<decoded_frame>();
    frame->info.number = number;
    static const uint8_t samples[16] = {};
    frame->planes = {frame_plane{samples, 4, 4, 2}, frame_plane{samples, 2, 2, 1},
                     frame_plane{samples, 2, 2, 1}};  // 12 bytes
    return frame;
}

TEST(frame_cache_test, frames_given_out_go_before_frames_not_asked_for) {
    frame_cache cache(4 * 12);
    for (int64_t n : {0, 1, 2, 3}) cache.insert(frame_of(n));
    ASSERT_TRUE(cache.find(1));  // given out, then 0 and 2
    ASSERT_TRUE(cache.find(0));
    ASSERT_TRUE(cache.find(2));
    cache.insert(frame_of(4));  // gives up 1, the least recently used of those given out
    cache.insert(frame_of(5));  // then 0
    for (int64_t n : {2, 3, 4, 5}) EXPECT_TRUE(cache.holds(n)) << n;
    for (int64_t n : {0, 1}) EXPECT_FALSE(cache.holds(n)) << n;
    cache.insert(frame_of(6));  // then 2, the last given out; 3 was never asked for
    EXPECT_FALSE(cache.holds(2));
    cache.insert(frame_of(7));  // none given out is left: the oldest not asked for, 3
    EXPECT_FALSE(cache.holds(3));
    for (int64_t n : {4, 5, 6, 7}) EXPECT_TRUE(cache.holds(n)) << n;
    EXPECT_EQ(cache.bytes(), 4 * 12);
    // Inserted again under its number: held once, the frame held first kept (it may have been
    // given out), unless it may differ and the new one may not.
    const frame_ref seven = cache.find(7);
    cache.insert(frame_of(7));
    EXPECT_EQ(cache.bytes(), 4 * 12);
    EXPECT_EQ(cache.find(7), seven);
    auto unsure = std::make_shared<decoded_frame>(*frame_of(8));
    unsure->info.may_differ = true;
    cache.insert(unsure);
    cache.insert(frame_of(8));
    EXPECT_FALSE(cache.find(8)->info.may_differ);
    EXPECT_EQ(cache.bytes(), 4 * 12);
}

}  // namespace
}  // namespace gopscan::testing
