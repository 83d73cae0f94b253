// The transport packet reader and the choice of PID.
#include "source/ts_packet_reader.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <numeric>
#include <vector>

#include "driver/settings.h"

namespace gopscan {

ts_header parse_ts_header(const uint8_t* p) {
    return ts_header{
        .sync_byte = p[0],
        .transport_error_indicator = p[1] >> 7,
        .payload_unit_start_indicator = (p[1] >> 6) & 1,
        .transport_priority = (p[1] >> 5) & 1,
        .PID = (p[1] & 0x1F) << 8 | p[2],
        .transport_scrambling_control = p[3] >> 6,
        .adaptation_field_control = (p[3] >> 4) & 3,
        .continuity_counter = p[3] & 0x0F,
    };
}

bool ts_packet_reader::detect_packet_size() {
    // Offsets past the bytes read hold 0, so a short file must show its sync bytes too.
    constexpr int32_t probe_size = 6144;
    uint8_t head[probe_size] = {};
    source_->seek(seek_set, 0);
    const int32_t n = std::max(source_->read(head, probe_size), 0);
    source_->seek(seek_set, 0);

    auto syncs_every = [&](int32_t size, int32_t offset) {
        for (int32_t slot = 0; slot < n; slot += size) {
            if (head[slot + offset] != 0x47) return false;
        }
        return true;
    };
    if (syncs_every(188, 0)) {
        packet_size_ = 188, sync_offset_ = 0;
    } else if (syncs_every(192, 4)) {
        packet_size_ = 192, sync_offset_ = 4;
    } else if (syncs_every(204, 0)) {
        packet_size_ = 204, sync_offset_ = 0;
    } else {
        return false;
    }
    return true;
}

bool ts_packet_reader::set_buffer_size() {
    const int32_t unit = packet_size_ / std::gcd(packet_size_, 4096) * 4096;
    buffer_size_ = (0x80000 + unit - 1) / unit * unit;
    buffer_.reset(new (std::nothrow) uint8_t[static_cast<size_t>(buffer_size_)]);
    if (!buffer_) return false;
    size_ = source_->seek(seek_end, 0) - source_->seek(seek_set, 0);
    load_buffer();
    return true;
}

void ts_packet_reader::load_buffer() {
    buffer_fill_ = std::max(source_->read(buffer_.get(), buffer_size_), 0);
    loaded_end_ = source_->tell();
    cursor_ = 0;
}

int64_t ts_packet_reader::set_reader_position(int whence, int64_t offset) {
    int64_t loaded_start = loaded_end_ - buffer_fill_;
    int64_t target = offset;
    if (whence == seek_cur) target = offset + loaded_start + cursor_;
    if (whence == seek_end) target = offset + size_;
    target = std::clamp<int64_t>(target, 0, size_);
    if (target < loaded_start || target >= loaded_end_) {
        const int64_t aligned = target / buffer_size_ * buffer_size_;
        source_->seek(seek_set, aligned);
        load_buffer();
        loaded_start = aligned;
    }
    cursor_ = static_cast<int32_t>(target - loaded_start);
    return target;
}

bool section_complete(const pes_packet& section) {
    // A full buffer counts as complete, so a damaged length can't make it take more.
    return (section.PES_packet_length > 0 && section.fill >= section.PES_packet_length) ||
           section.fill >= section_capacity;
}

namespace {

int32_t section_length(const uint8_t* data) { return (data[1] & 0x0F) << 8 | data[2]; }

void section_copy(pes_packet& section, const uint8_t* bytes, int32_t count) {
    const int32_t n = std::clamp(count, 0, section_capacity - section.fill);
    std::memcpy(section.data.get() + section.fill, bytes, static_cast<size_t>(n));
    section.fill += n;
}

// A section's byte i, 0 beyond the buffer.
struct section_bytes {
    const uint8_t* data;
    uint32_t operator[](int64_t i) const { return i >= 0 && i < section_capacity ? data[i] : 0; }
    int32_t bits13(int64_t i) const {
        return static_cast<int32_t>(((*this)[i] & 0x1F) << 8 | (*this)[i + 1]);
    }
    int32_t bits12(int64_t i) const {
        return static_cast<int32_t>(((*this)[i] & 0x0F) << 8 | (*this)[i + 1]);
    }
};

uint8_t role_of_stream_type(uint32_t stream_type, uint8_t current) {
    switch (stream_type) {
        case 1:
            return 0x10;  // MPEG-1 video
        case 2:
            return 0x11;  // MPEG-2 video
        case 16:
            return 0x12;  // MPEG-4 visual
        case 3:
            return 0x20;  // MPEG-1 audio
        case 4:
            return 0x21;  // MPEG-2 audio
        case 15:
            return 0x22;  // AAC in ADTS
        default:
            return current;
    }
}

}  // namespace

void section_append(pes_packet& section, const uint8_t* payload, int32_t length,
                    const ts_header& header) {
    if (section.data == nullptr) {
        section.data.reset(new (std::nothrow) uint8_t[section_capacity]());
        if (section.data == nullptr) return;
        section.capacity = section_capacity;
        section.fill = 0;
    }
    if (section_complete(section)) return;  // a complete section takes nothing more
    const bool unit_start = header.payload_unit_start_indicator != 0;
    if (unit_start && length <= 0) return;  // no pointer_field byte: ignored

    const int32_t pointer_field = unit_start ? payload[0] : 0;
    if (section.fill > 0) {
        // The bytes in front of the pointer target end the section under way.
        if (unit_start) {
            section_copy(section, payload + 1, std::min(pointer_field, length - 1));
        } else {
            section_copy(section, payload, length);
        }
        if (section.fill > 2 && section.PES_packet_length == 0) {
            section.PES_packet_length = section_length(section.data.get());
        }
        if (section_complete(section)) return;
    }
    if (!unit_start) return;

    // A new section starts behind the pointer_field bytes; one under way that they did not
    // complete is abandoned.
    section.fill = 0;
    section.PES_packet_length = 0;
    section_copy(section, payload + 1 + std::min(pointer_field, length - 1),
                 length - pointer_field - 1);
    if (section.fill > 2) section.PES_packet_length = section_length(section.data.get());
}

void parse_pat(const pes_packet& section, std::array<uint8_t, pid_count>& pid_role) {
    const section_bytes s{section.data.get()};
    if (s[0] != 0) return;  // table_id
    int64_t n = int64_t{section_length(section.data.get())} - 5;
    for (int64_t p = 8; n > 4; p += 4, n -= 4) {
        const uint32_t program_number = s[p] << 8 | s[p + 1];
        pid_role[static_cast<size_t>(s.bits13(p + 2))] =
            program_number == 0 ? role_network : role_pmt;
    }
    pid_role[0] = role_pat;
}

int32_t parse_pmt(const pes_packet& section, std::array<uint8_t, pid_count>& pid_role,
                  int32_t kind) {
    const section_bytes s{section.data.get()};
    if (s[0] != 2) return 0;  // table_id
    const int32_t program_info_length = s.bits12(10);
    int64_t n = int64_t{section_length(section.data.get())} - program_info_length - 9;
    int32_t result = 0;
    for (int64_t p = 12 + program_info_length; n > 4;) {
        const uint32_t stream_type = s[p];
        const int32_t pid = s.bits13(p + 1);
        const int32_t es_info_length = s.bits12(p + 3);
        uint8_t& role = pid_role[static_cast<size_t>(pid)];
        role = role_of_stream_type(stream_type, role);
        if ((stream_type == 1 || stream_type == 2) && kind == kind_video && result == 0)
            result = pid;
        p += 5 + es_info_length;
        n -= 5 + es_info_length;
    }
    return result;
}

namespace {

constexpr uint32_t private_stream_1_id = 0xBD;

// The tables of one probe: a record per PID, created at first use, and what is known of each.
class probe_tables {
   public:
    probe_tables() : records_(pid_count) { pid_role.fill(role_unknown); }

