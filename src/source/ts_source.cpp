// The transport-stream source: gathers the chosen PID's PES packets and delivers their payloads.
#include "source/ts_source.h"

#include <algorithm>
#include <cstring>

#include "source/file_set.h"
#include "source/pes_packet.h"
#include "source/settings.h"
#include "source/ts_packet_reader.h"

namespace gopscan {

namespace {

// The bytes a transport packet of the PID adds to the PES packet being gathered: its payload,
// none without the payload bit. The tight walk, the slow path and the walk back over a run all
// take a packet's bytes through here, so they agree on every packet.
inline ts_payload_span pes_bytes_of(ts_packet packet) {
    if (!packet.has_payload()) return {packet.bytes, 0};
    return packet.payload();
}

class ts_source final : public lending_source {
   public:
    ts_source(std::unique_ptr<ts_packet_reader> reader, stream_kind kind, pid_choice choice)
        : reader_(std::move(reader)), pid_(choice.pid), kind_(kind), index_(choice.index) {}

    int64_t tell() override { return places_.first + payload_size_ - payload_left_; }

    // Lends the rest of the current payload, at most room.size() bytes of it, with the index of
    // its start codes when the searches noted them all.
    piece next_piece(std::span<uint8_t> room) override {
        while (payload_left_ <= 0) {
            if (!collect_pes()) return {{}, tell()};
            if (!chosen_) continue;
            deliver_from(0);  // an empty payload is passed over
        }
        const auto n = static_cast<int32_t>(
            std::min<int64_t>(payload_left_, static_cast<int64_t>(room.size())));
        const uint8_t* data = payload_cursor_;
        payload_cursor_ += n;
        payload_left_ -= n;
        codes_ = {pes_.buffer().data(), notes_.offsets};
        return {{data, static_cast<size_t>(n)}, tell() - n, notes_.complete ? &codes_ : nullptr};
    }

    void index_start_codes(code_index_search search) override { notes_.search = search; }
    void mark_packets() override { marking_ = true; }
    pes_mark packet_of_last_piece() const override { return mark_; }

    // Delivers from the target on: from its own byte when it lies inside a payload, else from
    // the first payload byte of the next PES packet.
    int64_t seek(int whence, int64_t offset) override {
        if (whence == seek_set && holds_target(offset)) {
            deliver_from(static_cast<int32_t>(offset - places_.first));
            return tell();
        }
        const int64_t target = reader_->set_reader_position(whence, offset);
        reader_->set_reader_position(seek_cur, -(target % reader_->packet_size()));
        places_.first = reader_->packet_position();
        payload_left_ = 0;
        walk_back_to_collection_start();
        while (collect_pes()) {
            if (!chosen_) continue;
            const int64_t skip = std::max<int64_t>(target - places_.first, 0);
            if (skip < payload_size_) {
                deliver_from(static_cast<int32_t>(skip));
                break;
            }
        }
        return tell();
    }

    bool seek_keeps_bytes(int64_t target) override { return holds_target(target); }

   private:
    // Where the PES packet being gathered lies: the positions of transport packets of the PID.
    struct packet_places {
        int64_t first = 0;         // its first transport packet, a payload-unit start
        int64_t second = -1;       // the next transport packet of the PID after the first
        int64_t next_start = -1;   // the next payload-unit start of the PID met while gathering
        int64_t later_start = -1;  // and the one after that
        bool first_begins_packet = false;  // a PES packet begins in the first one's payload
    };
    // The payloads copied into pes_ unsearched: from the transport packet at `first` (-1 when
    // there are none) on, and from pes_'s byte `from` on.
    struct unsearched_run {
        static constexpr int32_t search_length = 0x2000;
        int64_t first = -1;
        int32_t from = 0;
    };

    // Whether a seek to `target` would collect pes_ again and deliver from it; such a seek is
    // served from pes_ as it is. A stream that seeks back into one long packet again and again
    // (field pictures whose pairs are never completed) would otherwise gather the whole packet
    // once per seek.
    bool holds_target(int64_t target) const { return target >= held_.first && target < held_.end; }

