// The whole per-file pipeline over a transport stream. The input is laid into packets whose
// sync bytes are forced, with a PAT and a PMT in front that name a PID of the input as the
// video PID, so the transport-stream source takes almost any input and random bytes reach the
// packet reader, the PID choice and the PES delivery.
#include <algorithm>
#include <cstring>

#include "pipeline.h"

namespace {

constexpr size_t ts_size = 188;
constexpr int32_t pmt_pid = 0x1FFE;

struct layout {
    size_t slot;    // 188, 192 or 204
    size_t prefix;  // bytes in front of the sync byte
};

// The input's own packet size when its sync bytes show one, else 188.
layout choose_layout(const uint8_t* data, size_t size) {
    auto syncs_at = [&](size_t at) { return at < size && data[at] == 0x47; };
    if (syncs_at(188)) return {188, 0};
    if (syncs_at(4) && syncs_at(196)) return {192, 4};
    if (syncs_at(204)) return {204, 0};
    return {188, 0};
}

int32_t pid_of(const uint8_t* packet) { return (packet[1] & 0x1F) << 8 | packet[2]; }

// The PID of the first packet that starts a video PES packet, else that of the first packet.
int32_t choose_video_pid(const std::vector<uint8_t>& stream, const layout& l) {
    for (size_t at = l.prefix; at + ts_size <= stream.size(); at += l.slot) {
        const uint8_t* p = stream.data() + at;
        if ((p[1] & 0x40) != 0 && (p[3] & 0x30) == 0x10 && p[4] == 0 && p[5] == 0 && p[6] == 1 &&
            (p[7] & 0xF0) == 0xE0) {
            return pid_of(p);
        }
    }
    return stream.size() >= l.prefix + ts_size ? pid_of(stream.data() + l.prefix) : 0x100;
}

std::vector<uint8_t> table_packet(int32_t pid, std::vector<uint8_t> section) {
    std::vector<uint8_t> packet(ts_size, 0xFF);
    packet[0] = 0x47;
    packet[1] = static_cast<uint8_t>(0x40 | pid >> 8);  // payload_unit_start_indicator
    packet[2] = static_cast<uint8_t>(pid);
    packet[3] = 0x10;                     // payload only, continuity_counter 0
    packet[4] = 0x00;                     // pointer_field
    section.insert(section.end(), 4, 0);  // CRC_32, not checked by the reader
    std::copy(section.begin(), section.end(), packet.begin() + 5);
    return packet;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const gopscan::fuzz::scratch files("");
    const layout l = choose_layout(data, size);

    // The input in whole slots, the last one padded, every sync byte forced.
    std::vector<uint8_t> body(data, data + size);
    body.resize((size + l.slot - 1) / l.slot * l.slot, 0xFF);
    for (size_t at = l.prefix; at < body.size(); at += l.slot) body[at] = 0x47;

    const int32_t video_pid = choose_video_pid(body, l);
    // clang-format off
    const std::vector<uint8_t> pat = table_packet(0, {
        0x00, 0xB0, 0x0D,        // table_id 0, section_length 13
        0x00, 0x01, 0xC1, 0x00, 0x00,
        0x00, 0x01,              // program_number 1
        static_cast<uint8_t>(0xE0 | pmt_pid >> 8), static_cast<uint8_t>(pmt_pid),
    });
    const std::vector<uint8_t> pmt = table_packet(pmt_pid, {
        0x02, 0xB0, 0x12,        // table_id 2, section_length 18
        0x00, 0x01, 0xC1, 0x00, 0x00,
        0xE1, 0x00,              // PCR_PID
        0xF0, 0x00,              // program_info_length 0
        0x02,                    // stream_type: MPEG-2 video
        static_cast<uint8_t>(0xE0 | video_pid >> 8), static_cast<uint8_t>(video_pid),
        0xF0, 0x00,              // ES_info_length 0
    });
    // clang-format on

    std::vector<uint8_t> stream;
    for (const std::vector<uint8_t>* table : {&pat, &pmt}) {
        stream.insert(stream.end(), l.prefix, 0);
        stream.insert(stream.end(), table->begin(), table->end());
        stream.insert(stream.end(), l.slot - l.prefix - ts_size, 0);
    }
    stream.insert(stream.end(), body.begin(), body.end());
    gopscan::fuzz::scratch::write(files.path("input.ts"), stream.data(), stream.size());
    gopscan::fuzz::run_pipeline(files, "input.ts", "input.gl");
    return 0;
}
