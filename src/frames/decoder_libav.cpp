// libavcodec behind the decoder interface; with libav_handles.h, the only file of the library
// that includes its headers.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>

#include "frames/decoder.h"
#include "frames/libav_handles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace gopscan {

namespace {

int32_t chroma_format_of(AVPixelFormat format) {
    switch (format) {
        case AV_PIX_FMT_YUV422P:
            return 2;
        case AV_PIX_FMT_YUV444P:
            return 3;
        default:
            return 1;
    }
}

// Picture buffers shared by every decoder of one factory (one frame source), so that a buffer
// one decoder gave out and the cache gave up serves whichever decoder needs one next: the
// buffers in being are never more than the most that were held at once (the cache's frames, the
// caller's, each decoder's references and the picture it decodes), where a pool per decoder
// would keep each decoder's own high-water mark besides. Safe to share between threads: each
// pool of libavutil is, and the choice of pool is made under a lock.
class shared_buffers {
   public:
    shared_buffers() = default;
    shared_buffers(const shared_buffers&) = delete;
    shared_buffers& operator=(const shared_buffers&) = delete;
    ~shared_buffers() {
        // A pool goes once the last of its buffers comes back, which may be after this.
        for (sized& pool : pools_) av_buffer_pool_uninit(&pool.pool);
    }

    // A buffer of `size` bytes; null when none can be had.
    AVBufferRef* get(size_t size) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = std::find_if(pools_.begin(), pools_.end(),
                                  [size](const sized& pool) { return pool.size == size; });
        if (found == pools_.end()) {
            // A stream whose size changes: the pool of the oldest size is let go.
            if (pools_.size() == kept_sizes) {
                av_buffer_pool_uninit(&pools_.front().pool);
                pools_.pop_front();
            }
            AVBufferPool* pool = av_buffer_pool_init(size, nullptr);
            if (pool == nullptr) return nullptr;
            pools_.push_back({size, pool});
            found = std::prev(pools_.end());
        }
        return av_buffer_pool_get(found->pool);
    }

   private:
    static constexpr size_t kept_sizes = 2;
    struct sized {
        size_t size;
        AVBufferPool* pool;
    };
    std::mutex mutex_;
    std::deque<sized> pools_;
};

// Rows start on this boundary, as libavcodec's own buffers' do on any machine it runs on.
constexpr int row_alignment = 64;

size_t aligned_up(size_t bytes) {
    return (bytes + row_alignment - 1) / row_alignment * row_alignment;
}

// Buffers from the shared pool, laid out as libavcodec's own (its aligned sizes, rows on
// 64 bytes), and cleared: samples the decoder never writes (libavcodec leaves a damaged field
// picture's macroblocks unconcealed, skips the prediction of a motion vector pointing outside
// the picture, and predicts from references it never decoded) are then zero whatever the
// buffer held before, so a frame is the same however it is reached, and a field picture is
// found damaged by what is left cleared. Each buffer is cleared whole: the macroblocks reach
// below the picture (a 1080-line picture is coded as 1088 lines), and what a damaged picture
// leaves there a later one may predict from. Clearing costs about a twentieth of a picture's
// decoding.
int cleared_buffer(AVCodecContext* context, AVFrame* frame, int /*flags*/) {
    auto* buffers = static_cast<shared_buffers*>(context->opaque);
    const auto format = static_cast<AVPixelFormat>(frame->format);
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    if (descriptor == nullptr || frame->width <= 0 || frame->height <= 0) return AVERROR(EINVAL);
    int width = frame->width;
    int height = frame->height;
    int linesize_align[AV_NUM_DATA_POINTERS] = {};
    avcodec_align_dimensions2(context, &width, &height, linesize_align);
    int linesizes[4] = {};
    // Widened until every row is aligned, as libavcodec widens its own.
    for (int tries = 0;; ++tries) {
        if (av_image_fill_linesizes(linesizes, format, width) < 0 || tries == 8)
            return AVERROR(EINVAL);
        if (std::all_of(linesizes, linesizes + 4, [](int l) { return l % row_alignment == 0; }))
            break;
        width += width & ~(width - 1);
    }
    // The decoders give planar pictures only: the chroma planes have their own rows.
    size_t sizes[4] = {};
    for (int i = 0; i < 4; ++i) {
        const int shift = i == 1 || i == 2 ? descriptor->log2_chroma_h : 0;
        sizes[static_cast<size_t>(i)] =
            static_cast<size_t>(linesizes[i]) * static_cast<size_t>(AV_CEIL_RSHIFT(height, shift));
    }
    // Each plane with 16 bytes behind it that the decoder may read, as libavcodec allows.
    size_t total = row_alignment;
    for (size_t plane_size : sizes) total += aligned_up(plane_size + 16);
    AVBufferRef* buffer = buffers->get(total);
    if (buffer == nullptr) return AVERROR(ENOMEM);
    frame->buf[0] = buffer;
    const auto address = reinterpret_cast<uintptr_t>(buffer->data);
    uint8_t* at = buffer->data + (aligned_up(address) - address);
    for (int i = 0; i < 4; ++i) {
        frame->data[i] = sizes[i] > 0 ? at : nullptr;
        frame->linesize[i] = sizes[i] > 0 ? linesizes[i] : 0;
        at += aligned_up(sizes[static_cast<size_t>(i)] + 16);
    }
    frame->extended_data = frame->data;
    std::memset(buffer->data, 0, buffer->size);
    return 0;
}

