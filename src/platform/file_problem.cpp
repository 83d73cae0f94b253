// Error numbers in words, for every platform.
#include "platform/file_problem.h"

#include <cerrno>

namespace gopscan {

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
        case EDQUOT:
            return "disk quota exceeded";
#endif
        case EFBIG:
            return "file too large";
        case ENAMETOOLONG:
            return "file name too long";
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
        default:
            return "system error " + std::to_string(error_number);
    }
}

}  // namespace gopscan
