// Per-file processing: suffix check, source, probes, scan, list file.
#include "driver/process_file.h"

#include <cinttypes>
#include <cstdio>
#include <memory>

#include "driver/settings.h"
#include "driver/suffix.h"
#include "goplist/gop_list.h"
#include "goplist/gop_list_file.h"
#include "goplist/progress.h"
#include "video/picture_header.h"
#include "video/sequence_header.h"
#include "video/video_stream.h"

namespace gopscan {

namespace {

bool report(const char* step, const char* path) {
    std::fprintf(stderr, "error - failed on %s().\n\t%s\n", step, path);
    return false;
}

// Looks for `sought` from the current position. The window is tested only after a start code
// that is not the one sought, so that one is accepted wherever it lies as long as every start
// code before it ended within the window.
bool probe_for(video_stream& stream, uint32_t sought, int64_t window_end) {
    while (stream.next_start_code()) {
        if (stream.read_bits(32) == sought) return true;
        if (stream.tell() > window_end) return false;
    }
    return false;
}

bool report_missing(const char* code_name, int64_t window_end, const char* path) {
    // No newline: whatever the tool writes next continues on this line.
    std::fprintf(stderr, "error - %s is not found in %" PRId64 " bytes.\n\t%s", code_name,
                 window_end, path);
    return false;
}

}  // namespace

bool process_file(const char* path) {
    sequence_header sequence{};
    picture_header picture{};
    if (!check_suffix(path)) {
        std::fprintf(stderr, "error - '%s' is unknown suffix.\n\t%s\n", get_suffix(path), path);
        return false;
    }

    // The stream holds the reader's 512 KiB buffer; it lives only for this file, and its
    // destructor closes the source chain on every way out.
    auto stream = std::make_unique<video_stream>();
    if (!open_video_stream(path, *stream)) return report("open_video_stream", path);

    const int64_t window_end = stream->tell() + int64_t{get_search_limit()};
    if (!probe_for(*stream, sequence_header_code, window_end)) {
        return report_missing("sequence_start_code", window_end, path);
    }
    if (!read_sequence_header(*stream, sequence)) return report("read_sequence_header", path);
    int32_t progressive_flag = 1;
    get_progressive_flag(sequence, progressive_flag);

    if (!probe_for(*stream, picture_start_code, window_end)) {
        return report_missing("picture_start_code", window_end, path);
    }
    if (!read_picture_header(*stream, picture, progressive_flag))
        return report("read_picture_header", path);

    std::unique_ptr<gop_list> list =
        new_gop_list(*stream, progressive_flag, picture.top_field_first, console_progress_kind);
    if (!list) return report("new_gop_list", path);

    if (!write_gop_list(*list, gop_list_name(path))) return report("write_gop_list", path);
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
