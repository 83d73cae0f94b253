// A byte source over bytes in memory, for everything above the file set.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "bitstream/byte_source.h"

namespace gopscan::testing {

class memory_source final : public byte_source {
   public:
    // `max_read` caps every read, to exercise callers with short reads.
    explicit memory_source(std::vector<uint8_t> bytes, int32_t max_read = INT32_MAX)
        : bytes_(std::move(bytes)), max_read_(max_read) {}

    int64_t tell() override { return position_; }
    int64_t seek(int whence, int64_t offset) override {
        int64_t base = whence == seek_cur ? position_ : whence == seek_end ? size() : 0;
        position_ = std::clamp<int64_t>(base + offset, 0, size());
        return position_;
    }
    int32_t read(uint8_t* destination, int32_t count) override {
        auto n = static_cast<int32_t>(std::min<int64_t>({count, max_read_, size() - position_}));
        if (n > 0) std::memcpy(destination, bytes_.data() + position_, static_cast<size_t>(n));
        position_ += n;
        return n;
    }

   private:
    int64_t size() const { return static_cast<int64_t>(bytes_.size()); }
    std::vector<uint8_t> bytes_;
    int32_t max_read_;
    int64_t position_ = 0;
};

// One read of up to `count` bytes from any source, as the bytes delivered.
inline std::vector<uint8_t> read_chunk(byte_source& source, int32_t count) {
    std::vector<uint8_t> out(static_cast<size_t>(count));
    out.resize(static_cast<size_t>(std::max(source.read(out.data(), count), 0)));
    return out;
}

}  // namespace gopscan::testing
