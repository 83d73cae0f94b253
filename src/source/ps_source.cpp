// The program-stream source: a scanning reader over the file set that finds packets by their
// start codes forwards and backwards, and delivers one stream's payloads.
#include "source/ps_source.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "bitstream/bit_window.h"
#include "bitstream/start_code.h"
#include "source/file_set.h"
#include "source/pes_packet.h"
#include "source/settings.h"

namespace gopscan {

namespace {

constexpr int32_t scan_buffer_size = 0x80000;

// A 512 KiB window over the file set with a 32-bit bit window. In front of the buffer lies an
// 8-byte carry area and behind it an 8-byte tail area, one contiguous run of bytes: the carry
// area holds copies of the bytes before the buffer's first byte after a forward step, the tail
// area the 8 bytes after the buffer's last after a backward load. The stream position of the
// buffer's first byte is always source->tell() - buffer_fill.
class scan_reader : public bit_window<scan_reader> {
   public:
    static std::unique_ptr<scan_reader> open(input_files& files) {
        std::unique_ptr<byte_source> source = files.open();
        if (!source) return nullptr;
        std::unique_ptr<scan_reader> reader(new scan_reader(std::move(source)));
        if (reader->load(scan_buffer_size) == 0) return nullptr;  // an empty input
        reader->stand_at(reader->buffer());
        return reader;
    }

    int64_t tell() const {
        return source_position_ - buffer_fill_ + (read_pointer_ - buffer()) - bit_count_ / 8;
    }

    int64_t seek(int whence, int64_t offset) {
        // A relative move counts from the reader's position, not the file set's.
        if (whence == seek_cur) {
            offset += tell();
            whence = seek_set;
        }
        // A target well inside the buffer is served from it: the file set's bytes are the same
        // whatever was read before, and a backward search that steps over many start codes
        // (bytes that read as zero-length PES headers) seeks once per code.
        const int64_t first = source_position_ - buffer_fill_;
        if (whence == seek_set && offset >= first && offset - first + carry_size <= buffer_fill_) {
            stand_at(buffer() + (offset - first));
            return tell();
        }
        source_->seek(whence, offset);
        load(scan_buffer_size);
        stand_at(buffer());
        return tell();
    }

    // Stops at the next start code at or after the first unconsumed byte, without consuming it.
    // At the end of the data the window keeps its count (see below). With `give_up_beyond`,
    // the search also ends, having found nothing, once the bytes it has searched reach beyond
    // that position, and leaves the window empty. Their reach is counted from the bytes read,
    // not asked of the source: a device's position stays 0.
    bool next_start_code(int64_t give_up_beyond = INT64_MAX) {
        step_back_over_window();
        return search_across_pieces(source_position_, give_up_beyond);
    }

    // Finds the nearest start code whose prefix ends at or before the byte at read_pointer_.
    // Right after a seek to T, whose window holds the four bytes from T, that can be a start
    // code beginning as late as T + 2.
    bool prev_start_code() {
        const uint8_t* found = find_start_code_backward(read_pointer_, buffer());
        while (found == nullptr) {
            // Every start code from the buffer's first byte on has been tested; the next search
            // retests the one there and goes on with those straddling the boundary.
            if (read_pointer_ - buffer() > 2) read_pointer_ = buffer() + 2;
            if (!load_previous()) return false;
            found = find_start_code_backward(read_pointer_, buffer());
        }
        stand_at(found);
        return true;
    }

    // Copies the next n bytes of the stream; fewer when the data ends.
    int32_t copy(uint8_t* destination, int32_t n) {
        step_back_over_window();
        int32_t copied = 0;
        while (n > 0) {
            auto available = static_cast<int32_t>(buffer() + buffer_fill_ - read_pointer_);
            if (n <= available) {
                std::memcpy(destination + copied, read_pointer_, static_cast<size_t>(n));
                read_pointer_ += n;
                copied += n;
                break;
            }
            if (available > 0) {
                std::memcpy(destination + copied, read_pointer_, static_cast<size_t>(available));
                copied += available;
                n -= available;
            }
            if (!load_next()) break;
        }
        stand_at(read_pointer_);
        return copied;
    }

