// The video bit reader, its start-code search, and the choice of source for an input.
#include "video/video_stream.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "bitstream/start_code.h"
#include "source/file_set.h"
#include "source/pes_packet.h"
#include "source/ps_source.h"
#include "source/ts_source.h"

namespace gopscan {

namespace {

// The search the stream gives its source: packet ends and the codes the GOP scan stops at.
const uint8_t* find_scan_code_or_above(const uint8_t* begin, const uint8_t* end, uint8_t above) {
    return find_start_code_above_or_among(begin, end, above, scan_code_ids);
}

}  // namespace

video_stream::video_stream() : bit_window(video_buffer_size, carry_size) {}

void video_stream::attach(std::unique_ptr<byte_source> source) {
    source_ = std::move(source);
    source_->index_start_codes(find_scan_code_or_above);
    if (marking_) source_->mark_packets();
    front_end_ = 0;
    marks_ = {};
    empty_window();
    std::memset(carry_area(), 0, carry_size);
    stream_size_ = source_->seek(seek_end, 0);
    source_->seek(seek_set, 0);
    read_piece();
    stand_at(buffer());
}

void video_stream::make_current(const piece& p) {
    current_ = p;
    piece_ = p.bytes.data();
    buffer_fill_ = static_cast<int32_t>(p.bytes.size());
    if (marking_) {
        newest_mark_ = (newest_mark_ + 1) % marks_.size();
        marks_[newest_mark_] = {p.position, p.position + buffer_fill_, piece_packet_};
    }
}

pes_mark video_stream::pes_at(int64_t position) const {
    for (size_t i = 0; i < marks_.size(); ++i) {
        const marked_bytes& m = marks_[(newest_mark_ + marks_.size() - i) % marks_.size()];
        if (position >= m.position && position < m.end) return m.pes;
    }
    return {};
}

void video_stream::read_piece() {
    const piece got = source_->next_piece({buffer(), static_cast<size_t>(video_buffer_size)});
    // The staged bytes and the rest (next_) come from one piece, so from one packet.
    if (marking_) piece_packet_ = source_->packet_of_last_piece();
    next_ = {};
    if (got.bytes.empty() || got.bytes.data() == buffer()) {
        make_current({{buffer(), got.bytes.size()}, got.position});
        return;
    }
    const size_t staged = std::min(got.bytes.size(), size_t{carry_size});
    std::memcpy(buffer(), got.bytes.data(), staged);
    make_current({{buffer(), staged}, got.position});
    next_ = {got.bytes.subspan(staged), got.position + static_cast<int64_t>(staged), got.codes};
}

void video_stream::take_next() {
    make_current(next_);
    next_ = {};
    front_end_ = current_.position;
}

bool video_stream::load_next() {
    if (!next_.bytes.empty()) {
        take_next();
    } else {
        front_end_ = current_.position + buffer_fill_;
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
    const int64_t from = current_.position + (read_pointer_ - piece_);
    if (read_pointer_ >= piece_ && from >= pass_from && from < pass_until) {
        // Consuming a code that lies in the last 8 bytes of a piece makes the refill load the
        // next piece, where a source that delivers nothing (a program stream's empty packet)
        // does not end the data as it does for a search; so where the next piece comes from
        // the source, those codes are stopped at and consumed by the plain search.
        const int32_t passable = next_.bytes.empty() ? buffer_fill_ - 4 : buffer_fill_;
        const uint8_t* const limit = pass_until - current_.position < passable
                                         ? piece_ + (pass_until - current_.position)
                                         : piece_ + std::max(passable, 0);
        const uint8_t* found = nullptr;
        if (limit > read_pointer_) {
            found = indexed(ids) ? find_indexed_code(read_pointer_, limit)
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

const uint8_t* video_stream::find_indexed_code(const uint8_t* from, const uint8_t* limit) const {
    // As find_start_code_among: the first indexed code wholly inside with its id byte too, else
    // a prefix whose id byte lies at limit.
    const start_code_index& index = *current_.codes;
    const auto next = std::lower_bound(index.offsets.begin(), index.offsets.end(),
                                       static_cast<int32_t>(from - index.base));
    if (next != index.offsets.end() && limit - (index.base + *next) >= 4) return index.base + *next;
    if (limit - from >= 3 && limit[-3] == 0 && limit[-2] == 0 && limit[-1] == 1) return limit - 3;
    return nullptr;
}

bool video_stream::search_from_read_pointer() {
    return search_across_pieces(
        current_.position + buffer_fill_ + static_cast<int64_t>(next_.bytes.size()),
        give_up_beyond_);
}

bool video_stream::next_search_piece(int64_t& reach, int64_t give_up_beyond) {
    // In front of the next lent piece lie its staged copies' originals.
    if (!next_.bytes.empty()) {
        take_next();
        return true;
    }
    front_end_ = current_.position + buffer_fill_;
    if (!carry_for_load(reach, give_up_beyond)) return false;
    read_piece();
    reach += buffer_fill_ + static_cast<int64_t>(next_.bytes.size());
    if (buffer_fill_ == 0) {
        empty_window();
        return false;
    }
    return true;
}

bool video_stream::seek_in_held(int64_t target) {
    // A picture whose field partner never comes makes the scan seek back to the code it just
    // read, once per picture: served here, each costs nothing instead of a load of the source.
    const int64_t offset = target - current_.position;
    if (offset < 0 || offset >= int64_t{buffer_fill_} + static_cast<int64_t>(next_.bytes.size()))
        return false;
    if (!source_->seek_keeps_bytes(target)) return false;
    if (offset >= buffer_fill_) take_next();
    stand_at(piece_ + (target - current_.position));
    return true;
}

int64_t video_stream::seek(int whence, int64_t offset) {
    if (whence == seek_set && seek_in_held(offset)) return tell();
    source_->seek(whence, offset);
    read_piece();
    stand_at(buffer());
    return tell();
}

std::unique_ptr<byte_source> open_video_source(input_files& files, video_source_kind& kind,
                                               int32_t chosen) {
    if (chosen != 0) {
        // The kind is decided first, so that a stream the input does not have is not looked
        // for in another kind of source.
        kind = is_transport_stream(files) ? video_source_kind::transport
               : is_program_stream(files) ? video_source_kind::program
                                          : video_source_kind::plain;
        if (kind == video_source_kind::plain) return nullptr;
        return open_video_source_of_kind(files, kind, chosen);
    }
    kind = video_source_kind::transport;
    std::unique_ptr<byte_source> source = open_ts_source(files, kind_video);
    if (source) return source;
    kind = video_source_kind::program;
    source = open_ps_source(files, kind_video);
    if (source) return source;
    kind = video_source_kind::plain;
    return files.open();
}

std::unique_ptr<byte_source> open_video_source_of_kind(input_files& files, video_source_kind kind,
                                                       int32_t chosen) {
    switch (kind) {
        case video_source_kind::transport:
            return open_ts_source(files, kind_video, chosen);
        case video_source_kind::program:
            if (chosen != 0 && !is_video_stream_id(chosen)) return nullptr;
            return open_ps_source(files, kind_video, static_cast<uint32_t>(chosen));
        default:
            if (chosen != 0) return nullptr;
            return files.open();
    }
}

std::unique_ptr<byte_source> open_video_source(const char* path, const settings_store& settings,
                                               int32_t chosen) {
    // The sources tried share the input's file set, so a chain is measured once.
    input_files files(path, settings);
    video_source_kind kind{};
    return open_video_source(files, kind, chosen);
}

bool open_video_stream(const char* path, video_stream& stream, const settings_store& settings,
                       int32_t chosen) {
    try {
        std::unique_ptr<byte_source> source = open_video_source(path, settings, chosen);
        if (!source) return false;
        stream.attach(std::move(source));
        return true;
    } catch (const std::bad_alloc&) {
        stream.close();
        return false;
    }
}

}  // namespace gopscan
