// The frame source's values: what a stream is, what a decoded frame holds, and why a request
// failed. The rooms below the frame source (decoder, cache, MD5) include only this.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace gopscan {

// What a frame becomes when the decoder gives no picture for it (its coded picture has no
// decodable slice).
enum class missing_frame : int8_t {
    error,     // the request fails, for that frame alone
    previous,  // the nearest earlier frame of the stream stands in, marked as a substitute
};

struct rational {
    int32_t num = 0;
    int32_t den = 1;
    bool operator==(const rational&) const = default;
};

struct stream_info {
    int32_t width = 0;  // luma samples, as the decoder gives the frames
    int32_t height = 0;
    int32_t chroma_format = 1;  // 1: 4:2:0, 2: 4:2:2, 3: 4:4:4
    rational frame_rate;
    rational sample_aspect;  // 0/1 when unknown
    rational display_aspect;
    int64_t frame_count = 0;
    int64_t stream_size = 0;
    bool mpeg1 = false;  // the first sequence header has no sequence extension
    bool progressive_sequence = false;
    bool top_field_first = false;     // of the stream's first picture: decides soft pulldown
    int32_t matrix_coefficients = 5;  // as the sequence display extension codes it; 5: BT.601
    int64_t first_pts = -1;           // frame 0's pts (see frame_info), -1 when it has none
};

// Why an operation failed; the message is one line without the input's name.
enum class frame_error {
    none,
    open,      // the input can't be opened
    index,     // the input can't be indexed (or probed as the indexer probes it): see `step`
    list,      // the list can't be read, is damaged or belongs to another input
    range,     // no such frame
    mismatch,  // the stream does not count as its list says
    decode,    // the decoder could not be had
    missing,   // the decoder gives no picture for the frame
    memory,
    stream,  // the input has no such video stream to choose, or it is not a container
};

struct frame_status {
    frame_error error = frame_error::none;
    std::string message;
    std::string step;  // for frame_error::index: the step, as the indexer's messages name it
    // For frame_error::open (also given for a list file that can't be opened, read or written):
    // the system's error number, 0 when not known.
    int32_t system_error = 0;
    explicit operator bool() const { return error == frame_error::none; }
};

struct frame_info {
    int64_t number = 0;
    char picture_type = 'I';       // 'I', 'P', 'B' or 'D', of the coded picture
    bool top_field_first = false;  // the field displayed first
    bool repeat_first_field = false;
    bool progressive_frame = false;
    bool field_pair = false;   // coded as two field pictures
    bool second_copy = false;  // the second frame of a picture counted twice
    // Seconds from the stream's first frame: the number times the frame duration of the
    // stream's first sequence header (0 for an unknown frame rate).
    double time = 0;
    // The presentation time stamp of the coded picture (90 kHz, 33 bits as the container
    // carries it, so it wraps to 0 after 2^33 - 1), -1 when it has none: a stamp belongs to the
    // first picture whose start code begins in its PES packet, so pictures after it in the same
    // packet, and every picture of a bare stream, have none. Both copies of a picture counted
    // twice carry it.
    int64_t pts = -1;
    int32_t decode_error_flags = 0;  // the decoder's, 0 for a clean picture
    // The decoder concealed or flagged the picture (error flags or its own corrupt mark).
    bool corrupt = false;
    // The decoder gave no picture for this frame: the picture of frame `substitute_of`, the
    // nearest earlier one, stands in (missing_frame::previous only).
    bool substitute = false;
    int64_t substitute_of = -1;
    // Damage reaches further back than `preroll_entries`: the frame may differ from the one
    // an in-order run from the stream's start gives.
    bool may_differ = false;
};

struct frame_plane {
    const uint8_t* data = nullptr;
    int32_t stride = 0;  // bytes from one row to the next
    int32_t width = 0;   // bytes of picture in a row
    int32_t height = 0;
};

// A decoded frame: planes Y, Cb, Cr of 8-bit samples. The planes stay valid as long as any
// reference to the frame lives; the source keeps none once the frame leaves its cache.
struct decoded_frame {
    frame_info info;
    std::array<frame_plane, 3> planes;
    std::shared_ptr<const void> owner;  // the decoder's picture the planes lie in
};
using frame_ref = std::shared_ptr<const decoded_frame>;

}  // namespace gopscan
