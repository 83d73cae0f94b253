// The video elementary stream of a program stream or MPEG-1 system stream.
#pragma once

#include <memory>

#include "source/byte_source.h"

namespace gopscan {

// A program-stream source delivering the payloads of the first stream of `kind` (1: video),
// one packet's payload per read, each byte at its position in the file. Null when the file is
// not a program stream with such a stream, or memory runs out.
std::unique_ptr<byte_source> open_ps_source(const char* path, int32_t kind);

}  // namespace gopscan
