// The transport-stream source: gathers the chosen PID's PES packets and delivers their payloads.
#include "source/ts_source.h"

#include <algorithm>
#include <cstring>

#include "source/file_set.h"
#include "source/pes_packet.h"
#include "source/ts_packet_reader.h"
#include "video/start_code.h"

namespace gopscan {

namespace {

// The header fields collection looks at, read in place from a transport packet's bytes (from its
// sync byte on). Collection runs for every packet of the stream, where building the whole header
// record out of line costs as much as the rest of the walk.
struct packet_fields {
    const uint8_t* packet;

    int32_t PID() const { return (packet[1] & 0x1F) << 8 | packet[2]; }
    bool payload_unit_start_indicator() const { return (packet[1] & 0x40) != 0; }
    int32_t adaptation_field_control() const { return (packet[3] >> 4) & 3; }
    ts_payload_span payload() const { return ts_payload(packet, adaptation_field_control()); }
};

class ts_source final : public lending_source {
   public:
    ts_source(std::unique_ptr<ts_packet_reader> reader, int32_t kind, pid_choice choice)
        : reader_(std::move(reader)), pid_(choice.pid), kind_(kind), index_(choice.index) {}

    int64_t tell() override { return pes_position_ + payload_size_ - payload_left_; }

    int32_t read_in_place(const uint8_t*& data, int32_t count) override {
        while (payload_left_ <= 0) {
            if (!collect_pes()) return 0;
            if (!is_chosen()) continue;
            payload_left_ = payload_size_;  // an empty payload is passed over
            payload_cursor_ = payload_begin();
        }
        const int32_t n = std::min(payload_left_, count);
        data = payload_cursor_;
        payload_cursor_ += n;
        payload_left_ -= n;
        return n;
    }

    // Delivers from the target on: from its own byte when it lies inside a payload, else from
    // the first payload byte of the next PES packet.
    int64_t seek(int whence, int64_t offset) override {
        if (whence == seek_set && holds_target(offset)) {
            const auto skip = static_cast<int32_t>(offset - pes_position_);
            payload_left_ = payload_size_ - skip;
            payload_cursor_ = payload_begin() + skip;
            return tell();
        }
        const int64_t target = reader_->set_reader_position(whence, offset);
        reader_->set_reader_position(seek_cur, -(target % reader_->packet_size()));
        pes_position_ = reader_->packet_position();
        payload_left_ = 0;

        // Back to the packet of the PID in front of the nearest payload-unit start at or before
        // the target's slot, or to position 0.
        bool started = false;
        for (const uint8_t* packet; (packet = reader_->current_packet()) != nullptr;) {
            const ts_header header = parse_ts_header(packet);
            if (header.PID == pid_) {
                if (started) break;
                started = header.payload_unit_start_indicator != 0;
            }
            reader_->previous_packet();
            if (reader_->packet_position() == 0) break;
        }

        while (collect_pes()) {
            if (!is_chosen()) continue;
            const int64_t skip = std::max<int64_t>(target - pes_position_, 0);
            const int32_t size = payload_size_;
            if (skip < size) {
                payload_left_ = size - static_cast<int32_t>(skip);
                payload_cursor_ = payload_begin() + skip;
                break;
            }
        }
        return tell();
    }

    bool lent_start_codes(const start_code_ids& ids, start_code_marks& marks) override {
        if (ids != scan_code_ids || !notes_.complete) return false;
        marks = {pes_.data.get(), notes_.offsets.data(),
                 static_cast<int32_t>(notes_.offsets.size())};
        return true;
    }

    bool seek_keeps_bytes(int64_t target) override { return holds_target(target); }

    pid_choice choice() const { return {pid_, index_}; }

   private:
    // Whether a seek to `target` would collect pes_ again and deliver from it: the target lies in
    // its payload, and the walk back from the target's slot (to the packet of the PID in front
    // of the nearest payload-unit start at or before it) ends at pes_'s first transport packet.
    // It does when no later unit start of the PID lies at or before the slot, and also when the
    // nearest one is pes_'s second packet of the PID (a unit start that began no PES packet).
    // Such a seek is served from pes_ as it is; a stream that seeks back into one long packet
    // again and again (field pictures whose pairs are never completed) would otherwise gather
    // the whole packet once per seek.
    bool holds_target(int64_t target) const {
        if (!is_chosen() || target < pes_position_ || target - pes_position_ >= payload_size_) {
            return false;
        }
        const int64_t slot = target - target % reader_->packet_size();
        if (next_start_ < 0 || slot < next_start_) return true;
        return next_start_ == second_packet_ && (later_start_ < 0 || slot < later_start_);
    }

