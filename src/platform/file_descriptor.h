// A read-only input file: open with the sequential-access hint, 64-bit seek and tell, read.
#pragma once

#include <cstdint>
#include <utility>

namespace gopscan {

// Move-only owner of one descriptor; the destructor closes it.
class file_descriptor {
   public:
    file_descriptor() = default;
    explicit file_descriptor(int fd) : fd_(fd) {}
    file_descriptor(file_descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    file_descriptor& operator=(file_descriptor&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    file_descriptor(const file_descriptor&) = delete;
    file_descriptor& operator=(const file_descriptor&) = delete;
    ~file_descriptor() { close(); }

    // Opens `path` read-only and binary, hinting that it is read from front to back.
    // The result is not open() when the file can't be opened.
    static file_descriptor open_for_reading(const char* path);

    [[nodiscard]] bool is_open() const { return fd_ >= 0; }
    int get() const { return fd_; }

    // Returns the new position, or -1 when the seek fails (the position is then unchanged).
    int64_t seek(int whence, int64_t offset);
    int64_t tell();
    // Returns the bytes read, 0 at the end of the file, -1 on an error.
    int32_t read(uint8_t* destination, int32_t count);
    void close();

   private:
    int fd_ = -1;
};

}  // namespace gopscan
