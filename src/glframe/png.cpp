// PNG encoding of decoded frames through libswscale and libavcodec's PNG encoder.
#include "glframe/png.h"

#include <memory>

#include "frames/libav_handles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace gopscan {

namespace {

// Values without a case of their own, 5 and 6 among them, take the BT.601 matrix, so an unexpected
// number still yields a picture rather than an error.
int colorspace_of(int32_t matrix_coefficients) {
    switch (matrix_coefficients) {
        case 1:
            return SWS_CS_ITU709;
        case 4:
            return SWS_CS_FCC;
        case 7:
            return SWS_CS_SMPTE240M;
        default:
            return SWS_CS_ITU601;
    }
}

// Infers the subsampling from the size of plane 1 alone; plane 2 is taken to match. With 720x576
// luma, 360x576 chroma gives 4:2:2 and 360x288 gives 4:2:0.
AVPixelFormat pixel_format_of(const decoded_frame& frame) {
    const frame_plane& luma = frame.planes[0];
    const frame_plane& chroma = frame.planes[1];
    if (chroma.height == luma.height) {
        return chroma.width == luma.width ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV422P;
    }
    return AV_PIX_FMT_YUV420P;
}

}  // namespace

bool encode_png(const decoded_frame& frame, int32_t matrix_coefficients, std::vector<uint8_t>& png,
                std::string& error) {
    const int width = frame.planes[0].width;
    const int height = frame.planes[0].height;
    frame_ptr rgb(av_frame_alloc());
    if (!rgb) {
        error = "out of memory";
        return false;
    }
    // av_frame_get_buffer sizes the allocation from these three fields, so they must be set first.
    rgb->format = AV_PIX_FMT_RGB24;
    rgb->width = width;
    rgb->height = height;
    if (av_frame_get_buffer(rgb.get(), 0) < 0) {
        error = "out of memory";
        return false;
    }
    // Both sizes are equal, so the picture keeps its dimensions and only subsampled chroma is
    // interpolated.
    SwsContext* scaler = sws_getContext(
        width, height, pixel_format_of(frame), width, height, AV_PIX_FMT_RGB24,
        SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
    if (!scaler) {
        error = "the picture can't be converted to RGB";
        return false;
    }
    const int* coefficients = sws_getCoefficients(colorspace_of(matrix_coefficients));
    // Studio range in (0), full range out (1).
    sws_setColorspaceDetails(scaler, coefficients, 0, coefficients, 1, 0, 1 << 16, 1 << 16);
    const uint8_t* source[4] = {frame.planes[0].data, frame.planes[1].data, frame.planes[2].data,
                                nullptr};
    const int strides[4] = {frame.planes[0].stride, frame.planes[1].stride, frame.planes[2].stride,
                            0};
    sws_scale(scaler, source, strides, 0, height, rgb->data, rgb->linesize);
    sws_freeContext(scaler);

    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    // A missing codec also ends as a null context, so one check covers both.
    context_ptr context(codec ? avcodec_alloc_context3(codec) : nullptr);
    if (!context) {
        error = "libavcodec has no PNG encoder";
        return false;
    }
    context->width = width;
    context->height = height;
    context->pix_fmt = AV_PIX_FMT_RGB24;
    // Opening a video encoder requires a time base, though a single image has no timing.
    context->time_base = {1, 25};
    int result = avcodec_open2(context.get(), codec, nullptr);
    packet_ptr packet(av_packet_alloc());
    // The first negative result skips the remaining calls and reaches the message below.
    if (result >= 0 && packet) result = avcodec_send_frame(context.get(), rgb.get());
    if (result >= 0 && packet) result = avcodec_receive_packet(context.get(), packet.get());
    if (result < 0 || !packet) {
        error = "the PNG encoder failed: " + av_message(result);
        return false;
    }
    // The only write to png, so every failure leaves the caller's bytes unchanged.
    png.assign(packet->data, packet->data + packet->size);
    return true;
}

}  // namespace gopscan
