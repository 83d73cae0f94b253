// PNG images of decoded frames, for glframe's --png.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frames/frame.h"

namespace gopscan {

// Encodes `frame` as a PNG image of 8-bit RGB, converted with the matrix the sequence display
// extension names (`matrix_coefficients`: 1 BT.709, 4 FCC, 5 and 6 BT.601, 7 SMPTE 240M) and
// the studio range. False with `error` filled on failure.
bool encode_png(const decoded_frame& frame, int32_t matrix_coefficients, std::vector<uint8_t>& png,
                std::string& error);

}  // namespace gopscan
