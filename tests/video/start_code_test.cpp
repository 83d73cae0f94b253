// The start-code searches: the fast ones agree with the table-stepping reference on every range,
// and none reads outside the range it is given.
#include "video/start_code.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace gopscan {
namespace {

using forward_search = const uint8_t* (*)(const uint8_t*, const uint8_t*);
using backward_search = const uint8_t* (*)(const uint8_t*, const uint8_t*);

struct implementation {
    const char* name;
    forward_search forward;
    backward_search backward;
};

// The search the program uses (SSE2 on x86) and the portable one, so that both are checked on
// every machine the tests run on.
const implementation fast_searches[] = {
    {"find_start_code", find_start_code, find_start_code_backward},
    {"words", find_start_code_words, find_start_code_backward_words},
};

using bytes = std::vector<uint8_t>;

// Bytes that are mostly 00 and 01, in runs, so that prefixes, near misses (00 00 00 01,
// 00 01, 00 00 02) and overlapping candidates are dense at every offset.
bytes dense_bytes(std::mt19937& random, size_t size) {
    bytes out;
    std::uniform_int_distribution<int> pick(0, 99);
    std::uniform_int_distribution<int> run(1, 5);
    while (out.size() < size) {
        const int p = pick(random);
        const uint8_t value = p < 50   ? 0x00
                              : p < 75 ? 0x01
                              : p < 85 ? 0x02
                                       : static_cast<uint8_t>(pick(random) + 100);
        out.insert(out.end(), static_cast<size_t>(run(random)), value);
    }
    out.resize(size);
    return out;
}

std::string offset_of(const uint8_t* found, const uint8_t* base) {
    return found == nullptr ? "none" : std::to_string(found - base);
}

// Searches every range of up to max_length bytes that begins in the first max_begin bytes of
// `source`, each copied into an allocation of exactly its size so that the sanitizer build
// catches any read outside it.
void compare_all_ranges(const bytes& source, size_t max_begin, size_t max_length) {
    for (size_t begin = 0; begin < max_begin; ++begin) {
        for (size_t length = 0; length <= max_length && begin + length <= source.size(); ++length) {
            const bytes range(source.begin() + static_cast<std::ptrdiff_t>(begin),
                              source.begin() + static_cast<std::ptrdiff_t>(begin + length));
            const uint8_t* b = range.data();
            const uint8_t* e = b + length;
            const std::string want_forward = offset_of(find_start_code_stepping(b, e), b);
            const std::string want_backward =
                length == 0 ? "none" : offset_of(find_start_code_backward_stepping(e - 1, b), b);
            for (const implementation& search : fast_searches) {
                ASSERT_EQ(offset_of(search.forward(b, e), b), want_forward)
                    << search.name << " forward, begin " << begin << ", length " << length;
                if (length == 0) continue;
                ASSERT_EQ(offset_of(search.backward(e - 1, b), b), want_backward)
                    << search.name << " backward, begin " << begin << ", length " << length;
            }
        }
    }
}

TEST(start_code_search, agrees_with_stepping_over_dense_random_ranges) {
    std::mt19937 random(20261220);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        compare_all_ranges(dense_bytes(random, 400), 32, 300);
    }
}

TEST(start_code_search, agrees_with_stepping_on_sparse_prefixes) {
    // A long stretch without a candidate around one prefix or near miss; the begins move it
    // through every offset of the 32-byte vector step and the 8-byte word step, the lengths move
    // the end across it, so each loop must hand over to the next at every place.
    for (const bytes& pattern :
         {bytes{0, 0, 1}, bytes{0, 0, 0, 1}, bytes{0, 0, 2}, bytes{0, 1, 0, 0}}) {
        bytes source(240, 0x47);
        std::copy(pattern.begin(), pattern.end(), source.begin() + 80);
        compare_all_ranges(source, 48, 160);
    }
}

TEST(start_code_search, edge_cases) {
    // clang-format off
    struct forward_case { bytes data; int want; } forward_cases[] = {
        {{},                     -1},
        {{0, 0},                 -1},  // shorter than a prefix
        {{0, 0, 1},               0},
        {{0, 0, 0, 1},            1},
        {{0, 1, 0, 0, 1, 0xB3},   2},
        {{0, 0, 2, 0, 0, 0},     -1},
    };
    struct backward_case { bytes data; int want; } backward_cases[] = {
        {{0, 0},                 -1},  // last - floor < 2
        {{0, 0, 1},               0},
        {{0, 0, 1, 0, 0, 1},      3},
        {{0, 0, 1, 0, 0},         0},  // the later candidate is cut off by `last`
        {{0, 0, 0, 0, 1, 0},      2},
    };
    // clang-format on
    const auto expect = [](const uint8_t* found, const uint8_t* base, int want) {
        EXPECT_EQ(found == nullptr ? -1 : static_cast<int>(found - base), want);
    };
    for (const forward_case& c : forward_cases) {
        const uint8_t* b = c.data.data();
        expect(find_start_code_stepping(b, b + c.data.size()), b, c.want);
        for (const implementation& search : fast_searches)
            expect(search.forward(b, b + c.data.size()), b, c.want);
    }
    for (const backward_case& c : backward_cases) {
        const uint8_t* b = c.data.data();
        const uint8_t* last = b + c.data.size() - 1;
        expect(find_start_code_backward_stepping(last, b), b, c.want);
        for (const implementation& search : fast_searches)
            expect(search.backward(last, b), b, c.want);
    }
}