    // Works out, once per collection, the targets holds_target accepts: those in pes_'s payload
    // from whose slot the walk back (to the packet of the PID in front of the nearest
    // payload-unit start at or before it) ends at pes_'s first transport packet. None unless
    // pes_ is the chosen stream's.
    void note_held_targets() {
        held_ = {.first = places_.first, .end = places_.first};
        if (!chosen_) return;
        held_.end = places_.first + payload_size_;
        const int64_t bound = first_slot_walking_elsewhere();
        if (bound >= 0) {
            // A slot is a multiple of the packet size: one lies in front of `bound` exactly
            // when every byte in it lies in front of `bound` rounded up to the next multiple.
            const int64_t size = reader_->packet_size();
            held_.end = std::min(held_.end, (bound + size - 1) / size * size);
        }
    }

    // The position from which on a slot's walk back ends at a later unit start of the PID than
    // pes_'s first packet, or goes back past it, -1 for none: the next unit start met while
    // gathering, unless that is pes_'s second packet of the PID (a unit start that began no PES
    // packet) and a PES packet begins in the first; then the one after it.
    int64_t first_slot_walking_elsewhere() const {
        if (places_.next_start < 0 || places_.next_start != places_.second ||
            !places_.first_begins_packet) {
            return places_.next_start;
        }
        return places_.later_start;
    }

    bool of_chosen_stream() const {
        stream_identity identity;
        return pes_packet_stream(pes_.view(), identity) && identity.kind == kind_ &&
               identity.index == index_;
    }

    // Delivers pes_'s payload from its byte `skip` on. Its size was worked out once at the
    // collection: tell() needs it after every read.
    void deliver_from(int32_t skip) {
        payload_left_ = payload_size_ - skip;
        payload_cursor_ = pes_.buffer().data() + pes_.buffer().size() - payload_size_ + skip;
    }

    // Moves back from the current slot to where a collection must begin for the walk's PES
    // packets to come out of it. A walk gathers from a payload-unit start whose payload begins
    // no PES packet only where the packet before ended ahead of it: an open packet in progress
    // takes its bytes, and the next packet then has the positions of its own first transport
    // packet. So where the walk back ends at such a unit start, it goes back once more, and
    // gathering from there decides, as the walk did, whose bytes the unit start's are.
    void walk_back_to_collection_start() {
        if (!walk_back_to_unit_start()) return;
        if (begins_pes_packet(ts_packet{reader_->current_packet()})) return;
        reader_->previous_packet();
        walk_back_to_unit_start();
    }

    // Whether a PES packet begins in the payload: a collection starting at the packet would
    // take none of its bytes otherwise.
    static bool begins_pes_packet(ts_packet packet) {
        const ts_payload_span payload = pes_bytes_of(packet);
        packet_start_matcher start;
        start.take(payload.data, payload.size);
        return start.has_stream_id();
    }

    // Moves back from the current slot to the packet of the PID in front of the nearest
    // payload-unit start of the PID at or before it, or to position 0. True when it ended at a
    // packet of the PID that is a payload-unit start itself, away from position 0.
    bool walk_back_to_unit_start() {
        bool started = false;
        for (const uint8_t* bytes; (bytes = reader_->current_packet()) != nullptr;) {
            const ts_packet packet{bytes};
            if (packet.PID() == pid_) {
                if (started) return packet.payload_unit_start_indicator();
                started = packet.payload_unit_start_indicator();
            }
            reader_->previous_packet();
            if (reader_->packet_position() == 0) break;
        }
        return false;
    }

