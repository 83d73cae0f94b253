// The console reporter's exact output, redirected and on a terminal.
#include "goplist/progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace gopscan {
namespace {

bool terminal() { return true; }
bool redirected() { return false; }

// The reporter's close() must leave the stream open, since the text is measured and read back from
// it afterwards.
std::string shown(bool (*is_terminal)(), const std::vector<int32_t>& reports) {
    std::FILE* out = std::tmpfile();
    console_progress reporter(out, is_terminal);
    for (int32_t percent : reports) reporter.update(percent);
    reporter.close();
    // The position after the last write is the length of the output, so it has to be taken before
    // the rewind.
    std::string text(static_cast<size_t>(std::ftell(out)), '\0');
    std::rewind(out);
    EXPECT_EQ(std::fread(text.data(), 1, text.size(), out), text.size());
    std::fclose(out);
    return text;
}

std::vector<int32_t> rising(int32_t last) {
    std::vector<int32_t> reports;
    for (int32_t p = 0; p <= last; ++p) reports.insert(reports.end(), 3, p);  // repeats shown once
    return reports;
}

TEST(console_progress, draws_a_bar_of_one_mark_per_five_percent_when_redirected) {
    EXPECT_EQ(shown(redirected, rising(100)),
              "Creating GOP List : " + std::string(20, '#') + " done.\n");
    // 99 / 5 rounds down to 19, so the last mark needs a full 100.
    EXPECT_EQ(shown(redirected, rising(99)),
              "Creating GOP List : " + std::string(19, '#') + " done.\n");
    // The title comes with the first mark, so reports of 0 leave only the ending.
    EXPECT_EQ(shown(redirected, {0, 0, 0}), " done.\n");
    // 5 and 10 each add a mark; 3, 4 and 9 reach no new multiple of five.
    EXPECT_EQ(shown(redirected, {3, 4, 5, 9, 10}), "Creating GOP List : ## done.\n");
    // A jump draws the marks it passed together: 12 / 5 gives two.
    EXPECT_EQ(shown(redirected, {12}), "Creating GOP List : ## done.\n");
}

TEST(console_progress, rewrites_one_line_on_a_terminal) {
    // Neither the 0 nor the second 7 draws anything.
    EXPECT_EQ(shown(terminal, {0, 7, 7, 100}),
              "\rCreating GOP List ..   7 %\rCreating GOP List .. 100 %\rCreating GOP List .. "
              "done.   \n");
    // Unlike redirected output, the title appears here even without a report.
    EXPECT_EQ(shown(terminal, {}), "\rCreating GOP List .. done.   \n");
}

TEST(new_progress, knows_only_the_console_reporter) {
    EXPECT_NE(new_progress(console_progress_kind), nullptr);
    // An unknown kind yields null, not a default reporter.
    EXPECT_EQ(new_progress(2), nullptr);
}

}  // namespace
}  // namespace gopscan
