// glframe: frames of an MPEG-1 or MPEG-2 video by number, as MD5s, YUV4MPEG2 or PNG.
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frames/frame_md5.h"
#include "frames/frame_source.h"
#include "glframe/frame_list.h"
#include "glframe/png.h"
#include "gopscan_version.h"
#include "platform/file_problem.h"
#include "platform/gathered_write.h"
#include "platform/path.h"

extern "C" {
#include <libavutil/log.h>
}

namespace gopscan {
namespace {

// Command line front end that opens a video as a frame_source and delivers chosen frames, or facts
// about the stream, in one output form. run parses the options and opens the source, then hands
// over to print_info or print_info_json, to write_png for a single image, or to serve, whose one
// loop handles MD5 lines, properties and YUV4MPEG2. Both frame paths check the request with
// refuse_outside before they open an output. A damage_report collects the marks of the frames
// served and tells them on the standard error stream.
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

constexpr const char* usage_text =
    "usage: glframe [OPTIONS] [--missing M] --md5 INPUT [FRAMES]\n"
    "       glframe [OPTIONS] [--missing M] --y4m OUT INPUT [FRAMES]\n"
    "       glframe [OPTIONS] [--missing M] --png OUT INPUT FRAME\n"
    "       glframe [OPTIONS] [--missing M] [--json] --props INPUT [FRAMES]\n"
    "       glframe [--list FILE.gl] [--pid PID] [--json] --info INPUT\n"
    "OPTIONS: [--list FILE.gl] [--threads N] [--pid PID]\n"
    "FRAMES: comma-separated N or A-B (both ends included, A > B counts down); default: all.\n"
    "OUT '-' for --y4m writes to the standard output.\n"
    "PID: the video stream to read, decimal or 0x hexadecimal: a transport stream's PID or a\n"
    "program stream's stream_id (0xE0 to 0xEF); default: the one gopscan indexes.\n"
    "M: what a frame the decoder gives no picture for becomes: error (the default: it is\n"
    "left out and glframe exits 1 at the end) or previous (the nearest earlier frame).\n";

// `none` stands until a mode option is seen; parse_options refuses a command line that leaves it
// so, which is why run needs no case for it.
enum class mode { none, md5, y4m, png, info, props };

struct options {
    mode chosen = mode::none;
    std::string out;
    std::string input;
    // Empty when no FRAMES was given, which serve takes as all frames. write_png reads it without
    // a test, because parse_options demands a frame number with --png.
    std::optional<std::string> frames;
    frame_source_options source;
    // Whether the options were given at all. `source` can't tell a default from the same value
    // typed by the user, and --info refuses both options even then.
    bool threads_given = false;
    bool missing_given = false;
    bool json = false;
};

// A PID or stream_id: decimal, or hexadecimal after 0x.
std::optional<int32_t> parse_pid(std::string_view text) {
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        // from_chars takes no 0x prefix in base 16, so it is cut off first. "0x" alone leaves an
        // empty text, which is refused below.
        text.remove_prefix(2);
        base = 16;
    }
    int32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // Both ends are checked after the parse: 0 is refused, and 0x1FFF (8191) is the largest value
    // 13 bits hold, the width of a transport stream's PID.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 1 ||
        value > 0x1FFF) {
        return std::nullopt;
    }
    return value;
}

int usage_error(const char* what) {
    std::fprintf(stderr, "glframe: %s\n%s", what, usage_text);
    return exit_usage;
}

int fail(const std::string& path, const std::string& reason) {
    std::fprintf(stderr, "glframe: %s: %s\n", path.c_str(), reason.c_str());
    return exit_failed;
}

// A failed write of `path`, with errno as the write left it.
int write_failed(const std::string& path, int error_number) {
    // An errno of 0 means the failing call left no cause, so a general reason is printed instead
    // of the text for "no error".
    return fail(path, error_number != 0 ? error_cause(error_number) : "can't be written");
}

