/* ffms2's random-frame time on one input, for bench/ffms2_vs.py to set beside frame_bench's:
 * indexes the input (not timed), opens one video source (one decoder thread, normal seeking),
 * gets its last frame (which opens the decoder, as frame_bench's kept source does), then asks for
 * each of FRAMES in the order given and prints one line per frame and the mean and p95 ms. With
 * --md5 each line carries the frame's MD5 over its planes (Y, Cb, Cr, row by row at each plane's
 * width, as glframe --md5 hashes them), computed after the frame's time is taken.
 *
 *   ffms2_bench [--md5] INPUT FRAMES       (FRAMES: comma-separated frame numbers)
 */
#define _POSIX_C_SOURCE 199309L /* clock_gettime */

#include <ffms.h>
#include <libavutil/md5.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return 1e3 * (double)t.tv_sec + 1e-6 * (double)t.tv_nsec;
}

static int fail(const char* input, const FFMS_ErrorInfo* error) {
    fprintf(stderr, "ffms2_bench: %s: %s\n", input, error->Buffer);
    return 1;
}

static int by_value(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

/* The frame's MD5 as 32 hex digits into hex; 0 when its pixel format is unknown. */
static int frame_md5(const FFMS_Frame* frame, char hex[33]) {
    const AVPixFmtDescriptor* format = av_pix_fmt_desc_get(frame->EncodedPixelFormat);
    struct AVMD5* md5 = av_md5_alloc();
    if (format == NULL || md5 == NULL) {
        av_free(md5);
        return 0;
    }
    av_md5_init(md5);
    for (int plane = 0; plane < 3; ++plane) {
        const int width =
            plane == 0 ? frame->EncodedWidth : -((-frame->EncodedWidth) >> format->log2_chroma_w);
        const int height =
            plane == 0 ? frame->EncodedHeight : -((-frame->EncodedHeight) >> format->log2_chroma_h);
        for (int row = 0; row < height; ++row)
            av_md5_update(md5, frame->Data[plane] + (ptrdiff_t)row * frame->Linesize[plane],
                          (size_t)width);
    }
    uint8_t digest[16];
    av_md5_final(md5, digest);
    av_free(md5);
    for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return 1;
}

int main(int argc, char** argv) {
    const int with_md5 = argc > 1 && strcmp(argv[1], "--md5") == 0;
    if (argc != 3 + with_md5) {
        fputs("usage: ffms2_bench [--md5] INPUT FRAMES\n", stderr);
        return 2;
    }
    const char* input = argv[1 + with_md5];
    char* list = argv[2 + with_md5];
    size_t count = 1;
    for (const char* c = list; *c; ++c) count += *c == ',';
    int* numbers = malloc(count * sizeof *numbers);
    double* times = malloc(count * sizeof *times);
    if (numbers == NULL || times == NULL) return 1;
    count = 0;
    for (char* word = strtok(list, ","); word != NULL; word = strtok(NULL, ","))
        numbers[count++] = atoi(word);

    char message[1024] = "";
    FFMS_ErrorInfo error = {FFMS_ERROR_SUCCESS, FFMS_ERROR_SUCCESS, sizeof message, message};
    FFMS_Init(0, 0);
    const double indexing = now_ms();
    FFMS_Indexer* indexer = FFMS_CreateIndexer(input, &error);
    if (indexer == NULL) return fail(input, &error);
    FFMS_Index* index = FFMS_DoIndexing2(indexer, FFMS_IEH_ABORT, &error); /* frees the indexer */
    if (index == NULL) return fail(input, &error);
    const int track = FFMS_GetFirstTrackOfType(index, FFMS_TYPE_VIDEO, &error);
    if (track < 0) return fail(input, &error);
    FFMS_VideoSource* source =
        FFMS_CreateVideoSource(input, track, index, 1, FFMS_SEEK_NORMAL, &error);
    if (source == NULL) return fail(input, &error);
    const int frames = FFMS_GetVideoProperties(source)->NumFrames;
    printf("index_seconds %.3f\n", (now_ms() - indexing) / 1e3);
    printf("frames %d\n", frames);
    if (FFMS_GetFrame(source, frames - 1, &error) == NULL) return fail(input, &error);

    for (size_t i = 0; i < count; ++i) {
        const double asked = now_ms();
        const FFMS_Frame* frame = FFMS_GetFrame(source, numbers[i], &error);
        times[i] = now_ms() - asked;
        char hex[33] = "-";
        if (frame != NULL && with_md5 && !frame_md5(frame, hex)) strcpy(hex, "-");
        printf("frame %d ms %.3f served %d", numbers[i], times[i], frame != NULL);
        if (with_md5) printf(" md5 %s", hex);
        printf("\n");
    }
    double total = 0;
    for (size_t i = 0; i < count; ++i) total += times[i];
    qsort(times, count, sizeof *times, by_value);
    size_t rank = (size_t)((95 * count + 99) / 100); /* the nearest rank */
    if (rank == 0) rank = 1;
    if (count > 0) {
        printf("mean_ms %.3f\n", total / (double)count);
        printf("p95_ms %.3f\n", times[rank - 1]);
    }
    FFMS_DestroyVideoSource(source);
    FFMS_DestroyIndex(index);
    FFMS_Deinit();
    free(numbers);
    free(times);
    return 0;
}
