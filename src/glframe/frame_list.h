// The FRAMES argument of glframe: comma-separated items, each N or A-B (both ends included,
// counting down when A > B), served in the order given; empty means every frame in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace gopscan {

class frame_list {
   public:
    // Null when `text` is not such a list. `count` is the number of frames, for the empty list.
    static std::optional<frame_list> parse(std::string_view text, int64_t count);

    // The next frame number, or none after the last.
    std::optional<int64_t> next();
    // The next `count` frame numbers at most, without moving on.
    std::vector<int64_t> peek(size_t count) const;

    // The first number served that is not below `count` (none when every one is), so that a
    // request that can't be met is refused before anything is written.
    std::optional<int64_t> first_outside(int64_t count) const;

   private:
    struct item {
        int64_t first;
        int64_t last;
    };
    std::vector<item> items_;
    size_t item_ = 0;
    std::optional<int64_t> current_;
};

}  // namespace gopscan
