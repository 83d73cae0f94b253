// Per-file processing: the input indexed, its list written beside it, failures reported.
#include "driver/process_file.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "goplist/gop_list_file.h"
#include "gopscan_version.h"
#include "pipeline/index_input.h"
#include "pipeline/suffix.h"
#include "platform/settings_store.h"
#include "platform/terminal.h"
#include "source/settings.h"

namespace gopscan {

bool process_file(const char* path, const settings_store& settings) {
    // The reporter shows nothing until the scan reports to it, so an input that fails before
    // its scan shows no progress display.
    console_progress reporter(stderr, standard_error_is_terminal);
    index_failure failure;
    std::unique_ptr<gop_list> list = index_input(path, settings, reporter, failure);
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

namespace {

void print_help(const settings_store& settings) {
    std::printf(
        "usage: gopscan input.file [more files]\n"
        "  Indexes MPEG-1 and MPEG-2 video: writes beside every input a GOP list named as the\n"
        "  input with its last suffix replaced by .gl (movie.vob -> movie.gl).\n"
        "  Inputs: bare video streams, program and system streams, transport streams of 188-,\n"
        "  192- and 204-byte packets, with the suffixes\n"
        "  .mpeg .mpg .m2p .mp2 .vob .vro .m2v .m1v .mpv .ves .m2t .ssg .ts .bs .m2ts\n"
        "\n"
        "settings, read from %s:\n"
        "  limit  probe window in bytes for the first headers (default %d, now %d)\n"
        "  file   1: follow numbered continuation files, movie_1.vob, movie_2.vob, ... (now %d)\n"
        "\n"
        "  -h, --help  print this text\n"
        "  --version   print the version\n"
        "  Either is an option only as the one argument; anything else is a file name.\n",
        settings_location().c_str(), default_search_limit, get_search_limit(settings),
        get_multi_file_flag(settings));
}

}  // namespace

int run(int argc, char** argv) {
    // A lone "--help" or "--version" is asked for by a person; beside other arguments it is a
    // file name like any other, as the tool always took it.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        print_help(platform_settings());
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("gopscan %s\n", GOPSCAN_VERSION_STRING);
        return 0;
    }
    if (argc < 2) {
        std::fputs("usage: gopscan input.file [more files]\n", stderr);
        return 1;
    }
    bool all_indexed = true;
    for (int i = 1; i < argc; ++i) {
        // Every input is processed, whatever happened to the ones before.
        all_indexed = process_file(argv[i], platform_settings()) && all_indexed;
    }
    return all_indexed ? 0 : 1;
}

}  // namespace gopscan
