// The tool end to end on small inputs: usage, messages, exit status, names and files left.
#include "driver/process_file.h"

#include <gtest/gtest.h>

#include "goplist/gop_list_builder.h"
#ifndef _WIN32
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>

#include "gopscan_version.h"
#include "support/es_builder.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace gopscan::testing {
namespace {

namespace fs = std::filesystem;

// Each test runs the built binary as a child process. The temporary directory is its working
// directory, so the bare file names in the arguments resolve there and the lists written beside
// them can be checked through dir_. XDG_CONFIG_HOME points inside that directory too, which keeps
// the settings of whoever runs the tests from changing the results.
class tool : public ::testing::Test {
   protected:
    // The body runs after dir_ is constructed, although dir_ is declared last, so config() is
    // usable here. The empty text leaves every setting at its default until a test writes its own.
    tool() { write_settings(config(), ""); }

    std::string config() const { return (dir_.path() / "config").string(); }
    tool_result run(const std::vector<std::string>& arguments) const {
        return run_tool(GOPSCAN_BINARY, arguments, dir_.path().string(),
                        {{"XDG_CONFIG_HOME", config()}});
    }
    // The expected text in done depends on these exact bytes: a change to the stream can move its
    // last start code and with it the number of '#' signs.
    static std::vector<uint8_t> small_stream() {
        return es_builder().sequence().group(true).pictures("IPBBPBB").end().data();
    }

    temp_dir dir_;
};

// The redirected progress of small_stream(): its last start code lies at 97 %.
const std::string done = "Creating GOP List : " + std::string(19, '#') + " done.\n";

TEST_F(tool, prints_its_usage_without_arguments) {
    tool_result result = run({});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.standard_error, "usage: gopscan input.file [more files]\n");
}

