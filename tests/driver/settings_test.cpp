// The settings file's grammar and where it lives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "platform/settings_store.h"
#include "source/settings.h"

namespace gopscan {
namespace {

struct grammar_case {
    const char* text;
    // nullopt stands both for a line that isn't there and for one whose value is refused; a case
    // can't tell the two apart.
    std::optional<uint32_t> limit;
};

// GoogleTest finds this by argument-dependent lookup, so a failing case shows its settings text
// instead of the struct's raw bytes.
void PrintTo(const grammar_case& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class settings_grammar : public ::testing::TestWithParam<grammar_case> {};

TEST_P(settings_grammar, reads_the_limit_line) {
    // Compares optionals: an expected nullopt matches only an empty result, so a refused value
    // that came back as 0 would fail.
    EXPECT_EQ(find_setting(GetParam().text, "limit"), GetParam().limit);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(table, settings_grammar, ::testing::Values(
    grammar_case{"limit=1000\n",                1000},
    grammar_case{"  limit = 0x10 \r\n",         16},
    grammar_case{"limit=0XfF",                  255},
    grammar_case{"limit=4294967295",            4294967295u},
    grammar_case{"limit=4294967296",            std::nullopt},  // too large
    grammar_case{"limit=0x100000000",           std::nullopt},
    grammar_case{"limit=-1",                    std::nullopt},
    grammar_case{"limit=12abc",                 std::nullopt},
    grammar_case{"limit=",                      std::nullopt},
    grammar_case{"limit=0x",                    std::nullopt},
    grammar_case{"# limit=5\n",                 std::nullopt},  // a comment line
    grammar_case{"limits=5\nfile=1\n",          std::nullopt},  // another name
    grammar_case{"limit=5\nlimit=7\n",          7},             // the later line wins
    grammar_case{"",                            std::nullopt}));
// clang-format on

TEST(settings_file_path, follows_xdg_config_home_else_home) {
    EXPECT_EQ(settings_file_path("/x/cfg", "/home/u"), "/x/cfg/halvex/strandview.conf");
    // An empty variable counts as unset, just like the null pointer below: both fall back to
    // .config under the home directory.
    EXPECT_EQ(settings_file_path("", "/home/u"), "/home/u/.config/halvex/strandview.conf");
    EXPECT_EQ(settings_file_path(nullptr, "/home/u"), "/home/u/.config/halvex/strandview.conf");
}

#ifndef _WIN32
// The tool's two settings through the real store: read afresh at every call, defaults when a
// value can't be read, the limit taken as signed, the flag only for exactly 1.
class settings_store_file : public ::testing::Test {
   protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's
        // settings.
        dir_ = ::testing::TempDir() + "gopscan-settings-" + std::to_string(::getpid());
        std::filesystem::create_directories(dir_ + "/halvex");
        const char* old = std::getenv("XDG_CONFIG_HOME");
        // Copied into a string because the setenv below may invalidate the pointer getenv
        // returned.
        saved_ = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    }
    void TearDown() override {
        // An unset variable must be unset again, not set to an empty string, so the optional keeps
        // the two apart.
        if (saved_)
            ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        std::filesystem::remove_all(dir_);
    }
    // Opening truncates the file, so each call replaces all earlier settings. The temporary stream
    // closes at the end of the statement, which puts the text on disk before the next read.
    void write(const std::string& text) { std::ofstream(dir_ + "/halvex/strandview.conf") << text; }

    std::string dir_;
    std::optional<std::string> saved_;
};

TEST_F(settings_store_file, defaults_apply_until_the_file_says_otherwise) {
    // No file has been written yet; 0x800000 is 8388608.
    EXPECT_EQ(get_search_limit(platform_settings()), 0x800000);
    EXPECT_EQ(get_multi_file_flag(platform_settings()), 0);
    write("limit=0\nfile=1\n");
    // An explicit 0 is a value of its own and doesn't bring back the default.
    EXPECT_EQ(get_search_limit(platform_settings()), 0);
    EXPECT_EQ(get_multi_file_flag(platform_settings()), 1);
    write("limit=0x80000000\nfile=2\n");
    // As a signed 32-bit number 0x80000000 is -2147483648.
    EXPECT_LT(get_search_limit(platform_settings()), 0);
    EXPECT_EQ(get_multi_file_flag(platform_settings()), 0);
    write("limit=junk\n");
    EXPECT_EQ(get_search_limit(platform_settings()), 0x800000);
}
#endif

}  // namespace
}  // namespace gopscan
