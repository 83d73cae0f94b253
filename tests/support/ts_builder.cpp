// Hand-made transport streams.
#include "support/ts_builder.h"

#include <algorithm>

#include "support/bit_writer.h"

namespace gopscan::testing {

namespace {

uint32_t crc32_mpeg(const std::vector<uint8_t>& bytes) {
    uint32_t crc = 0xFFFFFFFF;
    for (uint8_t b : bytes) {
        crc ^= uint32_t{b} << 24;
        for (int i = 0; i < 8; ++i) crc = crc & 0x80000000 ? crc << 1 ^ 0x04C11DB7 : crc << 1;
    }
    return crc;
}

// table_id, section_length and the fields up to last_section_number around `body`, then the
// CRC_32.
std::vector<uint8_t> long_section(uint8_t table_id, uint16_t table_id_extension,
                                  const std::vector<uint8_t>& body) {
    bit_writer w;
    // clang-format off
    w.put(table_id, 8)                        // table_id
     .put(1, 1).put(0, 1).put(0b11, 2)        // section_syntax_indicator, '0', reserved
     .put(5 + body.size() + 4, 12)            // section_length: from the next byte to the CRC's end
     .put(table_id_extension, 16)             // transport_stream_id or program_number
     .put(0b11, 2).put(0, 5).put(1, 1)        // reserved, version_number, current_next_indicator
     .put(0, 8).put(0, 8)                     // section_number, last_section_number
     .bytes(body);
    // clang-format on
    std::vector<uint8_t> out = w.data();
    const uint32_t crc = crc32_mpeg(out);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(crc >> shift));
    return out;
}

}  // namespace

std::vector<uint8_t> pat_section(const std::vector<std::pair<uint16_t, uint16_t>>& programs) {
    bit_writer w;
    for (auto [program_number, PID] : programs) {
        // clang-format off
        w.put(program_number, 16)             // program_number
         .put(0b111, 3).put(PID, 13);         // reserved, network_PID or program_map_PID
        // clang-format on
    }
    return long_section(0x00, 1, w.data());
}

std::vector<uint8_t> pmt_section(uint16_t PCR_PID, const std::vector<pmt_entry>& entries) {
    bit_writer w;
    // clang-format off
    w.put(0b111, 3).put(PCR_PID, 13)          // reserved, PCR_PID
     .put(0b1111, 4).put(0, 12);              // reserved, program_info_length
    for (const pmt_entry& e : entries) {
        w.put(e.stream_type, 8)               // stream_type
         .put(0b111, 3).put(e.elementary_PID, 13)              // reserved, elementary_PID
         .put(0b1111, 4).put(e.descriptors.size(), 12)         // reserved, ES_info_length
         .bytes(e.descriptors);
    }
    // clang-format on
    return long_section(0x02, 1, w.data());
}

ts_builder& ts_builder::packet(uint16_t PID, bool payload_unit_start,
                               const std::vector<uint8_t>& payload) {
    const size_t n = std::min<size_t>(payload.size(), 184);
    const bool adaptation = n < 184;
    bit_writer w;
    // clang-format off
    w.put(0x47, 8)                            // sync_byte
     .put(0, 1)                               // transport_error_indicator
     .put(payload_unit_start ? 1 : 0, 1)      // payload_unit_start_indicator
     .put(0, 1)                               // transport_priority
     .put(PID, 13)                            // PID
     .put(0, 2)                               // transport_scrambling_control
     .put((adaptation ? 2 : 0) | (n > 0 ? 1 : 0), 2)    // adaptation_field_control
     .put(continuity_[PID], 4);               // continuity_counter
    if (adaptation) {
        const size_t length = 183 - n;
        w.put(length, 8);                     // adaptation_field_length
        if (length > 0) w.put(0, 8);          // the eight flags, all 0
        for (size_t i = 1; i < length; ++i) w.put(0xFF, 8);    // stuffing_byte
    }
    // clang-format on
    w.bytes(
        std::vector<uint8_t>(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n)));
    if (n > 0) continuity_[PID] = static_cast<uint8_t>((continuity_[PID] + 1) & 0x0F);
    slot(w.data());
    return *this;
}

int64_t ts_builder::pes(uint16_t PID, const std::vector<uint8_t>& pes) {
    const int64_t position = size();
    size_t offset = 0;
    do {
        const size_t n = std::min<size_t>(pes.size() - offset, 184);
        const auto first = pes.begin() + static_cast<std::ptrdiff_t>(offset);
        packet(PID, offset == 0,
               std::vector<uint8_t>(first, first + static_cast<std::ptrdiff_t>(n)));
        offset += n;
    } while (offset < pes.size());
    return position;
}

std::vector<uint8_t> ts_builder::section_payload(const std::vector<uint8_t>& section) {
    std::vector<uint8_t> payload(184, 0xFF);
    payload[0] = 0;  // pointer_field
    std::copy_n(section.begin(), std::min<size_t>(section.size(), 183), payload.begin() + 1);
    return payload;
}

ts_builder& ts_builder::section(uint16_t PID, const std::vector<uint8_t>& section) {
    return packet(PID, true, section_payload(section));
}

ts_builder& ts_builder::null_packet() {
    return packet(0x1FFF, false, std::vector<uint8_t>(184, 0xFF));
}

void ts_builder::slot(const std::vector<uint8_t>& packet) {
    // The 192-byte prefix (copy permission and arrival time) and the 204-byte trailer (parity)
    // are not read: distinct values show they are skipped.
    if (packet_size_ == 192) data_.insert(data_.end(), {0x40, 0x12, 0x34, 0x56});
    data_.insert(data_.end(), packet.begin(), packet.end());
    if (packet_size_ == 204) data_.insert(data_.end(), 16, 0xA5);
}

}  // namespace gopscan::testing
