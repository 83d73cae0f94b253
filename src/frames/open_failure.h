// The frame source's open and list failures in the words of their cause: the input checked
// again after a failure, or the error number that a failed list read or write left.
#pragma once

#include <string>

#include "frames/frame_source.h"
#include "platform/path.h"

namespace gopscan {

// False with `status` filled (frame_error::open) when `input` can't be read as an input: it
// does not exist, is a directory or a pipe, or can't be opened.
[[nodiscard]] bool input_readable(const std::string& input, frame_status& status);

// After opening or indexing `input` failed with `otherwise`: the input's own problem when it
// has one now, else `otherwise`.
frame_status open_failure(const std::string& input, frame_status otherwise);

// After reading the list at `path` failed with `reason`, `error_number` being errno right after
// the read: a file that can't be opened or read is frame_error::open, a damaged one
// frame_error::list.
frame_status list_read_failure(const std::string& path, const std::string& reason,
                               int error_number);

// After writing the list to `path` failed, `error_number` being errno right after the write
// (0 when the writer left none).
frame_status list_write_failure(const std::string& path, int error_number);
// The same from the writer's own account of the failure.
frame_status list_write_failure(const std::string& path, const replace_failure& failure);

}  // namespace gopscan
