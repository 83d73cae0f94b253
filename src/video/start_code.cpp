// Start-code searches over memory: the table-stepping reference, a 64-bit word-at-a-time search
// and, on x86, an SSE2 search. All of them return the same address for every range.
#include "video/start_code.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

// GOPSCAN_PORTABLE_SEARCH builds the word-at-a-time search on x86 as well, to try it there.
#if (defined(__x86_64__) || defined(__i386__)) && !defined(GOPSCAN_PORTABLE_SEARCH)
#include <emmintrin.h>
#define GOPSCAN_HAVE_SSE2 1
#endif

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

#if GOPSCAN_HAVE_SSE2

// SSE2 is part of x86-64 and assumed on 32-bit x86; the attribute spares the 32-bit build a
// global -msse2. 32-bit Windows only promises a 4-byte aligned stack, so the functions that keep
// vectors realign it on entry.
#if defined(__i386__)
#define GOPSCAN_SSE2_FUNCTION __attribute__((target("sse2"), force_align_arg_pointer))
#else
#define GOPSCAN_SSE2_FUNCTION
#endif

// Bit i is set when a prefix begins at p + i; reads p .. p + 17.
GOPSCAN_SSE2_FUNCTION inline unsigned prefix_mask_16(const uint8_t* p) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
    // 00 00 01 exactly when a | b | (c ^ 01) is zero.
    const __m128i rest = _mm_or_si128(_mm_or_si128(a, b), _mm_xor_si128(c, _mm_set1_epi8(1)));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(rest, _mm_setzero_si128())));
}

// Zero in byte i when p[i] and p[i + 1] are both 00; reads p .. p + 16.
GOPSCAN_SSE2_FUNCTION inline __m128i zero_pairs_16(const uint8_t* p) {
    return _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1)));
}

// False only when no 00 00, and so no prefix, begins in the 64 bytes from p; reads p .. p + 64.
// Outside start codes two zero bytes in a row are rare in coded video, so most blocks are passed
// over on this cheaper test alone.
GOPSCAN_SSE2_FUNCTION inline bool may_hold_prefix_64(const uint8_t* p) {
    const __m128i any = _mm_min_epu8(_mm_min_epu8(zero_pairs_16(p), zero_pairs_16(p + 16)),
                                     _mm_min_epu8(zero_pairs_16(p + 32), zero_pairs_16(p + 48)));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) != 0;
}

// Bit i is set when a prefix begins at p + i; reads p .. p + 33.
GOPSCAN_SSE2_FUNCTION inline unsigned prefix_mask_32(const uint8_t* p) {
    return prefix_mask_16(p) | prefix_mask_16(p + 16) << 16;
}

// Bit i is set when a prefix begins at p + i; reads p .. p + 65.
GOPSCAN_SSE2_FUNCTION inline uint64_t prefix_mask_64(const uint8_t* p) {
    return prefix_mask_32(p) | uint64_t{prefix_mask_32(p + 32)} << 32;
}

// The 16-bit lanes of the 16 bytes at a (16-byte aligned), each kept to its first byte and bits
// 1 to 6 of its second. That leaves every lane non-negative, so a signed minimum finds a zero.
GOPSCAN_SSE2_FUNCTION inline __m128i lane_bits_16(const uint8_t* a) {
    return _mm_and_si128(_mm_load_si128(reinterpret_cast<const __m128i*>(a)),
                         _mm_set1_epi16(0x7EFF));
}

// False only when no prefix begins at a - 1 ... a + 62; a is 16-byte aligned, reads a .. a + 63.
// A prefix 00 00 01 that begins at an even offset from a fills a lane with 00 00, one that
// begins at an odd offset puts 00 01 into the lane behind it; either way the kept bits of that
// lane are zero. Of other lanes about one in 16000 passes, and one aligned load per 16 bytes
// costs half of what the unaligned pairs of may_hold_prefix_64 cost.
GOPSCAN_SSE2_FUNCTION inline bool may_hold_prefix_lanes_64(const uint8_t* a) {
    const __m128i least = _mm_min_epi16(_mm_min_epi16(lane_bits_16(a), lane_bits_16(a + 16)),
                                        _mm_min_epi16(lane_bits_16(a + 32), lane_bits_16(a + 48)));
    return _mm_movemask_epi8(_mm_cmpeq_epi16(least, _mm_setzero_si128())) != 0;
}

