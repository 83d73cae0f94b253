// Terminal detection through the Windows runtime.
#include <io.h>

#include "platform/terminal.h"

namespace gopscan {

bool standard_error_is_terminal() { return ::_isatty(2) != 0; }

}  // namespace gopscan
