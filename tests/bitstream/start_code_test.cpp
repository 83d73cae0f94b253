// The start-code searches: every implementation the build has agrees with a naive search, one
// place at a time, on every range, and none reads outside the range it is given.
#include "bitstream/start_code.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace gopscan {

void PrintTo(const start_code_search* search, std::ostream* out) { *out << search->name; }

namespace {

// The ids the GOP scan asks for (picture, sequence header, group, sequence end).
constexpr start_code_ids scan_ids = {0x00, 0xB3, 0xB8, 0xB7};

bool is_prefix(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

bool is_among(uint8_t id, const start_code_ids& ids) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The searches as the header states them, tried at every place in turn.
const uint8_t* naive_find(const uint8_t* begin, const uint8_t* end) {
    for (const uint8_t* p = begin; end - p >= 3; ++p)
        if (is_prefix(p)) return p;
    return nullptr;
}

const uint8_t* naive_backward(const uint8_t* last, const uint8_t* floor) {
    for (std::ptrdiff_t i = last - floor - 2; i >= 0; --i)
        if (is_prefix(floor + i)) return floor + i;
    return nullptr;
}

const uint8_t* naive_above(const uint8_t* begin, const uint8_t* end, uint8_t id) {
    for (const uint8_t* p = begin; end - p >= 4; ++p)
        if (is_prefix(p) && p[3] > id) return p;
    return nullptr;
}

const uint8_t* naive_among(const uint8_t* begin, const uint8_t* end, const start_code_ids& ids) {
    for (const uint8_t* p = begin; end - p >= 3; ++p)
        if (is_prefix(p) && (end - p == 3 || is_among(p[3], ids))) return p;
    return nullptr;
}

const uint8_t* naive_above_or_among(const uint8_t* begin, const uint8_t* end, uint8_t id,
                                    const start_code_ids& ids) {
    for (const uint8_t* p = begin; end - p >= 4; ++p)
        if (is_prefix(p) && (p[3] > id || is_among(p[3], ids))) return p;
    return nullptr;
}

const start_code_search naive_searches = {
    .name = "naive",
    .find = naive_find,
    .backward = naive_backward,
    .above = naive_above,
    .among = naive_among,
    .above_or_among = naive_above_or_among,
};

using bytes = std::vector<uint8_t>;

std::string offset_of(const uint8_t* found, const uint8_t* base) {
    return found == nullptr ? "none" : std::to_string(found - base);
}

// What every search of `s` finds in [b, e), as offsets from b, with the ids that matter to the
// readers and ids at the ends of their range: one line, so that a difference shows which search
// and which id it lies in.
std::string all_results(const start_code_search& s, const uint8_t* b, const uint8_t* e) {
    const start_code_ids stream_ids = {0xBB, 0xBB, 0xBB, 0xBB};
    std::string out = "find " + offset_of(s.find(b, e), b);
    if (e != b) out += ", backward " + offset_of(s.backward(e - 1, b), b);
    for (const uint8_t id : {uint8_t{0x00}, uint8_t{0xBB}, uint8_t{0xFE}})
        out += ", above " + std::to_string(id) + " " + offset_of(s.above(b, e, id), b);
    out += ", among scan " + offset_of(s.among(b, e, scan_ids), b);
    out += ", among BB " + offset_of(s.among(b, e, stream_ids), b);
    for (const uint8_t id : {uint8_t{0xBB}, uint8_t{0xFF}}) {
        out += ", above " + std::to_string(id) + " or scan " +
               offset_of(s.above_or_among(b, e, id, scan_ids), b);
        out += ", above " + std::to_string(id) + " or BB " +
               offset_of(s.above_or_among(b, e, id, stream_ids), b);
    }
    return out;
}

class start_code_search_test : public testing::TestWithParam<const start_code_search*> {
   protected:
    const start_code_search& search() const { return *GetParam(); }

    // Every range of up to max_length bytes that begins in the first max_begin bytes of
    // `source`, each copied into an allocation of exactly its size so that the sanitizer build
    // catches any read outside it.
    void agrees_on_all_ranges(const bytes& source, size_t max_begin, size_t max_length) const {
        for (size_t begin = 0; begin < max_begin; ++begin) {
            for (size_t length = 0; length <= max_length && begin + length <= source.size();
                 ++length) {
                const bytes range(source.begin() + static_cast<std::ptrdiff_t>(begin),
                                  source.begin() + static_cast<std::ptrdiff_t>(begin + length));
                const uint8_t* b = range.data();
                ASSERT_EQ(all_results(search(), b, b + length),
                          all_results(naive_searches, b, b + length))
                    << "begin " << begin << ", length " << length;
            }
        }
    }
};

TEST_P(start_code_search_test, finds_the_cases) {
    // Each case also follows filler that holds no prefix, long enough to bring it into the
    // blocks of the vector searches; -1 is none.
    // clang-format off
    struct search_case {
        bytes data;
        int find, backward, above_bb, among_scan, above_bb_or_scan;
    } cases[] = {
        {{},                          -1, -1, -1, -1, -1},
        {{0, 0},                      -1, -1, -1, -1, -1},  // shorter than a prefix
        {{0, 0, 1},                    0,  0, -1,  0, -1},  // the id byte would lie at end
        {{0, 0, 0, 1},                 1,  1, -1,  1, -1},
        {{0, 0, 2, 0, 0, 0},          -1, -1, -1, -1, -1},  // near misses only
        {{0, 1, 0, 0, 1, 0xB3},        2,  2, -1,  2,  2},
        {{0, 0, 1, 0, 0, 1},           0,  3, -1,  0,  0},
        {{0, 0, 1, 0, 0},              0,  0, -1,  0,  0},  // the later candidate is cut off
        {{0, 0, 0, 0, 1, 0},           2,  2, -1,  2,  2},
        {{0, 0, 1, 0xBB},              0,  0, -1, -1, -1},  // 0xBB is not above itself
        {{0, 0, 1, 0xBC},              0,  0,  0, -1,  0},
        {{0, 0, 1, 0x01, 0, 0, 1, 0xB3},                        // a slice, then a sequence header
                                       0,  4, -1,  4,  4},
        {{0, 0, 1, 0xB5, 0, 0, 1, 0xBA, 0, 0, 1, 0xE0},         // extension, pack, video packet
                                       0,  8,  8, -1,  8},
        {{0, 0, 1, 0xB8, 0, 0, 0, 1, 0xE0, 0, 0, 1},            // the last id byte lies at end
                                       0,  9,  5,  0,  0},
    };
    // clang-format on
    for (const search_case& c : cases) {
        for (const size_t filler : {size_t{0}, size_t{61}, size_t{300}}) {
            bytes data(filler, 0x47);
            data.insert(data.end(), c.data.begin(), c.data.end());
            const uint8_t* b = data.data();
            const uint8_t* e = b + data.size();
            const auto at = [&](int offset) {
                return offset < 0 ? std::string("none")
                                  : std::to_string(filler + static_cast<size_t>(offset));
            };
            SCOPED_TRACE(testing::Message() << "case " << &c - cases << ", filler " << filler);
            EXPECT_EQ(offset_of(search().find(b, e), b), at(c.find));
            if (!data.empty()) EXPECT_EQ(offset_of(search().backward(e - 1, b), b), at(c.backward));
            EXPECT_EQ(offset_of(search().above(b, e, 0xBB), b), at(c.above_bb));
            EXPECT_EQ(offset_of(search().among(b, e, scan_ids), b), at(c.among_scan));
            EXPECT_EQ(offset_of(search().above_or_among(b, e, 0xBB, scan_ids), b),
                      at(c.above_bb_or_scan));
        }
    }
}

// Bytes that are mostly 00 and 01, in runs, so that prefixes, near misses (00 00 00 01,
// 00 01, 00 00 02) and overlapping candidates are dense at every offset, and the ids that follow
// them straddle 0xBB and hit the scan's codes.
bytes dense_bytes(std::mt19937& random, size_t size) {
    bytes out;
    std::uniform_int_distribution<int> pick(0, 99);
    std::uniform_int_distribution<int> run(1, 5);
    while (out.size() < size) {
        const int p = pick(random);
        const uint8_t value = p < 45   ? 0x00
                              : p < 70 ? 0x01
                              : p < 76 ? 0x02
                              : p < 82 ? 0xBB
                              : p < 88 ? 0xBC
                              : p < 92 ? 0xB3
                              : p < 96 ? 0xFF
                                       : static_cast<uint8_t>(pick(random) + 100);
        out.insert(out.end(), static_cast<size_t>(run(random)), value);
    }
    out.resize(size);
    return out;
}

TEST_P(start_code_search_test, agrees_with_naive_over_dense_random_ranges) {
    std::mt19937 random(20261220);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        agrees_on_all_ranges(dense_bytes(random, 400), 32, 300);
    }
}

TEST_P(start_code_search_test, agrees_with_naive_on_sparse_prefixes) {
    // A long stretch without a candidate around one prefix or near miss; the begins move it
    // through every offset of the 16-byte vector step and the 8-byte word step, the lengths move
    // the end across it, so each loop must hand over to the next at every place.
    for (const bytes& pattern :
         {bytes{0, 0, 1, 0xB3}, bytes{0, 0, 0, 1, 0xBC}, bytes{0, 0, 2}, bytes{0, 1, 0, 0}}) {
        bytes source(240, 0x47);
        std::copy(pattern.begin(), pattern.end(), source.begin() + 80);
        agrees_on_all_ranges(source, 48, 160);
    }
}

// Long ranges at every alignment: the forward searches test aligned 16-byte lanes once a range
// is long enough, so where the range begins within a vector decides where its blocks fall. Each
// range ends at the end of its allocation, so the sanitizer build catches a read past it.
// Prefixes and near misses lie about 150 bytes apart among other bytes, so the first prefix of a
// range falls in its first block, in the aligned blocks or in its last one.
TEST_P(start_code_search_test, agrees_with_naive_over_long_ranges_at_every_alignment) {
    std::mt19937 random(20261222);
    std::uniform_int_distribution<int> other(2, 255);
    std::uniform_int_distribution<int> gap(0, 300);
    const bytes patterns[] = {{0, 0, 1, 0xB3}, {0, 0, 0, 1, 0xE0}, {0, 0, 2}, {0, 1},
                              {0, 0},          {0, 0, 1, 0x01}};
    for (int round = 0; round < 4; ++round) {
        bytes source(700);
        for (uint8_t& byte : source) byte = static_cast<uint8_t>(other(random));
        for (size_t at = static_cast<size_t>(gap(random)); at + 5 < source.size();
             at += static_cast<size_t>(gap(random))) {
            const bytes& pattern = patterns[static_cast<size_t>(gap(random)) % std::size(patterns)];
            std::copy(pattern.begin(), pattern.end(),
                      source.begin() + static_cast<std::ptrdiff_t>(at));
        }
        for (size_t alignment = 0; alignment < 16; ++alignment) {
            for (size_t begin = 0; begin < 40; begin += 3) {
                for (size_t length = 240; length <= 420; length += 2) {
                    bytes range(alignment + length);
                    std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(begin), length,
                                range.begin() + static_cast<std::ptrdiff_t>(alignment));
                    const uint8_t* b = range.data() + alignment;
                    ASSERT_EQ(all_results(search(), b, b + length),
                              all_results(naive_searches, b, b + length))
                        << "round " << round << ", alignment " << alignment << ", begin " << begin
                        << ", length " << length;
                }
            }
        }
    }
}

