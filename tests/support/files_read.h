// Which files of a folder indexing an input reads, for tests that copy only those.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace gopscan::testing {

// The files of `folder` that indexing `input` reads: the input and, when numbered continuation
// files are followed, each next part up to the first that is missing.
std::vector<std::string> files_read(const std::filesystem::path& folder, const std::string& input,
                                    bool follow_numbered);

}  // namespace gopscan::testing