// The request is checked before any output is opened, so that a request that can't be met
// leaves an existing output file as it was.
std::optional<int> refuse_outside(const options& parsed, frame_source& source,
                                  const frame_list& frames) {
    // One number outside refuses the whole request: "0-500" of a stream with 300 frames yields 300
    // here, and none of the frames 0 to 299 is served.
    const std::optional<int64_t> outside = frames.first_outside(source.info().frame_count);
    if (!outside) return std::nullopt;
    // The source's own words for a frame it does not have.
    frame_status status;
    // Called for the message it leaves in `status`; the frame it returns is dropped.
    source.get(*outside, status);
    return fail(parsed.input, status.message);
}

// Parses the command line; an exit status when the program ends here.
std::optional<int> parse_options(int argc, char** argv, options& parsed) {
    // Version and help are known only as the sole argument. Beside others they reach the loop
    // below, which calls them unknown options.
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::printf("glframe %s\n", GOPSCAN_VERSION_STRING);
        return 0;
    }
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::fputs(usage_text, stdout);
        return 0;
    }
    std::vector<std::string> positional;
    // Records the mode, and refuses a second one even when it is the same: "--md5 --md5" is a
    // usage error.
    auto choose = [&parsed](mode m) {
        if (parsed.chosen != mode::none) return false;
        parsed.chosen = m;
        return true;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        const bool has_value = i + 1 < argc;
        if (word == "--list") {
            if (!has_value) return usage_error("--list needs a file");
            parsed.source.list_path = argv[++i];
        } else if (word == "--threads") {
            if (!has_value) return usage_error("--threads needs a number");
            const std::string_view value = argv[++i];
            int32_t threads = 0;
            auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), threads);
            // The parse must end at the end of the text, so "4x" is refused. Overflow sets
            // `error`, and the range test runs only on a value that was read.
            if (error != std::errc() || end != value.data() + value.size() || threads < 1 ||
                threads > 64) {
                return usage_error("--threads takes a number from 1 to 64");
            }
            parsed.source.threads = threads;
            parsed.threads_given = true;
        } else if (word == "--pid") {
            if (!has_value) return usage_error("--pid needs a number");
            const std::optional<int32_t> pid = parse_pid(argv[++i]);
            if (!pid) {
                return usage_error(
                    "--pid takes a number from 1 to 8191 (0x1FFF), decimal or 0x hexadecimal");
            }
            parsed.source.stream = *pid;
        } else if (word == "--missing") {
            if (!has_value) return usage_error("--missing needs error or previous");
            const std::string_view value = argv[++i];
            if (value == "error") {
                parsed.source.missing = missing_frame::error;
            } else if (value == "previous") {
                parsed.source.missing = missing_frame::previous;
            } else {
                return usage_error("--missing takes error or previous");
            }
            parsed.missing_given = true;
        } else if (word == "--json") {
            parsed.json = true;
        } else if (word == "--md5" || word == "--info" || word == "--props") {
            if (!choose(word == "--md5" ? mode::md5 : word == "--info" ? mode::info : mode::props))
                return usage_error("give one of --md5, --y4m, --png, --info, --props");
        } else if (word == "--y4m" || word == "--png") {
            if (!choose(word == "--y4m" ? mode::y4m : mode::png))
                return usage_error("give one of --md5, --y4m, --png, --info, --props");
            // Checked before the index moves on, since argv[++i] would otherwise take the null
            // pointer that ends argv. The value is taken as it stands; serve is what gives "-" its
            // meaning.
            if (!has_value) return usage_error("--y4m and --png need an output file");
            parsed.out = argv[++i];
        } else if (word.size() > 1 && word[0] == '-' && word != "-") {
            return usage_error(("unknown option " + std::string(word)).c_str());
        } else {
            // Words that are not options are collected in order, so options may stand before,
            // between or after INPUT and FRAMES.
            positional.emplace_back(word);
        }
    }
    if (parsed.chosen == mode::none)
        return usage_error("give one of --md5, --y4m, --png, --info, --props");
    if (parsed.json && parsed.chosen != mode::info && parsed.chosen != mode::props)
        return usage_error("--json goes with --info or --props");
    const size_t most = parsed.chosen == mode::info ? 1 : 2;
    if (positional.empty()) return usage_error("no input given");
    if (positional.size() > most) return usage_error("too many arguments");
    // Digits alone are let through, so "3-5" and "3,4" are refused although they are valid FRAMES.
    // A number too large for 64 bits passes this test and fails the list parse below.
    if (parsed.chosen == mode::png &&
        (positional.size() != 2 ||
         positional[1].find_first_not_of("0123456789") != std::string::npos))
        return usage_error("--png needs one frame number");
    if (parsed.chosen == mode::info && parsed.threads_given)
        return usage_error("--info takes no --threads");
    if (parsed.chosen == mode::info && parsed.missing_given)
        return usage_error("--info takes no --missing");
    parsed.input = positional[0];
    if (positional.size() == 2) {
        parsed.frames = positional[1];
        // Checks the syntax alone and drops the result. The frame count is not known until the
        // source is open, so 0 stands in for it; serve and write_png parse the same text again
        // with the real count, and can use that result untested because it passed here.
        if (!frame_list::parse(*parsed.frames, 0))
            return usage_error("FRAMES is not a list of N or A-B");
    }
    return std::nullopt;
}

