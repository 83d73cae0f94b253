// Gathered writes on POSIX systems: writev straight from the pieces.
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/gathered_write.h"

namespace gopscan {

bool write_gathered(std::FILE* out, std::span<const std::span<const uint8_t>> pieces) {
    // What the stream holds goes first; the descriptor takes the rest.
    if (std::fflush(out) != 0) return false;
    const int fd = fileno(out);
    // At most this many pieces a call: within every system's IOV_MAX (POSIX asks 16 or more,
    // Linux and the BSDs take 1024).
    constexpr size_t batch = 1024;
    std::array<iovec, batch> vectors{};
    for (size_t first = 0; first < pieces.size();) {
        size_t count = 0;
        for (; count < batch && first + count < pieces.size(); ++count) {
            const std::span<const uint8_t> piece = pieces[first + count];
            // writev takes a non-const base and only reads through it.
            vectors[count] = {const_cast<uint8_t*>(piece.data()), piece.size()};
        }
        first += count;
        for (size_t at = 0; at < count;) {
            const ssize_t written = ::writev(fd, vectors.data() + at, static_cast<int>(count - at));
            if (written < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (written == 0 && vectors[at].iov_len > 0) {
                // Nothing taken and no error: no system does this for a file, a pipe or a
                // device that blocks; not spun on.
                errno = EIO;
                return false;
            }
            // A short write: on from the first byte not written.
            auto left = static_cast<size_t>(written);
            while (at < count && left >= vectors[at].iov_len) left -= vectors[at++].iov_len;
            if (at < count) {
                vectors[at].iov_base = static_cast<uint8_t*>(vectors[at].iov_base) + left;
                vectors[at].iov_len -= left;
            }
        }
    }
    return true;
}

}  // namespace gopscan
