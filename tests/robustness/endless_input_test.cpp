// An input that never ends and has no size, a link to /dev/zero: the tool refuses it once the
// probe window is passed, as it refuses a file without a start code, and goes on with the next
// input. The run's time limit ends a tool that reads on for ever.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <filesystem>
#include <string>

#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace gopscan::testing {
namespace {

namespace fs = std::filesystem;

TEST(endless_input, is_refused_at_the_window_end) {
    temp_dir dir;
    fs::create_symlink("/dev/zero", dir.path() / "zero.m2v");
    fs::copy_file(test_data("fixtures/mpeg2_intra_only.m2v"), dir.path() / "clip.m2v");
    const fs::path config = dir.path() / "config";
    const struct {
        const char* settings;
        const char* message;
        bool next_indexed;  // the fixture needs a window to be indexed
    } cases[] = {
        {"", "error - sequence_start_code is not found in 8388608 bytes.\n\tzero.m2v", true},
        {"limit = 0\n", "error - sequence_start_code is not found in 0 bytes.\n\tzero.m2v", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        write_settings(config.string(), c.settings);
        const tool_result result =
            run_tool(GOPSCAN_BINARY, {"zero.m2v", "clip.m2v"}, dir.path().string(),
                     {{"XDG_CONFIG_HOME", config.string()}}, 60);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.standard_error.substr(0, std::string(c.message).size()), c.message);
        EXPECT_FALSE(fs::exists(dir.path() / "zero.gl"));
        EXPECT_EQ(fs::exists(dir.path() / "clip.gl"), c.next_indexed);
        fs::remove(dir.path() / "clip.gl");
    }
}

}  // namespace
}  // namespace gopscan::testing
#endif
