// The PES packet assembler fed in random chunkings: the packets it finds, and where each ends,
// must not depend on how the bytes were cut. Byte-at-a-time feeding is the reference. The
// header accessors are run over every packet found.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "source/pes_packet.h"

namespace {

struct found_packet {
    uint32_t stream_id;
    int32_t PES_packet_length;
    size_t end;  // input offset of the first byte the packet did not take
    std::vector<uint8_t> bytes;
    bool operator==(const found_packet&) const = default;
};

// Exercises the accessors; the payload must lie inside the bytes held.
void inspect(const gopscan::pes_assembler& packet) {
    const gopscan::pes_view view = packet.view();
    gopscan::stream_identity identity;
    gopscan::pes_packet_stream(view, identity);
    gopscan::pes_header header;
    gopscan::parse_pes_header(view, header);
    const std::span<const uint8_t> payload = gopscan::pes_payload(view);
    if (payload.size() > view.bytes.size()) std::abort();
    if (!payload.empty() &&
        payload.data() + payload.size() != view.bytes.data() + view.bytes.size())
        std::abort();
}

// Cuts the input into chunks of 1 to `max_chunk` bytes from a small generator seeded by `seed`.
std::vector<found_packet> assemble(const uint8_t* data, size_t size, uint32_t seed,
                                   uint32_t max_chunk) {
    std::vector<found_packet> found;
    gopscan::pes_assembler packet;
    auto record = [&](size_t end) {
        if (!packet.start().matched()) return;
        inspect(packet);
        const std::span<const uint8_t> held = packet.view().bytes;
        found.push_back({packet.start().stream_id(), packet.start().PES_packet_length(), end,
                         std::vector<uint8_t>(held.begin(), held.end())});
    };
    size_t at = 0;
    int stalls = 0;
    while (at < size) {
        seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
        const auto count = static_cast<int32_t>(std::min<size_t>(1 + seed % max_chunk, size - at));
        const gopscan::pes_assembler::append_result r = packet.append(data + at, count);
        if (r.taken < 0 || r.taken > count || r.taken_back < 0 || r.taken_back > 3) std::abort();
        if (!r.ended) {
            if (r.taken != count) std::abort();
            at += static_cast<size_t>(count);
            stalls = 0;
            continue;
        }
        // The packet ended inside these bytes (or in the last three bytes of an earlier call):
        // the next one starts there.
        const int64_t taken = r.taken - r.taken_back;
        if (static_cast<int64_t>(at) + taken < 0) std::abort();
        at = static_cast<size_t>(static_cast<int64_t>(at) + taken);
        record(at);
        packet.release();
        // Every packet after the first begins with its whole start code, so a new one can't end
        // twice at the same place.
        stalls = taken <= 0 ? stalls + 1 : 0;
        if (stalls > 2) std::abort();
    }
    record(size);
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    uint32_t seed;
    std::memcpy(&seed, data, 4);
    seed |= 1;  // the generator's state must not be 0
    data += 4, size -= 4;

    // A chunk never exceeds one growth step of an open packet, which is the most a caller
    // hands over at once.
    const std::vector<found_packet> reference = assemble(data, size, 1, 1);
    for (uint32_t max_chunk : {2u, 7u, 184u, 4096u, uint32_t{gopscan::pes_growth_step}}) {
        if (assemble(data, size, seed, max_chunk) != reference) std::abort();
    }
    return 0;
}
