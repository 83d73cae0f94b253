// Runs a built program as a child process, for the end-to-end tests (POSIX only).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace gopscan::testing {

struct tool_result {
    int exit_status = -1;  // -1 when the child did not exit normally
    std::string standard_error;
    std::string standard_output;
};

// Runs `program` with `arguments` in the directory `cwd`, with the environment variables in
// `environment` set on top of the current ones, standard output and standard error captured. A child that is still running after `time_limit_seconds` is killed.
tool_result run_tool(const std::string& program, const std::vector<std::string>& arguments,
                     const std::string& cwd,
                     const std::map<std::string, std::string>& environment = {},
                     int time_limit_seconds = 120);

// The settings file the tool reads below `config_home` (used as XDG_CONFIG_HOME).
void write_settings(const std::string& config_home, const std::string& text);

}  // namespace gopscan::testing
