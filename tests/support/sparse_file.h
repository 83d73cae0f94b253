// Files with a hole of zero bytes that takes no disk, for stream positions above 4 GiB.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace gopscan::testing {

// Writes `head`, then `zeros` zero bytes as a hole, then `tail`. False when the file system
// stores the hole as data (it can't make sparse files).
bool write_sparse(const std::filesystem::path& file, const std::vector<uint8_t>& head,
                  int64_t zeros, const std::vector<uint8_t>& tail);

// Whether the tests that scan gigabytes are to be skipped: under the address sanitizer they take
// minutes, so they run there only when GOPSCAN_LARGE_TESTS is 1; elsewhere they always run.
bool skip_gigabyte_scans();

}  // namespace gopscan::testing