// Whether some macroblock of a field was never written: 16 lines of that field, 16 samples
// wide, all still zero in luma. Decoded video holds no such block (black is 16).
bool has_unwritten_field_block(const AVFrame& f) {
    const uint8_t* luma = f.data[0];
    const int stride = f.linesize[0];
    for (int field = 0; field < 2; ++field) {
        for (int top = field; top + 30 < f.height; top += 32) {
            for (int left = 0; left + 16 <= f.width; left += 16) {
                bool zero = true;
                for (int line = 0; zero && line < 16; ++line) {
                    const uint8_t* row = luma + static_cast<ptrdiff_t>(top + 2 * line) * stride;
                    zero =
                        std::all_of(row + left, row + left + 16, [](uint8_t v) { return v == 0; });
                }
                if (zero) return true;
            }
        }
    }
    return false;
}

class av_decoder final : public decoder {
   public:
    av_decoder(context_ptr context, bool mpeg1)
        : context_(std::move(context)), packet_(av_packet_alloc()), mpeg1_(mpeg1) {}

    bool ready() const { return packet_ != nullptr; }
    bool mpeg1() const override { return mpeg1_; }

    bool send(std::span<const uint8_t> bytes, int64_t tag, bool fields) override {
        if (fields) field_tags_.insert(tag);
        if (bytes.size() > size_t{INT32_MAX} - AV_INPUT_BUFFER_PADDING_SIZE) return false;
        // The packet's buffer needs zeroed padding behind the bytes.
        if (av_new_packet(packet_.get(), static_cast<int>(bytes.size())) < 0) return false;
        std::copy(bytes.begin(), bytes.end(), packet_->data);
        packet_->pts = tag;
        packet_->dts = AV_NOPTS_VALUE;
        int result = avcodec_send_packet(context_.get(), packet_.get());
        while (result == AVERROR(EAGAIN)) {
            // Output is waiting: take it first, then the decoder takes the packet.
            if (!take_output()) break;
            result = avcodec_send_packet(context_.get(), packet_.get());
        }
        av_packet_unref(packet_.get());
        take_output();
        return result >= 0;
    }

    void send_end() override {
        avcodec_send_packet(context_.get(), nullptr);
        take_output();
    }

    bool receive(decoded_picture& picture) override {
        if (ready_.empty()) return false;
        picture = std::move(ready_.front());
        ready_.pop_front();
        return true;
    }

    void flush() override {
        avcodec_flush_buffers(context_.get());
        ready_.clear();
        field_tags_.clear();
    }

