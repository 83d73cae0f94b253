// The file set: one file or a numbered chain read as one stream, and the numbering rule.
#include "source/file_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "support/fake_settings.h"
#include "support/seek_delivery.h"
#include "support/temp_dir.h"

namespace gopscan {
namespace {

using testing::temp_dir;

// A byte that differs between neighbouring positions of the whole chain, so that any
// misplaced byte shows.
uint8_t byte_at(int64_t position) { return static_cast<uint8_t>(position * 7 + position / 251); }

std::vector<uint8_t> chain_bytes(int64_t start, int64_t size) {
    std::vector<uint8_t> out(static_cast<size_t>(size));
    for (int64_t i = 0; i < size; ++i) out[static_cast<size_t>(i)] = byte_at(start + i);
    return out;
}

std::vector<uint8_t> read_bytes(byte_source& source, int32_t count) {
    std::vector<uint8_t> out(static_cast<size_t>(count));
    out.resize(static_cast<size_t>(source.read(out.data(), count)));
    return out;
}

int32_t open_part_files(const file_set& set) {
    int32_t open = 0;
    for (const file_part& part : set.parts()) open += part.fd.is_open() ? 1 : 0;
    return open;
}

#ifdef __linux__
int32_t descriptors_in_use() {
    int32_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}
#endif

// movie_1 (1000 bytes), movie_2 (empty), movie_3 (500), movie_4 (700): 2200 bytes in all, the
// empty part in the middle.
class chain_test : public ::testing::Test {
   protected:
    void SetUp() override {
        int64_t start = 0;
        for (int i = 0; i < 4; ++i) {
            dir_.write("movie_" + std::to_string(i + 1) + ".vob", chain_bytes(start, sizes_[i]));
            start += sizes_[i];
        }
    }
    std::string path(int number) const {
        return (dir_.path() / ("movie_" + std::to_string(number) + ".vob")).string();
    }

    temp_dir dir_;
    const int64_t sizes_[4] = {1000, 0, 500, 700};
};

TEST_F(chain_test, measures_every_part_and_opens_none) {
    auto set = file_set::open(path(1).c_str(), true);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->total_size(), 2200);
    ASSERT_EQ(set->parts().size(), 4u);
    const int64_t starts[4] = {0, 1000, 1000, 1500};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(set->parts()[i].size, sizes_[i]) << i;
        EXPECT_EQ(set->parts()[i].start, starts[i]) << i;
        EXPECT_EQ(set->parts()[i].path, path(static_cast<int>(i) + 1));
    }
    EXPECT_EQ(open_part_files(*set), 0);
    EXPECT_EQ(set->tell(), 0);
    EXPECT_EQ(set->seek(seek_end, 0), 2200);
}

TEST_F(chain_test, reads_through_in_any_piece_size) {
    for (int32_t piece : {1, 7, 999, 1000, 1001, 4096}) {
        auto set = file_set::open(path(1).c_str(), true);
        ASSERT_NE(set, nullptr);
        std::vector<uint8_t> all;
        for (;;) {
            EXPECT_EQ(set->tell(), static_cast<int64_t>(all.size()));
            std::vector<uint8_t> got = read_bytes(*set, piece);
            if (got.empty()) break;
            // The set fills every request while its data lasts.
            if (all.size() + got.size() < 2200) {
                EXPECT_EQ(static_cast<int32_t>(got.size()), piece);
            }
            all.insert(all.end(), got.begin(), got.end());
        }
        EXPECT_EQ(all, chain_bytes(0, 2200)) << "piece " << piece;
        EXPECT_EQ(set->tell(), 2200);
        EXPECT_EQ(set->current_part(), 4);
    }
}

TEST_F(chain_test, one_read_spans_the_empty_part) {
    auto set = file_set::open(path(1).c_str(), true);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->seek(seek_set, 990), 990);
    EXPECT_EQ(read_bytes(*set, 20), chain_bytes(990, 20));
    EXPECT_EQ(set->current_part(), 2);
    EXPECT_EQ(set->tell(), 1010);
}

