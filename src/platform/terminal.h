// Whether the standard error stream is a terminal.
#pragma once

namespace gopscan {

bool standard_error_is_terminal();

}  // namespace gopscan
