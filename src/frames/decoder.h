// The decoder interface: MPEG-1 and MPEG-2 video decoding, one coded picture per packet, each
// tagged so that the picture that comes out is known by its tag and never by the order or the
// count of the output. libavcodec's adapter is one implementation, the tests' fake another.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "frames/frame.h"

namespace gopscan {

struct decoded_picture {
    int64_t tag = -1;  // the tag of the packet that held the picture
    std::array<frame_plane, 3> planes;
    std::shared_ptr<const void> owner;  // keeps the planes alive
    int32_t width = 0;
    int32_t height = 0;
    int32_t chroma_format = 1;
    int32_t decode_error_flags = 0;
    bool corrupt = false;  // the decoder's own mark of a concealed picture
};

class decoder {
   public:
    virtual ~decoder() = default;

    virtual bool mpeg1() const = 0;
    // Hands over one coded picture with the headers in front of it; `fields`: it is coded as
    // field pictures. Pictures the decoder has finished meanwhile are kept for receive. False
    // when the decoder refused the bytes; it stays usable.
    virtual bool send(std::span<const uint8_t> bytes, int64_t tag, bool fields) = 0;
    // Says that no more pictures come, so that the pictures still held come out.
    virtual void send_end() = 0;
    // The next finished picture, each as soon as it is decoded (not in display order). False
    // when none is ready.
    virtual bool receive(decoded_picture& picture) = 0;
    // Forgets every picture held and the references, for a new start at an entry.
    virtual void flush() = 0;
};

// Makes decoders: for MPEG-1 video (`mpeg1`) or MPEG-2 video, on `threads` threads (1: on the
// caller's). Null with `error` filled when none can be had.
class decoder_factory {
   public:
    virtual ~decoder_factory() = default;
    virtual std::unique_ptr<decoder> open(bool mpeg1, int32_t threads,
                                          std::string& error) const = 0;
};

// libavcodec's decoders, which draw their picture buffers from one pool of the factory's: a
// buffer the cache gives up serves any of them next. The factory outlives its decoders.
std::unique_ptr<decoder_factory> make_libav_decoders();

}  // namespace gopscan