TEST_F(chain_test, seeks_to_part_starts_and_clamps) {
    auto set = file_set::open(path(1).c_str(), true);
    ASSERT_NE(set, nullptr);
    struct step {
        int whence;
        int64_t offset;
        int64_t position;
        int32_t part;
    };
    // Each seek is followed by a read of 30 bytes.
    // clang-format off
    const step steps[] = {
        {seek_set, 1000, 1000, 2},  // the start of movie_3: the empty movie_2 is never chosen
        {seek_set, 1500, 1500, 3},  // exactly the start of movie_4
        {seek_set, 1499, 1499, 2},  // the last byte of movie_3
        {seek_set,   -5,    0, 0},  // clamped to the start
        {seek_set, 2210, 2200, 4},  // clamped to the end
        {seek_cur, -100, 2100, 3},  // from the end state
        {seek_cur,  -50, 2080, 3},  // from 2130, behind the 30 bytes read
        {seek_end,  -10, 2190, 3},
        {seek_end,    0, 2200, 4},
        {seek_set,  999,  999, 0},
    };
    // clang-format on
    for (const step& s : steps) {
        SCOPED_TRACE(::testing::Message() << "seek(" << s.whence << ", " << s.offset << ")");
        EXPECT_EQ(set->seek(s.whence, s.offset), s.position);
        EXPECT_EQ(set->current_part(), s.part);
        EXPECT_EQ(set->tell(), s.position);
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(30, 2200 - s.position));
        EXPECT_EQ(read_bytes(*set, 30), chain_bytes(s.position, n));
        EXPECT_EQ(set->tell(), s.position + n);
    }
    EXPECT_EQ(set->seek(seek_end, 0), 2200);
    EXPECT_EQ(read_bytes(*set, 10).size(), 0u);
}

TEST_F(chain_test, opens_parts_only_to_read_them) {
#ifdef __linux__
    const int32_t before = descriptors_in_use();
#endif
    auto set = file_set::open(path(1).c_str(), true);
    ASSERT_NE(set, nullptr);
#ifdef __linux__
    EXPECT_EQ(descriptors_in_use(), before);
#endif
    EXPECT_EQ(read_bytes(*set, 1200).size(), 1200u);
    EXPECT_TRUE(set->parts()[0].fd.is_open());   // kept for a seek back
    EXPECT_FALSE(set->parts()[1].fd.is_open());  // empty: never opened to be read
    EXPECT_TRUE(set->parts()[2].fd.is_open());
    set.reset();
#ifdef __linux__
    EXPECT_EQ(descriptors_in_use(), before);
#endif
}

// Twenty parts of 100 bytes: the set keeps the descriptors of the parts used last, a bounded
// number of them, and a seek back into one of those reads on with it instead of opening the
// part again.
TEST(long_chain_test, keeps_the_parts_used_last_open) {
    temp_dir dir;
    for (int i = 0; i < 20; ++i) {
        dir.write("take_" + std::to_string(10 + i) + ".mpg", chain_bytes(100 * i, 100));
    }
#ifdef __linux__
    const int32_t before = descriptors_in_use();
#endif
    auto set = file_set::open((dir.path() / "take_10.mpg").string().c_str(), true);
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(set->total_size(), 2000);
    EXPECT_EQ(read_bytes(*set, 2000), chain_bytes(0, 2000));
    const int32_t kept = open_part_files(*set);
    EXPECT_GE(kept, 2);
    EXPECT_LE(kept, 8);
#ifdef __linux__
    EXPECT_EQ(descriptors_in_use(), before + kept);
#endif
    const int descriptor = set->parts()[18].fd.get();
    ASSERT_GE(descriptor, 0);
    // clang-format off
    const int64_t targets[] = {
        1850,  // back into a part kept open
        1899,  // its last byte, then on into the next part, also kept
        0,     // a part long closed: opened again, another one closed
        1850,
        2000,  // the end
        1000,
    };
    // clang-format on
    for (int64_t target : targets) {
        EXPECT_EQ(set->seek(seek_set, target), target);
        EXPECT_EQ(set->tell(), target);
        const auto n = static_cast<int32_t>(std::min<int64_t>(150, 2000 - target));
        EXPECT_EQ(read_bytes(*set, 150), chain_bytes(target, n)) << target;
        EXPECT_EQ(set->tell(), target + n) << target;
        EXPECT_LE(open_part_files(*set), 8) << target;
        if (target == 1899) EXPECT_EQ(set->parts()[18].fd.get(), descriptor);
    }
    set.reset();
#ifdef __linux__
    EXPECT_EQ(descriptors_in_use(), before);
#endif
}