// A YUV4MPEG2 frame: its header and the planes' rows, written at once without copying them.
bool write_frame(std::FILE* out, const decoded_frame& frame,
                 std::vector<std::span<const uint8_t>>& pieces) {
    static constexpr std::string_view frame_header = "FRAME\n";
    // The caller keeps `pieces` from frame to frame so that its memory is reused. The spans point
    // into the frame's planes, so the frame must stay alive until write_gathered returns.
    pieces.clear();
    pieces.emplace_back(reinterpret_cast<const uint8_t*>(frame_header.data()), frame_header.size());
    for (const frame_plane& plane : frame.planes) {
        const auto width = static_cast<size_t>(plane.width);
        if (plane.stride == plane.width) {
            // Rows without padding between them: the plane as one piece.
            pieces.emplace_back(plane.data, width * static_cast<size_t>(plane.height));
            continue;
        }
        // One piece per row leaves the padding out: a plane 720 wide with a stride of 768 and 576
        // rows gives 576 pieces of 720 bytes. The row is widened to 64 bits before the
        // multiplication, so the offset can't overflow an int32_t.
        for (int32_t row = 0; row < plane.height; ++row)
            pieces.emplace_back(plane.data + int64_t{row} * plane.stride, width);
    }
    return write_gathered(out, pieces);
}

std::string y4m_header(const stream_info& info) {
    // The two 4:2:0 names differ in where the chroma samples sit: midway between the luma columns
    // in MPEG-1, in line with the left one in MPEG-2. A reader that scales chroma needs the right
    // one.
    const char* chroma = info.chroma_format == 3   ? "444"
                         : info.chroma_format == 2 ? "422"
                         : info.mpeg1              ? "420jpeg"
                                                   : "420mpeg2";
    const char interlacing = info.progressive_sequence ? 'p' : info.top_field_first ? 't' : 'b';
    char text[160];
    // YUV4MPEG2 writes an unknown sample aspect as 0:0, while the rational for unknown is 0/1, so
    // the denominator is turned to 0 along with the numerator.
    std::snprintf(text, sizeof text, "YUV4MPEG2 W%d H%d F%d:%d I%c A%d:%d C%s\n", info.width,
                  info.height, info.frame_rate.num, info.frame_rate.den, interlacing,
                  info.sample_aspect.num, info.sample_aspect.num == 0 ? 0 : info.sample_aspect.den,
                  chroma);
    return text;
}

// A field of --info or --props, as text ("name value") or as a JSON member.
struct field {
    const char* name;
    std::string value;
    bool quoted = false;  // a string in JSON
};

// Builds the whole line before printing it and adds no line end, which is left to the caller.
// Values go into JSON unescaped, so a quoted value must hold no quotation mark or backslash, and
// an unquoted one must be valid JSON by itself.
void print_fields(const std::vector<field>& fields, bool json, const char* text_separator) {
    std::string line = json ? "{" : "";
    for (size_t i = 0; i < fields.size(); ++i) {
        const field& f = fields[i];
        if (json) {
            line += (i > 0 ? ", \"" : "\"") + std::string(f.name) +
                    "\": " + (f.quoted ? "\"" + f.value + "\"" : f.value);
        } else {
            line += (i > 0 ? text_separator : "") + std::string(f.name) + " " + f.value;
        }
    }
    if (json) line += "}";
    std::fputs(line.c_str(), stdout);
}

