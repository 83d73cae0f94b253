// Writing many pieces of memory to a stdio stream at once (the rows of a picture), handed to the
// system as they lie where it can take them so, instead of copied through the stream's buffer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

namespace gopscan {

// Writes `pieces` in order to `out`, after whatever `out` holds buffered. False when a write
// fails, with errno as the failing call left it; how much of the pieces was written is then not
// known.
bool write_gathered(std::FILE* out, std::span<const std::span<const uint8_t>> pieces);

}  // namespace gopscan
