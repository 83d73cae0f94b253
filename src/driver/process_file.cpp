// Per-file processing: the input indexed, its list written beside it, failures reported.
#include "driver/process_file.h"

#include <cstdio>

#include "driver/index_input.h"
#include "driver/suffix.h"
#include "goplist/gop_list_file.h"
#include "platform/terminal.h"

namespace gopscan {

bool process_file(const char* path) {
    // The reporter shows nothing until the scan reports to it, so an input that fails before
    // its scan shows no progress display.
    console_progress reporter(stderr, standard_error_is_terminal);
    index_failure failure;
    std::unique_ptr<gop_list> list = index_input(path, reporter, failure);
    if (!list) {
        std::fputs(failure.message.c_str(), stderr);
        return false;
    }
    if (!write_gop_list(*list, gop_list_name(path))) {
        std::fprintf(stderr, "error - failed on write_gop_list().\n\t%s\n", path);
        return false;
    }
    return true;
}

int run(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: gopscan input.file [more files]\n", stderr);
        return 1;
    }
    bool all_indexed = true;
    for (int i = 1; i < argc; ++i) {
        // Every input is processed, whatever happened to the ones before.
        all_indexed = process_file(argv[i]) && all_indexed;
    }
    return all_indexed ? 0 : 1;
}

}  // namespace gopscan
