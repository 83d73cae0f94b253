/* A library to preload into any program that decodes through libavcodec (ffms2_bench, frame_bench,
 * glframe, ffmpeg): it counts the packets handed to avcodec_send_packet and the frames
 * avcodec_receive_frame gives, times the calls (the decoding happens inside them), and prints
 * the totals to the standard error when the program ends:
 *
 *     LD_PRELOAD=build/bench/bench/libavcodec_time.so build/bench/bench/ffms2_bench INPUT FRAMES
 *     libavcodec_time: 595 packets, 395 pictures decoded, 295 frames out, 1.586 s inside
 *
 * What share of a program's time libavcodec takes, and how many of the packets it is given it
 * decodes (a picture it decodes takes a buffer; one it skips, such as a B picture without its
 * references after a seek, takes none), whoever the caller is. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <libavcodec/avcodec.h>
#include <stdio.h>
#include <time.h>

static long packets, frames_out, pictures;
static double inside;
static int (*callers_get_buffer)(AVCodecContext*, AVFrame*, int);

/* Every picture the decoder decodes takes a buffer: counted on the way to the caller's own
 * allocator (or libavcodec's default one). */
static int counting_get_buffer(AVCodecContext* context, AVFrame* frame, int flags) {
    ++pictures;
    return callers_get_buffer(context, frame, flags);
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

int avcodec_send_packet(AVCodecContext* context, const AVPacket* packet) {
    static int (*real)(AVCodecContext*, const AVPacket*);
    if (!real) real = (int (*)(AVCodecContext*, const AVPacket*))dlsym(RTLD_NEXT, __func__);
    if (context->get_buffer2 != counting_get_buffer) {
        /* One caller's allocator per process: every program measured has one. */
        callers_get_buffer = context->get_buffer2;
        context->get_buffer2 = counting_get_buffer;
    }
    const double start = now();
    const int result = real(context, packet);
    inside += now() - start;
    if (packet && packet->size > 0 && result != AVERROR(EAGAIN)) ++packets;
    return result;
}

int avcodec_receive_frame(AVCodecContext* context, AVFrame* frame) {
    static int (*real)(AVCodecContext*, AVFrame*);
    if (!real) real = (int (*)(AVCodecContext*, AVFrame*))dlsym(RTLD_NEXT, __func__);
    const double start = now();
    const int result = real(context, frame);
    inside += now() - start;
    if (result == 0) ++frames_out;
    return result;
}

__attribute__((destructor)) static void report(void) {
    fprintf(stderr,
            "libavcodec_time: %ld packets, %ld pictures decoded, %ld frames out, %.3f s inside\n",
            packets, pictures, frames_out, inside);
}
