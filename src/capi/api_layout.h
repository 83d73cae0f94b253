// The C structs' first versions, which what a program built against them passes must reach;
// api_layout.cpp proves the structs' members against the library's own records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gopscan/gopscan.h"

namespace gopscan::capi {

// gopscan_entry and gopscan_location as 1.0 declared them, their padding at the end left out.
inline constexpr size_t entry_1_0 = offsetof(gopscan_entry, sequence_header) + sizeof(int32_t);
inline constexpr size_t location_1_0 = offsetof(gopscan_location, skip) + sizeof(int64_t);

}  // namespace gopscan::capi