TEST_F(tool, help_and_version_are_options_only_as_the_one_argument) {
    const tool_result help = run({"--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_EQ(help.standard_error, "");
    EXPECT_TRUE(help.standard_output.starts_with("usage: gopscan input.file [more files]\n"))
        << help.standard_output;
    // The settings with where they are read from, and their values there now.
    write_settings(config(), "limit=4096\n");
#ifdef _WIN32
    const std::string location =
        "HKEY_CURRENT_USER\\Software\\halvex\\strandview (REG_DWORD values)";
#else
    const std::string location = config() + "/halvex/strandview.conf";
#endif
    const tool_result short_help = run({"-h"});
    EXPECT_EQ(short_help.exit_status, 0);
    EXPECT_NE(short_help.standard_output.find("settings, read from " + location + ":\n"),
              std::string::npos)
        << short_help.standard_output;
    EXPECT_NE(short_help.standard_output.find("(default 8388608, now 4096)"), std::string::npos);

    const tool_result version = run({"--version"});
    EXPECT_EQ(version.exit_status, 0);
    EXPECT_EQ(version.standard_output, "gopscan " GOPSCAN_VERSION_STRING "\n");
    EXPECT_EQ(version.standard_error, "");

    // Beside other arguments each word is a file name, as it always was.
    const tool_result names = run({"--version", "-h"});
    EXPECT_EQ(names.exit_status, 1);
    EXPECT_EQ(names.standard_output, "");
    EXPECT_EQ(names.standard_error,
              "error - '' is unknown suffix.\n\t--version\n"
              "error - '' is unknown suffix.\n\t-h\n");
}

TEST_F(tool, turns_unknown_suffixes_away_and_goes_on) {
    dir_.write("Movie.M2V", small_stream());
    tool_result result = run({"clip.mts", "dir.d/clip", "Movie.M2V"});
    EXPECT_EQ(result.exit_status, 1);
#ifdef _WIN32
    const std::string slash_suffix = ".d/clip";  // only the backslash separates there
#else
    const std::string slash_suffix = "";
#endif
    EXPECT_EQ(result.standard_error,
              "error - '.mts' is unknown suffix.\n\tclip.mts\n"
              "error - '" +
                  slash_suffix + "' is unknown suffix.\n\tdir.d/clip\n" + done);
    EXPECT_TRUE(fs::exists(dir_.path() / "Movie.gl"));
}

TEST_F(tool, reports_inputs_it_cannot_open) {
    tool_result result = run({"missing.m2v"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.standard_error, "error - failed on open_video_stream().\n\tmissing.m2v\n");
}

TEST_F(tool, reports_a_missing_sequence_header_with_the_window_end) {
    // A run of 0x55 can't contain the 00 00 01 prefix of a start code. The message gives the
    // configured window of 8388608 bytes, not the 1000 bytes the file holds.
    dir_.write("noise.m2v", std::vector<uint8_t>(1000, 0x55));
    dir_.write("a.b.m2v", small_stream());
    tool_result result = run({"noise.m2v", "a.b.m2v"});
    EXPECT_EQ(result.exit_status, 1);
    // The probe messages end without a newline: the next file's text continues the line.
    EXPECT_EQ(result.standard_error,
              "error - sequence_start_code is not found in 8388608 bytes.\n\tnoise.m2v" + done);
    // Only the last suffix is replaced, so "a.b.m2v" gives "a.b.gl".
    EXPECT_TRUE(fs::exists(dir_.path() / "a.b.gl"));
    EXPECT_FALSE(fs::exists(dir_.path() / "noise.gl"));
}

TEST_F(tool, reports_a_stream_without_i_picture) {
    dir_.write("p.m2v", es_builder().sequence().group(true).pictures("PBBP").end().data());
    tool_result result = run({"p.m2v"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.standard_error, done + "error - failed on new_gop_list().\n\tp.m2v\n");
}

// Paths longer than MAX_PATH (260) need a Windows program to declare itself aware of long paths,
// which the tool does not (under wine it reads such an input, then fails to write its list).
#ifndef _WIN32
TEST_F(tool, handles_paths_longer_than_a_fixed_name_buffer) {
    fs::path deep = dir_.path();
    for (int i = 0; i < 6; ++i) deep /= std::string(60, static_cast<char>('a' + i));
    fs::create_directories(deep);
    const fs::path input = deep / "clip.m2v";
    temp_dir::write_to(input, small_stream());
    ASSERT_GT(input.string().size(), 400u);
    EXPECT_EQ(run({input.string()}).exit_status, 0);
    EXPECT_TRUE(fs::exists(deep / "clip.gl"));
}
#endif

TEST_F(tool, follows_numbered_files_when_the_setting_asks) {
    const std::vector<uint8_t> stream = small_stream();
    const std::vector<uint8_t> head(stream.begin(), stream.begin() + 30);
    const std::vector<uint8_t> tail(stream.begin() + 30, stream.end());
    dir_.write("part_1.m2v", head);
    dir_.write("part_2.m2v", tail);
    dir_.write("whole.m2v", stream);
    write_settings(config(), "file=1\n");
    ASSERT_EQ(run({"part_1.m2v", "whole.m2v"}).exit_status, 0);
    EXPECT_EQ(read_file(dir_.path() / "part_1.gl"), read_file(dir_.path() / "whole.gl"));
    write_settings(config(), "file=2\n");
    ASSERT_EQ(run({"part_1.m2v"}).exit_status, 1);  // the first part alone holds no picture
}

// Through a POSIX pseudo-terminal; a Windows console is not a stream the test can read back.
#ifndef _WIN32
TEST_F(tool, shows_a_rewriting_line_on_a_terminal) {
    dir_.write("clip.m2v", small_stream());
    int terminal_fd = -1;
    pid_t child = ::forkpty(&terminal_fd, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::chdir(dir_.path().c_str()) != 0) ::_exit(127);
        ::setenv("XDG_CONFIG_HOME", config().c_str(), 1);
        ::execl(GOPSCAN_BINARY, GOPSCAN_BINARY, "clip.m2v", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string text;
    char chunk[256];
    for (ssize_t n; (n = ::read(terminal_fd, chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<size_t>(n));
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(terminal_fd);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The terminal turns the closing newline into CR LF.
    const std::string closing = "\rCreating GOP List .. done.   \r\n";
    ASSERT_GE(text.size(), closing.size());
    EXPECT_EQ(text.substr(text.size() - closing.size()), closing);
    EXPECT_EQ(text.find("Creating GOP List : "), std::string::npos);
}
#endif

}  // namespace
}  // namespace gopscan::testing
