// The input check through the Windows runtime.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/file_problem.h"

namespace gopscan {

// Stats the path before opening it, since _open refuses a directory with EACCES, which would be
// reported as a denied permission instead of a directory.
file_problem input_problem(const char* path) {
    struct _stat64 status {};
    if (::_stat64(path, &status) != 0) {
        // Copied at once, because building the phrase below may change errno.
        const int error_number = errno;
        if (error_number == ENOENT) return {error_number, "does not exist"};
        return {error_number, "can't be opened: " + error_cause(error_number)};
    }
    if ((status.st_mode & _S_IFMT) == _S_IFDIR) return {EISDIR, "is a directory"};
    const int fd = ::_open(path, _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        const int error_number = errno;
        return {error_number, "can't be opened: " + error_cause(error_number)};
    }
    // Moving by 0 from the current position only asks whether seeking works.
    const bool seekable = ::_lseeki64(fd, 0, SEEK_CUR) >= 0;
    ::_close(fd);
    if (!seekable) return {ESPIPE, "is not seekable (a pipe or FIFO)"};
    return {};
}

}  // namespace gopscan
