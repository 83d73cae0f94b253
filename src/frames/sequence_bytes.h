// A sequence header record written back as stream bytes, for a decoder that starts at an entry
// whose own header lies earlier in the stream.
#pragma once

#include <cstdint>
#include <vector>

#include "video/sequence_header.h"

namespace gopscan {

// The sequence header with the extensions the record holds (sequence, display, scalable), each
// behind its start code, in the syntax a stream carries them.
std::vector<uint8_t> sequence_header_bytes(const sequence_header& header);

}  // namespace gopscan