    // The next n bytes where they lie in the buffer, passed over as copy() would pass over them;
    // null, with nothing moved, unless they and the 4 bytes behind them are loaded: then the
    // refill that follows loads nothing, and the bytes stay valid until the next load.
    const uint8_t* pass_in_place(int32_t n) {
        const uint8_t* first = read_pointer_ - bit_count_ / 8;
        if (first < buffer() || buffer() + buffer_fill_ - first < int64_t{n} + 4) return nullptr;
        stand_at(first + n);
        return first;
    }

    // Steps back by 4 bytes, to the first byte of a start code just examined; the window stays.
    void step_back_over_start_code() { read_pointer_ -= 4; }

   private:
    friend class bit_window<scan_reader>;

    explicit scan_reader(std::unique_ptr<byte_source> source)
        : bit_window(scan_buffer_size, carry_size), source_(std::move(source)) {}

    // Every read of the file set goes through here. The set's position is asked once per
    // piece and kept: tell() is asked per packet, and nothing else moves the set.
    int32_t load(int32_t count) {
        buffer_fill_ = std::max(source_->read(buffer(), count), 0);
        source_position_ = source_->tell();
        return buffer_fill_;
    }

    // The next piece, for the search.
    bool next_search_piece(int64_t& reach, int64_t give_up_beyond) {
        if (!carry_for_load(reach, give_up_beyond)) return false;
        if (load(scan_buffer_size) == 0) {
            // The window keeps its count: the end position tell() reports lies its whole
            // bytes in front of the carried two (the end that a seek to the end gives, and
            // that lists record as the stream's size). Its bytes no longer lie in front of
            // those two, so they are made bytes that hold no prefix: a later search, which
            // writes them back in front of the two, finds no start code made of them.
            bit_window_ = static_cast<uint32_t>((uint64_t{1} << bit_count_) - 1);
            return false;
        }
        reach += buffer_fill_;
        return true;
    }

    // The next piece, for the refill; this load carries nothing into the carry area.
    bool load_next() {
        load(scan_buffer_size);
        read_pointer_ = buffer();
        return buffer_fill_ != 0;
    }

    // Loads the piece in front of the current one, followed in the tail area by the first 8
    // bytes of the current one; read_pointer_ keeps pointing at the same stream byte. The
    // carry area then does not hold the bytes in front of the new piece, but nothing reads it
    // before the next forward step writes it again.
    bool load_previous() {
        const int64_t first = source_position_ - buffer_fill_;
        if (first <= 0) return false;
        const auto count = static_cast<int32_t>(std::min<int64_t>(scan_buffer_size, first));
        std::memcpy(carry_area(), buffer(), carry_size);
        source_->seek(seek_cur, -(int64_t{count} + buffer_fill_));
        load(count);
        std::memcpy(buffer() + buffer_fill_, carry_area(), carry_size);
        read_pointer_ += buffer_fill_;
        return true;
    }

    std::unique_ptr<byte_source> source_;
    int64_t source_position_ = 0;  // source_->tell() after the last load
};

// The record packets are read into when they can't be lent: one buffer serves them all, each
// packet with a length getting it (grown when a longer packet comes) instead of an allocation
// of its own.
struct packet_slot {
    uint32_t stream_id = 0;
    pes_buffer buffer;