    // Gathers the next complete PES packet of the PID into pes_. A packet is complete when a
    // later transport packet brings bytes it does not take; that transport packet stays current
    // and begins the next collection. The last PES packet of the PID is never complete.
    bool collect_pes() {
        const bool complete = gather_pes();
        payload_size_ = static_cast<int32_t>(pes_payload(pes_.view()).size());
        chosen_ = of_chosen_stream();
        if (marking_) {
            mark_ = chosen_ ? pes_mark{.payload_start = places_.first, .pts = pes_pts(pes_.view())}
                            : pes_mark{};
        }
        note_held_targets();
        return complete;
    }

    // The end of a packet without a length is a packet start in its bytes. Looking for one in
    // each 184-byte payload as it arrives would cost a search call per transport packet, so the
    // payloads that fit are copied in unsearched and searched in runs (search_run_if_due says
    // when). Where a run holds an end, it is walked again to the transport packet that brought
    // it, which becomes the current one, exactly as if each payload had been searched as it
    // came; a payload that does not fit takes the slow path, which searches at once.
    bool gather_pes() {
        pes_.restart();
        run_ = {};
        notes_.restart();
        // The PID's next payload-unit start begins the packet.
        if (!find_unit_start()) return false;
        places_ = {.first = reader_->packet_position()};
        const bool ended = take_payload(ts_packet{reader_->current_packet()});
        places_.first_begins_packet = pes_.start().has_stream_id();
        if (ended) return true;
        reader_->next_packet();
        for (const uint8_t* bytes; (bytes = reader_->current_packet()) != nullptr;
             reader_->next_packet()) {
            // Runs of payloads that fit are copied in while there is room, walking the loaded
            // slots in place.
            if (copy_run()) {
                if (search_run_if_due(run_event::copied)) return true;
                if ((bytes = reader_->current_packet()) == nullptr) break;
            }
            const ts_packet packet{bytes};
            if (packet.PID() != pid_) continue;
            if (places_.second < 0) places_.second = reader_->packet_position();
            if (packet.payload_unit_start_indicator()) {
                if (search_run_if_due(run_event::not_taken)) return true;
                note_unit_start();
            }
            if (take_payload(packet)) return true;
        }
        if (search_run_if_due(run_event::not_taken)) return true;  // the end of the data
        pes_.release();
        return false;
    }

    // Moves on to the next payload-unit start of the PID at or after the current packet; false,
    // with pes_ released, at the end of the data.
    bool find_unit_start() {
        for (const uint8_t* bytes; (bytes = reader_->current_packet()) != nullptr;
             reader_->next_packet()) {
            const ts_packet packet{bytes};
            if (packet.PID() == pid_ && packet.payload_unit_start_indicator()) return true;
        }
        pes_.release();
        return false;
    }

    void note_unit_start() {
        const int64_t position = reader_->packet_position();
        if (places_.next_start < 0) {
            places_.next_start = position;
        } else if (places_.later_start < 0) {
            places_.later_start = position;
        }
    }

    bool run_is_long() const {
        return pes_.buffer().size() - run_.from >= unsearched_run::search_length;
    }

    // What the walk met, for the rule of when the unsearched run is searched.
    enum class run_event : uint8_t {
        copied,             // payloads copied into the run
        unit_start_copied,  // the payload of a payload-unit start of the PID copied into it
        // What the run does not take: the PID's next payload-unit start, a payload that needs
        // the buffer to grow, or the end of the data.
        not_taken,
    };

    // The one rule of when the unsearched run is searched: once it is 8 KiB long, while it is
    // still in the first-level cache; at once when it took a payload-unit start's payload,
    // since one nearly always begins the next packet (searching then spares copying and walking
    // back the bytes after it); and before anything it does not take, so that the end is found
    // where a search of each payload as it came would find it. True when the search ended pes_.
    bool search_run_if_due(run_event event) {
        const bool due = event != run_event::copied || run_is_long();
        return due && run_ends_packet();
    }