    bool is_chosen() const {
        stream_identity identity;
        return pes_packet_stream(pes_, identity) && identity.kind == kind_ &&
               identity.index == index_;
    }

    // The payload of pes_ once collected, worked out once: tell() needs its size after every read.
    const uint8_t* payload_begin() const {
        return pes_.data ? pes_.data.get() + std::max(pes_.fill, 0) - payload_size_ : nullptr;
    }

    // Gathers the next complete PES packet of the PID into pes_. A packet is complete when a
    // later transport packet brings bytes it does not take; that transport packet stays current
    // and begins the next collection. The last PES packet of the PID is never complete.
    bool collect_pes() {
        const bool complete = gather_pes();
        payload_size_ = pes_payload_size(pes_);
        return complete;
    }

    // The end of a packet without a length is a packet start in its bytes. Looking for one in
    // each 184-byte payload as it arrives would cost a search call per transport packet, so the
    // payloads that fit are copied in unsearched and searched in runs: before the next
    // payload-unit start of the PID, before a payload that needs the buffer to grow, every
    // 8 KiB (while the run is still in the first-level cache), and at the end of the data.
    // Where a run holds an end, it is walked again to the transport packet that brought it,
    // which becomes the current one, exactly as if each payload had been searched as it came.
    bool gather_pes() {
        restart_pes();
        run_start_ = -1;
        run_from_ = 0;
        notes_.restart();
        bool started = false;
        for (const uint8_t* packet; (packet = reader_->current_packet()) != nullptr;
             reader_->next_packet()) {
            if (started && copy_run()) {
                if (pes_.fill - run_from_ >= search_run && run_ends_packet()) return true;
                if ((packet = reader_->current_packet()) == nullptr) break;
            }
            const packet_fields header{packet};
            if (header.PID() != pid_) continue;
            if (header.payload_unit_start_indicator() && !started) {
                pes_position_ = reader_->packet_position();
                next_start_ = -1;
                later_start_ = -1;
                second_packet_ = -1;
                started = true;
            } else if (started) {
                if (second_packet_ < 0) second_packet_ = reader_->packet_position();
                if (header.payload_unit_start_indicator()) {
                    if (run_ends_packet()) return true;
                    if (next_start_ < 0) {
                        next_start_ = reader_->packet_position();
                    } else if (later_start_ < 0) {
                        later_start_ = reader_->packet_position();
                    }
                }
            }
            if (!started || (header.adaptation_field_control() & 1) == 0) continue;
            const ts_payload_span payload = header.payload();
            if (payload.size == 0) continue;
            if (pes_packet_has_room(pes_, payload.size)) {
                if (run_start_ < 0) run_start_ = reader_->packet_position();
                pes_packet_copy_in(pes_, payload.data, payload.size);
                // A payload-unit start nearly always begins the next packet: searching at once
                // spares copying and walking back the bytes after it.
                if ((header.payload_unit_start_indicator() ||
                     pes_.fill - run_from_ >= search_run) &&
                    run_ends_packet()) {
                    return true;
                }
                continue;
            }
            if (run_ends_packet()) return true;
            const int32_t appended_from = pes_.fill;
            const bool ended = pes_packet_append(pes_, payload.data, payload.size) < payload.size;
            if (pes_.fill > appended_from)
                pes_packet_note_codes(pes_, std::max(appended_from, 0), notes_);
            if (ended) {
                step_on_if_first();
                return true;
            }
            run_from_ = std::max(pes_.fill, 0);
        }
        if (run_ends_packet()) return true;
        pes_packet_clear(pes_);
        return false;
    }

    // From the current packet on, copies the payloads of the PID's packets that only add bytes
    // to an open pes_ with room for them into it, unsearched, walking the loaded slots in place;
    // stops at the first packet of the PID that needs more (a payload-unit start, a growth
    // step), once the run is long enough to be searched, or where the loaded slots end. Returns
    // whether it moved on; the current packet is then the one it stopped at.
    bool copy_run() {
        if (pes_.fill < 0 || pes_.PES_packet_length != 0 || pes_.data == nullptr) return false;
        const auto [first, count] = reader_->slots_loaded();
        const int32_t stride = reader_->packet_size();
        const int32_t pid = pid_;
        uint8_t* const data = pes_.data.get();
        const int32_t capacity = pes_.capacity;
        const int32_t run_end = run_from_ + search_run;
        int32_t fill = pes_.fill;
        int32_t i = 0;
        for (; i < count && fill < run_end; ++i) {
            const packet_fields header{first + static_cast<ptrdiff_t>(i) * stride};
            if (header.PID() != pid) continue;
            if (header.payload_unit_start_indicator()) break;
            if ((header.adaptation_field_control() & 1) == 0) continue;
            const ts_payload_span payload = header.payload();
            if (payload.size == 0) continue;
            if (capacity - fill < payload.size) break;
            if (run_start_ < 0) run_start_ = reader_->packet_position() + int64_t{i} * stride;
            copy_payload(data + fill, payload.data, payload.size);
            fill += payload.size;
        }
        pes_.fill = fill;
        if (i == 0) return false;
        if (second_packet_ < 0) {
            // Once per PES packet: the first packet of the PID after its first is in this run.
            for (int32_t j = 0; j < i; ++j) {
                if (packet_fields{first + static_cast<ptrdiff_t>(j) * stride}.PID() == pid) {
                    second_packet_ = reader_->packet_position() + int64_t{j} * stride;
                    break;
                }
            }
        }
        reader_->skip_packets(i);
        return true;
    }

