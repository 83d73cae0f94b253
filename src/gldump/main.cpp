// gldump: reads a GOP list file, checks it, and prints it or the place of one frame.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gldump/dump.h"
#include "goplist/gop_list_reader.h"
#include "gopscan_version.h"
#include "platform/file_problem.h"

namespace gopscan {

namespace {

// Command line front end that reads a GOP list file and prints it, whole or as the place of one
// frame. run parses the arguments, reads the list, then builds the complete text before it writes
// any of it, so a file that can't be read leaves the standard output empty. Problems are told on
// the standard error stream. The exit status is 0 for success, help or version, 1 for a bad file,
// a frame outside the list or a failed write, and 2 for wrong usage.
constexpr const char usage[] =
    "usage: gldump [--json] [--frame N] FILE.gl\n"
    "  Checks a GOP list file and prints it: the totals, one line per entry, then each\n"
    "  sequence header.\n"
    "  --json      print the list, or the frame's place, as one JSON object\n"
    "  --frame N   print where decoding must start for display frame N and how many\n"
    "              decoded frames to drop: entry I offset O first_frame F skip K\n"
    "  -h, --help  print this text\n"
    "  --version   print the version\n";

constexpr int exit_bad_file = 1;
constexpr int exit_usage = 2;

struct options {
    bool json = false;
    // Empty means the whole list is printed. A negative number parses too; the range is judged
    // later, by locate_frame.
    std::optional<int64_t> frame;
    std::string path;
};

int usage_error(const std::string& what) {
    std::fprintf(stderr, "gldump: %s\n%s", what.c_str(), usage);
    return exit_usage;
}

std::optional<int64_t> parse_frame(std::string_view text) {
    int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The parse must reach the end of the text, so "12x" is refused instead of being read as 12. A
    // number too large for 64 bits sets `error`.
    if (error != std::errc{} || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// Fills `parsed`; returns an exit status when the program must stop here (help or a usage
// error), else nothing.
std::optional<int> parse_options(int argc, char** argv, options& parsed) {
    bool path_given = false;
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        // A lone "-" is too short for an option and counts as a path. After "--" even a name such
        // as "-x.gl" does.
        if (!options_ended && argument.size() > 1 && argument[0] == '-') {
            if (argument == "--") {
                options_ended = true;
            } else if (argument == "-h" || argument == "--help") {
                std::fputs(usage, stdout);
                return 0;
            } else if (argument == "--version") {
                std::printf("gldump %s\n", GOPSCAN_VERSION_STRING);
                return 0;
            } else if (argument == "--json") {
                parsed.json = true;
            } else if (argument == "--frame" || argument.starts_with("--frame=")) {
                std::string_view number;
                if (argument == "--frame") {
                    // The next argument is taken whatever it looks like: "--frame --json" fails
                    // because "--json" is not a number.
                    if (i + 1 == argc) return usage_error("--frame needs a frame number");
                    number = argv[++i];
                } else {
                    number = argument.substr(std::strlen("--frame="));
                }
                parsed.frame = parse_frame(number);
                if (!parsed.frame)
                    return usage_error("'" + std::string(number) + "' is not a frame number");
            } else {
                return usage_error("unknown option '" + std::string(argument) + "'");
            }
            continue;
        }
        if (path_given) return usage_error("one list file at a time");
        parsed.path = argument;
        path_given = true;
    }
    if (!path_given) return usage_error("no list file given");
    return std::nullopt;
}

int file_error(const std::string& path, const std::string& reason) {
    std::fprintf(stderr, "gldump: %s: %s\n", path.c_str(), reason.c_str());
    return exit_bad_file;
}

int run(int argc, char** argv) {
    options parsed;
    // The test is for the presence of a status, not its value: help and version stop here with 0.
    if (std::optional<int> status = parse_options(argc, argv, parsed)) return *status;

    std::string reason;
    gop_list list;
    if (!read_gop_list(parsed.path, list, reason)) return file_error(parsed.path, reason);

    std::string output;
    if (parsed.frame) {
        std::optional<frame_location> location = locate_frame(list, *parsed.frame);
        if (!location) {
            // With 100 frames the message names 0 to 99. An empty list has its own wording, since
            // it would otherwise read "0 to -1".
            return file_error(
                parsed.path,
                "frame " + std::to_string(*parsed.frame) +
                    (list.total_frames > 0 ? " is outside the list's frames 0 to " +
                                                 std::to_string(list.total_frames - 1)
                                           : " is outside the list, which holds no frames"));
        }
        output = parsed.json ? format_frame_json(*location) : format_frame_text(*location);
    } else {
        output = parsed.json ? format_list_json(list) : format_list_text(parsed.path, list);
    }
    // fwrite may only fill the buffer, so a full disk can show first at the flush. errno is copied
    // before fprintf can change it.
    if (std::fwrite(output.data(), 1, output.size(), stdout) != output.size() ||
        std::fflush(stdout) != 0) {
        const int error_number = errno;
        std::fprintf(stderr, "gldump: cannot write the output: %s\n",
                     error_cause(error_number).c_str());
        return exit_bad_file;
    }
    return 0;
}

}  // namespace

}  // namespace gopscan

int main(int argc, char** argv) {
    // Running out of memory ends in a message and a status instead of an abort.
    try {
        return gopscan::run(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("gldump: out of memory\n", stderr);
        return 1;
    }
}