    pes_view view() const { return {stream_id, buffer.bytes()}; }
};

// Copies the `length` bytes after the length field into the slot; false when the file ends
// inside them or there is no memory for them.
bool copy_packet(scan_reader& reader, packet_slot& slot, int32_t length) {
    pes_buffer& buffer = slot.buffer;
    buffer.clear();
    if (!buffer.reserve(length)) return false;
    for (int32_t left = length; left > 0;) {
        const int32_t n = reader.copy(buffer.data() + buffer.size(), left);
        if (n == 0) return false;
        buffer.resize(buffer.size() + n);
        left -= n;
    }
    return true;
}

// Reads the next PES packet of any stream and views it in `packet`; false when no packet could
// be read. A packet without a length counts as none. With `lend`, a packet that lies wholly in
// the reader's buffer is viewed there, valid until the reader loads again, and `slot` is left
// as it was; any other is copied into `slot`.
bool read_next_packet(scan_reader& reader, packet_slot& slot, pes_view& packet, bool lend) {
    uint32_t code;
    do {
        if (!reader.next_start_code()) return false;
        code = reader.read_bits(32);
    } while (code < 0x000001BC);  // video codes, program end, pack and system headers

    const auto length = static_cast<int32_t>(reader.read_bits(16));
    if (lend && length > 0) {
        if (const uint8_t* data = reader.pass_in_place(length); data != nullptr) {
            packet = {code & 0xFF, {data, static_cast<size_t>(length)}};
            return true;
        }
    }
    slot.stream_id = code & 0xFF;
    if (length == 0 || !copy_packet(reader, slot, length)) return false;
    packet = slot.view();
    return true;
}

// The probe's searches end at the end of the input's data as it was measured when opened,
// or at the limit where that lies further: a first start code is accepted wherever the file
// has it, as always, while an input without a size (a device such as /dev/zero, a pipe) is
// searched only as far as the limit.
bool probe(scan_reader& reader, const settings_store& settings, int64_t data_end) {
    const int64_t limit = get_search_limit(settings);
    const int64_t give_up_beyond = std::max(limit, data_end);
    // The first start code is accepted wherever it lies; the limit is tested only after one
    // that is not a system code.
    if (!reader.next_start_code(give_up_beyond)) return false;
    for (;;) {
        uint32_t code = reader.read_bits(32);
        if (code > 0x000001B8) {
            reader.seek(seek_set, 0);
            return true;
        }
        if (reader.tell() > limit || !reader.next_start_code(give_up_beyond)) return false;
    }
}

bool is_chosen(const pes_view& packet, stream_kind kind, int32_t index) {
    stream_identity identity;
    return pes_packet_stream(packet, identity) && identity.kind == kind && identity.index == index;
}

class ps_source final : public lending_source {
   public:
    ps_source(std::unique_ptr<scan_reader> reader, stream_kind kind, int32_t index,
              uint32_t start_code)
        : reader_(std::move(reader)), kind_(kind), index_(index), start_code_(start_code) {}

    int64_t tell() override { return reader_->tell() - payload_left_; }

    piece next_piece(std::span<uint8_t> room) override {
        if (payload_left_ <= 0) {
            // Most packets lie wholly in the reader's buffer and are delivered from there; the
            // reader loads again only when the next packet is read.
            pes_view packet;
            std::span<const uint8_t> payload;
            held_ = {};
            for (;;) {
                if (!read_next_packet(*reader_, slot_, packet, true)) return {{}, tell()};
                if (!is_chosen(packet, kind_, index_)) continue;
                payload = pes_payload(packet);
                if (!payload.empty()) break;  // an empty payload is passed over
            }
            deliver(payload, static_cast<int64_t>(payload.size()));
            hold(packet, payload);
        }
        const auto n = static_cast<int32_t>(
            std::min<int64_t>(payload_left_, static_cast<int64_t>(room.size())));
        const uint8_t* data = payload_cursor_;
        payload_cursor_ += n;
        payload_left_ -= n;
        return {{data, static_cast<size_t>(n)}, tell() - n};
    }

