// The video elementary stream of one PID of a transport stream.
#pragma once

#include <memory>

#include "bitstream/byte_source.h"
#include "source/file_set.h"
#include "source/pes_packet.h"

namespace gopscan {

// A transport-stream source delivering the payloads of the PES packets of the PID chosen for
// `kind` (1: video), one PES packet's payload per read, each piece marked with its packet's
// PTS. A byte's position is that of the first transport packet of its PES packet plus its
// offset in that packet's payload. `pid` 0 lets the probes' vote choose; another is taken when
// its first PES packet within the probe window is of `kind`, and the packets with that one's
// stream_id are delivered. Null when the input is not a transport stream in which such a PID
// can be chosen, or memory runs out.
std::unique_ptr<byte_source> open_ts_source(input_files& files, stream_kind kind, int32_t pid = 0);
// Whether the input's packets are transport packets of one of the sizes the source reads.
bool is_transport_stream(input_files& files);

inline std::unique_ptr<byte_source> open_ts_source(const char* path, stream_kind kind,
                                                   const settings_store& settings) {
    input_files files(path, settings);
    return open_ts_source(files, kind);
}

}  // namespace gopscan
