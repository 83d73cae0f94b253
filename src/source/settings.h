// The two settings that govern how an input is opened: the probe window ("limit") and whether
// numbered continuation files are followed ("file"), read afresh from a settings store at every
// call.
#pragma once

#include <cstdint>

#include "platform/settings_store.h"

namespace gopscan {

inline constexpr int32_t default_search_limit = 0x800000;

// The probe window in bytes; the stored 4 bytes are taken as a signed number, so 0x80000000
// and above read as negative.
int32_t get_search_limit(const settings_store& settings);

// 1 when numbered continuation files are to be followed (the setting equals 1), else 0.
int get_multi_file_flag(const settings_store& settings);

}  // namespace gopscan
