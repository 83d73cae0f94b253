// The bit reader over a byte source that all video parsing goes through, with its start-code
// search and its position.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/settings_store.h"
#include "source/byte_source.h"
#include "video/bit_window.h"
#include "video/start_code.h"

namespace gopscan {

inline constexpr int32_t video_buffer_size = 0x80000;

class video_stream : public bit_window<video_stream> {
   public:
    video_stream();

    // Takes `source` as the stream's source, measures it, rewinds it and loads the first buffer.
    void attach(std::unique_ptr<byte_source> source);
    // Closes the source chain. The stream may be attached again afterwards.
    void close() { source_.reset(); }
    bool is_open() const { return source_ != nullptr; }

    // Moves to the next byte-aligned start code at or after the first unconsumed byte, without
    // consuming it: afterwards show_bits(32) is the whole code. False at the end of the data,
    // which then leaves the window empty: every later search finds nothing until a seek.
    bool next_start_code();
    // As next_start_code, but passes over the start codes not among `ids` that lie at positions
    // in [pass_from, pass_until) with their id byte in the same piece (and, when the next piece
    // is read from the source, 4 more bytes): a scan that would consume each of those codes and
    // do nothing else with them gets to the next it has a use for in one search, as if it had.
    // Codes at other positions are stopped at as next_start_code stops at them.
    bool next_start_code_among(const start_code_ids& ids, int64_t pass_from, int64_t pass_until);

    // Source position of the first byte none of whose bits have been consumed.
    int64_t tell() const;
    // Hands the seek to the source unchanged, reloads and returns tell(); a target that lies in
    // the piece held (or in the lent bytes behind it) is served from there when the source says
    // that a seek would deliver the same bytes.
    int64_t seek(int whence, int64_t offset);

    int64_t stream_size() const { return stream_size_; }

   private:
    friend class bit_window<video_stream>;

    // next_start_code from read_pointer_ on.
    bool search_from_read_pointer();
    // Reads the next piece of the source into the buffer. A source that lends its bytes gets
    // them read in place, apart from the first 8: lent bytes have none of the stream in front
    // of them, so those are copied behind the carry area and read there, the rest once they are
    // used up.
    void read_piece();
    // Makes the rest of the lent bytes the current piece.
    void take_lent();
    // Whether the source told where the start codes among `ids` lie in the bytes it lent; asked
    // once per lent piece.
    bool knows_lent_codes(const start_code_ids& ids);
    // find_start_code_among over lent bytes, from the source's marks.
    const uint8_t* find_marked_code(const uint8_t* from, const uint8_t* limit) const;
    // Loads the next piece for the refill.
    bool load_next();
    // Stands at `target` when it lies in the bytes held and the source keeps them.
    bool seek_in_held(int64_t target);

    int64_t stream_size_ = 0;
    // The position that the bytes in front of the current piece are counted back from: for a
    // piece loaded by a refill or a search, the source's position just before (they lie in the
    // carry area); for lent bytes, the position of their first byte.
    int64_t buffer_position_ = 0;
    int64_t piece_position_ = 0;  // position of piece_[0]
    // The lent bytes not yet made the current piece.
    const uint8_t* lent_ = nullptr;
    int32_t lent_fill_ = 0;
    // What the source told of the codes among marks_ids_ in the lent bytes, once asked.
    byte_source::start_code_marks marks_;
    start_code_ids marks_ids_{};
    bool marks_asked_ = false;
    bool marks_known_ = false;
    // The source's tell after the last read or seek. Only this reader moves its source, so the
    // value stays right until the next one; asking the source each time would cost a call down
    // the chain (and for a file a system call) per start code.
    int64_t source_position_ = 0;
    std::unique_ptr<byte_source> source_;
};

// The source of the video elementary stream of the file at `path`: a transport stream, a
// program stream, or else the plain file (set), each tried with the settings as they stand
// when it reads them. Null when none accepts the file. May throw std::bad_alloc.
std::unique_ptr<byte_source> open_video_source(const char* path, const settings_store& settings);

// Opens the video elementary stream of the file at `path`: a transport stream, a program
// stream, or else the plain file (set). False when no source accepts the file.
[[nodiscard]] bool open_video_stream(const char* path, video_stream& stream,
                                     const settings_store& settings);
inline void close_video_stream(video_stream& stream) { stream.close(); }

}  // namespace gopscan
