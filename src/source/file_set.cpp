// The file set: one file or a numbered chain of files as one stream of bytes.
#include "source/file_set.h"

#include <algorithm>
#include <cstring>

#include "platform/path.h"
#include "source/settings.h"

namespace gopscan {

bool next_numbered_name(std::string& name, char separator) {
    const char* begin = name.c_str();
    const char* name_start = begin;
    const char* last_dot = nullptr;
    for (const char* p = begin; *p != '\0'; p = next_character(p)) {
        if (*p == separator) {
            name_start = p + 1;
            last_dot = nullptr;
        } else if (*p == '.') {
            last_dot = p;
        }
    }
    const char* name_end = last_dot != nullptr ? last_dot : begin + name.size();

    const char* last_digit = nullptr;
    for (const char* p = name_start; p < name_end; p = next_character(p)) {
        if (*p >= '0' && *p <= '9') last_digit = p;
    }
    if (last_digit == nullptr) return false;

    auto last = static_cast<size_t>(last_digit - begin);
    auto first = static_cast<size_t>(name_start - begin);
    size_t i = last;
    while (name[i] == '9') {
        if (i == first) return false;  // 999.mpg: the width never grows
        --i;
    }
    if (name[i] < '0' || name[i] > '9') return false;  // a99.mpg
    ++name[i];
    std::fill(name.begin() + static_cast<std::ptrdiff_t>(i) + 1,
              name.begin() + static_cast<std::ptrdiff_t>(last) + 1, '0');
    return true;
}

std::unique_ptr<file_set> file_set::open(const char* path, bool follow_numbered) {
    file_descriptor fd = file_descriptor::open_for_reading(path);
    if (!fd.is_open()) return nullptr;

    std::unique_ptr<file_set> set(new file_set);
    std::string name = path;
    // Each file of a chain is opened once to measure it and closed again at once, so that a
    // long chain holds no descriptors.
    while (fd.is_open()) {
        int64_t size = std::max<int64_t>(fd.seek(seek_end, 0), 0);
        fd.close();
        set->parts_.push_back(
            file_part{.size = size, .start = set->total_size_, .fd = {}, .path = name});
        set->total_size_ += size;
        if (!follow_numbered || !next_numbered_name(name, native_separator)) break;
        fd = file_descriptor::open_for_reading(name.c_str());
    }

    if (set->parts_.size() == 1) {
        file_part& only = set->parts_.front();
        only.fd = file_descriptor::open_for_reading(only.path.c_str());
        if (!only.fd.is_open()) return nullptr;
    }
    return set;
}

std::unique_ptr<file_set> open_file_set(const char* path, const settings_store& settings) {
    return file_set::open(path, get_multi_file_flag(settings) != 0);
}

void file_set::rewind() {
    if (parts_.size() == 1) {
        if (parts_.front().fd.seek(seek_set, 0) >= 0) position_ = 0;
        return;
    }
    // As after open: a part not positioned is read from its start, skipping empty ones.
    current_part_ = 0;
    positioned_ = false;
    recent_.clear();
    recent_position_ = -1;
}

namespace {

// A source over a file set that others may share; it is the only one moving the set while
// it exists.
class shared_file_set final : public byte_source {
   public:
    explicit shared_file_set(std::shared_ptr<file_set> set) : set_(std::move(set)) {}

    int64_t tell() override { return set_->tell(); }
    int64_t seek(int whence, int64_t offset) override { return set_->seek(whence, offset); }
    int32_t read(uint8_t* destination, int32_t count) override {
        return set_->read(destination, count);
    }
    bool seek_keeps_bytes(int64_t target) override { return set_->seek_keeps_bytes(target); }

