// Transport-stream section gathering and the PAT and PMT parsers, as the PID choice drives
// them: the input is a run of 188-byte packets (sync bytes forced), each copied to a buffer of
// exactly its size so that a read past the packet is caught. Sections of PID 0 go to the PAT
// parser, those of PIDs the PAT names to the PMT parser.
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "source/ts_packet_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace gopscan;
    pid_roles roles{};
    std::vector<std::unique_ptr<psi_section>> sections(pid_count);

    for (size_t at = 0; at + 188 <= size; at += 188) {
        auto packet = std::make_unique<uint8_t[]>(188);
        std::memcpy(packet.get(), data + at, 188);
        packet[0] = 0x47;
        const ts_packet header{packet.get()};
        const bool is_pat = header.PID() == 0;
        if (!is_pat && roles[static_cast<size_t>(header.PID())] != pid_role::pmt) continue;

        const ts_payload_span payload = header.payload();
        if (payload.size < 0 || payload.data + payload.size > packet.get() + 188) std::abort();
        auto& section = sections[static_cast<size_t>(header.PID())];
        if (!section) section = std::make_unique<psi_section>();
        section_append(*section, payload.data, payload.size, header.payload_unit_start_indicator());
        if (section->fill < 0 || section->fill > section_capacity) std::abort();
        if (!section_complete(*section)) continue;

        if (is_pat) {
            parse_pat(*section, roles);
        } else {
            const int32_t pid = parse_pmt(*section, roles, kind_video);
            if (pid < 0 || pid >= pid_count) std::abort();
        }
        // A complete section takes nothing more; start over so the next one is gathered too.
        *section = {};
    }
    return 0;
}
