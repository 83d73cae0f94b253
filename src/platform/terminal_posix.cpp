// Terminal detection on POSIX systems.
#include <unistd.h>

#include "platform/terminal.h"

namespace gopscan {

bool standard_error_is_terminal() { return ::isatty(STDERR_FILENO) != 0; }

}  // namespace gopscan
