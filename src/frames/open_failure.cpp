// The frame source's open and list failures in the words of their cause.
#include "frames/open_failure.h"

#include <utility>

#include "platform/file_problem.h"

namespace gopscan {

// Writes `status` only when it returns false, so a caller's earlier status survives a readable
// input.
bool input_readable(const std::string& input, frame_status& status) {
    const file_problem problem = input_problem(input.c_str());
    if (!problem) return true;
    status = {.error = frame_error::open,
              .message = problem.reason,
              .step = {},
              .system_error = problem.error_number};
    return false;
}

// Checks the input afresh through input_readable, so a file that has vanished since replaces the
// vaguer `otherwise`; a readable input hands `otherwise` back unchanged.
frame_status open_failure(const std::string& input, frame_status otherwise) {
    frame_status status;
    if (!input_readable(input, status)) return status;
    return otherwise;
}

frame_status list_read_failure(const std::string& path, const std::string& reason,
                               int error_number) {
    // The reader's own words for a file the system refused begin so; everything else it says
    // is about the list's bytes.
    const bool system = reason.starts_with("cannot open") || reason.starts_with("cannot read");
    // errno may be left over from an unrelated call when the bytes are at fault, so it is kept
    // only for a system refusal: "cannot read" with 5 gives open and 5, any other reason with 5
    // gives list and 0.
    return {.error = system ? frame_error::open : frame_error::list,
            .message = path + ": " + reason,
            .step = {},
            .system_error = system ? error_number : 0};
}

frame_status list_write_failure(const std::string& path, int error_number) {
    std::string message = "the list can't be written to " + path;
    // With 0 there is no cause to name, and the message ends at the path.
    if (error_number != 0) message += ": " + error_cause(error_number);
    return {.error = frame_error::open,
            .message = std::move(message),
            .step = {},
            .system_error = error_number};
}

// Takes both the cause and the error number from `failure` by way of replace_problem, so errno
// need not survive until this call.
frame_status list_write_failure(const std::string& path, const replace_failure& failure) {
    const file_problem problem = replace_problem(failure);
    std::string message = "the list can't be written to " + path;
    if (problem) message += ": " + problem.reason;
    return {.error = frame_error::open,
            .message = std::move(message),
            .step = {},
            .system_error = problem.error_number};
}

}  // namespace gopscan