    // Takes the payload of the current packet, one of the PID; true when pes_ ended. A payload
    // that fits is copied in unsearched.
    bool take_payload(ts_packet packet) {
        const ts_payload_span payload = pes_bytes_of(packet);
        if (payload.size == 0) return false;
        if (pes_.has_room(payload.size)) {
            if (run_.first < 0) run_.first = reader_->packet_position();
            pes_.copy_in(payload.data, payload.size);
            return search_run_if_due(packet.payload_unit_start_indicator()
                                         ? run_event::unit_start_copied
                                         : run_event::copied);
        }
        // A payload that needs the buffer to grow.
        if (search_run_if_due(run_event::not_taken)) return true;
        return append_slowly(payload);
    }

    // The slow path: appends the payload looking for the packet's end at once, and notes the
    // start codes in the bytes it added. A packet that ended inside the transport packet it
    // started in would be found again by every collection starting there: the walk steps on,
    // dropping the rest.
    bool append_slowly(const ts_payload_span& payload) {
        const int32_t appended_from = pes_.buffer().size();
        const bool ended = pes_.append(payload.data, payload.size).ended;
        if (pes_.buffer().size() > appended_from) pes_.note_codes(appended_from, notes_);
        if (ended) {
            if (reader_->packet_position() == places_.first) reader_->next_packet();
            return true;
        }
        run_.from = pes_.buffer().size();
        return false;
    }

    // From the current packet on, copies the payloads of the PID's packets that only add bytes
    // to an open pes_ with room for them into it, unsearched, walking the loaded slots in place;
    // stops at the first packet of the PID that needs more (a payload-unit start, a growth
    // step), once the run is long enough to be searched, or where the loaded slots end. Returns
    // whether it moved on; the current packet is then the one it stopped at.
    bool copy_run() {
        if (!pes_.is_open()) return false;
        const auto [first, count] = reader_->slots_loaded();
        const int32_t stride = reader_->packet_size();
        const int32_t pid = pid_;
        pes_buffer& buffer = pes_.buffer();
        uint8_t* const data = buffer.data();
        const int32_t capacity = buffer.capacity();
        const int32_t run_end = run_.from + unsearched_run::search_length;
        int32_t fill = buffer.size();
        int32_t i = 0;
        for (; i < count && fill < run_end; ++i) {
            const ts_packet packet{first + static_cast<ptrdiff_t>(i) * stride};
            if (packet.PID() != pid) continue;
            if (packet.payload_unit_start_indicator()) break;
            const ts_payload_span payload = pes_bytes_of(packet);
            if (payload.size == 0) continue;
            if (capacity - fill < payload.size) break;
            if (run_.first < 0) run_.first = reader_->packet_position() + int64_t{i} * stride;
            copy_payload(data + fill, payload.data, payload.size);
            fill += payload.size;
        }
        buffer.resize(fill);
        if (i == 0) return false;
        if (places_.second < 0) note_second_packet(first, i);
        reader_->skip_packets(i);
        return true;
    }

    // Once per PES packet: the first packet of the PID after its first is among the `count`
    // slots from `first` on.
    void note_second_packet(const uint8_t* first, int32_t count) {
        const int32_t stride = reader_->packet_size();
        for (int32_t j = 0; j < count; ++j) {
            if (ts_packet{first + static_cast<ptrdiff_t>(j) * stride}.PID() == pid_) {
                places_.second = reader_->packet_position() + int64_t{j} * stride;
                return;
            }
        }
    }

    // Searches the unsearched run; when it holds a packet start, ends pes_ there and makes the
    // transport packet that brought the start's id byte the current one.
    bool run_ends_packet() {
        if (run_.first < 0) return false;
        const int32_t end = pes_.find_end(run_.from, notes_);
        if (end < 0) {
            run_ = {.first = -1, .from = pes_.buffer().size()};
            return false;
        }
        // Walk the run again up to the transport packet whose payload holds the id byte. The
        // run's packets were read before and hold that byte, so the walk meets it before the
        // data ends; the check only keeps a broken invariant from reading through null.
        reader_->set_reader_position(seek_set, run_.first);
        for (int32_t fill = run_.from;; reader_->next_packet()) {
            const uint8_t* bytes = reader_->current_packet();
            if (bytes == nullptr) break;
            const ts_packet packet{bytes};
            if (packet.PID() != pid_) continue;
            fill += pes_bytes_of(packet).size;
            if (fill > end + 3) break;
        }
        pes_.end_at(end);
        run_.first = -1;
        return true;
    }

