// The input suffixes the tool takes, the suffix rules of paths and the names of lists.
#pragma once

#include <cstdint>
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

// The name of the list of a video stream chosen by its PID or stream_id: the input's whole
// name followed by ".pid0x" and the number in lower-case hexadecimal, and ".glp"
// ("movie.ts.pid0x1e1.glp"). Every name ending in ".gl" may be an input's list, so this one
// does not; and since it keeps the input's suffix, two inputs with one stem (and their
// streams) never share one, nor is it an input the tool takes.
std::string chosen_stream_list_name(const char* path, int32_t stream);

}  // namespace gopscan
