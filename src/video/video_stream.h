// The bit reader over a byte source that all video parsing goes through, with its start-code
// search and its position.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "bitstream/bit_window.h"
#include "bitstream/byte_source.h"
#include "bitstream/start_code.h"
#include "platform/settings_store.h"

namespace gopscan {

inline constexpr int32_t video_buffer_size = 0x80000;

// The ids of the start codes the GOP scan acts on: picture, sequence header, group and
// sequence end. It passes over the others.
inline constexpr start_code_ids scan_code_ids = {0x00, 0xB3, 0xB8, 0xB7};

class video_stream : public bit_window<video_stream> {
   public:
    video_stream();

    // Takes `source` as the stream's source, asks it to index the start codes among
    // scan_code_ids, measures it, rewinds it and loads the first buffer.
    void attach(std::unique_ptr<byte_source> source);
    // Closes the source chain. The stream may be attached again afterwards.
    void close() { source_.reset(); }
    bool is_open() const { return source_ != nullptr; }

    // Moves to the next byte-aligned start code at or after the first unconsumed byte, without
    // consuming it: afterwards show_bits(32) is the whole code. False at the end of the data,
    // which then leaves the window empty: every later search finds nothing until a seek.
    bool next_start_code();
    // Makes every next_start_code end so, having found nothing, once the bytes it has searched
    // reach beyond `position` (INT64_MAX: never). Their reach is counted from the bytes read,
    // not asked of the source: a device's position stays 0.
    void give_up_searches_beyond(int64_t position) { give_up_beyond_ = position; }
    // As next_start_code, but passes over the start codes not among `ids` that lie at positions
    // in [pass_from, pass_until) with their id byte in the same piece (and, when the next piece
    // is read from the source, 4 more bytes): a scan that would consume each of those codes and
    // do nothing else with them gets to the next it has a use for in one search, as if it had.
    // Codes at other positions are stopped at as next_start_code stops at them. For ids that
    // are scan_code_ids, a lent piece's codes are looked up in the source's index.
    bool next_start_code_among(const start_code_ids& ids, int64_t pass_from, int64_t pass_until);

    // Source position of the first byte none of whose bits have been consumed.
    int64_t tell() const {
        const int64_t j = (read_pointer_ - piece_) - bit_count_ / 8;
        return (j >= 0 ? current_.position : front_end_) + j;
    }
    // Hands the seek to the source unchanged, reloads and returns tell(); a target that lies in
    // the piece held (or in the lent bytes behind it) is served from there when the source says
    // that a seek would deliver the same bytes.
    int64_t seek(int whence, int64_t offset);
    // Stands at `target` when it lies in the bytes held and the source would deliver them again
    // from there; false, having moved nothing, otherwise.
    bool seek_in_held(int64_t target);

    int64_t stream_size() const { return stream_size_; }

    // Has the source attached (and every one attached later) note the PES packet of each piece
    // it hands up, for pes_at; from the next piece on.
    void mark_packets() {
        marking_ = true;
        if (source_) source_->mark_packets();
    }
    // The PES packet the byte at `position` came in, for a byte among the last few pieces
    // taken (the current one and those its carried bytes and a start code in front of it came
    // from), while marking; none for other bytes and for sources without packets.
    pes_mark pes_at(int64_t position) const;

   private:
    friend class bit_window<video_stream>;

    // next_start_code from read_pointer_ on.
    bool search_from_read_pointer();
    // The search's next bytes: the rest of a lent piece, else a piece read from the source.
    bool next_search_piece(int64_t& reach, int64_t give_up_beyond);
    // Takes the source's next piece. Bytes it reads into the buffer become the current piece;
    // bytes it lends have none of the stream in front of them, so their first 8 are copied
    // behind the carry area and become the current piece, and the rest the next one.
    void read_piece();
    // Makes `p` the current piece, whose bytes the bit window reads.
    void make_current(const piece& p);
    // Makes the next piece the current one.
    void take_next();
    // Where the current piece's start codes among `ids` may be looked up in its index: in
    // pieces lent whole, with an index of the codes the stream asked for.
    bool indexed(const start_code_ids& ids) const {
        return piece_ != buffer() && current_.codes != nullptr && ids == scan_code_ids;
    }
    // find_start_code_among over the current piece, from its index.
    const uint8_t* find_indexed_code(const uint8_t* from, const uint8_t* limit) const;
    // Loads the next piece for the refill.
    bool load_next();

    int64_t stream_size_ = 0;
    int64_t give_up_beyond_ = INT64_MAX;
    // The piece the bit window reads (its bytes are piece_ and buffer_fill_) and, when the
    // source lent the bytes, the rest of them. A piece's bytes all lie at consecutive positions;
    // those in front of the current piece (in the carry area, or a lent piece's own) end at
    // front_end_: for a piece loaded from the source, the end of the one before; for the rest
    // of lent bytes, their own position.
    piece current_;
    piece next_;
    int64_t front_end_ = 0;
    std::unique_ptr<byte_source> source_;
    // Behind the scan's members, which it touches at every piece. The packets of the last
    // pieces made current, newest at newest_mark_: a start code found may begin up to three
    // bytes, so up to three pieces, in front of the current one.
    bool marking_ = false;
    struct marked_bytes {
        int64_t position = 0;
        int64_t end = 0;
        pes_mark pes;
    };
    std::array<marked_bytes, 8> marks_{};
    size_t newest_mark_ = 0;
    pes_mark piece_packet_;  // of the last piece read from the source, while marking_
};

// A video stream of a container chosen by its caller: a transport stream's PID (1 to 0x1FFF)
// or a program stream's stream_id (0xE0 to 0xEF); 0 leaves the choice to the sources.
inline constexpr bool is_video_stream_id(int32_t id) { return id >= 0xE0 && id <= 0xEF; }

// The source of the video elementary stream of the file at `path`: a transport stream, a
// program stream, or else the plain file (set), each tried with the settings as they stand
// when it reads them. With a stream `chosen`, only the kind of container the input is reads
// it, and a plain file none. Null when none accepts the file. May throw std::bad_alloc.
std::unique_ptr<byte_source> open_video_source(const char* path, const settings_store& settings,
                                               int32_t chosen = 0);

class input_files;

// The kinds of source open_video_source tries, in its order.
enum class video_source_kind : int8_t { transport, program, plain };

// As open_video_source, over the input's file set, and says which kind accepted it (with a
// stream chosen, which kind the input is, also when it lacks that stream).
std::unique_ptr<byte_source> open_video_source(input_files& files, video_source_kind& kind,
                                               int32_t chosen = 0);
// Another source of the same input's video, of the kind that accepted it before, trying no
// other. Null when it no longer accepts the file.
std::unique_ptr<byte_source> open_video_source_of_kind(input_files& files, video_source_kind kind,
                                                       int32_t chosen = 0);

// Opens the video elementary stream of the file at `path`: a transport stream, a program
// stream, or else the plain file (set). False when no source accepts the file.
[[nodiscard]] bool open_video_stream(const char* path, video_stream& stream,
                                     const settings_store& settings, int32_t chosen = 0);

}  // namespace gopscan
