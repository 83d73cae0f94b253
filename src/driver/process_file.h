// The processing of one input file, from its name to its GOP list beside it.
#pragma once

#include "platform/settings_store.h"

namespace gopscan {

// Indexes one input with the settings of `settings` and writes its list; every failure is
// reported on the standard error stream in the tool's words. False when the input failed.
bool process_file(const char* path, const settings_store& settings);

// The tool's entry: processes every argument in order with the platform's settings. The exit
// status is 0 when every input was indexed, 1 when any failed or none was given.
int run(int argc, char** argv);

}  // namespace gopscan
