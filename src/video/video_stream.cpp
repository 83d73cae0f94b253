// The video bit reader, its start-code search, and the choice of source for an input.
#include "video/video_stream.h"

#include <cstring>
#include <new>

#include "source/file_set.h"
#include "source/pes_packet.h"
#include "source/ps_source.h"
#include "source/ts_source.h"
#include "video/start_code.h"

namespace gopscan {

video_stream::video_stream()
    : storage_(new uint8_t[carry_size + video_buffer_size + carry_size]()) {
    read_pointer_ = buffer();
}

void video_stream::attach(std::unique_ptr<byte_source> source) {
    source_ = std::move(source);
    buffer_position_ = 0;
    bit_window_ = 0;
    bit_count_ = 0;
    std::memset(storage_.get(), 0, carry_size);
    stream_size_ = source_->seek(seek_end, 0);
    source_->seek(seek_set, 0);
    buffer_fill_ = source_->read(buffer(), video_buffer_size);
    source_position_ = source_->tell();
    read_pointer_ = buffer();
    refill_window();
}

bool video_stream::load_buffer() {
    buffer_position_ = source_position_;
    buffer_fill_ = source_->read(buffer(), video_buffer_size);
    source_position_ = source_->tell();
    read_pointer_ = buffer();
    return buffer_fill_ > 0;
}

bool video_stream::next_start_code() {
    // Step back to the first whole byte still held in the window. A buffer loaded by a refill
    // carried nothing, so bytes that lie in the carry area are written back from the window.
    const int k = bit_count_ / 8;
    read_pointer_ -= k;
    if (read_pointer_ < buffer()) {
        auto* p = const_cast<uint8_t*>(read_pointer_);
        for (int i = 0; i < k; ++i) p[i] = static_cast<uint8_t>(bit_window_ >> (8 * (k - 1 - i)));
    }

    const uint8_t* found = find_start_code(read_pointer_, buffer() + buffer_fill_);
    while (found == nullptr) {
        // Carry the 8 bytes that end the run carry area + buffer; the search has not yet tested
        // the last two as the start of a prefix.
        std::memmove(storage_.get(), buffer() + buffer_fill_ - carry_size, carry_size);
        read_pointer_ = buffer() - 2;
        buffer_position_ = source_position_;
        buffer_fill_ = source_->read(buffer(), video_buffer_size);
        source_position_ = source_->tell();
        if (buffer_fill_ <= 0) {
            buffer_fill_ = 0;
            bit_window_ = 0;
            bit_count_ = 0;
            return false;
        }
        found = find_start_code(buffer() - 2, buffer() + buffer_fill_);
    }
    read_pointer_ = found;
    bit_count_ = 0;
    refill_window();
    return true;
}

int64_t video_stream::tell() const {
    const int64_t j = (read_pointer_ - buffer()) - bit_count_ / 8;
    if (j >= 0) return source_position_ - buffer_fill_ + j;
    return buffer_position_ + j;
}

int64_t video_stream::seek(int whence, int64_t offset) {
    source_->seek(whence, offset);
    buffer_fill_ = source_->read(buffer(), video_buffer_size);
    source_position_ = source_->tell();
    read_pointer_ = buffer();
    bit_count_ = 0;
    refill_window();
    return tell();
}

bool open_video_stream(const char* path, video_stream& stream) {
    try {
        std::unique_ptr<byte_source> source = open_ts_source(path, kind_video);
        if (!source) source = open_ps_source(path, kind_video);
        if (!source) source = open_file_set(path);
        if (!source) return false;
        stream.attach(std::move(source));
        return true;
    } catch (const std::bad_alloc&) {
        stream.close();
        return false;
    }
}

}  // namespace gopscan
