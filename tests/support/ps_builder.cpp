// Hand-made PES packets and program streams.
#include "support/ps_builder.h"

#include "support/bit_writer.h"

namespace gopscan::testing {

namespace {

// prefix (4 bits), then 3 + 15 + 15 bits of the stamp, each part closed by a marker bit.
void put_time_stamp(bit_writer& w, uint32_t prefix, int64_t stamp) {
    const auto v = static_cast<uint64_t>(stamp);
    w.put(prefix, 4).put(v >> 30, 3).put(1, 1).put(v >> 15, 15).put(1, 1).put(v, 15).put(1, 1);
}

}  // namespace

bytes mpeg2_pes_header(int64_t PTS, int64_t DTS, int stuffing) {
    const uint32_t pts_dts_flags = PTS < 0 ? 0 : DTS < 0 ? 2 : 3;
    const int stamps = pts_dts_flags == 0 ? 0 : pts_dts_flags == 2 ? 5 : 10;
    bit_writer w;
    // clang-format off
    w.put(0b10, 2)                   // '10'
     .put(0, 2)                      // PES_scrambling_control
     .put(0, 1).put(1, 1)            // PES_priority, data_alignment_indicator
     .put(0, 1).put(0, 1)            // copyright, original_or_copy
     .put(pts_dts_flags, 2)          // PTS_DTS_flags
     .put(0, 6)                      // ESCR, ES_rate, DSM_trick_mode, additional_copy_info, CRC, extension
     .put(static_cast<uint64_t>(stamps + stuffing), 8);  // PES_header_data_length
    // clang-format on
    if (pts_dts_flags >= 2) put_time_stamp(w, pts_dts_flags == 2 ? 0b0010 : 0b0011, PTS);
    if (pts_dts_flags == 3) put_time_stamp(w, 0b0001, DTS);
    for (int i = 0; i < stuffing; ++i) w.put(0xFF, 8);
    return w.data();
}

bytes mpeg1_pes_header(int64_t PTS, int64_t DTS, bool std_buffer, int stuffing) {
    bit_writer w;
    for (int i = 0; i < stuffing; ++i) w.put(0xFF, 8);  // stuffing_byte
    if (std_buffer) {
        // clang-format off
        w.put(0b01, 2)      // '01'
         .put(1, 1)         // STD_buffer_scale
         .put(46, 13);      // STD_buffer_size
        // clang-format on
    }
    if (PTS < 0) {
        w.put(0x0F, 8);  // '0000 1111': no stamps
    } else if (DTS < 0) {
        put_time_stamp(w, 0b0010, PTS);
    } else {
        put_time_stamp(w, 0b0011, PTS);
        put_time_stamp(w, 0b0001, DTS);
    }
    return w.data();
}

bytes pes_packet_bytes(uint8_t stream_id, const bytes& header, const bytes& payload,
                       bool open_ended) {
    const size_t length = open_ended ? 0 : header.size() + payload.size();
    bit_writer w;
    // clang-format off
    w.start_code(stream_id)          // packet_start_code_prefix, stream_id
     .put(length, 16)                // PES_packet_length
     .bytes(header)
     .bytes(payload);
    // clang-format on
    return w.data();
}

ps_builder& ps_builder::pack() {
    bit_writer w;
    // clang-format off
    w.start_code(0xBA)               // pack_start_code
     .put(0b01, 2)                   // '01': the MPEG-2 form
     .put(0, 3).put(1, 1)            // system_clock_reference_base [32..30], marker
     .put(0, 15).put(1, 1)           // [29..15], marker
     .put(0, 15).put(1, 1)           // [14..0], marker
     .put(0, 9).put(1, 1)            // system_clock_reference_extension, marker
     .put(25200, 22)                 // program_mux_rate
     .put(0b11, 2)                   // two marker bits
     .put(0x1F, 5)                   // reserved
     .put(0, 3);                     // pack_stuffing_length
    // clang-format on
    return raw(w.data());
}

int64_t ps_builder::pes(uint8_t stream_id, const bytes& payload) {
    const bytes header = mpeg2_pes_header();
    const int64_t payload_position = size() + 6 + static_cast<int64_t>(header.size());
    raw(pes_packet_bytes(stream_id, header, payload));
    return payload_position;
}

ps_builder& ps_builder::raw(const bytes& more) {
    data_.insert(data_.end(), more.begin(), more.end());
    return *this;
}

ps_builder& ps_builder::program_end() { return raw({0x00, 0x00, 0x01, 0xB9}); }

bytes counting_bytes(int32_t count, uint8_t first) {
    bytes out(static_cast<size_t>(count));
    uint8_t v = first;
    for (auto& b : out) {
        b = v;
        v = static_cast<uint8_t>(v == 255 ? 1 : v + 1);
    }
    return out;
}

}  // namespace gopscan::testing
