// Input files through the Windows runtime's descriptors.
#include <fcntl.h>
#include <io.h>

#include "platform/file_descriptor.h"

namespace gopscan {

namespace {
// Read-only, binary, sequential access: the runtime's flag values 0x0000 | 0x8000 | 0x0020.
constexpr int open_flags = _O_RDONLY | _O_BINARY | _O_SEQUENTIAL;
static_assert(open_flags == 0x8020);
}  // namespace

file_descriptor file_descriptor::open_for_reading(const char* path) {
    return file_descriptor(::_open(path, open_flags));
}

int64_t file_descriptor::seek(int whence, int64_t offset) {
    return ::_lseeki64(fd_, offset, whence);
}

int64_t file_descriptor::tell() { return ::_telli64(fd_); }

int32_t file_descriptor::read(uint8_t* destination, int32_t count) {
    return ::_read(fd_, destination, static_cast<unsigned>(count));
}

void file_descriptor::close() {
    if (fd_ >= 0) {
        ::_close(fd_);
        fd_ = -1;
    }
}

}  // namespace gopscan