    pes_packet* record(int32_t pid) {
        auto& slot = records_[static_cast<size_t>(pid)];
        if (!slot) slot.reset(new (std::nothrow) pes_packet);
        return slot.get();
    }

    std::array<uint8_t, pid_count> pid_role;
    std::array<bool, pid_count> parsed{};  // whether the PID's complete PMT section was parsed

   private:
    std::vector<std::unique_ptr<pes_packet>> records_;
};

// One probe over the window from `position` to position + limit inclusive.
bool probe_pid(ts_packet_reader& reader, int64_t position, int32_t kind, pid_choice& found,
               const settings_store& settings) {
    const int64_t end = position + get_search_limit(settings);
    reader.set_reader_position(seek_set, position);
    auto tables = std::unique_ptr<probe_tables>(new (std::nothrow) probe_tables);
    if (!tables || tables->record(0) == nullptr) return false;

    auto in_window = [&]() -> const uint8_t* {
        return reader.packet_position() <= end ? reader.current_packet() : nullptr;
    };

    // Phase 1: the PAT.
    bool have_pat = false;
    for (const uint8_t* packet; !have_pat && (packet = in_window()) != nullptr;) {
        const ts_header header = parse_ts_header(packet);
        if (header.PID == 0) {
            pes_packet& section = *tables->record(0);
            const ts_payload_span payload = ts_payload(packet, header);
            section_append(section, payload.data, payload.size, header);
            if (section_complete(section)) parse_pat(section, tables->pid_role);
        }
        if (tables->pid_role[0] == role_pat) {
            have_pat = true;  // phase 2 begins at this same packet
        } else {
            reader.next_packet();
        }
    }

    if (have_pat) {
        // Phase 2: a PMT that lists a stream of the kind.
        for (const uint8_t* packet; (packet = in_window()) != nullptr; reader.next_packet()) {
            const ts_header header = parse_ts_header(packet);
            if (tables->pid_role[static_cast<size_t>(header.PID)] != role_pmt) continue;
            pes_packet* section = tables->record(header.PID);
            if (section == nullptr) return false;
            const ts_payload_span payload = ts_payload(packet, header);
            section_append(*section, payload.data, payload.size, header);
            if (!section_complete(*section)) continue;
            // A complete section takes no more bytes, and parsing it again would find no stream
            // of the kind and take no PID out of the PMT role that the first parse left in it
            // (no parse ever gives that role): each is parsed once.
            if (tables->parsed[static_cast<size_t>(header.PID)]) continue;
            tables->parsed[static_cast<size_t>(header.PID)] = true;
            const int32_t pid = parse_pmt(*section, tables->pid_role, kind);
            if (pid != 0) {
                found.pid = pid;
                return true;
            }
        }
        reader.set_reader_position(seek_set, 0);
    } else {
        reader.set_reader_position(seek_set, position);
    }

    // Phase 3: PES packets of the kind; the last one in the window decides.
    bool result = false;
    for (const uint8_t* packet; (packet = in_window()) != nullptr; reader.next_packet()) {
        const ts_header header = parse_ts_header(packet);
        if (header.PID < 16 || header.PID == 0x1FFF || !has_payload(header)) continue;
        pes_packet* record = tables->record(header.PID);
        if (record == nullptr) return false;
        // Once its stream_id is matched a record is never classified differently, except a
        // private_stream_1 one, whose kind and index come from its first payload byte: the bytes
        // of any other record change nothing here. Gathering them anyway would let the record of
        // the kind asked for, which is never cleared, grow without a length through the whole
        // window.
        if (record->fill < -2 || record->stream_id == private_stream_1_id) {
            const ts_payload_span payload = ts_payload(packet, header);
            pes_packet_append(*record, payload.data, payload.size);
        }
        stream_identity identity;
        pes_packet_stream(*record, identity);
        if (identity.kind == kind) {
            found = {header.PID, identity.index};
            result = true;
        } else if (identity.kind != kind_none) {
            pes_packet_clear(*record);
        }
    }
    return result;
}

}  // namespace

pid_choice choose_pid(ts_packet_reader& reader, int32_t kind, const settings_store& settings) {
    struct vote {
        int32_t pid;
        int32_t count;
    };
    vote votes[8] = {};
    int32_t vote_count = 0;
    pid_choice choice;

    const int64_t step = reader.size() / (8 * reader.packet_size());
    for (int64_t i = 0; i < 8; ++i) {
        pid_choice found{0, choice.index};
        if (!probe_pid(reader, i * step * reader.packet_size(), kind, found, settings)) continue;
        choice.index = found.index;
        vote* v = std::find_if(votes, votes + vote_count,
                               [&](const vote& x) { return x.pid == found.pid; });
        if (v == votes + vote_count)
            votes[vote_count++] = {found.pid, 1};
        else
            ++v->count;
    }
    // More than three of eight; with two PIDs at four votes the one reported first wins.
    for (int32_t i = 0; i < vote_count; ++i) {
        if (votes[i].count >= 4) {
            choice.pid = votes[i].pid;
            return choice;
        }
    }
    choice.pid = 0;
    return choice;
}

}  // namespace gopscan
