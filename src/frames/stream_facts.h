// What a sequence header says of the pictures it governs, in the units programs use.
#pragma once

#include "frames/frame.h"
#include "video/sequence_header.h"

namespace gopscan {

// Frame rate from frame_rate_code and the extension's factor; 0/1 for a reserved code.
rational frame_rate_of(const sequence_header& header);
// The sample (pixel) aspect ratio; 0/1 when the header leaves it unknown.
rational sample_aspect_of(const sequence_header& header);
// The display aspect ratio: the sample aspect over the picture's size; 0/1 when unknown.
rational display_aspect_of(const sequence_header& header);

}  // namespace gopscan
