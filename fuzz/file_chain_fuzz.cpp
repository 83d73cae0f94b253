// The whole per-file pipeline over a numbered chain of three files (numbered files are followed
// by the settings), so that every source reads across part boundaries. The input is cut into
// thirds; what kind of stream it holds is left to the input.
#include "pipeline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const gopscan::fuzz::scratch files("file=1\n");
    const size_t cuts[] = {0, size / 3, 2 * size / 3, size};
    const char* names[] = {"input_1.vob", "input_2.vob", "input_3.vob"};
    for (int i = 0; i < 3; ++i) {
        gopscan::fuzz::scratch::write(files.path(names[i]), data + cuts[i], cuts[i + 1] - cuts[i]);
    }
    gopscan::fuzz::run_pipeline(files, names[0], "input_1.gl");
    return 0;
}
