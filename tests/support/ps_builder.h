// Hand-made PES packets and program streams, written field by field.
#pragma once

#include <cstdint>
#include <vector>

namespace gopscan::testing {

using bytes = std::vector<uint8_t>;

// The MPEG-2 form of a PES header (from the '10' flags byte on); a stamp of -1 is left out,
// `stuffing` 0xFF bytes follow the stamps inside PES_header_data_length.
bytes mpeg2_pes_header(int64_t PTS = -1, int64_t DTS = -1, int stuffing = 0);
// The MPEG-1 form: stuffing bytes, an optional STD buffer field, the stamps or the closing 0x0F.
bytes mpeg1_pes_header(int64_t PTS = -1, int64_t DTS = -1, bool std_buffer = false,
                       int stuffing = 0);

// 00 00 01 stream_id, PES_packet_length (0 for `open_ended`), then header and payload.
bytes pes_packet_bytes(uint8_t stream_id, const bytes& header, const bytes& payload,
                       bool open_ended = false);

// Concatenates pieces of a program stream and remembers where each payload lies.
class ps_builder {
   public:
    // A 14-byte MPEG-2 pack header without stuffing.
    ps_builder& pack();
    // A PES packet with an MPEG-2 header without stamps; returns the position of its first
    // payload byte in the stream.
    int64_t pes(uint8_t stream_id, const bytes& payload);
    ps_builder& raw(const bytes& more);
    ps_builder& program_end();

    const bytes& data() const { return data_; }
    int64_t size() const { return static_cast<int64_t>(data_.size()); }

   private:
    bytes data_;
};

// `count` bytes counting 1 ... 255 and round again from `first` (not 0): no zero byte, so no
// start code.
bytes counting_bytes(int32_t count, uint8_t first = 1);

}  // namespace gopscan::testing