    // Searches the unsearched run; when it holds a packet start, ends pes_ there and makes the
    // transport packet that brought the start's id byte the current one.
    bool run_ends_packet() {
        if (run_start_ < 0) return false;
        const int32_t end = pes_packet_find_end(pes_, run_from_, notes_);
        if (end < 0) {
            run_start_ = -1;
            run_from_ = pes_.fill;
            return false;
        }
        // Walk the run again up to the transport packet whose payload holds the id byte.
        reader_->set_reader_position(seek_set, run_start_);
        for (int32_t fill = run_from_;; reader_->next_packet()) {
            const packet_fields header{reader_->current_packet()};
            if (header.PID() != pid_ || (header.adaptation_field_control() & 1) == 0) continue;
            fill += header.payload().size;
            if (fill > end + 3) break;
        }
        pes_.fill = end;
        run_start_ = -1;
        return true;
    }

    // A packet that ended inside the transport packet it started in would be found again by
    // every collection starting there: step on, dropping the rest.
    void step_on_if_first() {
        if (reader_->packet_position() == pes_position_) reader_->next_packet();
    }

    // Returns pes_ to "looking for a packet start" but keeps the buffer of a packet without a
    // length for the next one. Such video packets are whole pictures; growing a fresh buffer for
    // each in 64 KiB steps would allocate and copy most of every picture once more. The kept
    // buffer only gives the record room ahead (its capacity still equals the buffer's size), so
    // it grows later or not at all; a packet with a length gets its exact buffer as before.
    void restart_pes() {
        std::unique_ptr<uint8_t[]> kept;
        int32_t kept_capacity = 0;
        if (pes_.PES_packet_length == 0 && pes_.data != nullptr) {
            kept = std::move(pes_.data);
            kept_capacity = pes_.capacity;
        }
        pes_packet_clear(pes_);
        pes_.data = std::move(kept);
        pes_.capacity = kept_capacity;
    }

    std::unique_ptr<ts_packet_reader> reader_;
    int32_t pid_;
    int32_t kind_;
    int32_t index_;
    int64_t pes_position_ = 0;  // position of the first transport packet of pes_
    int64_t next_start_ = -1;   // the next payload-unit start of the PID met while gathering it
    int64_t later_start_ = -1;  // and the one after that
    int64_t second_packet_ = -1;  // the next transport packet of the PID after the first
    pes_packet pes_;
    int32_t payload_size_ = 0;  // pes_payload_size(pes_) since the last collection
    // The position of the first transport packet whose payload was copied into pes_ unsearched,
    // -1 when there is none; the search of the run covers pes_'s bytes from run_from_ on.
    static constexpr int32_t search_run = 0x2000;
    int64_t run_start_ = -1;
    int32_t run_from_ = 0;
    // The searches for pes_'s end also note where the start codes among scan_code_ids begin in
    // its bytes, so that the video reader need not search the payload for them again.
    start_code_notes notes_;
    // The last payload_left_ bytes of pes_'s payload, from payload_cursor_ on, are still to be
    // delivered.
    const uint8_t* payload_cursor_ = nullptr;
    int32_t payload_left_ = 0;
};

}  // namespace

std::unique_ptr<byte_source> open_ts_source(input_files& files, int32_t kind) {
    std::unique_ptr<byte_source> set = files.open();
    if (!set) return nullptr;
    auto reader = std::make_unique<ts_packet_reader>(std::move(set));
    if (!reader->detect_packet_size() || !reader->set_buffer_size()) return nullptr;
    const pid_choice choice = choose_pid(*reader, kind, files.settings());
    if (choice.pid == 0) return nullptr;
    auto source = std::make_unique<ts_source>(std::move(reader), kind, choice);
    source->seek(seek_set, 0);
    return source;
}

}  // namespace gopscan
