// Runs a built program as a child process, for the end-to-end tests (run_tool_posix.cpp and
// run_tool_windows.cpp, chosen by the build).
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
// `environment` set on top of the current ones, standard output and standard error captured. A
// child that is still running after `time_limit_seconds` is killed.
//
// On Windows the child reads its settings from the registry, not from a file: while it runs, the
// current user's key holds the values of the settings file below `environment`'s
// XDG_CONFIG_HOME (none when there is no such file), and what the key held before is put back
// afterwards. A named mutex lets one such child run at a time across all test processes. The
// child's text streams come back with LF line ends where its C runtime wrote CR LF
// (tests/windows/e2e.py checks the CR LF).
tool_result run_tool(const std::string& program, const std::vector<std::string>& arguments,
                     const std::string& cwd,
                     const std::map<std::string, std::string>& environment = {},
                     int time_limit_seconds = 120);

// The settings file the tool reads below `config_home` (used as XDG_CONFIG_HOME).
void write_settings(const std::string& config_home, const std::string& text);

}  // namespace gopscan::testing
