// The bit reader over a byte source that all video parsing goes through, with its start-code
// search and its position.
#pragma once

#include <cstdint>
#include <memory>

#include "source/byte_source.h"

namespace gopscan {

inline constexpr int32_t video_buffer_size = 0x80000;
inline constexpr int32_t carry_size = 8;

class video_stream {
   public:
    video_stream();

    // Takes `source` as the stream's source, measures it, rewinds it and loads the first buffer.
    void attach(std::unique_ptr<byte_source> source);
    // Closes the source chain. The stream may be attached again afterwards.
    void close() { source_.reset(); }
    bool is_open() const { return source_ != nullptr; }

    // The next n bits (0 to 32), consumed. Past the end of the data missing bits read as zero.
    uint32_t read_bits(int n) {
        if (n == 0) return 0;
        uint32_t result = 0;
        while (n > bit_count_) {
            // All remaining bits go to the top of the n-bit value.
            if (bit_count_ > 0) result |= bit_window_ << (n - bit_count_);
            n -= bit_count_;
            bit_count_ = 0;
            refill_window();
            if (bit_count_ == 0) return result;
        }
        result |= bit_window_ >> (bit_count_ - n);
        bit_count_ -= n;
        refill_window();
        return result;
    }

    // The next n bits without consuming them; bits the window does not hold read as zero.
    uint32_t show_bits(int n) const {
        if (n == 0) return 0;  // a full window would otherwise be shifted by 32
        if (n <= bit_count_) return bit_window_ >> (bit_count_ - n);
        return n - bit_count_ >= 32 ? 0 : bit_window_ << (n - bit_count_);
    }

    // False when the data ended before n bits were skipped.
    bool skip_bits(int n) {
        while (n > bit_count_) {
            n -= bit_count_;
            bit_count_ = 0;
            refill_window();
            if (bit_count_ == 0) return false;
        }
        bit_count_ -= n;
        refill_window();
        return true;
    }

    // Moves to the next byte-aligned start code at or after the first unconsumed byte, without
    // consuming it: afterwards show_bits(32) is the whole code. False at the end of the data,
    // which then leaves the window empty: every later search finds nothing until a seek.
    bool next_start_code();

    // Source position of the first byte none of whose bits have been consumed.
    int64_t tell() const;
    // Hands the seek to the source unchanged, reloads and returns tell().
    int64_t seek(int whence, int64_t offset);

    int64_t stream_size() const { return stream_size_; }
    int bit_count() const { return bit_count_; }

   private:
    uint8_t* buffer() { return storage_.get() + carry_size; }
    const uint8_t* buffer() const { return storage_.get() + carry_size; }

    // Tops the window up with whole bytes while 8 bits are free, loading the next buffer when
    // this one is used up. Never touches the carry area.
    void refill_window() {
        bit_window_ &= bit_count_ == 0 ? 0 : ~uint32_t{0} >> (32 - bit_count_);
        // With 4 bytes left in the buffer the whole bytes that fit are taken in one step.
        const int free_bytes = (32 - bit_count_) / 8;
        if (free_bytes > 0 && buffer() + buffer_fill_ - read_pointer_ >= 4) {
            const uint32_t next = uint32_t{read_pointer_[0]} << 24 |
                                  uint32_t{read_pointer_[1]} << 16 |
                                  uint32_t{read_pointer_[2]} << 8 | read_pointer_[3];
            const int bits = 8 * free_bytes;
            bit_window_ = (bits == 32 ? 0 : bit_window_ << bits) | next >> (32 - bits);
            bit_count_ += bits;
            read_pointer_ += free_bytes;
            return;
        }
        while (bit_count_ <= 24) {
            if (read_pointer_ >= buffer() + buffer_fill_ && !load_buffer()) return;
            bit_window_ = bit_window_ << 8 | *read_pointer_++;
            bit_count_ += 8;
        }
    }
    bool load_buffer();

    int64_t stream_size_ = 0;
    // The source's position just before the current buffer was loaded by a refill or a search:
    // bytes in the carry area are counted back from it.
    int64_t buffer_position_ = 0;
    // The source's tell after the last read or seek. Only this reader moves its source, so the
    // value stays right until the next one; asking the source each time would cost a call down
    // the chain (and for a file a system call) per start code.
    int64_t source_position_ = 0;
    uint32_t bit_window_ = 0;  // the low bit_count_ bits are unread, all above them zero
    int32_t buffer_fill_ = 0;
    int32_t bit_count_ = 0;
    // The floor(bit_count_ / 8) bytes in front of read_pointer_ are the whole bytes held in the
    // window. It lies at most 2 bytes in front of the buffer after every operation, so stepping
    // back over the window's at most 4 whole bytes stays inside the carry area.
    const uint8_t* read_pointer_ = nullptr;
    // The carry area, the buffer and a little slack, as one contiguous run of bytes.
    std::unique_ptr<uint8_t[]> storage_;
    std::unique_ptr<byte_source> source_;
};

// Opens the video elementary stream of the file at `path`: a transport stream, a program
// stream, or else the plain file (set). False when no source accepts the file.
[[nodiscard]] bool open_video_stream(const char* path, video_stream& stream);
inline void close_video_stream(video_stream& stream) { stream.close(); }

}  // namespace gopscan