bool is_among(uint8_t id, const start_code_ids& ids) {
    return id == ids[0] || id == ids[1] || id == ids[2] || id == ids[3];
}

// What a forward search looks for: a prefix alone, found on the bytes up to its place + 2
// (reach 2), or one whose next byte passes a test too (reach 3). The vectors find the prefixes;
// the few in a block are tested one by one on their next byte.
struct plain_prefix {
    static constexpr int reach = 2;
    bool takes(const uint8_t*) const { return true; }
};

struct prefix_above {
    static constexpr int reach = 3;
    uint8_t id;
    bool takes(const uint8_t* q) const { return q[3] > id; }
};

struct prefix_among {
    static constexpr int reach = 3;
    start_code_ids ids;
    bool takes(const uint8_t* q) const { return is_among(q[3], ids); }
};

struct prefix_above_or_among {
    static constexpr int reach = 3;
    uint8_t id;
    start_code_ids ids;
    bool takes(const uint8_t* q) const { return q[3] > id || is_among(q[3], ids); }
};

// The first prefix of `mask` (bit i: one begins at base + i) that `t` takes, or null.
template <class test>
inline const uint8_t* first_taken(const test& t, const uint8_t* base, uint64_t mask) {
    for (; mask != 0; mask &= mask - 1) {
        const uint8_t* q = base + std::countr_zero(mask);
        if (t.takes(q)) return q;
    }
    return nullptr;
}

// The first place in [begin, end - reach) that `t` finds, or null; the range holds at least
// 16 + reach bytes. Blocks in which no prefix begins are passed over on a cheaper test alone.
template <class test>
GOPSCAN_SSE2_FUNCTION const uint8_t* search_sse2(const uint8_t* begin, const uint8_t* end,
                                                 const test& t) {
    constexpr int reach = test::reach;
    const uint8_t* p = begin;
    if (end - begin >= 256) {
        // The first 64 places as below; then aligned blocks of lanes, each covering the places
        // a - 1 to a + 62, from the first that leaves no place untested.
        if (may_hold_prefix_64(p)) {
            if (const uint8_t* q = first_taken(t, p, prefix_mask_64(p))) return q;
        }
        const auto first = reinterpret_cast<uintptr_t>(begin) + 65;
        const uint8_t* a = begin + ((first & ~uintptr_t{15}) - reinterpret_cast<uintptr_t>(begin));
        for (; end - a >= 64 + reach; a += 64) {
            if (!may_hold_prefix_lanes_64(a)) continue;
            if (const uint8_t* q = first_taken(t, a - 1, prefix_mask_64(a - 1))) return q;
        }
        // Left are the places a - 1 to end - 1 - reach, the last of the 64 from s.
        const uint8_t* const s = end - 64 - reach;
        if (!may_hold_prefix_64(s)) return nullptr;
        const auto tested = static_cast<int>((a - 1) - s);
        return first_taken(t, s, prefix_mask_64(s) >> tested << tested);
    }
    if (end - begin >= 64 + reach) {
        // Each step tests the places in 64 bytes.
        for (; end - p >= 64 + reach; p += 64) {
            if (!may_hold_prefix_64(p)) continue;
            if (const uint8_t* q = first_taken(t, p, prefix_mask_64(p))) return q;
        }
        // Fewer than 64 places are left: the last 64 overlap what was tested, and those in
        // front of p are masked off.
        const uint8_t* const s = end - 64 - reach;
        if (p - s >= 64 || !may_hold_prefix_64(s)) return nullptr;
        return first_taken(t, s, prefix_mask_64(s) >> (p - s) << (p - s));
    }
    for (; end - p >= 16 + reach; p += 16) {
        if (const uint8_t* q = first_taken(t, p, prefix_mask_16(p))) return q;
    }
    // Likewise with the last 16 places.
    const uint8_t* const s = end - 16 - reach;
    return first_taken(t, s, prefix_mask_16(s) >> (p - s) << (p - s));
}