   private:
    std::shared_ptr<file_set> set_;
};

}  // namespace

std::unique_ptr<byte_source> input_files::open() {
    const bool follows = get_multi_file_flag(settings_) != 0;
    if (last_ && last_follows_ == follows && last_.use_count() == 1) {
        last_->rewind();
    } else {
        last_ = file_set::open(path_.c_str(), follows);
        last_follows_ = follows;
        if (!last_) return nullptr;
    }
    return std::make_unique<shared_file_set>(last_);
}

int64_t file_set::tell() {
    if (parts_.size() != 1) return chain_tell();
    return position_;
}

int64_t file_set::seek(int whence, int64_t offset) {
    if (parts_.size() != 1) return chain_seek(whence, offset);
    // No clamping for a single file: a target past the end is accepted, one before 0 fails.
    const int64_t target = parts_.front().fd.seek(whence, offset);
    if (target >= 0) position_ = target;
    return target;
}

int32_t file_set::read(uint8_t* destination, int32_t count) {
    if (parts_.size() != 1) return chain_read(destination, count);
    int32_t total = 0;
    while (total < count) {
        int32_t n = parts_.front().fd.read(destination + total, count - total);
        if (n <= 0) break;  // an error counts as the end of the data
        total += n;
    }
    position_ += total;
    return total;
}

int64_t file_set::chain_tell() {
    if (recent_position_ >= 0) return recent_position_;
    auto part_count = static_cast<int32_t>(parts_.size());
    if (current_part_ >= part_count) return total_size_;
    file_part& part = parts_[static_cast<size_t>(current_part_)];
    return part.start + (positioned_ && part.fd.is_open() ? part.fd.tell() : 0);
}

bool file_set::open_part(int32_t i) {
    file_part& part = parts_[static_cast<size_t>(i)];
    const auto used = std::find(open_parts_.begin(), open_parts_.end(), i);
    if (used != open_parts_.end()) open_parts_.erase(used);
    if (!part.fd.is_open()) {
        if (open_parts_.size() >= max_open_parts) {
            parts_[static_cast<size_t>(open_parts_.front())].fd.close();
            open_parts_.erase(open_parts_.begin());
        }
        part.fd = file_descriptor::open_for_reading(part.path.c_str());
        if (!part.fd.is_open()) return false;
    }
    open_parts_.push_back(i);
    return true;
}

int64_t file_set::chain_seek(int whence, int64_t offset) {
    auto part_count = static_cast<int32_t>(parts_.size());
    int64_t target = offset;
    if (whence == seek_cur) target = offset + chain_tell();
    if (whence == seek_end) target = offset + total_size_;
    target = std::clamp<int64_t>(target, 0, total_size_);
    recent_position_ = -1;

    // A part of size 0 never holds a target; a target at a part's start belongs to that part.
    // The last part starting at or before the target is the only one that can hold it.
    const auto after = std::upper_bound(
        parts_.begin(), parts_.end(), target,
        [](int64_t position, const file_part& part) { return position < part.start; });
    if (after != parts_.begin()) {
        const auto i = static_cast<int32_t>(after - parts_.begin()) - 1;
        file_part& part = parts_[static_cast<size_t>(i)];
        if (target < part.start + part.size) {
            current_part_ = i;
            if (holds_recent(target)) {
                positioned_ = false;
                recent_position_ = target;
                return target;
            }
            positioned_ = open_part(i);
            // A part that can't be opened leaves the set at its start; the next read retries.
            if (!positioned_) return part.start;
            part.fd.seek(seek_set, target - part.start);
            return target;
        }
    }
    current_part_ = part_count;
    positioned_ = false;
    return total_size_;
}

int32_t file_set::chain_read(uint8_t* destination, int32_t count) {
    const int64_t from = chain_tell();
    const int32_t kept = read_recent(destination, count);
    const int32_t first_part = current_part_;
    int32_t total = kept;
    // The parts go on from the end of the bytes kept unless the part there can't be opened.
    if (chain_tell() == from + total) total += read_parts(destination + total, count - total);
    if (total == kept) return total;
    // Only a read over more parts than stay open would cost opens to read again; the bytes of
    // one over fewer come back from files still open, and copying them would only cost time.
    if (current_part_ - first_part >= static_cast<int32_t>(max_open_parts)) {
        keep_recent(from, destination, total);
    } else {
        recent_.clear();
    }
    return total;
}

int32_t file_set::read_recent(uint8_t* destination, int32_t count) {
    if (recent_position_ < 0 || count <= 0) return 0;
    const int64_t recent_end = recent_start_ + static_cast<int64_t>(recent_.size());
    const auto n = static_cast<int32_t>(std::min<int64_t>(count, recent_end - recent_position_));
    const auto offset = static_cast<size_t>(recent_position_ - recent_start_);
    std::memcpy(destination, recent_.data() + offset, static_cast<size_t>(n));
    recent_position_ += n;
    if (recent_position_ == recent_end) chain_seek(seek_set, recent_end);
    return n;
}

void file_set::keep_recent(int64_t from, const uint8_t* bytes, int32_t count) {
    if (count <= 0) return;
    // Bytes whose positions do not follow one another (a part that ended before its measured
    // size) are not kept: their positions would be wrong.
    if (chain_tell() != from + count) {
        recent_.clear();
        return;
    }
    const int64_t recent_end = recent_start_ + static_cast<int64_t>(recent_.size());
    size_t before = 0;
    if (!recent_.empty() && from >= recent_start_ && from <= recent_end) {
        before = static_cast<size_t>(std::min(from - recent_start_, recent_margin));
        const auto in_front = static_cast<size_t>(from - recent_start_) - before;
        std::memmove(recent_.data(), recent_.data() + in_front, before);
    }
    recent_.resize(before + static_cast<size_t>(count));
    std::memcpy(recent_.data() + before, bytes, static_cast<size_t>(count));
    recent_start_ = from - static_cast<int64_t>(before);
}

int32_t file_set::read_parts(uint8_t* destination, int32_t count) {
    auto part_count = static_cast<int32_t>(parts_.size());
    int32_t total = 0;
    while (current_part_ < part_count && total < count) {
        file_part& part = parts_[static_cast<size_t>(current_part_)];
        if (!positioned_) {
            // An empty part was measured empty: reading it would end at once.
            if (part.size == 0) {
                ++current_part_;
                continue;
            }
            const bool was_open = part.fd.is_open();
            if (!open_part(current_part_)) break;
            if (was_open) part.fd.seek(seek_set, 0);  // kept open from an earlier read
            positioned_ = true;
        }
        int32_t n = part.fd.read(destination + total, count - total);
        if (n <= 0) {
            // The end of this file (or an error, taken as its end): go on with the next part.
            ++current_part_;
            positioned_ = false;
            continue;
        }
        total += n;
    }
    return total;
}

}  // namespace gopscan