// A scan reads one buffer, then the next, then seeks back to a start code a little in front of
// the second and reads on from there: the bytes it read last come from the set, not from parts
// opened once more. Removing parts read before shows it; only parts no longer open are removed,
// as Windows removes no open file.
TEST(long_chain_test, a_seek_back_in_front_of_the_last_read_opens_no_part_again) {
    temp_dir dir;
    for (int i = 0; i < 40; ++i) {
        dir.write("take_" + std::to_string(10 + i) + ".mpg", chain_bytes(100 * i, 100));
    }
    auto set = file_set::open((dir.path() / "take_10.mpg").string().c_str(), true);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(read_bytes(*set, 1000), chain_bytes(0, 1000));
    EXPECT_EQ(read_bytes(*set, 1000), chain_bytes(1000, 1000));
    for (int i = 9; i < 12; ++i) {
        ASSERT_FALSE(set->parts()[static_cast<size_t>(i)].fd.is_open());
        std::filesystem::remove(dir.path() / ("take_" + std::to_string(10 + i) + ".mpg"));
    }
    EXPECT_EQ(set->seek(seek_set, 990), 990);
    EXPECT_EQ(read_bytes(*set, 1500), chain_bytes(990, 1500));  // on into parts not read yet
    EXPECT_EQ(set->tell(), 2490);
}

// Random seeks and reads over a chain of parts of random sizes, some empty, larger than the
// bytes the set keeps from its last read: each delivers the chain's bytes at its position,
// whether they come from those bytes, from parts kept open or from parts opened again.
TEST(long_chain_test, random_seeks_and_reads_deliver_the_chains_bytes) {
    temp_dir dir;
    std::mt19937 random(5);
    int64_t total = 0;
    for (int i = 0; i < 300; ++i) {
        const int64_t size = random() % 4 == 0 ? 0 : random() % 3000;
        dir.write("take_" + std::to_string(100 + i) + ".mpg", chain_bytes(total, size));
        total += size;
    }
    auto set = file_set::open((dir.path() / "take_100.mpg").string().c_str(), true);
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(set->total_size(), total);
    int64_t position = 0;
    for (int step = 0; step < 400; ++step) {
        switch (random() % 4) {
            case 0:  // a little back
                position = set->seek(seek_cur, -static_cast<int64_t>(random() % 3000));
                break;
            case 1:
                position = set->seek(seek_set, static_cast<int64_t>(random() % total));
                break;
            case 2:
                position = set->seek(seek_end, -static_cast<int64_t>(random() % 100000));
                break;
            default:  // read on
                break;
        }
        ASSERT_EQ(set->tell(), position) << step;
        const auto count = static_cast<int32_t>(random() % 90000);
        const auto n = static_cast<int32_t>(std::min<int64_t>(count, total - position));
        ASSERT_EQ(read_bytes(*set, count), chain_bytes(position, n)) << step;
        position += n;
        ASSERT_EQ(set->tell(), position) << step;
    }
}

// A seek anywhere keeps the bytes: they are the files' own, whatever was read before.
TEST_F(chain_test, every_seek_keeps_the_bytes) {
    auto walker = file_set::open(path(1).c_str(), true);
    auto seeker = file_set::open(path(1).c_str(), true);
    ASSERT_NE(walker, nullptr);
    ASSERT_NE(seeker, nullptr);
    const testing::kept_seeks seeks =
        testing::expect_kept_seeks_deliver_alike(*walker, *seeker, 300, 7, false);
    EXPECT_GT(seeks.asked, 300);
    EXPECT_EQ(static_cast<int64_t>(seeks.kept.size()), seeks.asked);
}

