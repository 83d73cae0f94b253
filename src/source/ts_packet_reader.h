// Transport packets: recognising the packet size, reading slots in place from a buffer that
// holds whole slots, and choosing the PID that carries a stream of a given kind.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include "bitstream/byte_source.h"
#include "platform/settings_store.h"
#include "source/pes_packet.h"

namespace gopscan {

inline constexpr int32_t pid_count = 8192;
inline constexpr int32_t section_capacity = 4096;

struct ts_payload_span {
    const uint8_t* data;
    int32_t size;
};

// The payload by the adaptation_field_control alone, payload-present bit or not: behind an
// adaptation field (which one of more than 183 bytes leaves empty), else the 184 bytes after
// the header. Inline, since the source applies it to every packet of its PID.
inline ts_payload_span ts_payload(const uint8_t* packet, int32_t adaptation_field_control) {
    if ((adaptation_field_control & 2) == 0) return {packet + 4, 184};
    const int32_t adaptation_field_length = packet[4];
    if (adaptation_field_length > 183) return {packet + 188, 0};
    return {packet + 5 + adaptation_field_length, 183 - adaptation_field_length};
}

// A transport packet's header fields, read in place from its bytes (from the sync byte on).
// The sources look at every packet of the stream, where building a header record out of line
// would cost as much as the rest of the walk.
struct ts_packet {
    const uint8_t* bytes;

    int32_t PID() const { return (bytes[1] & 0x1F) << 8 | bytes[2]; }
    bool payload_unit_start_indicator() const { return (bytes[1] & 0x40) != 0; }
    int32_t adaptation_field_control() const { return (bytes[3] >> 4) & 3; }
    bool has_payload() const { return (adaptation_field_control() & 1) != 0; }
    ts_payload_span payload() const { return ts_payload(bytes, adaptation_field_control()); }
};

class ts_packet_reader {
   public:
    explicit ts_packet_reader(std::unique_ptr<byte_source> source) : source_(std::move(source)) {}

    // Recognises 188-byte packets, 192-byte ones with a 4-byte prefix, or 204-byte ones with 16
    // trailing bytes from the sync bytes of the first 6144 bytes.
    [[nodiscard]] bool detect_packet_size();
    // Chooses a buffer of whole slots and whole 4096-byte blocks, at least 512 KiB; measures
    // the source and loads its first piece.
    [[nodiscard]] bool set_buffer_size();

    void load_buffer();
    // The sync byte of the current packet, or null when no whole slot is there.
    const uint8_t* current_packet() const {
        return cursor_ + packet_size_ <= buffer_fill_ ? buffer_.get() + cursor_ + sync_offset_
                                                      : nullptr;
    }
    void next_packet() {
        cursor_ += packet_size_;
        if (cursor_ >= buffer_fill_) load_buffer();
    }
    void previous_packet() {
        cursor_ -= packet_size_;
        set_reader_position(seek_cur, 0);
    }
    int64_t packet_position() const { return loaded_end_ - buffer_fill_ + cursor_; }
    // The whole slots loaded from the current one on, for a walk over them in place: the
    // current packet's sync byte and the number of slots, packet_size() apart.
    struct loaded_slots {
        const uint8_t* first;
        int32_t count;
    };
    loaded_slots slots_loaded() const {
        return {buffer_.get() + cursor_ + sync_offset_,
                std::max(buffer_fill_ - cursor_, 0) / packet_size_};
    }
    // Moves on by n of those slots, as n calls of next_packet would.
    void skip_packets(int32_t n) {
        cursor_ += n * packet_size_;
        if (cursor_ >= buffer_fill_) load_buffer();
    }
    // Moves to a position clamped to 0 ... size, reloading the aligned piece that holds it when
    // it lies outside the loaded one; whence 1 counts from the current slot.
    int64_t set_reader_position(int whence, int64_t offset);

    int32_t packet_size() const { return packet_size_; }
    int32_t sync_offset() const { return sync_offset_; }
    int32_t buffer_size() const { return buffer_size_; }
    int64_t size() const { return size_; }

   private:
    std::unique_ptr<byte_source> source_;
    std::unique_ptr<uint8_t[]> buffer_;
    int32_t cursor_ = 0;  // start of the current slot, from the buffer's first byte
    int32_t buffer_fill_ = 0;
    // The source's position after the last load: only the reader moves its source, and asking
    // the source would cost a call down the chain (for a file a system call) per packet.
    int64_t loaded_end_ = 0;
    int32_t buffer_size_ = 0;
    int32_t packet_size_ = 188;
    int32_t sync_offset_ = 0;
    int64_t size_ = 0;
};

// What the probes of the PID choice find out about each PID: its place in the tables, or the
// stream type a PMT gives it.
enum class pid_role : uint8_t {
    unknown = 0,
    pat = 1,
    network = 2,  // a network information table, PAT program 0
    pmt = 3,
    mpeg1_video = 0x10,
    mpeg2_video = 0x11,
    mpeg4_visual = 0x12,
    mpeg1_audio = 0x20,
    mpeg2_audio = 0x21,
    aac_adts = 0x22,
};
using pid_roles = std::array<pid_role, pid_count>;

// A PSI section gathered from transport packets: the bytes from the table_id on. The buffer is
// zero-filled when the record is made and never cleared, so reads past the bytes held see zeros
// or an earlier section's bytes, never memory outside the buffer.
struct psi_section {
    std::array<uint8_t, section_capacity> bytes{};
    int32_t fill = 0;
    int32_t section_length = 0;  // once 3 bytes are held, and not 0
    bool begun = false;          // a payload unit start has begun a section here
};

void section_append(psi_section& section, const uint8_t* payload, int32_t length,
                    bool payload_unit_start_indicator);
bool section_complete(const psi_section& section);
void parse_pat(const psi_section& section, pid_roles& roles);
// The PID of the first video stream the PMT lists when `kind` is video, else 0.
int32_t parse_pmt(const psi_section& section, pid_roles& roles, stream_kind kind);

struct pid_choice {
    int32_t pid = 0;    // 0 when no PID won four of the eight probes
    int32_t index = 0;  // the stream index the last probe that inspected PES packets saw
};

// Probes eight places of the stream for a PAT and PMT, or else for PES packets of `kind`,
// and lets the PIDs they report vote. Each probe reads the "limit" setting for its window.
pid_choice choose_pid(ts_packet_reader& reader, stream_kind kind, const settings_store& settings);

}  // namespace gopscan