// A time stamp, or "-" (JSON: null) for none.
std::string pts_text(int64_t pts, bool json) {
    // Any negative stamp counts as none. The JSON form is a bare null, so the fields that use it
    // must stay unquoted.
    if (pts < 0) return json ? "null" : "-";
    return std::to_string(pts);
}

std::string fraction(rational r) { return std::to_string(r.num) + "/" + std::to_string(r.den); }

void print_info_json(const frame_source& source) {
    const stream_info& info = source.info();
    const char* chroma = info.chroma_format == 3   ? "4:4:4"
                         : info.chroma_format == 2 ? "4:2:2"
                                                   : "4:2:0";
    // Fractions are quoted because JSON has no such number; the sizes, counts and flags are bare
    // numbers. The separator at the end plays no part in JSON.
    print_fields({{"video", info.mpeg1 ? "mpeg1" : "mpeg2", true},
                  {"width", std::to_string(info.width)},
                  {"height", std::to_string(info.height)},
                  {"chroma_format", chroma, true},
                  {"frame_rate", fraction(info.frame_rate), true},
                  {"sample_aspect", fraction(info.sample_aspect), true},
                  {"display_aspect", fraction(info.display_aspect), true},
                  {"progressive_sequence", info.progressive_sequence ? "1" : "0"},
                  {"top_field_first", info.top_field_first ? "1" : "0"},
                  {"matrix_coefficients", std::to_string(info.matrix_coefficients)},
                  {"frames", std::to_string(info.frame_count)},
                  {"entries", std::to_string(source.list().entries.size())},
                  {"stream_size", std::to_string(info.stream_size)},
                  {"first_pts", pts_text(info.first_pts, true)}},
                 true, "");
    std::fputs("\n", stdout);
}

// One frame's properties: what its coded picture says, the marks of damage and its time.
std::vector<field> frame_fields(const frame_info& f, bool json) {
    // Six decimals are always printed, so 1.5 becomes 1.500000. The value is the same in text and
    // JSON, where it stands as a bare number.
    char time[32];
    std::snprintf(time, sizeof time, "%.6f", f.time);
    const auto flag = [](bool b) { return std::string(b ? "1" : "0"); };
    return {{"frame", std::to_string(f.number)},
            {"picture_type", std::string(1, f.picture_type), true},
            {"field_order", f.top_field_first ? "tff" : "bff", true},
            {"repeat_first_field", flag(f.repeat_first_field)},
            {"progressive_frame", flag(f.progressive_frame)},
            {"second_copy", flag(f.second_copy)},
            {"corrupt", flag(f.corrupt)},
            {"substitute", flag(f.substitute)},
            {"may_differ", flag(f.may_differ)},
            {"time", time},
            {"pts", pts_text(f.pts, json)}};
}

// Prints the same facts as print_info_json, under the same names and in the same order, one to a
// line. A field added to one belongs in the other too.
void print_info(const frame_source& source) {
    const stream_info& info = source.info();
    const char* chroma = info.chroma_format == 3   ? "4:4:4"
                         : info.chroma_format == 2 ? "4:2:2"
                                                   : "4:2:0";
    std::printf("video %s\n", info.mpeg1 ? "mpeg1" : "mpeg2");
    std::printf("width %d\nheight %d\nchroma_format %s\n", info.width, info.height, chroma);
    std::printf("frame_rate %d/%d\n", info.frame_rate.num, info.frame_rate.den);
    std::printf("sample_aspect %d/%d\n", info.sample_aspect.num, info.sample_aspect.den);
    std::printf("display_aspect %d/%d\n", info.display_aspect.num, info.display_aspect.den);
    std::printf("progressive_sequence %d\n", info.progressive_sequence ? 1 : 0);
    std::printf("top_field_first %d\n", info.top_field_first ? 1 : 0);
    std::printf("matrix_coefficients %d\n", info.matrix_coefficients);
    std::printf("frames %" PRId64 "\n", info.frame_count);
    std::printf("entries %zu\n", source.list().entries.size());
    std::printf("stream_size %" PRId64 "\n", info.stream_size);
    std::printf("first_pts %s\n", pts_text(info.first_pts, false).c_str());
}