TEST_F(chain_test, starts_at_the_file_named_and_ends_at_a_missing_number) {
    auto from_third = file_set::open(path(3).c_str(), true);
    ASSERT_NE(from_third, nullptr);
    EXPECT_EQ(from_third->parts().size(), 2u);
    EXPECT_EQ(from_third->total_size(), 1200);
    EXPECT_EQ(read_bytes(*from_third, 1200), chain_bytes(1000, 1200));
    from_third.reset();  // its parts may still be open, and Windows removes no open file

    std::filesystem::remove(dir_.path() / "movie_3.vob");
    auto with_gap = file_set::open(path(1).c_str(), true);
    ASSERT_NE(with_gap, nullptr);
    EXPECT_EQ(with_gap->parts().size(), 2u);  // movie_4 lies behind the gap
    EXPECT_EQ(with_gap->total_size(), 1000);

    auto not_followed = file_set::open(path(1).c_str(), false);
    ASSERT_NE(not_followed, nullptr);
    EXPECT_EQ(not_followed->parts().size(), 1u);
    EXPECT_EQ(not_followed->total_size(), 1000);
}

TEST_F(chain_test, a_part_removed_after_the_open_stops_reads_at_its_start) {
    auto set = file_set::open(path(1).c_str(), true);
    ASSERT_NE(set, nullptr);
    std::filesystem::remove(dir_.path() / "movie_3.vob");
    EXPECT_EQ(read_bytes(*set, 2200), chain_bytes(0, 1000));
    EXPECT_EQ(set->tell(), 1000);
    EXPECT_EQ(set->seek(seek_set, 1200), 1000);  // a seek into it stands at its start
    EXPECT_EQ(set->seek(seek_set, 1600), 1600);  // the part behind it still reads
    EXPECT_EQ(read_bytes(*set, 50), chain_bytes(1600, 50));
}

// The "file" setting decides whether open_file_set follows the numbers.
TEST_F(chain_test, open_file_set_follows_the_file_setting) {
    {
        const testing::fake_settings settings("file=1\n");
        auto set = open_file_set(path(1).c_str(), settings);
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(set->total_size(), 2200);
    }
    for (const char* text : {"", "file=0\n", "file=2\n"}) {
        const testing::fake_settings settings(text);
        auto set = open_file_set(path(1).c_str(), settings);
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(set->total_size(), 1000) << text;
    }
}

// The sources tried for one input share its file set: the second asks and gets the chain as
// measured for the first, rewound.
TEST_F(chain_test, input_files_give_the_set_measured_before_rewound) {
    const testing::fake_settings settings("file=1\n");
    input_files files(path(1).c_str(), settings);
    auto first = files.open();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(read_bytes(*first, 1200), chain_bytes(0, 1200));
    first.reset();

    std::filesystem::remove(dir_.path() / "movie_4.vob");  // never opened to be read yet
    auto second = files.open();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->tell(), 0);
    EXPECT_EQ(read_bytes(*second, 1400), chain_bytes(0, 1400));
    EXPECT_EQ(second->seek(seek_end, 0), 2200);  // not measured again
}

// A set is given out again only as the "file" setting stands at the new request, and only once
// no source holds it any more.
TEST_F(chain_test, input_files_open_a_new_set_for_a_changed_setting_or_one_still_held) {
    testing::fake_settings settings("file=1\n");
    input_files files(path(1).c_str(), settings);
    auto chain = files.open();
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(read_bytes(*chain, 1200), chain_bytes(0, 1200));
    auto beside = files.open();
    ASSERT_NE(beside, nullptr);
    EXPECT_EQ(read_bytes(*beside, 100), chain_bytes(0, 100));
    EXPECT_EQ(read_bytes(*chain, 100), chain_bytes(1200, 100));
    chain.reset();
    beside.reset();

    settings.set_text("file=0\n");
    auto alone = files.open();
    ASSERT_NE(alone, nullptr);
    EXPECT_EQ(alone->seek(seek_end, 0), 1000);
    alone.reset();
    settings.set_text("file=1\n");
    auto again = files.open();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->seek(seek_end, 0), 2200);
}

