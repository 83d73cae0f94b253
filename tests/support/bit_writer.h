// Writes fields of any width, most significant bit first, for hand-made streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace gopscan::testing {

class bit_writer {
   public:
    // Appends the low `bits` bits of `value`.
    bit_writer& put(uint64_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            if (bit_count_ % 8 == 0) bytes_.push_back(0);
            if ((value >> i) & 1) bytes_.back() |= static_cast<uint8_t>(0x80 >> (bit_count_ % 8));
            ++bit_count_;
        }
        return *this;
    }
    // Pads with zero bits to the next byte boundary.
    bit_writer& align() {
        bit_count_ = (bit_count_ + 7) / 8 * 8;
        return *this;
    }
    bit_writer& bytes(const std::vector<uint8_t>& more) {
        align();
        bytes_.insert(bytes_.end(), more.begin(), more.end());
        bit_count_ += 8 * more.size();
        return *this;
    }
    bit_writer& start_code(uint8_t code) { return bytes({0x00, 0x00, 0x01, code}); }

    const std::vector<uint8_t>& data() const { return bytes_; }

   private:
    std::vector<uint8_t> bytes_;
    size_t bit_count_ = 0;
};

}  // namespace gopscan::testing