// What a run served that a reader of its output should know of: frames the decoder concealed,
// frames it gave no picture for, frames that stand in for those, and frames that may differ
// from a decode of the whole stream. Said at the end, one line each, on the standard error
// stream, so that the lines on the standard output keep their form.
class damage_report {
   public:
    // The marks are independent: a frame that is both a substitute and unsure is counted under
    // both headings.
    void served(const frame_info& info) {
        if (info.corrupt) note(concealed_, info.number);
        if (info.substitute) note(substituted_, info.number);
        if (info.may_differ) note(unsure_, info.number);
    }
    // Takes a bare number, since a frame without a picture has no frame_info to read it from.
    void missing(int64_t number) { note(missing_, number); }
    // Missing frames alone turn the exit status to 1 at the end of serve; the other marks are
    // reported but leave it at 0.
    bool any_missing() const { return missing_.count > 0; }

    void print(const std::string& input) const {
        say(input, concealed_, "damaged (concealed by the decoder)");
        say(input, missing_, "missing (the decoder gave no picture)");
        say(input, substituted_, "substituted by the nearest earlier frame");
        say(input, unsure_, "may differ from a decode of the whole stream");
    }

   private:
    static constexpr size_t named = 5;
    // `count` covers each frame noted while `first` stops at `named` numbers, so the report stays
    // small however long the run is.
    struct frames {
        int64_t count = 0;
        std::vector<int64_t> first;
    };
    // Frames are counted as served, not as distinct numbers: with "7,7" a damaged frame 7 counts
    // twice and is named twice.
    static void note(frames& f, int64_t number) {
        ++f.count;
        if (f.first.size() < named) f.first.push_back(number);
    }
    static void say(const std::string& input, const frames& f, const char* what) {
        if (f.count == 0) return;
        std::string line = "glframe: " + input + ": " + std::to_string(f.count) +
                           (f.count == 1 ? " frame " : " frames ") + what + ": ";
        // e.g. "glframe: in.ts: 12 frames damaged (concealed by the decoder): 3, 4, 9, 10, 11
        // and 7 more"
        for (size_t i = 0; i < f.first.size(); ++i)
            line += (i > 0 ? ", " : "") + std::to_string(f.first[i]);
        if (f.count > static_cast<int64_t>(f.first.size()))
            line +=
                " and " + std::to_string(f.count - static_cast<int64_t>(f.first.size())) + " more";
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    frames concealed_;
    frames substituted_;
    frames unsure_;
    frames missing_;
};

int serve(const options& parsed, frame_source& source) {
    const int64_t count = source.info().frame_count;
    // A missing FRAMES becomes the empty text, which parse turns into 0 to count - 1, or into no
    // range at all when the stream has no frames.
    std::optional<frame_list> frames = frame_list::parse(parsed.frames.value_or(""), count);
    if (std::optional<int> refused = refuse_outside(parsed, source, *frames)) return *refused;
    std::FILE* out = stdout;
    // `out` differs from stdout in this case alone. MD5 and property lines are printed to stdout
    // directly.
    const bool to_file = parsed.chosen == mode::y4m && parsed.out != "-";
    // Closes the output file on each way out of serve, the early returns included. It can't report
    // a failed close, so the explicit flush before the normal return is what brings late write
    // errors to light.
    struct closer {
        std::FILE* file = nullptr;
        ~closer() {
            if (file != nullptr) std::fclose(file);
        }
    } guard;
    bool started = false;
    // The output is opened, and a file replaced, only once the first frame is at hand.
    const auto start = [&]() -> std::optional<int> {
        started = true;
        if (to_file) {
            // The guard takes the file in the same step, so it owns it before anything else can
            // return. When fopen fails it holds a null pointer and closes nothing.
            out = guard.file = std::fopen(parsed.out.c_str(), "wb");
            if (out == nullptr) return write_failed(parsed.out, errno);
        }
        if (parsed.chosen == mode::y4m) {
            const std::string header = y4m_header(source.info());
            std::fputs(header.c_str(), out);
        }
        return std::nullopt;
    };
    damage_report damage;
    // Ends the run early, but first reports the damage in the frames already served, since their
    // output may be in the reader's hands.
    const auto failed = [&](const std::string& path, const std::string& reason) {
        damage.print(parsed.input);
        return fail(path, reason);
    };
    bool first_props = true;
    std::vector<std::span<const uint8_t>> pieces;  // of one frame, written at once
    // With more threads, the frames to come are decoded ahead, entry by entry.
    const bool ahead = parsed.source.threads > 1;
    constexpr size_t look_ahead = 256;
    for (std::optional<int64_t> number = frames->next(); number; number = frames->next()) {
        // next has already moved on, so the numbers announced begin after the frame fetched below:
        // while frame 0 of "0-999" is served, 1 to 256 are named. peek works on a copy, so the
        // walk itself is not disturbed.
        if (ahead) source.expect(frames->peek(look_ahead));
        frame_status status;
        frame_ref frame = source.get(*number, status);
        if (!frame && status.error == frame_error::missing) {
            // That frame alone can't be given: the others still can.
            damage.missing(*number);
            continue;
        }
        // Any other failure ends the run, unlike a missing frame, which the loop skips and
        // remembers for the exit status.
        if (!frame) return failed(parsed.input, status.message);
        damage.served(frame->info);
        if (!started) {
            if (std::optional<int> write_failure = start()) return *write_failure;
        }
        if (parsed.chosen == mode::md5) {
            std::printf("%" PRId64 " %s\n", *number, frame_md5(*frame).c_str());
        } else if (parsed.chosen == mode::props) {
            // The first object opens the array and each later one is preceded by a comma, so no
            // comma is left hanging: two frames print as "[", the two objects with ",\n" between
            // them, and the closing bracket after the loop.
            if (parsed.json) std::fputs(first_props ? "[\n" : ",\n", stdout);
            first_props = false;
            print_fields(frame_fields(frame->info, parsed.json), parsed.json, " ");
            if (!parsed.json) std::fputs("\n", stdout);
        } else if (frame->planes[0].width != source.info().width ||
                   frame->planes[0].height != source.info().height) {
            // YUV4MPEG2 holds pictures of one size, the one its header gives.
            return failed(parsed.input, "frame " + std::to_string(*number) + " is " +
                                            std::to_string(frame->planes[0].width) + "x" +
                                            std::to_string(frame->planes[0].height) +
                                            ", not the stream's first size: YUV4MPEG2 holds one");
        } else if (!write_frame(out, *frame, pieces)) {
            // Copied at once, because printing the damage writes to stderr and may change errno.
            const int error = errno;
            damage.print(parsed.input);
            return write_failed(to_file ? parsed.out : std::string("standard output"), error);
        }
    }
    // No frame was served, because the list was empty or its frames were all missing. --y4m still
    // gets its file and header, and so a valid stream of no frames.
    if (!started) {
        if (std::optional<int> write_failure = start()) return *write_failure;
    }
    // If first_props is still true, no object has opened the array, so both brackets are written
    // here and the output stays valid JSON.
    if (parsed.chosen == mode::props && parsed.json)
        std::fputs(first_props ? "[]\n" : "\n]\n", out);
    // Output still in the buffer may fail only now, for instance on a full disk. `out` is stdout
    // in the other modes, so this check serves them as well.
    if (std::fflush(out) != 0) {
        const int error = errno;
        damage.print(parsed.input);
        return write_failed(to_file ? parsed.out : "standard output", error);
    }
    damage.print(parsed.input);
    return damage.any_missing() ? exit_failed : 0;
}

// Writes the image straight into an existing target that is not a regular file (a device, a
// FIFO), and otherwise through a file beside the target renamed over it once whole, so that a
// full disk leaves the target as it was instead of empty. A symbolic link stays one: its
// target is replaced.
bool write_png_file(const std::string& path, const std::vector<uint8_t>& png) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path target = path;
    // The link is resolved first because a rename over its own path would replace the link and not
    // the file it points to. If it can't be resolved, the path is used as given.
    if (fs::is_symlink(target, error)) {
        fs::path resolved = fs::canonical(target, error);
        if (!error) target = resolved;
    }
    // A target that does not exist fails the exists test and takes the path through
    // replace_file_contents, as a regular file does.
    const fs::file_status status = fs::status(target, error);
    if (fs::exists(status) && !fs::is_regular_file(status)) {
        std::FILE* out = std::fopen(target.c_str(), "wb");
        if (out == nullptr) return false;
        const bool written = std::fwrite(png.data(), 1, png.size(), out) == png.size();
        // fclose must run even after a failed write, and may overwrite errno. The write's cause is
        // saved here and put back, so that the caller reports the first failure; when only the
        // close failed, its own errno stands.
        const int write_errno = errno;
        const bool closed = std::fclose(out) == 0;
        if (!written) errno = write_errno;
        return written && closed;
    }
    return replace_file_contents(target.string(), png);
}