   private:
    // Moves every finished picture into ready_. False when there was none.
    bool take_output() {
        bool any = false;
        for (;;) {
            frame_ptr frame(av_frame_alloc());
            if (!frame) return any;
            if (avcodec_receive_frame(context_.get(), frame.get()) < 0) return any;
            any = true;
            // libavcodec conceals nothing of a damaged field picture, and flags nothing.
            const bool fields = field_tags_.erase(frame->pts) > 0;
            const bool unwritten =
                fields && frame->decode_error_flags == 0 && has_unwritten_field_block(*frame);
            ready_.push_back(to_picture(std::move(frame)));
            if (unwritten) ready_.back().corrupt = true;
        }
    }

    static decoded_picture to_picture(frame_ptr frame) {
        decoded_picture picture;
        const AVFrame& f = *frame;
        picture.tag = f.pts;
        picture.width = f.width;
        picture.height = f.height;
        const auto format = static_cast<AVPixelFormat>(f.format);
        picture.chroma_format = chroma_format_of(format);
        const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
        const int shift_x = descriptor ? descriptor->log2_chroma_w : 1;
        const int shift_y = descriptor ? descriptor->log2_chroma_h : 1;
        for (int i = 0; i < 3; ++i) {
            const int32_t width = i == 0 ? f.width : AV_CEIL_RSHIFT(f.width, shift_x);
            const int32_t height = i == 0 ? f.height : AV_CEIL_RSHIFT(f.height, shift_y);
            picture.planes[static_cast<size_t>(i)] = {f.data[i], f.linesize[i], width, height};
        }
        picture.decode_error_flags = f.decode_error_flags;
        picture.corrupt = (f.flags & AV_FRAME_FLAG_CORRUPT) != 0;
        picture.owner = std::shared_ptr<const void>(frame.release(), [](const void* p) {
            AVFrame* owned = static_cast<AVFrame*>(const_cast<void*>(p));
            av_frame_free(&owned);
        });
        return picture;
    }

    context_ptr context_;
    packet_ptr packet_;
    bool mpeg1_;
    std::deque<decoded_picture> ready_;
    std::set<int64_t> field_tags_;  // pictures fed as field pictures, not come out yet
};

class av_decoders final : public decoder_factory {
   public:
    std::unique_ptr<decoder> open(bool mpeg1, int32_t threads, std::string& error) const override;

   private:
    // Outlives the decoders: the factory is made before them and goes after them.
    mutable shared_buffers buffers_;
};

std::unique_ptr<decoder> av_decoders::open(bool mpeg1, int32_t threads, std::string& error) const {
    const AVCodec* codec =
        avcodec_find_decoder(mpeg1 ? AV_CODEC_ID_MPEG1VIDEO : AV_CODEC_ID_MPEG2VIDEO);
    if (!codec) {
        error = "libavcodec has no MPEG video decoder";
        return nullptr;
    }
    context_ptr context(avcodec_alloc_context3(codec));
    if (!context) {
        error = "out of memory";
        return nullptr;
    }
    // The library prints nothing, and leaves the process's log level to its host: this
    // context's messages are lowered below the most verbose level, and damage shows in the
    // frames' error flags instead.
    context->log_level_offset = AV_LOG_TRACE + 8 - AV_LOG_PANIC;
    context->thread_count = threads < 1 ? 1 : threads;
    // Slice threads only: frame threads would delay the output without changing it.
    context->thread_type = FF_THREAD_SLICE;
    // Every picture comes out as soon as it is decoded, an I or P picture too, instead of once
    // the next one is decoded: the frame source places pictures by their tags, not by the order
    // they come out in, so a frame asked for costs no decoding beyond its own picture.
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context->get_buffer2 = cleared_buffer;
    context->opaque = &buffers_;
    const int result = avcodec_open2(context.get(), codec, nullptr);
    if (result < 0) {
        error = "the decoder can't be opened: " + av_message(result);
        return nullptr;
    }
    auto adapter = std::make_unique<av_decoder>(std::move(context), mpeg1);
    if (!adapter->ready()) {
        error = "out of memory";
        return nullptr;
    }
    return adapter;
}

}  // namespace

std::unique_ptr<decoder_factory> make_libav_decoders() { return std::make_unique<av_decoders>(); }

}  // namespace gopscan
