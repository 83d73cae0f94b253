/* frame_md5 [--chain] INPUT N: prints the MD5 of display frame N of INPUT, computed over its Y,
 * Cb and Cr planes in that order, each row by row without padding (the bytes of a raw yuv file).
 * --chain reads INPUT and its numbered continuation files (movie_1.vob, movie_2.vob, ...) as one
 * stream, whatever the stored setting says; without it the stored setting decides.
 *
 *   cc -o frame_md5 frame_md5.c $(pkg-config --cflags --libs gopscan)
 */
#include <gopscan/gopscan.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* A small MD5 so that the example needs nothing but the library. */
typedef struct md5 {
    /* Running digest, carried from one 64-byte block to the next; md5_final writes it out low byte
       first. */
    uint32_t state[4];
    /* Bytes given to md5_update so far. Padding passes through there too and is counted, so
       md5_final has to read this before it pads. */
    uint64_t length;
    unsigned char block[64];
    /* Bytes waiting in block: 0 to 63 between calls, because md5_update hashes a full block at
       once. */
    size_t used;
} md5;

/* n must be 1 to 31, since a shift by 0 would make the other shift 32, which is undefined. The
   table r holds 4 to 23. */
static uint32_t rotate(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

static void md5_block(md5* m, const unsigned char* p) {
    static const uint32_t k[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
        0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
        0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
        0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
        0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
        0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
        0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
        0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
        0xeb86d391};
    /* Four rotation counts per round of 16 steps, repeated within the round: step 21 is in the
       second round, so it takes r[1 * 4 + 1] = 9. */
    static const int r[16] = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};
    uint32_t w[16], a = m->state[0], b = m->state[1], c = m->state[2], d = m->state[3];
    int i;
    for (i = 0; i < 16; ++i)
        w[i] = (uint32_t)p[4 * i] | (uint32_t)p[4 * i + 1] << 8 | (uint32_t)p[4 * i + 2] << 16 |
               (uint32_t)p[4 * i + 3] << 24;
    for (i = 0; i < 64; ++i) {
        uint32_t f, t;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            /* Each round visits the 16 words in its own order: step 21 reads w[106 % 16] = w[10]. */
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        /* The four values shift along by one. The old d is kept for a, and a is overwritten last
           because the new b is still computed from it. */
        t = d;
        d = c;
        c = b;
        b = b + rotate(a + f + k[i] + w[g], r[(i / 16) * 4 + i % 4]);
        a = t;
    }
    /* Added to the state rather than replacing it, so that each block's result depends on all
       blocks before it. */
    m->state[0] += a;
    m->state[1] += b;
    m->state[2] += c;
    m->state[3] += d;
}

static void md5_init(md5* m) {
    static const uint32_t start[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    memcpy(m->state, start, sizeof start);
    m->length = 0;
    m->used = 0;
}

static void md5_update(md5* m, const unsigned char* p, size_t n) {
    m->length += n;
    while (n > 0) {
        /* Takes what fills the block or what is left, whichever is less. With 60 bytes waiting and
           100 new ones it takes 4, then 64, then leaves 32 waiting. */
        size_t take = 64 - m->used < n ? 64 - m->used : n;
        memcpy(m->block + m->used, p, take);
        m->used += take;
        p += take;
        n -= take;
        if (m->used == 64) {
            md5_block(m, m->block);
            m->used = 0;
        }
    }
}

/* Pads to 56 bytes modulo 64, leaving room for the 8-byte message length. The state is used up:
   md5_init must run before m hashes anything else. */
static void md5_final(md5* m, unsigned char out[16]) {
    unsigned char tail[8];
    uint64_t bits = m->length * 8;
    int i;
    md5_update(m, (const unsigned char*)"\x80", 1);
    while (m->used != 56) md5_update(m, (const unsigned char*)"", 1);
    for (i = 0; i < 8; ++i) tail[i] = (unsigned char)(bits >> (8 * i));
    /* These 8 bytes fill the block from 56 to 64, which makes md5_update hash it; only then is the
       state final. */
    md5_update(m, tail, 8);
    for (i = 0; i < 16; ++i) out[i] = (unsigned char)(m->state[i / 4] >> (8 * (i % 4)));
}

int main(int argc, char** argv) {
    gopscan_frames* frames = NULL;
    gopscan_frame_settings settings;
    gopscan_picture picture = {0}; /* zero-filled: it holds no frame yet */
    md5 m;
    unsigned char digest[16];
    int plane, row, i;
    char* end = NULL;
    long long number;

    gopscan_frame_default_settings(&settings);
    /* Stepping argv past the option puts INPUT in argv[1] and N in argv[2] in both forms of the
       command. */
    if (argc == 4 && strcmp(argv[1], "--chain") == 0) {
        settings.chain = GOPSCAN_CHAIN_FOLLOW;
        ++argv;
        --argc;
    }
    if (argc != 3) {
        fprintf(stderr, "usage: frame_md5 [--chain] INPUT N\n");
        return 2;
    }
    number = strtoll(argv[2], &end, 10);
    /* The first test catches an empty argument, for which end also points at the terminator; the
       second catches trailing text such as "12x". */
    if (*argv[2] == '\0' || *end != '\0') {
        fprintf(stderr, "frame_md5: '%s' is not a frame number\n", argv[2]);
        return 2;
    }
    if (gopscan_frames_open(argv[1], &settings, &frames) != GOPSCAN_OK) {
        fprintf(stderr, "frame_md5: %s: %s\n", argv[1], gopscan_error_message());
        return 1;
    }
    picture.size = sizeof picture;
    if (gopscan_frames_get(frames, number, &picture) != GOPSCAN_OK) {
        fprintf(stderr, "frame_md5: %s: %s\n", argv[1], gopscan_error_message());
        gopscan_frames_close(frames);
        return 1;
    }
    md5_init(&m);
    for (plane = 0; plane < 3; ++plane) {
        /* Each plane brings its own width, height and stride, so smaller chroma planes need no
           special case. A width of 720 with a stride of 768 skips 48 bytes per row. */
        const gopscan_plane* p = &picture.planes[plane];
        for (row = 0; row < p->height; ++row)
            md5_update(&m, p->data + (ptrdiff_t)row * p->stride, (size_t)p->width);
    }
    md5_final(&m, digest);
    for (i = 0; i < 16; ++i) printf("%02x", digest[i]);
    printf("\n");
    /* The hash reads the planes in place, so the picture is released only after the last row is
       hashed. */
    gopscan_picture_release(&picture);
    gopscan_frames_close(frames);
    return 0;
}
