// The three printed forms of a decoded GOP list: for a person, as JSON, and one frame's place.
#pragma once

#include <string>

#include "goplist/gop_list.h"
#include "goplist/gop_list_reader.h"

namespace gopscan {

// The totals, one aligned line per entry, then each sequence header in a few lines. `name` is
// the file's name as given, shown in the first line.
std::string format_list_text(const std::string& name, const gop_list& list);

// One JSON object holding every field of the list.
std::string format_list_json(const gop_list& list);

// "entry I offset O first_frame F skip K", or the same as a JSON object.
std::string format_frame_text(const frame_location& location);
std::string format_frame_json(const frame_location& location);

}  // namespace gopscan
