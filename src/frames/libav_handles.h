// Owning handles of libavcodec's frames, packets and contexts, and its error texts: shared by
// the decoder and glframe's PNG encoder, the two places that include libavcodec.
#pragma once

#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

namespace gopscan {

inline std::string av_message(int result) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(result, text, sizeof text);
    return text;
}

struct av_frame_deleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct av_packet_deleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct av_context_deleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
using frame_ptr = std::unique_ptr<AVFrame, av_frame_deleter>;
using packet_ptr = std::unique_ptr<AVPacket, av_packet_deleter>;
using context_ptr = std::unique_ptr<AVCodecContext, av_context_deleter>;

}  // namespace gopscan