TEST(single_file_test, passes_requests_straight_to_the_file) {
    temp_dir dir;
    const std::string path = dir.write("clip.m2v", chain_bytes(0, 300));
    auto set = file_set::open(path.c_str(), true);
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(set->parts().size(), 1u);
    EXPECT_TRUE(set->parts()[0].fd.is_open());
    EXPECT_EQ(set->total_size(), 300);

    EXPECT_EQ(set->seek(seek_set, 100), 100);
    EXPECT_EQ(set->seek(seek_set, -1), -1);  // fails and keeps the position
    EXPECT_EQ(set->tell(), 100);
    EXPECT_EQ(set->seek(seek_cur, -101), -1);
    EXPECT_EQ(read_bytes(*set, 10), chain_bytes(100, 10));

    EXPECT_EQ(set->seek(seek_set, 400), 400);  // past the end is accepted, not clamped
    EXPECT_EQ(set->tell(), 400);
    EXPECT_EQ(read_bytes(*set, 10).size(), 0u);
    EXPECT_EQ(set->seek(seek_end, 0), 300);
    EXPECT_EQ(set->seek(seek_cur, -50), 250);
    EXPECT_EQ(read_bytes(*set, 100), chain_bytes(250, 50));
}

TEST(single_file_test, an_empty_file_is_a_set_of_one_part) {
    temp_dir dir;
    auto set = file_set::open(dir.write("empty.mpg", {}).c_str(), true);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->total_size(), 0);
    EXPECT_EQ(read_bytes(*set, 10).size(), 0u);
}

TEST(single_file_test, a_missing_file_opens_nothing) {
    temp_dir dir;
    EXPECT_EQ(file_set::open((dir.path() / "absent_1.vob").string().c_str(), true), nullptr);
}

struct numbering_case {
    const char* name;
    char separator;
    std::optional<std::string> next;  // none: no successor
};

void PrintTo(const numbering_case& c, std::ostream* os) {
    *os << '"' << c.name << "\" with '" << c.separator << "'";
}

class numbering_test : public ::testing::TestWithParam<numbering_case> {};

TEST_P(numbering_test, advances_the_last_number_of_the_name_part) {
    const numbering_case& c = GetParam();
    std::string name = c.name;
    EXPECT_EQ(next_numbered_name(name, c.separator), c.next.has_value());
    EXPECT_EQ(name, c.next.value_or(c.name));  // unchanged when there is none
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(both_separators, numbering_test, ::testing::Values(
    numbering_case{"file001.mpg",        '/',  "file002.mpg"},
    numbering_case{"part09.ts",          '/',  "part10.ts"},         // the carry
    numbering_case{"0999.mpg",           '/',  "1000.mpg"},          // into a leading zero
    numbering_case{"x19y.mpg",           '/',  "x20y.mpg"},          // digits inside the name
    numbering_case{"take3.part07.mpg",   '/',  "take3.part08.mpg"},  // only the last dot ends it
    numbering_case{"track7",             '/',  "track8"},            // no suffix at all
    numbering_case{"movie_9.vob",        '/',  std::nullopt},        // the width never grows
    numbering_case{"a99.mpg",            '/',  std::nullopt},
    numbering_case{"999.mpg",            '/',  std::nullopt},
    numbering_case{"clip.m2v",           '/',  std::nullopt},        // a digit in the suffix only
    numbering_case{"/rec/disc2/clip.mpg",'/',  std::nullopt},        // a directory's digits
    numbering_case{"v1.d/clip5",         '/',  "v1.d/clip6"},        // a dot in a directory only
    numbering_case{"dir2\\name.mpg",     '/',  "dir3\\name.mpg"},    // '\' is a plain byte here
    numbering_case{"dir2\\name.mpg",     '\\', std::nullopt},
    numbering_case{"C:\\rec\\take_19.mpg",'\\', "C:\\rec\\take_20.mpg"},
    numbering_case{"dir2/name.mpg",      '\\', "dir3/name.mpg"},     // '/' is a plain byte here
    numbering_case{"v1.d\\clip5",        '\\', "v1.d\\clip6"}));
// clang-format on

}  // namespace
}  // namespace gopscan
