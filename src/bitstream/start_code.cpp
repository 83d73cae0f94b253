// The portable start-code searches: the table-stepping reference and the 64-bit
// word-at-a-time search.
#include "bitstream/start_code.h"

#include <array>
#include <cstddef>
#include <cstring>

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

const uint8_t* find_stepping(const uint8_t* begin, const uint8_t* end) {
    const std::ptrdiff_t size = end - begin;
    for (std::ptrdiff_t i = 0; i + 2 < size; i += forward_steps[begin[i + 3]]) {
        if (is_prefix(begin + i)) return begin + i;
        if (i + 3 >= size) break;
    }
    return nullptr;
}

const uint8_t* backward_stepping(const uint8_t* last, const uint8_t* floor) {
    // e is the offset of the window's last byte from floor.
    for (std::ptrdiff_t e = last - floor; e >= 2; e -= backward_steps[floor[e - 3]]) {
        if (is_prefix(floor + e - 2)) return floor + e - 2;
        if (e <= 2) break;
    }
    return nullptr;
}

uint64_t load_word(const uint8_t* p) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// The high bit of each byte of the word that is 00, exactly (no borrow runs between bytes).
uint64_t zero_bytes(uint64_t word) {
    constexpr uint64_t lows = 0x7F7F7F7F7F7F7F7F;
    return ~(((word & lows) + lows) | word | lows);
}

// False only when no 00 00, and so no prefix, begins in the 8 bytes from p; reads p .. p + 8.
// Byte i of both words is compared with byte i of the other, so the byte order does not matter.
bool may_hold_prefix_8(const uint8_t* p) {
    return (zero_bytes(load_word(p)) & zero_bytes(load_word(p + 1))) != 0;
}

const uint8_t* find_words(const uint8_t* begin, const uint8_t* end) {
    const uint8_t* p = begin;
    // The prefixes that begin in the 8 bytes from p end at most at p + 9.
    for (; end - p >= 10; p += 8) {
        if (!may_hold_prefix_8(p)) continue;
        if (const uint8_t* found = find_stepping(p, p + 10); found != nullptr) return found;
    }
    return find_stepping(p, end);
}

const uint8_t* backward_words(const uint8_t* last, const uint8_t* floor) {
    // Every prefix beginning at or after `next` has been tested; the one beginning at q ends
    // at q + 2, so the first untested one ends at next + 1.
    const uint8_t* next = last - 1;
    for (; next - floor >= 8; next -= 8) {
        const uint8_t* s = next - 8;
        if (!may_hold_prefix_8(s)) continue;
        if (const uint8_t* found = backward_stepping(s + 9, s); found != nullptr) return found;
    }
    return backward_stepping(next + 1, floor);
}

using plain_search = const uint8_t* (*)(const uint8_t*, const uint8_t*);

// The searches that look at the byte after a prefix, built on a plain search. Prefixes never
// overlap, so going on behind each one found passes over no other; once one's next byte lies at
// or past end, so does every later one's. `takes` tells from that byte whether to take a prefix,
// and `take_at_end` says whether a prefix whose next byte lies at or past end is taken.
template <plain_search search, class decide>
const uint8_t* search_by_id(const uint8_t* begin, const uint8_t* end, decide takes,
                            bool take_at_end) {
    for (const uint8_t* from = begin;;) {
        const uint8_t* q = search(from, end);
        if (q == nullptr) return nullptr;
        if (q + 3 >= end) return take_at_end ? q : nullptr;
        if (takes(q[3])) return q;
        from = q + 3;
    }
}

bool is_among(uint8_t id, const start_code_ids& ids) {
    return id == ids[0] || id == ids[1] || id == ids[2] || id == ids[3];
}

template <plain_search search>
const uint8_t* above_by(const uint8_t* begin, const uint8_t* end, uint8_t id) {
    return search_by_id<search>(
        begin, end, [id](uint8_t next) { return next > id; }, false);
}

template <plain_search search>
const uint8_t* among_by(const uint8_t* begin, const uint8_t* end, const start_code_ids& ids) {
    return search_by_id<search>(
        begin, end, [&ids](uint8_t next) { return is_among(next, ids); }, true);
}

template <plain_search search>
const uint8_t* above_or_among_by(const uint8_t* begin, const uint8_t* end, uint8_t id,
                                 const start_code_ids& ids) {
    const auto taken = [id, &ids](uint8_t next) { return next > id || is_among(next, ids); };
    return search_by_id<search>(begin, end, taken, false);
}

}  // namespace

const start_code_search stepping_searches = {
    .name = "stepping",
    .find = find_stepping,
    .backward = backward_stepping,
    .above = above_by<find_stepping>,
    .among = among_by<find_stepping>,
    .above_or_among = above_or_among_by<find_stepping>,
};

const start_code_search word_searches = {
    .name = "words",
    .find = find_words,
    .backward = backward_words,
    .above = above_by<find_words>,
    .among = among_by<find_words>,
    .above_or_among = above_or_among_by<find_words>,
};

}  // namespace gopscan
