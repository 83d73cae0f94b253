// Path rules and whole-file replacement on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include "platform/path.h"

namespace gopscan {

const char* next_character(const char* p) { return p + 1; }

int (*replacement_sync_call)(int fd) = ::fsync;

namespace {

using step = replace_failure::step;
using node = replace_failure::node;

bool fail(replace_failure& failure, step failed, int error) {
    failure.failed = failed;
    failure.error = error;
    return false;
}

class descriptor_sink final : public byte_sink {
   public:
    explicit descriptor_sink(int fd) : fd_(fd) {}
    bool write(std::span<const uint8_t> bytes) override {
        while (!bytes.empty()) {
            ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error_ = n < 0 ? errno : ENOSPC;
                return false;
            }
            bytes = bytes.subspan(static_cast<size_t>(n));
        }
        return true;
    }
    int error() const { return error_; }

   private:
    int fd_;
    int error_ = 0;
};

node node_of(mode_t mode) {
    if (S_ISDIR(mode)) return node::directory;
    if (S_ISLNK(mode)) return node::symbolic_link;
    if (S_ISFIFO(mode)) return node::fifo;
    if (S_ISCHR(mode)) return node::character_device;
    if (S_ISBLK(mode)) return node::block_device;
    if (S_ISSOCK(mode)) return node::socket;
    return node::other;
}

// True when the target is missing or a regular file this user may write. The entry itself is
// examined, not what a symbolic link points to: a link is refused like any other non-file.
bool target_may_be_replaced(const std::string& target, replace_failure& failure) {
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0) {
        // A missing directory shows when the new file can't be made in it.
        return errno == ENOENT || fail(failure, step::target, errno);
    }
    if (!S_ISREG(st.st_mode)) {
        failure.found = node_of(st.st_mode);
        return fail(failure, step::not_a_file, 0);
    }
    if (::access(target.c_str(), W_OK) != 0) return fail(failure, step::target, errno);
    return true;
}

// The directory part of the target with its separator ("" for a bare name), where the new
// file is made so that the rename never crosses file systems.
std::string directory_of(const std::string& target) {
    const size_t slash = target.rfind('/');
    return slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
}

// A lock on the open file's own description (not the process's), so that a writer's lock is
// seen by every other writer, also by another thread of the same process. Never waits.
bool lock_file(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
#ifdef F_OFD_SETLK
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
#else
    return ::fcntl(fd, F_SETLK, &lock) == 0;
#endif
}

// Whether `name` in the directory is a file a killed writer left behind: one of this writer's
// names (or the target's name with a dot and six characters, as earlier versions named theirs),
// a regular file of this user's, untouched for the stale age.
bool looks_stale(const std::string& path, std::string_view name, std::string_view target_name,
                 time_t now) {
    const bool earlier_form =
        name.size() == target_name.size() + 7 &&
        name.substr(0, target_name.size()) == target_name && name[target_name.size()] == '.' &&
        is_replacement_name(replacement_prefix + std::string(name.substr(target_name.size() + 1)));
    if (!is_replacement_name(name) && !earlier_form) return false;
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
           now - st.st_mtime > stale_replacement_seconds;
}

// Removes the files killed writers left in the directory. A live writer holds a lock on its
// file from just after making it until it is renamed or removed, so a file that can be locked
// is nobody's; the age test covers the moment before the lock and file systems without locks.
// The file removed is the one locked (same device and inode), not a newer one of that name.
void remove_stale_replacements(const std::string& directory, const std::string& target) {
    DIR* dir = ::opendir(directory.empty() ? "." : directory.c_str());
    if (dir == nullptr) return;
    const std::string target_name = target.substr(directory.size());
    const time_t now = std::time(nullptr);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string path = directory + entry->d_name;
        if (!looks_stale(path, entry->d_name, target_name, now)) continue;
        const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held;
        struct stat named;
        if (lock_file(fd) && ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            ::unlink(path.c_str());
        }
        ::close(fd);
    }
    ::closedir(dir);
}

// Makes a new file of one of the writer's names in the directory, with the mode a new file
// gets (the process's umask applies; mkstemp's private mode would need the umask changed,
// which another thread of the host could see). -1, with errno set, when none can be made.
int create_replacement(const std::string& directory, std::string& name) {
    static const char letters[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    static std::atomic<uint64_t> counter{0};
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    uint64_t seed = (static_cast<uint64_t>(::getpid()) << 40) ^ static_cast<uint64_t>(now.tv_nsec) ^
                    (static_cast<uint64_t>(now.tv_sec) << 20) ^
                    (counter.fetch_add(1) * 0x9E3779B97F4A7C15u);
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = directory + replacement_prefix;
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        uint64_t v = seed >> 16;
        for (int i = 0; i < 6; ++i, v /= 62) name += letters[v % 62];
        int fd;
        do {
            fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;  // errno is EEXIST
}

// Syncs a file's data to the disk. File systems that can't sync say so with these errors; the
// file is then as safe as they make it.
bool sync_file(int fd) {
    while (replacement_sync_call(fd) != 0) {
        if (errno == EINTR) continue;
        return errno == EINVAL || errno == ENOTSUP || errno == ENOSYS;
    }
    return true;
}

// Syncs the directory entry of the rename. The list is in place whatever this gives: a system
// that can't sync directories keeps the rename as it keeps any other.
void sync_directory(const std::string& directory) {
    const int fd =
        ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

bool replace_file_with(const std::string& target, const std::function<bool(byte_sink&)>& fill,
                       replace_failure& failure) {
    failure = {};
    if (!target_may_be_replaced(target, failure)) return false;
    const std::string directory = directory_of(target);
    remove_stale_replacements(directory, target);

    // A short name of our own, whatever the target's length: a target name that just fits the
    // system's limit would not fit with a suffix.
    std::string temporary;
    const int fd = create_replacement(directory, temporary);
    if (fd < 0) return fail(failure, step::create, errno);
    (void)lock_file(fd);  // without locks the age alone protects the file
    descriptor_sink sink(fd);
    bool written = false;
    if (!fill(sink)) {
        fail(failure, sink.error() != 0 ? step::write : step::content, sink.error());
    } else if (!sync_file(fd)) {
        fail(failure, step::write, errno);
    } else {
        written = true;
    }
    if (::close(fd) != 0 && written) written = fail(failure, step::write, errno);
    // Looked at again just before the rename: whatever came to the target meanwhile is not
    // replaced either.
    if (written && target_may_be_replaced(target, failure)) {
        if (::rename(temporary.c_str(), target.c_str()) == 0) {
            sync_directory(directory);
            return true;
        }
        fail(failure, step::rename, errno);
    }
    ::unlink(temporary.c_str());
    return false;
}

}  // namespace gopscan
