// The tool's two settings, read afresh at every call.
#pragma once

#include <cstdint>

namespace gopscan {

inline constexpr int32_t default_search_limit = 0x800000;

// The probe window in bytes; the stored 4 bytes are taken as a signed number, so 0x80000000
// and above read as negative.
int32_t get_search_limit();

// 1 when numbered continuation files are to be followed (the setting equals 1), else 0.
int get_multi_file_flag();

}  // namespace gopscan
