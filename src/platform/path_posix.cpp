// Path rules and whole-file replacement on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/path.h"

namespace gopscan {

const char* next_character(const char* p) { return p + 1; }

namespace {

bool write_all(int fd, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return true;
}

class descriptor_sink final : public byte_sink {
   public:
    explicit descriptor_sink(int fd) : fd_(fd) {}
    bool write(std::span<const uint8_t> bytes) override { return write_all(fd_, bytes); }

   private:
    int fd_;
};

}  // namespace

bool replace_file_contents(const std::string& target, std::span<const uint8_t> bytes) {
    return replace_file_with(target, [bytes](byte_sink& sink) { return sink.write(bytes); });
}

bool replace_file_with(const std::string& target, const std::function<bool(byte_sink&)>& fill) {
    // An existing target that this user may not write stays as it is.
    if (::access(target.c_str(), F_OK) == 0 && ::access(target.c_str(), W_OK) != 0) return false;

    std::string temporary = target + ".XXXXXX";
    int fd = ::mkstemp(temporary.data());
    if (fd < 0) return false;
    // mkstemp makes the file private; give it the mode a newly created file would have.
    mode_t mask = ::umask(0);
    ::umask(mask);
    descriptor_sink sink(fd);
    bool ok = ::fchmod(fd, 0666 & ~mask) == 0 && fill(sink);
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(temporary.c_str(), target.c_str()) == 0) return true;
    ::unlink(temporary.c_str());
    return false;
}

}  // namespace gopscan
