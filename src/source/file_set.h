// One input file, or a chain of numbered files (movie_1.vob, movie_2.vob, ...), read as one
// stream of bytes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bitstream/byte_source.h"
#include "platform/file_descriptor.h"
#include "platform/settings_store.h"

namespace gopscan {

struct file_part {
    int64_t size = 0;   // the file's size when the set was opened
    int64_t start = 0;  // position of its first byte in the set
    file_descriptor fd;
    std::string path;
};

class file_set final : public byte_source {
   public:
    // Opens `path` and, when `follow_numbered` is set, the numbered files that continue it.
    // Null when the first file can't be opened.
    static std::unique_ptr<file_set> open(const char* path, bool follow_numbered);

    int64_t tell() override;
    int64_t seek(int whence, int64_t offset) override;
    int32_t read(uint8_t* destination, int32_t count) override;
    // The bytes at a position are the files' own, whatever was read before.
    bool seek_keeps_bytes(int64_t target) override {
        (void)target;
        return true;
    }

    // Back where open left the set: its first byte is read next. Files kept open stay open.
    void rewind();

    int64_t total_size() const { return total_size_; }
    const std::vector<file_part>& parts() const { return parts_; }
    int32_t current_part() const { return current_part_; }

   private:
    file_set() = default;

    // A set of one part keeps its file open and passes every request straight to it; a set of
    // several keeps the files of the parts it used last open, at most max_open_parts, so that a
    // seek back into a part just read does not open it again.
    int64_t chain_tell();
    int64_t chain_seek(int whence, int64_t offset);
    int32_t chain_read(uint8_t* destination, int32_t count);
    // Opens part i, or keeps it open, as the one used last; false when it can't be opened.
    bool open_part(int32_t i);
    // The parts' bytes from the current position on, as read from their files.
    int32_t read_parts(uint8_t* destination, int32_t count);
    // The bytes kept from the last read, from recent_position_ on; afterwards the parts stand
    // at the end of those bytes when all of them were delivered.
    int32_t read_recent(uint8_t* destination, int32_t count);
    // Keeps the `count` bytes just read from position `from`, behind the recent_margin bytes
    // kept in front of them.
    void keep_recent(int64_t from, const uint8_t* bytes, int32_t count);
    bool holds_recent(int64_t position) const {
        return position >= recent_start_ &&
               position - recent_start_ < static_cast<int64_t>(recent_.size());
    }

    static constexpr size_t max_open_parts = 8;
    // The bytes of the last read and up to recent_margin bytes in front of them, when that read
    // went over more parts than stay open (else empty). A reader that reads on and then seeks
    // back a little in front of its last read (a scan that stops at a start code at the end of
    // one buffer, looks into the next, and reloads from that code) gets them from here instead
    // of opening every part it read since once more: the parts of a chain can be much smaller
    // than one read, far more than max_open_parts of them in it.
    static constexpr int64_t recent_margin = 0x10000;
    std::vector<uint8_t> recent_;
    int64_t recent_start_ = 0;      // position of recent_[0]
    int64_t recent_position_ = -1;  // the set's position while it lies in recent_, else -1
    int64_t total_size_ = 0;
    int32_t current_part_ = 0;  // equals parts_.size() at the end of the set
    // Whether the current part's file stands at the set's position; false for a part reached
    // by reading on from the one before, which is read from its start.
    bool positioned_ = false;
    // A single file's position, counted by the set rather than asked of the file: the same for
    // a regular file, and one that moves with the bytes read for a device, whose own stays 0.
    int64_t position_ = 0;
    std::vector<file_part> parts_;
    std::vector<int32_t> open_parts_;  // the parts whose files are open, used last at the back
};

// Opens the file set of `path`, following numbered files when the "file" setting asks for it.
std::unique_ptr<file_set> open_file_set(const char* path, const settings_store& settings);

// The file sets that the sources tried for one input open one after another, each as the
// "file" setting stands when it asks. A set asked for with the setting as it was for the last
// one is that set again, rewound, so that the parts of a chain are measured once per input and
// the files read last are still open; the last set is given out again only once nothing holds
// it any more.
class input_files {
   public:
    input_files(const char* path, const settings_store& settings)
        : path_(path), settings_(settings) {}

    const char* path() const { return path_.c_str(); }
    const settings_store& settings() const { return settings_; }

    // As open_file_set (the setting is read at every call). Null when the first file can't be
    // opened.
    std::unique_ptr<byte_source> open();
    // The size of the set open() gave last, as measured when it was opened: 0 for a file that
    // has no size (a device, a pipe).
    int64_t opened_size() const { return last_ ? last_->total_size() : 0; }

   private:
    std::string path_;
    const settings_store& settings_;
    std::shared_ptr<file_set> last_;
    bool last_follows_ = false;
};

// Advances `name` to the next name of a numbered chain: the last ASCII digit of the name part
// (after the last `separator`, before the last '.') is incremented with its carry, keeping the
// number's width. False, with `name` unchanged, when there is no digit or the number would have
// to grow (movie_9.vob, 999.mpg).
[[nodiscard]] bool next_numbered_name(std::string& name, char separator);

}  // namespace gopscan