    // Finds the packet of the chosen stream that holds the target, searching backwards from it,
    // and delivers from the target on; a target in a packet's header is delivered from the
    // payload's first byte, one between packets from the next payload.
    int64_t seek(int whence, int64_t offset) override {
        held_ = {};
        if (whence == seek_set && seek_into_left(offset)) return tell();
        const int64_t target = reader_->seek(whence, offset);
        pes_view packet;
        bool searching = reader_->prev_start_code();
        while (searching) {
            if (reader_->show_bits(32) == start_code_) {
                const int64_t start = reader_->tell();
                // The first start code found may begin up to two bytes behind the target.
                if (start <= target) {
                    if (!read_next_packet(*reader_, slot_, packet, false)) {
                        // Cut short: search on in front of it.
                        reader_->seek(seek_set, start - 4);
                        searching = reader_->prev_start_code();
                        continue;
                    }
                    if (!is_chosen(packet, kind_, index_)) break;
                    const int64_t end = reader_->tell();
                    if (end < target) break;
                    const std::span<const uint8_t> payload = pes_payload(packet);
                    deliver(payload, std::min(static_cast<int64_t>(payload.size()), end - target));
                    hold(packet, payload);
                    return tell();
                }
            }
            reader_->step_back_over_start_code();
            searching = reader_->prev_start_code();
        }

        // Forward from where the reader stands.
        payload_left_ = 0;
        while (read_next_packet(*reader_, slot_, packet, false)) {
            if (is_chosen(packet, kind_, index_)) {
                const std::span<const uint8_t> payload = pes_payload(packet);
                deliver(payload, static_cast<int64_t>(payload.size()));
                hold(packet, payload);
                break;
            }
        }
        return tell();
    }

    // The backward search of a seek to a target in the payload of the packet last read finds
    // that packet again, unless a start code of the chosen stream that may carry a length lies
    // between its start and the target: bytes that read as a PES header of the stream with a
    // length of 0 are passed over by the search.
    void mark_packets() override { marking_ = true; }
    pes_mark packet_of_last_piece() const override { return mark_; }

    bool seek_keeps_bytes(int64_t target) override {
        if (held_.bytes.data() == nullptr) return false;
        if (target >= facts_.end || target < facts_.payload_first) return false;
        if (facts_.first_fake < 0) facts_.first_fake = facts_.start + first_fake_start();
        return target < facts_.first_fake;
    }

   private:
    // Delivers the last `count` bytes of `payload` next.
    void deliver(std::span<const uint8_t> payload, int64_t count) {
        payload_left_ = static_cast<int32_t>(count);
        payload_cursor_ = payload.data() + payload.size() - count;
    }

    // Notes the packet whose payload is being delivered; the reader stands right behind it.
    // What was worked out of the packet held before it is kept for seeks back into that one.
    void hold(const pes_view& packet, std::span<const uint8_t> payload) {
        held_ = packet;
        const int64_t end = reader_->tell();
        const packet_facts facts{.start = end - 6 - static_cast<int64_t>(packet.bytes.size()),
                                 .payload_first = end - static_cast<int64_t>(payload.size()),
                                 .end = end};
        if (facts_.first_fake >= 0 && facts_.start != facts.start) left_ = facts_;
        facts_ = facts;
        if (left_.start == facts_.start) facts_.first_fake = left_.first_fake;
        if (marking_) mark_ = {.payload_start = facts.payload_first, .pts = pes_pts(packet)};
    }

    // Serves a seek to a target in the payload of the packet held before the current one
    // without the backward search: when no start code of the chosen stream with a length lies
    // between that packet's start and the target, the search would stop at its start, read it
    // again and deliver from the target. The target lies at least 4 bytes in front of the
    // packet's end, so that every start code the search could take lies wholly in its bytes.
    bool seek_into_left(int64_t target) {
        if (left_.start < 0 || target < left_.payload_first || target >= left_.end - 3 ||
            target >= left_.first_fake) {
            return false;
        }
        reader_->seek(seek_set, left_.start);
        pes_view packet;
        if (!read_next_packet(*reader_, slot_, packet, false) ||
            !is_chosen(packet, kind_, index_) || reader_->tell() != left_.end) {
            return false;
        }
        const std::span<const uint8_t> payload = pes_payload(packet);
        deliver(payload, left_.end - target);
        hold(packet, payload);
        return true;
    }

