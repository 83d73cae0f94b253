// The whole per-file pipeline over a bare video elementary stream: random bytes reach the
// start-code search, the header parsers and the list builder through the plain file source.
#include "pipeline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const gopscan::fuzz::scratch files("");
    gopscan::fuzz::scratch::write(files.path("input.m2v"), data, size);
    gopscan::fuzz::run_pipeline(files, "input.m2v", "input.gl");
    return 0;
}
