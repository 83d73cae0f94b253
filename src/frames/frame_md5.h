// The MD5 by which a frame is compared: of the planes Y, Cb, Cr, each row by row at its width,
// without the padding beyond it (what ffmpeg's framemd5 hashes for the same picture).
#pragma once

#include <string>

#include "frames/frame.h"

namespace gopscan {

// 32 lowercase hexadecimal digits; empty when no memory is left for the digest.
std::string frame_md5(const decoded_frame& frame);

}  // namespace gopscan