    std::unique_ptr<ts_packet_reader> reader_;
    int32_t pid_;
    stream_kind kind_;
    int32_t index_;
    // The PES packet being gathered. Its buffer is kept from packet to packet: video packets
    // without a length are whole pictures, and growing a fresh buffer for each in 64 KiB steps
    // would allocate and copy most of every picture once more.
    pes_assembler pes_;
    packet_places places_;
    unsearched_run run_;
    // What the last collection found of pes_, worked out once: every read asks for the size,
    // and every seek back into the packet whether it is the chosen stream's.
    int32_t payload_size_ = 0;
    bool chosen_ = false;
    bool marking_ = false;
    pes_mark mark_;  // of pes_, when it is the chosen stream's, while marking_
    struct {
        int64_t first = 0;
        int64_t end = 0;
    } held_;  // the targets of seeks served from pes_ as it is, [first, end)
    // The searches for pes_'s end also note where the start codes the reader wants indexed
    // begin in its bytes, so that it need not search the payload for them again; codes_ lends
    // the notes with the last piece.
    start_code_notes notes_;
    start_code_index codes_;
    // The last payload_left_ bytes of pes_'s payload, from payload_cursor_ on, are still to be
    // delivered.
    const uint8_t* payload_cursor_ = nullptr;
    int32_t payload_left_ = 0;
};

// The stream a PID chosen by the caller carries: the index of the first PES packet of the PID
// that begins within the probe window, when that packet is of `kind`; else no PID.
pid_choice stream_on_pid(ts_packet_reader& reader, int32_t pid, stream_kind kind,
                         const settings_store& settings) {
    const int64_t end = get_search_limit(settings);
    reader.set_reader_position(seek_set, 0);
    for (const uint8_t* bytes;
         (bytes = reader.current_packet()) != nullptr && reader.packet_position() <= end;
         reader.next_packet()) {
        const ts_packet packet{bytes};
        if (packet.PID() != pid || !packet.payload_unit_start_indicator()) continue;
        const ts_payload_span payload = pes_bytes_of(packet);
        if (payload.size < 6 || payload.data[0] != 0 || payload.data[1] != 0 ||
            payload.data[2] != 1) {
            continue;  // a damaged unit start: the stream's first PES packet is still to come
        }
        const pes_view view{.stream_id = payload.data[3],
                            .bytes = {payload.data + 6, static_cast<size_t>(payload.size - 6)}};
        stream_identity identity;
        if (!pes_packet_stream(view, identity) || identity.kind != kind) return {};
        return {.pid = pid, .index = identity.index};
    }
    return {};
}

}  // namespace

bool is_transport_stream(input_files& files) {
    std::unique_ptr<byte_source> set = files.open();
    if (!set) return false;
    ts_packet_reader reader(std::move(set));
    return reader.detect_packet_size();
}

std::unique_ptr<byte_source> open_ts_source(input_files& files, stream_kind kind, int32_t pid) {
    std::unique_ptr<byte_source> set = files.open();
    if (!set) return nullptr;
    auto reader = std::make_unique<ts_packet_reader>(std::move(set));
    if (!reader->detect_packet_size() || !reader->set_buffer_size()) return nullptr;
    const pid_choice choice = pid == 0 ? choose_pid(*reader, kind, files.settings())
                                       : stream_on_pid(*reader, pid, kind, files.settings());
    if (choice.pid == 0) return nullptr;
    auto source = std::make_unique<ts_source>(std::move(reader), kind, choice);
    source->seek(seek_set, 0);
    return source;
}

}  // namespace gopscan
