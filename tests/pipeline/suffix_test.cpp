// The suffix rules, for both separator styles.
#include "pipeline/suffix.h"

#include <gtest/gtest.h>

namespace gopscan {
namespace {

// One row of the table: a path and its separator, with the results expected of the three functions
// for that pair.
struct suffix_case {
    const char* path;
    char separator;
    // Begins at the last dot behind the last separator and keeps the path's case; an empty string,
    // not null, when there is none.
    const char* suffix;  // what get_suffix finds
    bool known;          // check_suffix
    // Does not depend on `known`: clip.mts is refused by check_suffix and still gives clip.gl.
    // Without a suffix, .gl is appended.
    const char* list;    // the list's name
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// suffix_case; without it a failing row is printed as raw bytes.
void PrintTo(const suffix_case& c, std::ostream* os) {
    *os << c.path << " with '" << c.separator << "'";
}

class suffix_rules : public ::testing::TestWithParam<suffix_case> {};

TEST_P(suffix_rules, find_check_and_replace_the_last_suffix) {
    const suffix_case& c = GetParam();
    EXPECT_STREQ(get_suffix(c.path, c.separator), c.suffix);
    EXPECT_EQ(check_suffix(c.path, c.separator), c.known);
    EXPECT_EQ(gop_list_name(c.path, c.separator), c.list);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(table, suffix_rules, ::testing::Values(
    suffix_case{"clip.m2v",              '/',  ".m2v",     true,  "clip.gl"},
    suffix_case{"Movie.M2V",             '/',  ".M2V",     true,  "Movie.gl"},      // case does not matter
    suffix_case{"clip.m2ts",             '/',  ".m2ts",    true,  "clip.gl"},
    suffix_case{"clip.mts",              '/',  ".mts",     false, "clip.gl"},
    suffix_case{"a.b.ts",                '/',  ".ts",      true,  "a.b.gl"},        // only the last one
    suffix_case{"clip.",                 '/',  ".",        false, "clip.gl"},
    suffix_case{"clip",                  '/',  "",         false, "clip.gl"},
    suffix_case{"work.d/clip",           '/',  "",         false, "work.d/clip.gl"},
    suffix_case{"C:\\work.d\\clip",      '\\', "",         false, "C:\\work.d\\clip.gl"},
    // '/' is an ordinary byte where the backslash separates, and the other way round.
    suffix_case{"C:/work.d/clip",        '\\', ".d/clip",  false, "C:/work.gl"},
    suffix_case{"dir\\x.vob",            '/',  ".vob",     true,  "dir\\x.gl"},
    suffix_case{"x.vob\\clip",           '/',  ".vob\\clip", false, "x.gl"},
    suffix_case{"tape.MPEG",             '/',  ".MPEG",    true,  "tape.gl"},
    suffix_case{"tape.mpeg2",            '/',  ".mpeg2",   false, "tape.gl"},
    suffix_case{".ts",                   '/',  ".ts",      true,  ".gl"}));
// clang-format on

TEST(check_suffix, takes_every_known_suffix_and_folds_only_ascii_letters) {
    for (const char* suffix : {".mpeg", ".mpg", ".m2p", ".mp2", ".vob", ".vro", ".m2v", ".m1v",
                               ".mpv", ".ves", ".m2t", ".ssg", ".ts", ".bs", ".m2ts"}) {
        // The temporary string lives until the end of the full expression, so the pointer holds
        // for the call.
        EXPECT_TRUE(check_suffix((std::string("x") + suffix).c_str(), '/')) << suffix;
    }
    // The literal is split because \x takes every hex digit that follows, and b is one. 0xCF is
    // 'O' (0x4F) with the top bit set, so a fold that dropped that bit would find .vob.
    EXPECT_FALSE(
        check_suffix("x.v\xcf"
                     "b",
                     '/'));  // a non-ASCII byte is not folded
}

TEST(cut_suffix, leaves_a_path_without_suffix_unchanged) {
    std::string path = "dir.x/clip";
    EXPECT_FALSE(cut_suffix(path, '/'));
    EXPECT_EQ(path, "dir.x/clip");
    // The failed cut left the path whole, so it serves again: now '/' is ordinary, and the cut at
    // the last dot, index 3, leaves "dir".
    EXPECT_TRUE(cut_suffix(path, '\\'));
    EXPECT_EQ(path, "dir");
}

}  // namespace
}  // namespace gopscan