    // The offset from the held packet's first byte of the first start code of the chosen stream
    // behind it that is not followed by two zero bytes, as the packet's bytes tell; its size
    // when there is none.
    int64_t first_fake_start() const {
        const uint8_t id = static_cast<uint8_t>(start_code_ & 0xFF);
        const auto length = static_cast<uint32_t>(held_.bytes.size());
        const uint8_t head[6] = {
            0, 0, 1, id, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
        const int64_t size = 6 + static_cast<int64_t>(held_.bytes.size());
        // Byte k of the packet, from its start code on; -1 past its end.
        auto byte_at = [&](int64_t k) -> int32_t {
            if (k >= size) return -1;
            return k < 6 ? head[k] : held_.bytes[static_cast<size_t>(k - 6)];
        };
        auto fake_at = [&](int64_t k) {
            return byte_at(k + 3) == id && (byte_at(k + 4) != 0 || byte_at(k + 5) != 0);
        };
        for (int64_t k = 1; k < 6 && k < size; ++k) {
            if (byte_at(k) == 0 && byte_at(k + 1) == 0 && byte_at(k + 2) == 1 && fake_at(k))
                return k;
        }
        // Prefixes whose id byte is the stream's or above: rare in coded video, so that one pass
        // over the payload finds them, where the video's own codes would stop it every few
        // bytes in a stream of tiny pictures.
        const uint8_t* const begin = held_.bytes.data();
        const uint8_t* const limit = begin + held_.bytes.size();
        for (const uint8_t* p = begin;
             (p = find_start_code_above(p, limit, static_cast<uint8_t>(id - 1))) != nullptr; ++p) {
            if (fake_at(6 + (p - begin))) return 6 + (p - begin);
        }
        return size;
    }

    std::unique_ptr<scan_reader> reader_;
    stream_kind kind_;
    int32_t index_;
    // The last packet read. While it is one of the chosen stream, the last payload_left_ bytes
    // of its payload, from payload_cursor_ on, are still to be delivered: they are handed out
    // from the packet itself, and the next packet is read only once they are all gone.
    packet_slot slot_;
    const uint8_t* payload_cursor_ = nullptr;
    int32_t payload_left_ = 0;
    uint32_t start_code_;  // 0x100 + the chosen stream's stream_id
    // The packet whose payload is being delivered (its bytes after the length field, where they
    // were read), until the reader moves on; and the position of the first start code in it that
    // a seek's backward search could take for a packet of the stream, once worked out.
    pes_view held_;
    // Where a packet of the chosen stream lies: its start code, its payload and its end, and the
    // first start code in it that a seek's backward search could take for a packet of the
    // stream (its end when there is none), -1 until worked out.
    struct packet_facts {
        int64_t start = -1;
        int64_t payload_first = 0;
        int64_t end = 0;
        int64_t first_fake = -1;
    };
    packet_facts facts_;  // of held_
    bool marking_ = false;
    pes_mark mark_;      // of the packet whose payload is being delivered, while marking_
    packet_facts left_;  // of the packet held before, once its first_fake was worked out
};

}  // namespace

bool is_program_stream(input_files& files) {
    std::unique_ptr<scan_reader> reader = scan_reader::open(files);
    return reader && probe(*reader, files.settings(), files.opened_size());
}

std::unique_ptr<byte_source> open_ps_source(input_files& files, stream_kind kind,
                                            uint32_t stream_id) {
    std::unique_ptr<scan_reader> reader = scan_reader::open(files);
    if (!reader || !probe(*reader, files.settings(), files.opened_size())) return nullptr;
    // The first packet of the requested kind (and stream_id) fixes the stream; the search is
    // not bounded.
    packet_slot slot;
    pes_view packet;
    stream_identity identity;
    for (;;) {
        if (!read_next_packet(*reader, slot, packet, false)) return nullptr;
        if (pes_packet_stream(packet, identity) && identity.kind == kind &&
            (stream_id == 0 || packet.stream_id == stream_id)) {
            break;
        }
    }
    reader->seek(seek_set, 0);
    return std::make_unique<ps_source>(std::move(reader), kind, identity.index,
                                       0x100 + packet.stream_id);
}

}  // namespace gopscan
