// The input suffixes the tool takes, and the suffix rules of paths.
#pragma once

#include <string>

#include "platform/path.h"

namespace gopscan {

// The start of the last suffix of `path`, its dot included, or the terminating NUL when the
// last component (after the last `separator`) has no dot.
const char* get_suffix(const char* path, char separator = native_separator);

// Removes the last suffix; false, leaving the path as it was, when there is none.
bool cut_suffix(std::string& path, char separator = native_separator);

// Whether the path's suffix is one of the 15 known ones, ignoring the case of ASCII letters.
bool check_suffix(const char* path, char separator = native_separator);

// The list's name: the input's name with its last suffix replaced by ".gl".
std::string gop_list_name(const char* path, char separator = native_separator);

}  // namespace gopscan
