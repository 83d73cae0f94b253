// Searches of a byte range for the start code prefix 00 00 01.
#pragma once

#include <array>
#include <cstdint>

namespace gopscan {

// The first 00 00 01 lying wholly inside [begin, end), or null.
const uint8_t* find_start_code(const uint8_t* begin, const uint8_t* end);

// The first byte of the last 00 00 01 lying wholly inside [floor, last], or null.
const uint8_t* find_start_code_backward(const uint8_t* last, const uint8_t* floor);

// The first 00 00 01 whose next byte lies inside [begin, end) too and is above `id`, or null.
// Finds where a PES packet ends (a prefix and a stream_id above 0xBB) in one pass over coded
// video, whose slice start codes would stop find_start_code every few hundred bytes.
const uint8_t* find_start_code_above(const uint8_t* begin, const uint8_t* end, uint8_t id);

// The ids of the start codes a scan stops at; four, with repeats when fewer matter.
using start_code_ids = std::array<uint8_t, 4>;

// The first 00 00 01 lying wholly inside [begin, end) whose next byte is one of `ids`, or lies at
// end or past it (so that the search can't tell), or null. Passes over the slice start codes,
// hundreds of them per picture, and whatever else the caller has no use for in one pass.
const uint8_t* find_start_code_among(const uint8_t* begin, const uint8_t* end,
                                     const start_code_ids& ids);

// The first 00 00 01 whose next byte lies inside [begin, end) too and is above `id` or one of
// `ids`, or null: finds where a PES packet ends and, on the way, the codes a scan will stop at.
const uint8_t* find_start_code_above_or_among(const uint8_t* begin, const uint8_t* end, uint8_t id,
                                              const start_code_ids& ids);

// The ids of the start codes the GOP scan acts on: picture, sequence header, group and
// sequence end. It passes over the others.
inline constexpr start_code_ids scan_code_ids = {0x00, 0xB3, 0xB8, 0xB7};

// The five searches above are the SSE2 ones on x86 and the word-at-a-time ones elsewhere.

// Table-stepping searches that test one window of three bytes per step: the plain reference
// that every faster search must agree with.
const uint8_t* find_start_code_stepping(const uint8_t* begin, const uint8_t* end);
const uint8_t* find_start_code_backward_stepping(const uint8_t* last, const uint8_t* floor);
const uint8_t* find_start_code_above_stepping(const uint8_t* begin, const uint8_t* end, uint8_t id);
const uint8_t* find_start_code_among_stepping(const uint8_t* begin, const uint8_t* end,
                                              const start_code_ids& ids);
const uint8_t* find_start_code_above_or_among_stepping(const uint8_t* begin, const uint8_t* end,
                                                       uint8_t id, const start_code_ids& ids);

// Searches that skip 8 bytes at a time while a 64-bit word holds no 00 byte.
const uint8_t* find_start_code_words(const uint8_t* begin, const uint8_t* end);
const uint8_t* find_start_code_backward_words(const uint8_t* last, const uint8_t* floor);
const uint8_t* find_start_code_above_words(const uint8_t* begin, const uint8_t* end, uint8_t id);
const uint8_t* find_start_code_among_words(const uint8_t* begin, const uint8_t* end,
                                           const start_code_ids& ids);
const uint8_t* find_start_code_above_or_among_words(const uint8_t* begin, const uint8_t* end,
                                                    uint8_t id, const start_code_ids& ids);

}  // namespace gopscan
