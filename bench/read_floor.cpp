// The floor the benchmark measures gopscan against: a read-only pass over a file in 512 KiB
// pieces, with the same sequential-access hint the tool gives, doing nothing with the bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

int main(int argc, char** argv) {
    constexpr size_t piece = 0x80000;
    std::unique_ptr<char[]> buffer(new char[piece]);
    for (int i = 1; i < argc; ++i) {
        const int fd = ::open(argv[i], O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::perror(argv[i]);
            return 1;
        }
#ifdef POSIX_FADV_SEQUENTIAL
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
        for (;;) {
            const ssize_t n = ::read(fd, buffer.get(), piece);
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) std::perror(argv[i]);
            break;
        }
        ::close(fd);
    }
    return 0;
}
