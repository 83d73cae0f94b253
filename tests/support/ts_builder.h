// Hand-made transport streams: packets written field by field, PSI sections and PES packets
// split over packets of one PID.
#pragma once

#include <cstdint>
#include <vector>

namespace gopscan::testing {

struct pmt_entry {
    uint8_t stream_type;
    uint16_t elementary_PID;
    std::vector<uint8_t> descriptors;
};

// A PAT section listing (program_number, PID) pairs; program 0 names the network PID.
std::vector<uint8_t> pat_section(const std::vector<std::pair<uint16_t, uint16_t>>& programs);
// A PMT section for program 1.
std::vector<uint8_t> pmt_section(uint16_t PCR_PID, const std::vector<pmt_entry>& entries);

class ts_builder {
   public:
    // 188; 192 puts a 4-byte prefix in front of every packet, 204 16 bytes behind it.
    explicit ts_builder(int32_t packet_size = 188) : packet_size_(packet_size) {}

    // One transport packet. A payload shorter than 184 bytes is padded with adaptation-field
    // stuffing in front of it; an empty one gives a packet holding only an adaptation field.
    ts_builder& packet(uint16_t PID, bool payload_unit_start, const std::vector<uint8_t>& payload);
    // Splits `pes` over packets of `PID`, the first with payload_unit_start_indicator set.
    // Returns the position of the first packet's slot.
    int64_t pes(uint16_t PID, const std::vector<uint8_t>& pes);
    // A section of up to 183 bytes behind a pointer_field of 0, in one packet padded with 0xFF.
    ts_builder& section(uint16_t PID, const std::vector<uint8_t>& section);
    // The 184 payload bytes of such a packet.
    static std::vector<uint8_t> section_payload(const std::vector<uint8_t>& section);
    // A packet of PID 0x1FFF.
    ts_builder& null_packet();

    const std::vector<uint8_t>& data() const { return data_; }
    int64_t size() const { return static_cast<int64_t>(data_.size()); }

   private:
    // Adds the prefix or trailer of the slot around a 188-byte packet.
    void slot(const std::vector<uint8_t>& packet);

    int32_t packet_size_;
    uint8_t continuity_[8192] = {};
    std::vector<uint8_t> data_;
};

}  // namespace gopscan::testing
