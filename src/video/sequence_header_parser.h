// Parsing the sequence header and its extensions from the video reader, and the element
// readers the header parsers share.
#pragma once

#include <cstdint>

#include "video/sequence_header.h"
#include "video/video_stream.h"

namespace gopscan {

// A syntax element of n bits as the records keep it: unsigned, zero-extended.
[[gnu::always_inline]] inline int32_t read_element(video_stream& stream, int n) {
    return static_cast<int32_t>(stream.read_bits(n));
}

// A quantiser matrix: 64 values of 8 bits in the order transmitted.
inline void read_quantiser_matrix(video_stream& stream, uint16_t (&matrix)[64]) {
    for (uint16_t& value : matrix) value = static_cast<uint16_t>(stream.read_bits(8));
}

// Parses the header whose start code the caller consumed, and the extensions that follow it.
// Leaves the reader at the next start code that is not an extension, or at the end. Returns 1.
int read_sequence_header(video_stream& stream, sequence_header& header);

}  // namespace gopscan