GOPSCAN_SSE2_FUNCTION const uint8_t* find_start_code_sse2(const uint8_t* begin,
                                                          const uint8_t* end) {
    if (end - begin < 18) return find_start_code_stepping(begin, end);
    return search_sse2(begin, end, plain_prefix{});
}

GOPSCAN_SSE2_FUNCTION const uint8_t* find_start_code_above_sse2(const uint8_t* begin,
                                                                const uint8_t* end, uint8_t id) {
    if (end - begin < 19) return find_start_code_above_stepping(begin, end, id);
    return search_sse2(begin, end, prefix_above{id});
}

// The places whose id byte lies inside the range; then the last place, whose id byte does not.
GOPSCAN_SSE2_FUNCTION const uint8_t* find_start_code_among_sse2(const uint8_t* begin,
                                                                const uint8_t* end,
                                                                const start_code_ids& ids) {
    if (end - begin < 19) return find_start_code_among_stepping(begin, end, ids);
    if (const uint8_t* found = search_sse2(begin, end, prefix_among{ids})) return found;
    return is_prefix(end - 3) ? end - 3 : nullptr;
}

GOPSCAN_SSE2_FUNCTION const uint8_t* find_start_code_above_or_among_sse2(
    const uint8_t* begin, const uint8_t* end, uint8_t id, const start_code_ids& ids) {
    if (end - begin < 19) return find_start_code_above_or_among_stepping(begin, end, id, ids);
    return search_sse2(begin, end, prefix_above_or_among{id, ids});
}

GOPSCAN_SSE2_FUNCTION const uint8_t* find_start_code_backward_sse2(const uint8_t* last,
                                                                   const uint8_t* floor) {
    // Every prefix beginning at or after `next` has been tested; the one beginning at q ends
    // at q + 2, so the first untested one ends at next + 1.
    const uint8_t* next = last - 1;
    if (last - floor >= 65) {
        for (; next - floor >= 64; next -= 64) {
            const uint8_t* s = next - 64;
            if (!may_hold_prefix_64(s)) continue;
            if (const uint64_t mask = prefix_mask_64(s); mask != 0)
                return s + 63 - std::countl_zero(mask);
        }
        // The first 64 places overlap what was tested: those from next on are masked off.
        if (next == floor || !may_hold_prefix_64(floor)) return nullptr;
        const uint64_t mask = prefix_mask_64(floor) & ((uint64_t{1} << (next - floor)) - 1);
        return mask != 0 ? floor + 63 - std::countl_zero(mask) : nullptr;
    }
    if (last - floor < 17) return find_start_code_backward_stepping(last, floor);
    for (; next - floor >= 16; next -= 16) {
        const uint8_t* s = next - 16;
        if (const unsigned mask = prefix_mask_16(s); mask != 0)
            return s + 31 - std::countl_zero(mask);
    }
    // Likewise with the first 16 places.
    const unsigned mask = prefix_mask_16(floor) & ((1u << (next - floor)) - 1);
    return mask != 0 ? floor + 31 - std::countl_zero(mask) : nullptr;
}

#endif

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

namespace {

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

template <plain_search search>
const uint8_t* above_by(const uint8_t* begin, const uint8_t* end, uint8_t id) {
    return search_by_id<search>(
        begin, end, [id](uint8_t next) { return next > id; }, false);
}

template <plain_search search>
const uint8_t* among_by(const uint8_t* begin, const uint8_t* end, const start_code_ids& ids) {
    const auto among = [&ids](uint8_t next) {
        return next == ids[0] || next == ids[1] || next == ids[2] || next == ids[3];
    };
    return search_by_id<search>(begin, end, among, true);
}

template <plain_search search>
const uint8_t* above_or_among_by(const uint8_t* begin, const uint8_t* end, uint8_t id,
                                 const start_code_ids& ids) {
    const auto taken = [id, &ids](uint8_t next) {
        return next > id || next == ids[0] || next == ids[1] || next == ids[2] || next == ids[3];
    };
    return search_by_id<search>(begin, end, taken, false);
}

}  // namespace

