// Counts the pictures the frame source feeds libavcodec, from outside the frame source.
#include "fed_counter.h"

#include <dlfcn.h>

#include <atomic>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

std::atomic<int64_t> fed{0};

}  // namespace

namespace gopscan::bench {

int64_t pictures_fed() { return fed.load(std::memory_order_relaxed); }

}  // namespace gopscan::bench

// A program's own definition of a shared library's function is the one its calls bind to (the
// frame source is linked in statically), so this counts every packet the frame source sends and
// hands it on to libavcodec's definition, the next in the lookup order.
extern "C" int avcodec_send_packet(AVCodecContext* context, const AVPacket* packet) {
    using send_function = int (*)(AVCodecContext*, const AVPacket*);
    static const auto real =
        reinterpret_cast<send_function>(dlsym(RTLD_NEXT, "avcodec_send_packet"));
    const int result = real(context, packet);
    if (packet != nullptr && packet->size > 0 && result != AVERROR(EAGAIN))
        fed.fetch_add(1, std::memory_order_relaxed);
    return result;
}
