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

// True in a build with the address sanitizer, where scanning gigabytes takes minutes.
bool built_with_address_sanitizer();

}  // namespace gopscan::testing
