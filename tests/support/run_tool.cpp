// The settings file that the end-to-end tests hand to a child process.
#include "support/run_tool.h"

#include <filesystem>
#include <fstream>

namespace gopscan::testing {

// An existing settings file is replaced.
void write_settings(const std::string& config_home, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(config_home) / "halvex");
    std::ofstream(std::filesystem::path(config_home) / "halvex" / "strandview.conf",
                  std::ios::binary)
        << text;
}

}  // namespace gopscan::testing
