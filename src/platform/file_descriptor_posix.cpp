// Input files on POSIX systems.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_descriptor.h"

namespace gopscan {

// Carries out file_descriptor's operations with POSIX calls. Opening and reading start again when
// a signal interrupts them; other failures come back as a negative descriptor or result.
file_descriptor file_descriptor::open_for_reading(const char* path) {
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
#ifdef POSIX_FADV_SEQUENTIAL
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    }
    return file_descriptor(fd);
}

int64_t file_descriptor::seek(int whence, int64_t offset) {
    // With a 32-bit off_t the cast below would cut off large offsets.
    static_assert(sizeof(off_t) == 8, "64-bit file offsets are required");
    return ::lseek(fd_, static_cast<off_t>(offset), whence);
}

int64_t file_descriptor::tell() { return seek(SEEK_CUR, 0); }

int32_t file_descriptor::read(uint8_t* destination, int32_t count) {
    ssize_t n;
    do {
        n = ::read(fd_, destination, static_cast<size_t>(count));
    } while (n < 0 && errno == EINTR);
    return static_cast<int32_t>(n);
}

void file_descriptor::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Makes a repeated close, such as the destructor's after an explicit one, do nothing.
        fd_ = -1;
    }
}

}  // namespace gopscan
