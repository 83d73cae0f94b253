// The SSE2 start-code searches, 64 places at a time. The build compiles this file on x86 only,
// where SSE2 is part of x86-64 and assumed on 32-bit x86.
#include <emmintrin.h>

#include <bit>
#include <cstddef>
#include <cstdint>

#include "bitstream/start_code.h"

namespace gopscan {

namespace {

bool is_prefix(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

// Bit i is set when a prefix begins at p + i; reads p .. p + 17.
inline unsigned prefix_mask_16(const uint8_t* p) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
    // 00 00 01 exactly when a | b | (c ^ 01) is zero.
    const __m128i rest = _mm_or_si128(_mm_or_si128(a, b), _mm_xor_si128(c, _mm_set1_epi8(1)));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(rest, _mm_setzero_si128())));
}

// Zero in byte i when p[i] and p[i + 1] are both 00; reads p .. p + 16.
inline __m128i zero_pairs_16(const uint8_t* p) {
    return _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1)));
}

// False only when no 00 00, and so no prefix, begins in the 64 bytes from p; reads p .. p + 64.
// Outside start codes two zero bytes in a row are rare in coded video, so most blocks are passed
// over on this cheaper test alone.
inline bool may_hold_prefix_64(const uint8_t* p) {
    const __m128i any = _mm_min_epu8(_mm_min_epu8(zero_pairs_16(p), zero_pairs_16(p + 16)),
                                     _mm_min_epu8(zero_pairs_16(p + 32), zero_pairs_16(p + 48)));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) != 0;
}

// Bit i is set when a prefix begins at p + i; reads p .. p + 33.
inline unsigned prefix_mask_32(const uint8_t* p) {
    return prefix_mask_16(p) | prefix_mask_16(p + 16) << 16;
}

// Bit i is set when a prefix begins at p + i; reads p .. p + 65.
inline uint64_t prefix_mask_64(const uint8_t* p) {
    return prefix_mask_32(p) | uint64_t{prefix_mask_32(p + 32)} << 32;
}

// The 16-bit lanes of the 16 bytes at a (16-byte aligned), each kept to its first byte and bits
// 1 to 6 of its second. That leaves every lane non-negative, so a signed minimum finds a zero.
inline __m128i lane_bits_16(const uint8_t* a) {
    return _mm_and_si128(_mm_load_si128(reinterpret_cast<const __m128i*>(a)),
                         _mm_set1_epi16(0x7EFF));
}

// False only when no prefix begins at a - 1 ... a + 62; a is 16-byte aligned, reads a .. a + 63.
// A prefix 00 00 01 that begins at an even offset from a fills a lane with 00 00, one that
// begins at an odd offset puts 00 01 into the lane behind it; either way the kept bits of that
// lane are zero. Of other lanes about one in 16000 passes, and one aligned load per 16 bytes
// costs half of what the unaligned pairs of may_hold_prefix_64 cost.
inline bool may_hold_prefix_lanes_64(const uint8_t* a) {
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
const uint8_t* search_sse2(const uint8_t* begin, const uint8_t* end, const test& t) {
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

const uint8_t* find_sse2(const uint8_t* begin, const uint8_t* end) {
    if (end - begin < 18) return stepping_searches.find(begin, end);
    return search_sse2(begin, end, plain_prefix{});
}

const uint8_t* above_sse2(const uint8_t* begin, const uint8_t* end, uint8_t id) {
    if (end - begin < 19) return stepping_searches.above(begin, end, id);
    return search_sse2(begin, end, prefix_above{id});
}

// The places whose id byte lies inside the range; then the last place, whose id byte does not.
const uint8_t* among_sse2(const uint8_t* begin, const uint8_t* end, const start_code_ids& ids) {
    if (end - begin < 19) return stepping_searches.among(begin, end, ids);
    if (const uint8_t* found = search_sse2(begin, end, prefix_among{ids})) return found;
    return is_prefix(end - 3) ? end - 3 : nullptr;
}

const uint8_t* above_or_among_sse2(const uint8_t* begin, const uint8_t* end, uint8_t id,
                                   const start_code_ids& ids) {
    if (end - begin < 19) return stepping_searches.above_or_among(begin, end, id, ids);
    return search_sse2(begin, end, prefix_above_or_among{id, ids});
}

const uint8_t* backward_sse2(const uint8_t* last, const uint8_t* floor) {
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
    if (last - floor < 17) return stepping_searches.backward(last, floor);
    for (; next - floor >= 16; next -= 16) {
        const uint8_t* s = next - 16;
        if (const unsigned mask = prefix_mask_16(s); mask != 0)
            return s + 31 - std::countl_zero(mask);
    }
    // Likewise with the first 16 places.
    const unsigned mask = prefix_mask_16(floor) & ((1u << (next - floor)) - 1);
    return mask != 0 ? floor + 31 - std::countl_zero(mask) : nullptr;
}

}  // namespace

const start_code_search sse2_searches = {
    .name = "sse2",
    .find = find_sse2,
    .backward = backward_sse2,
    .above = above_sse2,
    .among = among_sse2,
    .above_or_among = above_or_among_sse2,
};

}  // namespace gopscan