TEST(start_code_search, a_range_that_begins_in_the_carry_area) {
    // The video reader searches from two bytes in front of its buffer, where the last bytes of
    // the previous load were carried: a prefix split 2 + 1 or 1 + 2 is found there, once.
    for (int split = 1; split <= 2; ++split) {
        bytes storage(8 + 64, 0x47);
        uint8_t* buffer = storage.data() + 8;
        const uint8_t prefix[] = {0, 0, 1, 0xB3};
        for (int i = 0; i < 4; ++i) buffer[i - split] = prefix[i];
        for (const implementation& search : fast_searches) {
            EXPECT_EQ(search.forward(buffer - 2, buffer + 64), buffer - split)
                << search.name << " split " << split;
            EXPECT_EQ(search.backward(buffer + 63, buffer - 2), buffer - split)
                << search.name << " split " << split;
        }
    }
}

bytes read_fixture(const std::string& name) {
    std::ifstream in(std::string(GOPSCAN_TEST_DATA) + "/fixtures/" + name, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::ptrdiff_t> all_forward(forward_search search, const bytes& data) {
    std::vector<std::ptrdiff_t> found;
    const uint8_t* const end = data.data() + data.size();
    for (const uint8_t* p = data.data(); (p = search(p, end)) != nullptr; ++p)
        found.push_back(p - data.data());
    return found;
}

std::vector<std::ptrdiff_t> all_backward(backward_search search, const bytes& data) {
    std::vector<std::ptrdiff_t> found;
    const uint8_t* last = data.data() + data.size() - 1;
    for (const uint8_t* q; (q = search(last, data.data())) != nullptr; last = q + 1) {
        found.push_back(q - data.data());
    }
    return found;
}

TEST(start_code_search, finds_every_start_code_of_the_fixtures) {
    for (const char* name : {"mpeg2_interlaced_tff.m2v", "mpeg1_cif.m1v", "dvd_ac3.vob",
                             "mpeg1_system.mpg", "ts188.ts", "ts192.m2ts", "ts204.ts"}) {
        SCOPED_TRACE(name);
        const bytes data = read_fixture(name);
        ASSERT_GT(data.size(), 100000u);
        const std::vector<std::ptrdiff_t> forward = all_forward(find_start_code_stepping, data);
        std::vector<std::ptrdiff_t> backward =
            all_backward(find_start_code_backward_stepping, data);
        EXPECT_GT(forward.size(), 100u);
        EXPECT_EQ(std::vector<std::ptrdiff_t>(backward.rbegin(), backward.rend()), forward);
        for (const implementation& search : fast_searches) {
            EXPECT_EQ(all_forward(search.forward, data), forward) << search.name;
            EXPECT_EQ(all_backward(search.backward, data), backward) << search.name;
        }
    }
}

// Long ranges at every alignment: the forward search tests aligned 16-byte lanes once a range is
// long enough, so where the range begins within a vector decides where its blocks fall. Each
// range ends at the end of its allocation, so the sanitizer build catches a read past it.
// Prefixes and near misses lie about 150 bytes apart among other bytes, so the first prefix of a
// range falls in its first block, in the aligned blocks or in its last one.
TEST(start_code_search, agrees_with_stepping_over_long_ranges_at_every_alignment) {
    std::mt19937 random(20261222);
    std::uniform_int_distribution<int> other(2, 255);
    std::uniform_int_distribution<int> gap(0, 300);
    const bytes patterns[] = {{0, 0, 1}, {0, 0, 0, 1}, {0, 0, 2}, {0, 1}, {0, 0}, {0, 0, 1}};
    for (int round = 0; round < 12; ++round) {
        bytes source(700);
        for (uint8_t& byte : source) byte = static_cast<uint8_t>(other(random));
        for (size_t at = static_cast<size_t>(gap(random)); at + 4 < source.size();
             at += static_cast<size_t>(gap(random))) {
            const bytes& pattern = patterns[static_cast<size_t>(gap(random)) % std::size(patterns)];
            std::copy(pattern.begin(), pattern.end(),
                      source.begin() + static_cast<std::ptrdiff_t>(at));
        }
        for (size_t alignment = 0; alignment < 16; ++alignment) {
            for (size_t begin = 0; begin < 40; begin += 3) {
                for (size_t length = 240; length <= 420; ++length) {
                    bytes range(alignment + length);
                    std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(begin), length,
                                range.begin() + static_cast<std::ptrdiff_t>(alignment));
                    const uint8_t* b = range.data() + alignment;
                    const uint8_t* e = b + length;
                    ASSERT_EQ(offset_of(find_start_code(b, e), b),
                              offset_of(find_start_code_stepping(b, e), b))
                        << "alignment " << alignment << ", begin " << begin << ", length "
                        << length;
                }
            }
        }
    }
}

// The searches that look at the byte after a prefix (above an id, or among a set of ids), fast
// and portable, against the stepping ones: over every range of dense bytes whose ids straddle
// 0xBB and hit the sets, and over the fixtures' PES packet starts and picture, group and sequence
// headers, with the ids that matter to the readers.
TEST(start_code_above_search, agrees_with_stepping) {
    const start_code_ids id_sets[] = {{0x00, 0xB3, 0xB8, 0xB7}, {0xBB, 0xBB, 0xBB, 0xBB}};
    std::mt19937 random(20261221);
    std::uniform_int_distribution<int> pick(0, 99);
    std::uniform_int_distribution<int> run(1, 4);
    for (int round = 0; round < 4; ++round) {
        bytes source;
        while (source.size() < 360) {
            const int p = pick(random);
            const uint8_t value = p < 45   ? 0x00
                                  : p < 70 ? 0x01
                                  : p < 80 ? 0xBB
                                  : p < 90 ? 0xBC
                                  : p < 95 ? 0xFF
                                           : 0xB3;
            source.insert(source.end(), static_cast<size_t>(run(random)), value);
        }
        for (size_t begin = 0; begin < 24; ++begin) {
            for (size_t length = 0; begin + length <= source.size() && length <= 280; ++length) {
                const bytes range(source.begin() + static_cast<std::ptrdiff_t>(begin),
                                  source.begin() + static_cast<std::ptrdiff_t>(begin + length));
                const uint8_t* b = range.data();
                const uint8_t* e = b + length;
                for (const uint8_t id : {uint8_t{0x00}, uint8_t{0xBB}, uint8_t{0xFE}}) {
                    const std::string want = offset_of(find_start_code_above_stepping(b, e, id), b);
                    ASSERT_EQ(offset_of(find_start_code_above(b, e, id), b), want)
                        << "begin " << begin << ", length " << length << ", id " << int{id};
                    ASSERT_EQ(offset_of(find_start_code_above_words(b, e, id), b), want)
                        << "words, begin " << begin << ", length " << length << ", id " << int{id};
                }
                for (const start_code_ids& ids : id_sets) {
                    for (const uint8_t id : {uint8_t{0xBB}, uint8_t{0xFF}}) {
                        const std::string want =
                            offset_of(find_start_code_above_or_among_stepping(b, e, id, ids), b);
                        ASSERT_EQ(offset_of(find_start_code_above_or_among(b, e, id, ids), b), want)
                            << "above or among, begin " << begin << ", length " << length;
                        ASSERT_EQ(offset_of(find_start_code_above_or_among_words(b, e, id, ids), b),
                                  want)
                            << "above or among words, begin " << begin << ", length " << length;
                    }
                    const std::string want =
                        offset_of(find_start_code_among_stepping(b, e, ids), b);
                    ASSERT_EQ(offset_of(find_start_code_among(b, e, ids), b), want)
                        << "among, begin " << begin << ", length " << length << ", " << int{ids[0]};
                    ASSERT_EQ(offset_of(find_start_code_among_words(b, e, ids), b), want)
                        << "among words, begin " << begin << ", length " << length << ", "
                        << int{ids[0]};
                }
            }
        }
    }
    for (const char* name : {"dvd_ac3.vob", "mpeg1_system.mpg", "ts188.ts"}) {
        SCOPED_TRACE(name);
        const bytes data = read_fixture(name);
        const uint8_t* const end = data.data() + data.size();
        std::vector<std::ptrdiff_t> want;
        for (const uint8_t* p = data.data();
             (p = find_start_code_above_stepping(p, end, 0xBB)) != nullptr; ++p)
            want.push_back(p - data.data());
        EXPECT_GT(want.size(), 10u);
        for (const auto search : {find_start_code_above, find_start_code_above_words}) {
            std::vector<std::ptrdiff_t> found;
            for (const uint8_t* p = data.data(); (p = search(p, end, 0xBB)) != nullptr; ++p)
                found.push_back(p - data.data());
            EXPECT_EQ(found, want);
        }
        const start_code_ids& headers = id_sets[0];
        std::vector<std::ptrdiff_t> want_headers;
        for (const uint8_t* p = data.data();
             (p = find_start_code_among_stepping(p, end, headers)) != nullptr; ++p)
            want_headers.push_back(p - data.data());
        EXPECT_GT(want_headers.size(), 10u);
        for (const auto search : {find_start_code_among, find_start_code_among_words}) {
            std::vector<std::ptrdiff_t> found;
            for (const uint8_t* p = data.data(); (p = search(p, end, headers)) != nullptr; ++p)
                found.push_back(p - data.data());
            EXPECT_EQ(found, want_headers);
        }
    }
}

}  // namespace
}  // namespace gopscan
