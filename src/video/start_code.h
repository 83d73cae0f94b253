// Searches of a byte range for the start code prefix 00 00 01.
#pragma once

#include <cstdint>

namespace gopscan {

// The first 00 00 01 lying wholly inside [begin, end), or null.
const uint8_t* find_start_code(const uint8_t* begin, const uint8_t* end);

// The first byte of the last 00 00 01 lying wholly inside [floor, last], or null.
const uint8_t* find_start_code_backward(const uint8_t* last, const uint8_t* floor);

// Table-stepping searches that test one window of three bytes per step: the plain reference
// that every faster search must agree with.
const uint8_t* find_start_code_stepping(const uint8_t* begin, const uint8_t* end);
const uint8_t* find_start_code_backward_stepping(const uint8_t* last, const uint8_t* floor);

}  // namespace gopscan
