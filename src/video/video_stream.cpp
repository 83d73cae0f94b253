// The video bit reader, its start-code search, and the choice of source for an input.
#include "video/video_stream.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "source/file_set.h"
#include "source/pes_packet.h"
#include "source/ps_source.h"
#include "source/ts_source.h"
#include "video/start_code.h"

namespace gopscan {

video_stream::video_stream() : bit_window(video_buffer_size, carry_size) {}

void video_stream::attach(std::unique_ptr<byte_source> source) {
    source_ = std::move(source);
    buffer_position_ = 0;
    empty_window();
    std::memset(carry_area(), 0, carry_size);
    stream_size_ = source_->seek(seek_end, 0);
    source_->seek(seek_set, 0);
    read_piece();
    stand_at(buffer());
}

void video_stream::read_piece() {
    const uint8_t* lent = nullptr;
    int32_t n = source_->read_in_place(lent, video_buffer_size);
    if (n < 0) {
        n = std::max(source_->read(buffer(), video_buffer_size), 0);
        lent_fill_ = 0;
    } else {
        marks_asked_ = false;
        const int32_t staged = std::min(n, carry_size);
        if (staged > 0) std::memcpy(buffer(), lent, static_cast<size_t>(staged));
        lent_ = lent + staged;
        lent_fill_ = n - staged;
        n = staged;
    }
    piece_ = buffer();
    buffer_fill_ = n;
    source_position_ = source_->tell();
    piece_position_ = source_position_ - buffer_fill_ - lent_fill_;
}

void video_stream::take_lent() {
    piece_ = lent_;
    buffer_fill_ = lent_fill_;
    lent_fill_ = 0;
    piece_position_ = source_position_ - buffer_fill_;
    buffer_position_ = piece_position_;
}

bool video_stream::load_next() {
    if (lent_fill_ > 0) {
        take_lent();
    } else {
        buffer_position_ = source_position_;
        read_piece();
    }
    read_pointer_ = piece_;
    return buffer_fill_ > 0;
}

bool video_stream::next_start_code() {
    step_back_over_window();
    return search_from_read_pointer();
}

bool video_stream::next_start_code_among(const start_code_ids& ids, int64_t pass_from,
                                         int64_t pass_until) {
    step_back_over_window();
    const int64_t from = piece_position_ + (read_pointer_ - piece_);
    if (read_pointer_ >= piece_ && from >= pass_from && from < pass_until) {
        // Consuming a code that lies in the last 8 bytes of a piece makes the refill load the
        // next piece, where a source that delivers nothing (a program stream's empty packet)
        // does not end the data as it does for a search; so where the next piece comes from
        // the source, those codes are stopped at, to be consumed as they always were.
        const int32_t passable = lent_fill_ > 0 ? buffer_fill_ : buffer_fill_ - 4;
        const uint8_t* const limit = pass_until - piece_position_ < passable
                                         ? piece_ + (pass_until - piece_position_)
                                         : piece_ + std::max(passable, 0);
        const uint8_t* found = nullptr;
        if (limit > read_pointer_) {
            found = piece_ != buffer() && knows_lent_codes(ids)
                        ? find_marked_code(read_pointer_, limit)
                        : find_start_code_among(read_pointer_, limit, ids);
        }
        if (found != nullptr) {
            stand_at(found);
            return true;
        }
        // Every code that begins in front of limit - 2 was passed over; from there on each
        // is stopped at.
        read_pointer_ = std::max(read_pointer_, limit - 2);
    }
    return search_from_read_pointer();
}

bool video_stream::knows_lent_codes(const start_code_ids& ids) {
    if (!marks_asked_ || marks_ids_ != ids) {
        marks_known_ = source_->lent_start_codes(ids, marks_);
        marks_ids_ = ids;
        marks_asked_ = true;
    }
    return marks_known_;
}

const uint8_t* video_stream::find_marked_code(const uint8_t* from, const uint8_t* limit) const {
    // As find_start_code_among: the first marked code wholly inside with its id byte too, else
    // a prefix whose id byte lies at limit.
    const int32_t* const first = marks_.offsets;
    const int32_t* const last = first + marks_.count;
    const int32_t* const next =
        std::lower_bound(first, last, static_cast<int32_t>(from - marks_.base));
    if (next != last && limit - (marks_.base + *next) >= 4) return marks_.base + *next;
    if (limit - from >= 3 && limit[-3] == 0 && limit[-2] == 0 && limit[-1] == 1) return limit - 3;
    return nullptr;
}

bool video_stream::search_from_read_pointer() {
    const uint8_t* found = find_start_code(read_pointer_, piece_ + buffer_fill_);
    while (found == nullptr) {
        // The search has not yet tested the last two bytes as the start of a prefix. In front
        // of lent bytes lie their staged copies' originals; before a load, the 8 bytes that end
        // the run carry area + buffer (or the lent piece) are carried.
        if (lent_fill_ > 0) {
            take_lent();
            found = find_start_code(piece_ - 2, piece_ + buffer_fill_);
            continue;
        }
        std::memmove(carry_area(), piece_ + buffer_fill_ - carry_size, carry_size);
        read_pointer_ = buffer() - 2;
        buffer_position_ = source_position_;
        read_piece();
        if (buffer_fill_ == 0) {
            empty_window();
            return false;
        }
        found = find_start_code(buffer() - 2, buffer() + buffer_fill_);
    }
    stand_at(found);
    return true;
}

int64_t video_stream::tell() const {
    const int64_t j = (read_pointer_ - piece_) - bit_count_ / 8;
    return j >= 0 ? piece_position_ + j : buffer_position_ + j;
}

bool video_stream::seek_in_held(int64_t target) {
    // A picture whose field partner never comes makes the scan seek back to the code it just
    // read, once per picture: served here, each costs nothing instead of a load of the source.
    const int64_t offset = target - piece_position_;
    if (offset < 0 || offset >= int64_t{buffer_fill_} + lent_fill_) return false;
    if (!source_->seek_keeps_bytes(target)) return false;
    if (offset >= buffer_fill_) {
        take_lent();
        stand_at(piece_ + (target - piece_position_));
    } else {
        stand_at(piece_ + offset);
    }
    return true;
}

int64_t video_stream::seek(int whence, int64_t offset) {
    if (whence == seek_set && seek_in_held(offset)) return tell();
    source_->seek(whence, offset);
    read_piece();
    stand_at(buffer());
    return tell();
}

std::unique_ptr<byte_source> open_video_source(const char* path, const settings_store& settings) {
    // The sources tried share the input's file set, so a chain is measured once.
    input_files files(path, settings);
    std::unique_ptr<byte_source> source = open_ts_source(files, kind_video);
    if (!source) source = open_ps_source(files, kind_video);
    if (!source) source = files.open();
    return source;
}

bool open_video_stream(const char* path, video_stream& stream, const settings_store& settings) {
    try {
        std::unique_ptr<byte_source> source = open_video_source(path, settings);
        if (!source) return false;
        stream.attach(std::move(source));
        return true;
    } catch (const std::bad_alloc&) {
        stream.close();
        return false;
    }
}

}  // namespace gopscan
