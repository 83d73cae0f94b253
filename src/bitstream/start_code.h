// Searches of a byte range for the start code prefix 00 00 01: one table of functions per
// implementation, and the one the program uses.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace gopscan {

// The ids of the start codes a scan stops at; four, with repeats when fewer matter.
using start_code_ids = std::array<uint8_t, 4>;

// The five searches of one implementation. Every implementation returns the same address for
// every range and reads nothing outside it.
struct start_code_search {
    const char* name;

    // The first 00 00 01 lying wholly inside [begin, end), or null.
    const uint8_t* (*find)(const uint8_t* begin, const uint8_t* end);

    // The first byte of the last 00 00 01 lying wholly inside [floor, last], or null.
    const uint8_t* (*backward)(const uint8_t* last, const uint8_t* floor);

    // The first 00 00 01 whose next byte lies inside [begin, end) too and is above `id`, or
    // null. Finds where a PES packet ends (a prefix and a stream_id above 0xBB) in one pass over
    // coded video, whose slice start codes would stop `find` every few hundred bytes.
    const uint8_t* (*above)(const uint8_t* begin, const uint8_t* end, uint8_t id);

    // The first 00 00 01 lying wholly inside [begin, end) whose next byte is one of `ids`, or
    // lies at end or past it (so that the search can't tell), or null. Passes over the slice
    // start codes, hundreds of them per picture, and whatever else the caller has no use for.
    const uint8_t* (*among)(const uint8_t* begin, const uint8_t* end, const start_code_ids& ids);

    // The first 00 00 01 whose next byte lies inside [begin, end) too and is above `id` or one
    // of `ids`, or null: where a PES packet ends and, on the way, the codes a scan stops at.
    const uint8_t* (*above_or_among)(const uint8_t* begin, const uint8_t* end, uint8_t id,
                                     const start_code_ids& ids);
};

// Table stepping that tests one window of three bytes per step: the plain reference, and what
// the others fall back to on ranges too short for their blocks.
extern const start_code_search stepping_searches;

// Skips 8 bytes at a time while a 64-bit word holds no 00 byte; runs on any processor.
extern const start_code_search word_searches;

// Tests 64 places at a time with SSE2; only x86 builds have it.
extern const start_code_search sse2_searches;

// Every implementation this build has, the stepping reference first.
std::span<const start_code_search* const> built_searches();

// The one the program uses: the fastest this build has, chosen when it is built.
extern const start_code_search& chosen_searches;

// The readers' searches: those of the chosen implementation, one indirect call each.
inline const uint8_t* find_start_code(const uint8_t* begin, const uint8_t* end) {
    return chosen_searches.find(begin, end);
}

inline const uint8_t* find_start_code_backward(const uint8_t* last, const uint8_t* floor) {
    return chosen_searches.backward(last, floor);
}

inline const uint8_t* find_start_code_above(const uint8_t* begin, const uint8_t* end, uint8_t id) {
    return chosen_searches.above(begin, end, id);
}

inline const uint8_t* find_start_code_among(const uint8_t* begin, const uint8_t* end,
                                            const start_code_ids& ids) {
    return chosen_searches.among(begin, end, ids);
}

inline const uint8_t* find_start_code_above_or_among(const uint8_t* begin, const uint8_t* end,
                                                     uint8_t id, const start_code_ids& ids) {
    return chosen_searches.above_or_among(begin, end, id, ids);
}

}  // namespace gopscan
