// Reading GOP list files back: decoding with every consistency check, and frame lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "goplist/gop_list.h"
#include "goplist/gop_list_file.h"
#include "video/sequence_header.h"

namespace gopscan {

// Decodes the bytes of a whole list file into `list`, checking that
//   - the 32-byte signature holds "GOP_LIST" and the version this reader knows;
//   - the list has at least one entry and one sequence header;
//   - the rows and records fill the bytes exactly, none running past the end, nothing after;
//   - every entry's sequence header index names one of the records;
//   - the entries tile the frame numbers: the first starts at frame 0, each later one where the
//     one before ends, every one but the last holds at least one frame (only a cut-off last
//     group may count zero or fewer), and total_frames is where the last one ends.
// On a failure returns false with `reason` saying what is wrong and at which byte, and `list`
// in an unspecified state. No byte outside `bytes` is read; memory taken is bounded by the
// size of `bytes`.
[[nodiscard]] bool decode_gop_list(std::span<const uint8_t> bytes, gop_list& list,
                                   std::string& reason);

// The whole file at `path`, or none with `reason` ("cannot open: ...", "cannot read: ...").
std::optional<std::vector<uint8_t>> read_whole_file(const std::string& path, std::string& reason);

// Reads the list file at `path` and decodes it as decode_gop_list does. False with `reason`
// ("cannot open: ...", "cannot read: ..." or what decode_gop_list says) on failure.
[[nodiscard]] bool read_gop_list(const std::string& path, gop_list& list, std::string& reason);

// Where decoding must start for display frame `frame`, and how many decoded frames to drop.
struct frame_location {
    size_t entry;
    int64_t offset;
    int64_t first_frame;
    int64_t skip;  // frame - first_frame
};

// The entry whose frames hold `frame`, for a list that decode_gop_list accepted. Empty when
// `frame` is outside 0 to total_frames - 1.
std::optional<frame_location> locate_frame(const gop_list& list, int64_t frame);

}  // namespace gopscan
