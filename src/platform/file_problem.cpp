// Error numbers in words, for every platform.
#include "platform/file_problem.h"

#include <cerrno>

#include "platform/path.h"

namespace gopscan {

// Turns error numbers and failed replacements into a number with a text for the user. error_cause
// words a number by itself, while replace_problem first decides which number and which wording fit
// the failure, falling back on error_cause when a system error was recorded.
std::string error_cause(int error_number) {
    switch (error_number) {
        case ENOENT:
            return "no such file or directory";
        case ENOTDIR:
            return "a part of the path is not a directory";
        case EISDIR:
            return "is a directory";
        case EACCES:
            return "permission denied";
        case EPERM:
            return "operation not permitted";
        case EROFS:
            return "read-only file system";
        case ENOSPC:
            return "no space left on the device";
#ifdef EDQUOT
        // Standard C++ does not define this macro, and a case label needs it defined, hence the
        // guard.
        case EDQUOT:
            return "disk quota exceeded";
#endif
        case EFBIG:
            return "file too large";
        case ENAMETOOLONG:
            return "file name too long";
        // The process's own limit and the system-wide one share a text.
        case EMFILE:
        case ENFILE:
            return "too many open files";
        case ESPIPE:
            return "not seekable (a pipe or FIFO)";
#ifdef ELOOP
        case ELOOP:
            return "too many levels of symbolic links";
#endif
        case EIO:
            return "input/output error";
        case ENOMEM:
            return "out of memory";
        case EEXIST:
            return "file exists";
        case EBUSY:
            return "device or resource busy";
#ifdef ETXTBSY
        case ETXTBSY:
            return "text file busy";
#endif
        case EINVAL:
            return "invalid argument";
        // The number stays in the text, so an unlisted error can still be looked up.
        default:
            return "system error " + std::to_string(error_number);
    }
}

file_problem replace_problem(const replace_failure& failure) {
    using node = replace_failure::node;
    // Tested before the error number, which this branch does not use: the number comes from the
    // kind of node found, and the text from describe.
    if (failure.failed == replace_failure::step::not_a_file) {
        const int error_number = failure.found == node::directory       ? EISDIR
                                 : failure.found == node::symbolic_link ? ELOOP
                                                                        : EEXIST;
        return {error_number, describe(failure)};
    }
    // Zero returns a default file_problem; passed on, it would read "system error 0".
    if (failure.error == 0) return {};
    return {failure.error, error_cause(failure.error)};
}

}  // namespace gopscan