const uint8_t* find_start_code_above_or_among_stepping(const uint8_t* begin, const uint8_t* end,
                                                       uint8_t id, const start_code_ids& ids) {
    return above_or_among_by<find_start_code_stepping>(begin, end, id, ids);
}

const uint8_t* find_start_code_above_or_among_words(const uint8_t* begin, const uint8_t* end,
                                                    uint8_t id, const start_code_ids& ids) {
    return above_or_among_by<find_start_code_words>(begin, end, id, ids);
}

const uint8_t* find_start_code_above_stepping(const uint8_t* begin, const uint8_t* end,
                                              uint8_t id) {
    return above_by<find_start_code_stepping>(begin, end, id);
}

const uint8_t* find_start_code_above_words(const uint8_t* begin, const uint8_t* end, uint8_t id) {
    return above_by<find_start_code_words>(begin, end, id);
}

const uint8_t* find_start_code_among_stepping(const uint8_t* begin, const uint8_t* end,
                                              const start_code_ids& ids) {
    return among_by<find_start_code_stepping>(begin, end, ids);
}

const uint8_t* find_start_code_among_words(const uint8_t* begin, const uint8_t* end,
                                           const start_code_ids& ids) {
    return among_by<find_start_code_words>(begin, end, ids);
}

const uint8_t* find_start_code_words(const uint8_t* begin, const uint8_t* end) {
    const uint8_t* p = begin;
    // The prefixes that begin in the 8 bytes from p end at most at p + 9.
    for (; end - p >= 10; p += 8) {
        if (!may_hold_prefix_8(p)) continue;
        if (const uint8_t* found = find_start_code_stepping(p, p + 10); found != nullptr)
            return found;
    }
    return find_start_code_stepping(p, end);
}

const uint8_t* find_start_code_backward_words(const uint8_t* last, const uint8_t* floor) {
    // As in the SSE2 search: every prefix beginning at or after `next` has been tested.
    const uint8_t* next = last - 1;
    for (; next - floor >= 8; next -= 8) {
        const uint8_t* s = next - 8;
        if (!may_hold_prefix_8(s)) continue;
        if (const uint8_t* found = find_start_code_backward_stepping(s + 9, s); found != nullptr)
            return found;
    }
    return find_start_code_backward_stepping(next + 1, floor);
}

const uint8_t* find_start_code(const uint8_t* begin, const uint8_t* end) {
#if GOPSCAN_HAVE_SSE2
    return find_start_code_sse2(begin, end);
#else
    return find_start_code_words(begin, end);
#endif
}

const uint8_t* find_start_code_above(const uint8_t* begin, const uint8_t* end, uint8_t id) {
#if GOPSCAN_HAVE_SSE2
    return find_start_code_above_sse2(begin, end, id);
#else
    return find_start_code_above_words(begin, end, id);
#endif
}

const uint8_t* find_start_code_among(const uint8_t* begin, const uint8_t* end,
                                     const start_code_ids& ids) {
#if GOPSCAN_HAVE_SSE2
    return find_start_code_among_sse2(begin, end, ids);
#else
    return find_start_code_among_words(begin, end, ids);
#endif
}

const uint8_t* find_start_code_above_or_among(const uint8_t* begin, const uint8_t* end, uint8_t id,
                                              const start_code_ids& ids) {
#if GOPSCAN_HAVE_SSE2
    return find_start_code_above_or_among_sse2(begin, end, id, ids);
#else
    return find_start_code_above_or_among_words(begin, end, id, ids);
#endif
}

const uint8_t* find_start_code_backward(const uint8_t* last, const uint8_t* floor) {
#if GOPSCAN_HAVE_SSE2
    return find_start_code_backward_sse2(last, floor);
#else
    return find_start_code_backward_words(last, floor);
#endif
}

}  // namespace gopscan
