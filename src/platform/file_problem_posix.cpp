// The input check on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_problem.h"

namespace gopscan {

namespace {

file_problem problem_of(int error_number) {
    switch (error_number) {
        case ENOENT:
            return {error_number, "does not exist"};
        case EISDIR:
            return {error_number, "is a directory"};
        case ESPIPE:
            return {error_number, "is not seekable (a pipe or FIFO)"};
        default:
            return {error_number, "can't be opened: " + error_cause(error_number)};
    }
}

}  // namespace

file_problem input_problem(const char* path) {
    int fd;
    do {
        // Without O_NONBLOCK, opening a FIFO waits for a writer.
        fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return problem_of(errno);
    struct stat status {};
    int error_number = 0;
    if (::fstat(fd, &status) != 0) {
        error_number = errno;
    } else if (S_ISDIR(status.st_mode)) {
        // A directory opens for reading; only its reads fail.
        error_number = EISDIR;
    } else if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode) ||
               ::lseek(fd, 0, SEEK_CUR) < 0) {
        error_number = ESPIPE;
    }
    ::close(fd);
    if (error_number != 0) return problem_of(error_number);
    return {};
}

}  // namespace gopscan
