// Start-code searches over memory.
#include "video/start_code.h"

#include <array>
#include <cstddef>

namespace gopscan {

namespace {

// After a failed test of the window p..p+2, the byte p+3 tells how far the next possible
// prefix start lies: a 00 may be the middle of one starting at p+2, a 01 the end of one starting
// at p+1, and any other byte rules out every start up to p+3.
constexpr std::array<uint8_t, 256> forward_steps = [] {
    std::array<uint8_t, 256> steps{};
    steps.fill(4);
    steps[0x00] = 2;
    steps[0x01] = 1;
    return steps;
}();

// Going backwards, the byte in front of the failed window e-2..e decides: a 00 may begin a
// prefix ending at e-1, a 01 may end one at e-3, any other byte rules out every end down to e-3.
constexpr std::array<uint8_t, 256> backward_steps = [] {
    std::array<uint8_t, 256> steps{};
    steps.fill(4);
    steps[0x00] = 1;
    steps[0x01] = 3;
    return steps;
}();

bool is_prefix(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

}  // namespace

const uint8_t* find_start_code_stepping(const uint8_t* begin, const uint8_t* end) {
    const std::ptrdiff_t size = end - begin;
    for (std::ptrdiff_t i = 0; i + 2 < size; i += forward_steps[begin[i + 3]]) {
        if (is_prefix(begin + i)) return begin + i;
        if (i + 3 >= size) break;
    }
    return nullptr;
}

const uint8_t* find_start_code_backward_stepping(const uint8_t* last, const uint8_t* floor) {
    // e is the offset of the window's last byte from floor.
    for (std::ptrdiff_t e = last - floor; e >= 2; e -= backward_steps[floor[e - 3]]) {
        if (is_prefix(floor + e - 2)) return floor + e - 2;
        if (e <= 2) break;
    }
    return nullptr;
}

const uint8_t* find_start_code(const uint8_t* begin, const uint8_t* end) {
    return find_start_code_stepping(begin, end);
}

const uint8_t* find_start_code_backward(const uint8_t* last, const uint8_t* floor) {
    return find_start_code_backward_stepping(last, floor);
}

}  // namespace gopscan