TEST_P(start_code_search_test, a_range_that_begins_in_the_carry_area) {
    // The video reader searches from two bytes in front of its buffer, where the last bytes of
    // the previous load were carried: a prefix split 2 + 1 or 1 + 2 is found there, once.
    for (int split = 1; split <= 2; ++split) {
        bytes storage(8 + 64, 0x47);
        uint8_t* buffer = storage.data() + 8;
        const uint8_t prefix[] = {0, 0, 1, 0xB3};
        for (int i = 0; i < 4; ++i) buffer[i - split] = prefix[i];
        EXPECT_EQ(search().find(buffer - 2, buffer + 64), buffer - split) << "split " << split;
        EXPECT_EQ(search().backward(buffer + 63, buffer - 2), buffer - split) << "split " << split;
    }
}

bytes read_fixture(const std::string& name) {
    std::ifstream in(std::string(GOPSCAN_TEST_DATA) + "/fixtures/" + name, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The offsets of every place `next(from)` finds, from the start of `data` on.
template <class next_from>
std::vector<std::ptrdiff_t> walk(const bytes& data, next_from next) {
    std::vector<std::ptrdiff_t> found;
    for (const uint8_t* p = data.data(); (p = next(p)) != nullptr; ++p)
        found.push_back(p - data.data());
    return found;
}

std::vector<std::ptrdiff_t> walk_backward(const start_code_search& s, const bytes& data) {
    std::vector<std::ptrdiff_t> found;
    const uint8_t* last = data.data() + data.size() - 1;
    for (const uint8_t* q; (q = s.backward(last, data.data())) != nullptr; last = q + 1)
        found.push_back(q - data.data());
    std::reverse(found.begin(), found.end());
    return found;
}

// Real streams: every start code forwards and backwards, and the PES packet starts and the
// codes the scan stops at, as the readers walk them.
TEST_P(start_code_search_test, finds_every_start_code_of_the_fixtures) {
    for (const char* name : {"mpeg2_interlaced_tff.m2v", "mpeg1_cif.m1v", "dvd_ac3.vob",
                             "mpeg1_system.mpg", "ts188.ts", "ts192.m2ts", "ts204.ts"}) {
        SCOPED_TRACE(name);
        const bytes data = read_fixture(name);
        ASSERT_GT(data.size(), 100000u);
        const uint8_t* const end = data.data() + data.size();
        const auto walks = [&](const start_code_search& s) {
            return std::vector<std::vector<std::ptrdiff_t>>{
                walk(data, [&](const uint8_t* p) { return s.find(p, end); }),
                walk_backward(s, data),
                walk(data, [&](const uint8_t* p) { return s.above(p, end, 0xBB); }),
                walk(data, [&](const uint8_t* p) { return s.among(p, end, scan_ids); }),
                walk(data,
                     [&](const uint8_t* p) { return s.above_or_among(p, end, 0xBB, scan_ids); }),
            };
        };
        const auto want = walks(naive_searches);
        EXPECT_GT(want[0].size(), 100u);
        EXPECT_GT(want[3].size(), 10u);
        EXPECT_EQ(walks(search()), want);
    }
}

INSTANTIATE_TEST_SUITE_P(built, start_code_search_test, testing::ValuesIn(built_searches()),
                         [](const testing::TestParamInfo<const start_code_search*>& searches) {
                             return std::string(searches.param->name);
                         });

TEST(start_code_search, the_program_uses_one_the_tests_check) {
    const auto built = built_searches();
    EXPECT_NE(std::find(built.begin(), built.end(), &chosen_searches), built.end());
}

}  // namespace
}  // namespace gopscan
