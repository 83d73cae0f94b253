// The whole per-file pipeline over a program stream: a pack header in front of the input makes
// the program-stream source take it, so random bytes reach its packet scanner, the PES
// assembler and the video layers above.
#include <cstring>

#include "pipeline.h"

namespace {

// clang-format off
constexpr uint8_t pack_header[] = {
    0x00, 0x00, 0x01, 0xBA,
    0x44, 0x00, 0x04, 0x00, 0x04, 0x01,  // '01', SCR 0 with its marker bits, SCR extension 0
    0x01, 0x89, 0xC3,                    // program_mux_rate 25200, markers
    0xF8,                                // reserved, pack_stuffing_length 0
};
// clang-format on

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const gopscan::fuzz::scratch files("");
    std::vector<uint8_t> bytes(sizeof pack_header + size);
    std::memcpy(bytes.data(), pack_header, sizeof pack_header);
    if (size > 0) std::memcpy(bytes.data() + sizeof pack_header, data, size);
    gopscan::fuzz::scratch::write(files.path("input.mpg"), bytes.data(), bytes.size());
    gopscan::fuzz::run_pipeline(files, "input.mpg", "input.gl");
    return 0;
}