int write_png(const options& parsed, frame_source& source) {
    std::optional<frame_list> frames = frame_list::parse(*parsed.frames, source.info().frame_count);
    if (std::optional<int> refused = refuse_outside(parsed, source, *frames)) return *refused;
    // One call is enough: parse_options let a lone frame number through for --png, so the list
    // holds no second one.
    const std::optional<int64_t> number = frames->next();
    frame_status status;
    frame_ref frame = source.get(number.value_or(-1), status);
    if (!frame) return fail(parsed.input, status.message);
    damage_report damage;
    damage.served(frame->info);
    // Told before encoding, so the damage is known even when the image can't be encoded or
    // written.
    damage.print(parsed.input);
    std::vector<uint8_t> png;
    std::string reason;
    if (!encode_png(*frame, source.info().matrix_coefficients, png, reason))
        return fail(parsed.input, reason);
    // Earlier calls may have left a value in errno. Cleared here, it can't be taken for the cause
    // of a failed write that sets none, and write_failed then uses its general reason.
    errno = 0;
    if (!write_png_file(parsed.out, png)) return write_failed(parsed.out, errno);
    return 0;
}

int run(int argc, char** argv) {
    options parsed;
    if (std::optional<int> status = parse_options(argc, argv, parsed)) return *status;
    frame_status status;
    std::unique_ptr<frame_source> source = frame_source::open(parsed.input, parsed.source, status);
    if (!source) return fail(parsed.input, status.message);
    // The source's remark goes to the standard error stream in each mode, so that the lines, JSON
    // or video on the standard output keep their form.
    if (!source->note().empty())
        std::fprintf(stderr, "glframe: %s: %s\n", parsed.input.c_str(), source->note().c_str());
    switch (parsed.chosen) {
        case mode::info:
            if (parsed.json) {
                print_info_json(*source);
            } else {
                print_info(*source);
            }
            // The print functions don't look at the results of their own writes, so this flush is
            // where a failed output is noticed.
            if (std::fflush(stdout) != 0) return write_failed("standard output", errno);
            return 0;
        case mode::png:
            return write_png(parsed, *source);
        // MD5, YUV4MPEG2 and properties share serve, which tells them apart frame by frame.
        default:
            return serve(parsed, *source);
    }
}

}  // namespace
}  // namespace gopscan

int main(int argc, char** argv) {
    // The program owns its process: libavcodec's messages about damage (some of them logged
    // without a context, so no decoder setting lowers them) stay off its standard error stream,
    // which says only what glframe itself has to say.
    av_log_set_level(AV_LOG_QUIET);
    // Whole decoded frames and images are held in memory, so running out is answered with a
    // message and status 1 instead of an abort.
    try {
        return gopscan::run(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("glframe: out of memory\n", stderr);
        return 1;
    }
}
