// Frame MD5s through libavutil's MD5.
#include "frames/frame_md5.h"

#include <cstdio>

extern "C" {
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

namespace gopscan {

// Feeds the planes in order into one digest, then spells its 16 bytes as hexadecimal.
std::string frame_md5(const decoded_frame& frame) {
    AVMD5* md5 = av_md5_alloc();
    if (md5 == nullptr) return {};
    av_md5_init(md5);
    for (const frame_plane& plane : frame.planes) {
        // With stride 64 and width 48, row 2 starts at byte 128 and 48 bytes are hashed.
        for (int32_t row = 0; row < plane.height; ++row)
            av_md5_update(md5, plane.data + int64_t{row} * plane.stride,
                          static_cast<size_t>(plane.width));
    }
    uint8_t digest[16];
    av_md5_final(md5, digest);
    av_free(md5);
    char hex[33];
    // Each terminator is overwritten by the next pair; the last lands in hex[32].
    for (size_t i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

}  // namespace gopscan
