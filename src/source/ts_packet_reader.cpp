// The transport packet reader and the choice of PID.
#include "source/ts_packet_reader.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <numeric>
#include <vector>

#include "source/settings.h"

namespace gopscan {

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
    // Called once detect_packet_size has found the size; without one there is no buffer.
    if (packet_size_ <= 0) return false;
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

bool section_complete(const psi_section& section) {
    // A full buffer counts as complete, so a damaged length can't make it take more.
    return (section.section_length > 0 && section.fill >= section.section_length) ||
           section.fill >= section_capacity;
}

namespace {

int32_t section_length(const uint8_t* data) { return (data[1] & 0x0F) << 8 | data[2]; }

void section_copy(psi_section& section, const uint8_t* bytes, int32_t count) {
    const int32_t n = std::clamp(count, 0, section_capacity - section.fill);
    std::memcpy(section.bytes.data() + section.fill, bytes, static_cast<size_t>(n));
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

pid_role role_of_stream_type(uint32_t stream_type, pid_role current) {
    switch (stream_type) {
        case 1:
            return pid_role::mpeg1_video;
        case 2:
            return pid_role::mpeg2_video;
        case 16:
            return pid_role::mpeg4_visual;
        case 3:
            return pid_role::mpeg1_audio;
        case 4:
            return pid_role::mpeg2_audio;
        case 15:
            return pid_role::aac_adts;
        default:
            return current;
    }
}

}  // namespace

void section_append(psi_section& section, const uint8_t* payload, int32_t length,
                    bool payload_unit_start_indicator) {
    if (section_complete(section)) return;  // a complete section takes nothing more
    const bool unit_start = payload_unit_start_indicator;
    if (unit_start && length <= 0) return;  // no pointer_field byte: ignored

    const int32_t pointer_field = unit_start ? payload[0] : 0;
    if (section.fill > 0) {
        // The bytes in front of the pointer target end the section under way.
        if (unit_start) {
            section_copy(section, payload + 1, std::min(pointer_field, length - 1));
        } else {
            section_copy(section, payload, length);
        }
        if (section.fill > 2 && section.section_length == 0) {
            section.section_length = section_length(section.bytes.data());
        }
        if (section_complete(section)) return;
    }
    if (!unit_start) return;

    // A new section starts behind the pointer_field bytes; one under way that they did not
    // complete is abandoned.
    section.begun = true;
    section.fill = 0;
    section.section_length = 0;
    section_copy(section, payload + 1 + std::min(pointer_field, length - 1),
                 length - pointer_field - 1);
    if (section.fill > 2) section.section_length = section_length(section.bytes.data());
}

void parse_pat(const psi_section& section, pid_roles& roles) {
    const section_bytes s{section.bytes.data()};
    if (s[0] != 0) return;  // table_id
    int64_t n = int64_t{section_length(section.bytes.data())} - 5;
    for (int64_t p = 8; n > 4; p += 4, n -= 4) {
        const uint32_t program_number = s[p] << 8 | s[p + 1];
        roles[static_cast<size_t>(s.bits13(p + 2))] =
            program_number == 0 ? pid_role::network : pid_role::pmt;
    }
    roles[0] = pid_role::pat;
}

int32_t parse_pmt(const psi_section& section, pid_roles& roles, stream_kind kind) {
    const section_bytes s{section.bytes.data()};
    if (s[0] != 2) return 0;  // table_id
    const int32_t program_info_length = s.bits12(10);
    int64_t n = int64_t{section_length(section.bytes.data())} - program_info_length - 9;
    int32_t result = 0;
    for (int64_t p = 12 + program_info_length; n > 4;) {
        const uint32_t stream_type = s[p];
        const int32_t pid = s.bits13(p + 1);
        const int32_t es_info_length = s.bits12(p + 3);
        pid_role& role = roles[static_cast<size_t>(pid)];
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

// The tables of one probe: what is known of each PID, and a record for each PID met, made at
// first use, that gathers its PSI sections or its PES packets.
class probe_tables {
   public:
    probe_tables() : records_(pid_count) { roles.fill(pid_role::unknown); }

    psi_section* section(int32_t pid) {
        pid_record* r = record(pid);
        if (r != nullptr && !r->section) r->section.reset(new (std::nothrow) psi_section);
        return r != nullptr ? r->section.get() : nullptr;
    }
    bool has_begun_section(int32_t pid) const {
        const auto& r = records_[static_cast<size_t>(pid)];
        return r != nullptr && r->section != nullptr && r->section->begun;
    }
    pes_assembler* packet(int32_t pid) {
        pid_record* r = record(pid);
        return r != nullptr ? &r->packet : nullptr;
    }

    pid_roles roles;
    std::array<bool, pid_count> parsed{};  // whether the PID's complete PMT section was parsed

   private:
    struct pid_record {
        std::unique_ptr<psi_section> section;
        pes_assembler packet;
    };
    pid_record* record(int32_t pid) {
        auto& slot = records_[static_cast<size_t>(pid)];
        if (!slot) slot.reset(new (std::nothrow) pid_record);
        return slot.get();
    }

    std::vector<std::unique_ptr<pid_record>> records_;
};

// The packets of one probe's window: those from `position` to position + limit inclusive.
struct probe_window {
    ts_packet_reader& reader;
    int64_t end;

    const uint8_t* current() const {
        return reader.packet_position() <= end ? reader.current_packet() : nullptr;
    }
};

// Gathers PID 0's sections until one parses as a PAT; true, with the reader still at the packet
// that completed it (the PMT search begins there), when one did.
bool find_pat(const probe_window& window, probe_tables& tables, psi_section& section) {
    for (const uint8_t* bytes; (bytes = window.current()) != nullptr; window.reader.next_packet()) {
        const ts_packet packet{bytes};
        if (packet.PID() == 0) {
            const ts_payload_span payload = packet.payload();
            section_append(section, payload.data, payload.size,
                           packet.payload_unit_start_indicator());
            if (section_complete(section)) parse_pat(section, tables.roles);
        }
        if (tables.roles[0] == pid_role::pat) return true;
    }
    return false;
}

// The PID of the first stream of the kind that a PMT the PAT named lists, or 0.
int32_t find_pmt_stream(const probe_window& window, probe_tables& tables, stream_kind kind) {
    for (const uint8_t* bytes; (bytes = window.current()) != nullptr; window.reader.next_packet()) {
        const ts_packet packet{bytes};
        const int32_t pid = packet.PID();
        if (tables.roles[static_cast<size_t>(pid)] != pid_role::pmt) continue;
        psi_section* section = tables.section(pid);
        if (section == nullptr) continue;  // without memory for it the PID stays unread
        const ts_payload_span payload = packet.payload();
        section_append(*section, payload.data, payload.size, packet.payload_unit_start_indicator());
        // A complete section takes no more bytes, and parsing it again would find no stream
        // of the kind and take no PID out of the PMT role that the first parse left in it
        // (no parse ever gives that role): each is parsed once.
        if (!section_complete(*section) || tables.parsed[static_cast<size_t>(pid)]) continue;
        tables.parsed[static_cast<size_t>(pid)] = true;
        const int32_t stream = parse_pmt(*section, tables.roles, kind);
        if (stream != 0) return stream;
    }
    return 0;
}

// PES packets of the kind; the last one in the window decides. False when there is none, or
// memory runs out.
bool find_pes_stream(const probe_window& window, probe_tables& tables, stream_kind kind,
                     pid_choice& found) {
    bool result = false;
    for (const uint8_t* bytes; (bytes = window.current()) != nullptr; window.reader.next_packet()) {
        const ts_packet packet{bytes};
        const int32_t pid = packet.PID();
        if (pid < 16 || pid == 0x1FFF || !packet.has_payload()) continue;
        // The packets of a PID in which a PMT section has begun are not read as PES packets. A
        // PMT PID whose packets began none in the PMT search is read as any other PID: a
        // packet start of the kind in them counts.
        if (tables.has_begun_section(pid)) continue;
        pes_assembler* record = tables.packet(pid);
        if (record == nullptr) return false;
        // Once its stream_id is matched a record is never classified differently, except a
        // private_stream_1 one, whose kind and index come from its first payload byte: the bytes
        // of any other record change nothing here. Gathering them anyway would let the record of
        // the kind asked for, which is never cleared, grow without a length through the whole
        // window.
        if (!record->start().has_stream_id() ||
            record->start().stream_id() == private_stream_1_id) {
            const ts_payload_span payload = packet.payload();
            record->append(payload.data, payload.size);
        }
        stream_identity identity;
        pes_packet_stream(record->view(), identity);
        if (identity.kind == kind) {
            found = {pid, identity.index};
            result = true;
        } else if (identity.kind != kind_none) {
            record->release();
        }
    }
    return result;
}

// One probe over the window from `position` on: a PAT, then a PMT that lists a stream of the
// kind; failing that, PES packets of the kind. When a PAT was found, the PES search runs from
// the stream's first packet to the window's end; else over the window.
bool probe_pid(ts_packet_reader& reader, int64_t position, stream_kind kind, pid_choice& found,
               const settings_store& settings) {
    const probe_window window{reader, position + get_search_limit(settings)};
    reader.set_reader_position(seek_set, position);
    // The tables' constructor allocates a record slot per PID: a failure of either is no probe.
    std::unique_ptr<probe_tables> tables;
    try {
        tables = std::make_unique<probe_tables>();
    } catch (const std::bad_alloc&) {
        return false;
    }
    psi_section* pat = tables ? tables->section(0) : nullptr;
    if (pat == nullptr) return false;

    if (find_pat(window, *tables, *pat)) {
        const int32_t pid = find_pmt_stream(window, *tables, kind);
        if (pid != 0) {
            found.pid = pid;
            return true;
        }
        reader.set_reader_position(seek_set, 0);
    } else {
        reader.set_reader_position(seek_set, position);
    }
    return find_pes_stream(window, *tables, kind, found);
}

}  // namespace

pid_choice choose_pid(ts_packet_reader& reader, stream_kind kind, const settings_store& settings) {
    struct vote {
        int32_t pid;
        int32_t count;
    };
    vote votes[8] = {};
    int32_t vote_count = 0;
    pid_choice choice;

    // The reader's packet size is known here (detect_packet_size came first).
    const int64_t step = reader.size() / (int64_t{8} * reader.packet_size());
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
