// The video elementary stream of a program stream or MPEG-1 system stream.
#pragma once

#include <memory>

#include "bitstream/byte_source.h"
#include "source/file_set.h"
#include "source/pes_packet.h"

namespace gopscan {

// A program-stream source delivering the payloads of the first stream of `kind`,
// or of the one with `stream_id` when that is not 0, one packet's payload per read, each byte
// at its position in the input's file set and each piece marked with its packet's PTS. Null
// when the input is not a program stream with such a stream, or memory runs out.
std::unique_ptr<byte_source> open_ps_source(input_files& files, stream_kind kind,
                                            uint32_t stream_id = 0);
// Whether the input is a program stream, by the source's probe.
bool is_program_stream(input_files& files);
inline std::unique_ptr<byte_source> open_ps_source(const char* path, stream_kind kind,
                                                   const settings_store& settings) {
    input_files files(path, settings);
    return open_ps_source(files, kind);
}

}  // namespace gopscan
