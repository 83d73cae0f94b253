// The built glframe program: its output for every fixture against the reference MD5s, each
// mode's output, and its exit status and message on errors.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "frames/frame_test_support.h"
#include "support/run_tool.h"

namespace gopscan::testing {
namespace {

namespace fs = std::filesystem;

// Runs the built glframe program in a directory holding a staged copy of an input, then checks its
// exit status, its two output streams and the files it leaves. A test stages an input, calls
// glframe() or glframe_in_shell() with names relative to that directory, and compares the result
// with stored references or literal text. Runs within one test share the directory, so a list
// written by one run is there for the next, and several tests depend on that order. Some tests
// first damage a copy of a stream to reach rarer paths. text_of reads in binary for byte-for-byte
// comparison, and a file that can't be opened reads as empty.
std::string text_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The program starts in the staged directory, so plain names in the arguments resolve there and
// its outputs land there. This process's XDG_CONFIG_HOME is handed on explicitly, as an empty
// string when it is unset.
tool_result glframe(const staged_input& input, const std::vector<std::string>& arguments) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    return run_tool(GLFRAME_BINARY, arguments, input.dir().path().string(),
                    {{"XDG_CONFIG_HOME", config ? config : ""}});
}

class glframe_reference : public ::testing::TestWithParam<reference_case> {};

// The stored list is compared as raw text rather than parsed, so number format, separators and the
// final newline count as well as the digests. Standard error has to stay empty on success.
TEST_P(glframe_reference, md5_gives_the_reference_lines) {
    staged_input input(GetParam());
    tool_result result = glframe(input, {"--md5", GetParam().input});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.standard_error, "");
    EXPECT_EQ(result.standard_output, text_of(test_data("frames/" + GetParam().id + ".md5")));
}

INSTANTIATE_TEST_SUITE_P(fixtures, glframe_reference, ::testing::ValuesIn(reference_cases()),
                         [](const ::testing::TestParamInfo<reference_case>& param) {
                             // Test names may hold only letters, digits and underscores, so the
                             // '.' and '@' of an id are replaced.
                             std::string name = param.param.id;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

// The defaults of the other members apply: the input comes from the fixtures folder and its MD5s
// from "frames/mpeg2_pulldown.m2v.md5". Tests below count on its 45 frames, numbered 0 to 44, of
// 720x480.
const reference_case pulldown{.id = "mpeg2_pulldown.m2v", .input = "mpeg2_pulldown.m2v"};

TEST(glframe_test, frames_are_served_in_the_order_given) {
    staged_input input(pulldown);
    const std::vector<std::string> md5s = reference_md5s(pulldown);
    // The list mixes a single frame, a range counting down, a range counting up and a frame
    // earlier than those before it. The output must follow that order unsorted: 7, then 3 2 1,
    // then 40 to 44, then 0.
    tool_result result = glframe(input, {"--md5", "mpeg2_pulldown.m2v", "7,3-1,40-44,0"});
    EXPECT_EQ(result.exit_status, 0);
    std::string expected;
    for (int n : {7, 3, 2, 1, 40, 41, 42, 43, 44, 0})
        expected += std::to_string(n) + " " + md5s[static_cast<size_t>(n)] + "\n";
    EXPECT_EQ(result.standard_output, expected);
}

TEST(glframe_test, y4m_holds_the_header_and_the_reference_frames) {
    staged_input input(pulldown);
    tool_result result = glframe(input, {"--y4m", "out.y4m", "mpeg2_pulldown.m2v", "0-2"});
    EXPECT_EQ(result.exit_status, 0) << result.standard_error;
    const std::string y4m = text_of(input.dir().path() / "out.y4m");
    const std::string header = "YUV4MPEG2 W720 H480 F30000:1001 It A8:9 C420mpeg2\n";
    ASSERT_EQ(y4m.substr(0, header.size()), header);
    // 4:2:0 holds one full luma plane and two chroma planes of a quarter size each: 720 * 480 * 3
    // / 2 = 518400 bytes.
    const size_t frame_size = 720 * 480 * 3 / 2;
    // The 6 is the length of "FRAME\n", which precedes each picture, so a frame takes 518406 bytes
    // and frame 1's marker lies that far behind the header. This check is fatal because the loop
    // below takes substrings at those offsets.
    ASSERT_EQ(y4m.size(), header.size() + 3 * (6 + frame_size));
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(y4m.substr(header.size() + i * (6 + frame_size), 6), "FRAME\n");

    // With "-" the same stream goes to standard output, so it must equal the file byte for byte,
    // header included.
    tool_result piped = glframe(input, {"--y4m", "-", "mpeg2_pulldown.m2v", "0-2"});
    EXPECT_EQ(piped.standard_output, y4m);
}

TEST(glframe_test, png_is_an_rgb_image_of_the_frame_size) {
    staged_input input(pulldown);
    tool_result result = glframe(input, {"--png", "f.png", "mpeg2_pulldown.m2v", "12"});
    EXPECT_EQ(result.exit_status, 0) << result.standard_error;
    const std::string png = text_of(input.dir().path() / "f.png");
    // 33 bytes are the 8-byte signature and the whole IHDR chunk: 4 of length, 4 of type, 13 of
    // data and 4 of CRC. Having more than that keeps the offsets below in range.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    // Width and height, big-endian, then 8 bits per sample of colour type 2 (RGB).
    EXPECT_EQ(png.substr(16, 10), std::string("\0\0\x02\xd0\0\0\x01\xe0\x08\x02", 10));
}

TEST(glframe_test, info_names_the_stream) {
    staged_input input(pulldown);
    // The whole text is compared, so a field added, renamed or moved in --info has to be changed
    // here and in the JSON form tested further down. The "-" of first_pts stands for no time
    // stamp, as this bare video stream carries none.
    tool_result result = glframe(input, {"--info", "mpeg2_pulldown.m2v"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.standard_output,
              "video mpeg2\nwidth 720\nheight 480\nchroma_format 4:2:0\n"
              "frame_rate 30000/1001\nsample_aspect 8/9\ndisplay_aspect 4/3\n"
              "progressive_sequence 0\ntop_field_first 1\nmatrix_coefficients 6\nframes 45\n"
              "entries 3\nstream_size 283955\nfirst_pts -\n");
}

// One command line that must fail. In the cases below, exit status 2 goes with arguments that
// can't be accepted as a request, and 1 with a well-formed request that fails on its input.
struct failing_run {
    const char* name;
    std::vector<std::string> arguments;
    int exit_status;
    const char* message;  // the whole standard error stream; null: starts with a usage line
};

void PrintTo(const failing_run& run, std::ostream* os) { *os << run.name; }

class glframe_failures : public ::testing::TestWithParam<failing_run> {};

TEST_P(glframe_failures, exit_with_one_message) {
    staged_input input(pulldown);
    tool_result result = glframe(input, GetParam().arguments);
    EXPECT_EQ(result.exit_status, GetParam().exit_status);
    // A given message must be the entire error output. For null, the leading newline in the search
    // text requires the usage line to come after at least one other line, so an error text has to
    // stand before it.
    if (GetParam().message != nullptr) {
        EXPECT_EQ(result.standard_error, GetParam().message);
    } else {
        EXPECT_NE(result.standard_error.find("\nusage: glframe"), std::string::npos)
            << result.standard_error;
    }
}

// The name of each run becomes part of the test name, so it must be unique and hold only letters,
// digits and underscores. Frame 45 is the first number past the end of the 45-frame stream, which
// tests the bound exactly.
INSTANTIATE_TEST_SUITE_P(
    runs, glframe_failures,
    ::testing::Values(
        failing_run{"no_mode", {"mpeg2_pulldown.m2v"}, 2, nullptr},
        failing_run{"two_modes", {"--md5", "--info", "mpeg2_pulldown.m2v"}, 2, nullptr},
        failing_run{"bad_frames", {"--md5", "mpeg2_pulldown.m2v", "3-x"}, 2, nullptr},
        failing_run{"png_without_frame", {"--png", "f.png", "mpeg2_pulldown.m2v"}, 2, nullptr},
        failing_run{"png_of_a_range", {"--png", "f.png", "mpeg2_pulldown.m2v", "1-3"}, 2, nullptr},
        failing_run{
            "info_with_threads", {"--threads", "2", "--info", "mpeg2_pulldown.m2v"}, 2, nullptr},
        failing_run{"zero_threads", {"--threads", "0", "--md5", "mpeg2_pulldown.m2v"}, 2, nullptr},
        failing_run{"frame_past_the_end",
                    {"--md5", "mpeg2_pulldown.m2v", "45"},
                    1,
                    "glframe: mpeg2_pulldown.m2v: frame 45 is outside 0 to 44\n"},
        failing_run{"missing_input",
                    {"--list", "none.gl", "--md5", "absent.m2v"},
                    1,
                    "glframe: absent.m2v: does not exist\n"}),
    [](const ::testing::TestParamInfo<failing_run>& param) { return param.param.name; });

// YUV4MPEG2 holds pictures of one size: a stream whose size changes is refused at the first
// frame of another size, not written as frames the header misdescribes.
TEST(glframe_test, y4m_refuses_a_change_of_picture_size) {
    const reference_case two_sizes{.id = "two_sizes",
                                   .input = "two_sizes.m2v",
                                   .folder = "crafted",
                                   .md5s = "crafted/two_sizes.md5"};
    staged_input input(two_sizes);
    // No frame list is given, so the whole stream is asked for; frames 0 and 1 have the first size
    // and frame 2 is the first that differs. Standard output isn't compared, only the status and
    // the message.
    tool_result result = glframe(input, {"--y4m", "-", "two_sizes.m2v"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.standard_error,
              "glframe: two_sizes.m2v: frame 2 is 720x576, not the stream's first size: "
              "YUV4MPEG2 holds one\n");
}

// Inputs and lists that can't be used: the message names the real cause.
TEST(glframe_test, messages_name_why_an_input_or_list_cant_be_used) {
    staged_input input(pulldown);
    const fs::path dir = input.dir().path();
    // The directory and the FIFO carry a video extension, so their kind and not their name has to
    // be what gets them refused.
    fs::create_directory(dir / "folder.m2v");
    ASSERT_EQ(::mkfifo((dir / "fifo.m2v").c_str(), 0600), 0);
    // 303 characters are more than the 255 that common Linux file systems allow in one name, so
    // creating the list fails with "file name too long".
    const std::string long_name = std::string(300, 'x') + ".gl";
    struct unusable {
        std::vector<std::string> arguments;
        std::string message;
    };
    const unusable cases[] = {
        {{"--md5", "folder.m2v"}, "glframe: folder.m2v: is a directory\n"},
        // Without the check, opening the FIFO would wait for a writer for good.
        {{"--md5", "fifo.m2v"}, "glframe: fifo.m2v: is not seekable (a pipe or FIFO)\n"},
        {{"--list", "no/such.gl", "--md5", "mpeg2_pulldown.m2v", "0"},
         "glframe: mpeg2_pulldown.m2v: the list can't be written to no/such.gl: no such file or "
         "directory\n"},
        {{"--list", long_name, "--md5", "mpeg2_pulldown.m2v", "0"},
         "glframe: mpeg2_pulldown.m2v: the list can't be written to " + long_name +
             ": file name too long\n"},
    };
    for (const unusable& c : cases) {
        SCOPED_TRACE(c.message);
        tool_result result = run_tool(GLFRAME_BINARY, c.arguments, dir.string(), {}, 20);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.standard_error, c.message);
        // Even where the input itself is good and only the list can't be written, no MD5 line may
        // have been printed.
        EXPECT_EQ(result.standard_output, "");
    }
}

// Runs glframe through the shell, for redirections and limits.
tool_result glframe_in_shell(const staged_input& input, const std::string& command) {
    // The program's path travels in the GLFRAME variable, so commands can quote it as "$GLFRAME"
    // whatever characters it holds. Commands start it with exec, which replaces the shell, so the
    // exit status is the program's own.
    return run_tool("/bin/sh", {"-c", command}, input.dir().path().string(),
                    {{"GLFRAME", GLFRAME_BINARY}});
}

TEST(glframe_test, a_request_that_cant_be_met_leaves_an_existing_output_alone) {
    staged_input input(pulldown);
    const fs::path y4m = input.dir().path() / "kept.y4m";
    // Four known bytes stand in for an earlier result; any opening that truncates the file or
    // replaces it would change them.
    temp_dir::write_to(y4m, {'k', 'e', 'p', 't'});
    // The lists are wholly out of range, good first and then out of range, and a range that starts
    // on the last frame and runs past it. The last two show that the entire list must be checked
    // before the output is touched, not frame by frame while writing.
    for (const char* frames : {"999", "3,45", "44-50"}) {
        SCOPED_TRACE(frames);
        tool_result result = glframe(input, {"--y4m", "kept.y4m", "mpeg2_pulldown.m2v", frames});
        EXPECT_EQ(result.exit_status, 1);
        // rfind with position 0 can match only at the start, so this tests a prefix; the number
        // named after it differs from list to list.
        EXPECT_EQ(result.standard_error.rfind("glframe: mpeg2_pulldown.m2v: frame ", 0), 0u)
            << result.standard_error;
        EXPECT_EQ(text_of(y4m), "kept");
    }
    // The same rule for --png, whose single frame is one past the end. The target's extension
    // plays no part.
    tool_result result = glframe(input, {"--png", "kept.y4m", "mpeg2_pulldown.m2v", "45"});
    EXPECT_EQ(result.standard_error, "glframe: mpeg2_pulldown.m2v: frame 45 is outside 0 to 44\n");
    EXPECT_EQ(text_of(y4m), "kept");
}

TEST(glframe_test, output_that_cant_be_written_is_an_error_with_the_cause) {
    staged_input input(pulldown);
    const fs::path dir = input.dir().path();
    temp_dir::write_to(dir / "kept.png", {'k', 'e', 'p', 't'});
    struct unwritable {
        std::string command;
        std::string message;
    };
    // Writing to /dev/full fails with "no space left", which gives a write error on demand. In the
    // last command, ulimit -f 8 caps a file at 8 units of 512 bytes, 4096 in all. The ignored XFSZ
    // signal stays ignored across exec, so the write returns an error instead of killing the
    // program.
    const unwritable cases[] = {
        {"exec \"$GLFRAME\" --info mpeg2_pulldown.m2v >/dev/full",
         "glframe: standard output: no space left on the device\n"},
        {"exec \"$GLFRAME\" --md5 mpeg2_pulldown.m2v 0 >/dev/full",
         "glframe: standard output: no space left on the device\n"},
        // Frames are written from the decoder's rows, past the stream's buffer.
        {"exec \"$GLFRAME\" --y4m - mpeg2_pulldown.m2v 0-3 >/dev/full",
         "glframe: standard output: no space left on the device\n"},
        {"exec \"$GLFRAME\" --y4m /dev/full mpeg2_pulldown.m2v 0-3",
         "glframe: /dev/full: no space left on the device\n"},
        // A device is written straight into, never replaced.
        {"exec \"$GLFRAME\" --png /dev/full mpeg2_pulldown.m2v 0",
         "glframe: /dev/full: no space left on the device\n"},
        // A file that outgrows the limit: the image goes to a file beside it first, so the old
        // one stays whole and nothing is left behind.
        {"trap '' XFSZ; ulimit -f 8; exec \"$GLFRAME\" --png kept.png mpeg2_pulldown.m2v 0",
         "glframe: kept.png: file too large\n"},
    };
    for (const unwritable& c : cases) {
        SCOPED_TRACE(c.command);
        tool_result result = glframe_in_shell(input, c.command);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.standard_error, c.message);
    }
    struct stat device {};
    // Had an image been written beside /dev/full and renamed over it, the path would now be a
    // regular file. Checking for a character device shows that the node itself survived.
    ASSERT_EQ(::stat("/dev/full", &device), 0);
    EXPECT_TRUE(S_ISCHR(device.st_mode));
    EXPECT_EQ(text_of(dir / "kept.png"), "kept");
    // The full listing would show a leftover temporary file under whatever name it had. It is
    // sorted because directory iteration has no fixed order, and the list file is expected since
    // indexing the input writes it.
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"kept.png", "mpeg2_pulldown.gl", "mpeg2_pulldown.m2v"}));
}

// A full and a read-only file system, on a small tmpfs where this process may mount one.
TEST(glframe_test, a_full_or_read_only_file_system_is_named) {
    staged_input input(pulldown);
    const fs::path where = input.dir().path() / "small";
    fs::create_directory(where);
    // The user is checked first, so the mount is attempted only as root. Root may still be denied
    // it, for instance in a container, and then the test is skipped rather than failed.
    if (::geteuid() != 0 || ::mount("tmpfs", where.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "can't mount a tmpfs here";
    // Unmounts on every way out of the test, failed assertions included. Being declared after
    // input, the guard is destroyed first, so the mount is gone before the temporary directory is
    // cleaned up. MNT_DETACH detaches it even if something still holds it open.
    struct unmount {
        fs::path where;
        ~unmount() { ::umount2(where.c_str(), MNT_DETACH); }
    } guard{where};
    temp_dir::write_to(where / "kept.png", {'k', 'e', 'p', 't'});
    // Filled but for a few blocks: a list fits, an image does not.
    {
        // The inner block closes the stream, which flushes the filler to the file system before
        // glframe runs. 60 KiB of the 64 KiB go to it, and kept.png takes space too.
        std::ofstream fill(where / "fill", std::ios::binary);
        fill << std::string(60 * 1024, '\0');
    }
    tool_result png = glframe(input, {"--png", "small/kept.png", "mpeg2_pulldown.m2v", "0"});
    EXPECT_EQ(png.standard_error, "glframe: small/kept.png: no space left on the device\n");
    EXPECT_EQ(text_of(where / "kept.png"), "kept");
    // Space is freed before the second half, so the errors that follow can come only from the
    // read-only state and not from a full disk.
    fs::remove(where / "fill");

    // MS_REMOUNT changes the flags of the existing mount and keeps its files, so kept.png is still
    // there as a target. A failure is fatal here, as the later messages would make no sense on a
    // writable mount.
    ASSERT_EQ(::mount("tmpfs", where.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64k"), 0);
    tool_result list = glframe(input, {"--list", "small/x.gl", "--md5", "mpeg2_pulldown.m2v", "0"});
    EXPECT_EQ(list.standard_error,
              "glframe: mpeg2_pulldown.m2v: the list can't be written to small/x.gl: read-only "
              "file system\n");
    tool_result image = glframe(input, {"--png", "small/kept.png", "mpeg2_pulldown.m2v", "0"});
    EXPECT_EQ(image.standard_error, "glframe: small/kept.png: read-only file system\n");
}

TEST(glframe_test, version_is_the_projects) {
    staged_input input(pulldown);
    tool_result result = glframe(input, {"--version"});
    EXPECT_EQ(result.exit_status, 0);
    // Only the start of the line is tested, so a new version number needs no change here.
    EXPECT_EQ(result.standard_output.rfind("glframe ", 0), 0u) << result.standard_output;
}

// A closed-group stream with every slice of one B picture made unreadable (its slice start
// codes broken): the decoder gives no picture for that frame.
std::string with_a_missing_picture(const staged_input& input) {
    std::string bytes = text_of(input.path());
    std::vector<size_t> pictures;
    // Collects the offset of each picture start code, 00 00 01 00. The bound leaves room to read
    // the byte at offset 5 of a header, which is needed below.
    for (size_t i = 0; i + 6 < bytes.size(); ++i) {
        if (bytes.compare(i, 4, std::string("\0\0\1\0", 4)) == 0) pictures.push_back(i);
    }
    size_t b_pictures = 0;
    for (size_t k = 0; k + 1 < pictures.size(); ++k) {
        // Behind the four-byte start code come 10 bits of temporal reference and 3 bits of coding
        // type, so the type sits in bits 3 to 5 of byte 5, and 3 means B. For example, 0x58 >> 3
        // is 11, and 11 & 7 is 3. The counter moves only for B pictures, because || stops early
        // for others; the first three are passed over and the fourth is taken.
        if (((static_cast<uint8_t>(bytes[pictures[k] + 5]) >> 3) & 7) != 3 || ++b_pictures < 4)
            continue;
        // The scan ends at the next picture's start code, which is why the outer loop leaves out
        // the last picture. Codes 0x01 to 0xAF are slices; turning 00 00 01 into 00 00 02 hides
        // them, while the picture header and its extensions stay readable.
        for (size_t i = pictures[k] + 4; i + 4 < pictures[k + 1]; ++i) {
            const auto id = static_cast<uint8_t>(bytes[i + 3]);
            if (bytes.compare(i, 3, std::string("\0\0\1", 3)) == 0 && id >= 1 && id <= 0xAF)
                bytes[i + 2] = 2;
        }
        // One damaged picture is enough. With fewer than four usable B pictures the bytes would
        // stay unchanged, and the caller's check for a gap would then fail.
        break;
    }
    const std::string name = "missing.m2v";
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // the caller runs glframe on it.
    std::ofstream(input.dir().path() / name, std::ios::binary) << bytes;
    return name;
}

TEST(glframe_test, a_frame_without_a_picture_is_left_out_or_substituted) {
    staged_input input(reference_case{.id = "mpeg2_closed.m2v", .input = "mpeg2_closed.m2v"});
    const std::string name = with_a_missing_picture(input);

    tool_result left_out = glframe(input, {"--md5", name});
    EXPECT_EQ(left_out.exit_status, 1);
    std::istringstream lines(left_out.standard_output);
    int64_t expected = 0;
    int64_t missing = -1;
    std::map<int64_t, std::string> md5s;
    for (std::string line; std::getline(lines, line); ++expected) {
        const int64_t number = std::stoll(line);
        if (number != expected && missing < 0) missing = expected++;
        // stoll above stops at the space, and the digest is what follows it. The digests are kept
        // by number to identify the substitute later.
        md5s[number] = line.substr(line.find(' ') + 1);
    }
    // Fails when no gap was found, which leaves -1, and also for frame 0, which has no earlier
    // frame to be substituted by. It makes missing - 1 a valid number below.
    ASSERT_GT(missing, 0) << left_out.standard_output;
    EXPECT_EQ(left_out.standard_error, "glframe: " + name +
                                           ": 1 frame missing (the decoder gave "
                                           "no picture): " +
                                           std::to_string(missing) + "\n");

    tool_result substituted = glframe(input, {"--missing", "previous", "--md5", name});
    EXPECT_EQ(substituted.exit_status, 0);
    EXPECT_EQ(substituted.standard_error, "glframe: " + name +
                                              ": 1 frame substituted by the nearest earlier "
                                              "frame: " +
                                              std::to_string(missing) + "\n");
    // The line for the missing number must carry the digest of the frame just before it. The exit
    // status is 0 now, but the substitution is still reported on standard error.
    EXPECT_NE(substituted.standard_output.find(std::to_string(missing) + " " + md5s[missing - 1]),
              std::string::npos);

    // Asked for by itself, the missing frame leaves nothing to print, and the run still fails.
    tool_result alone = glframe(input, {"--md5", name, std::to_string(missing)});
    EXPECT_EQ(alone.exit_status, 1);
    EXPECT_EQ(alone.standard_output, "");
}

TEST(glframe_test, props_give_each_frames_picture_marks_and_time_as_text_or_json) {
    staged_input input(pulldown);
    tool_result text = glframe(input, {"--props", "mpeg2_pulldown.m2v", "0-2"});
    EXPECT_EQ(text.exit_status, 0) << text.standard_error;
    const std::string marks = " progressive_frame 1 ";
    // Times follow from the frame rate: frame 1 is at 1001/30000 = 0.033367 seconds and frame 2 at
    // 0.066733. Frames 0 and 1 differ in their marks only by second_copy.
    EXPECT_EQ(text.standard_output,
              "frame 0 picture_type I field_order tff repeat_first_field 1" + marks +
                  "second_copy 0 corrupt 0 substitute 0 may_differ 0 time 0.000000 pts -\n"
                  "frame 1 picture_type I field_order tff repeat_first_field 1" +
                  marks +
                  "second_copy 1 corrupt 0 substitute 0 may_differ 0 time 0.033367 pts -\n"
                  "frame 2 picture_type B field_order bff repeat_first_field 0" +
                  marks +
                  "second_copy 0 corrupt 0 substitute 0 may_differ 0 time 0.066733 pts -\n");

    // Frames are asked for as 1, 0 to show that the JSON array keeps the requested order. The
    // checks cover the opening, the separator between objects and the closing bracket, not each
    // field.
    tool_result json = glframe(input, {"--props", "--json", "mpeg2_pulldown.m2v", "1,0"});
    EXPECT_EQ(json.exit_status, 0) << json.standard_error;
    EXPECT_EQ(json.standard_output.rfind("[\n{\"frame\": 1, \"picture_type\": \"I\", ", 0), 0u)
        << json.standard_output;
    EXPECT_NE(json.standard_output.find("},\n{\"frame\": 0, "), std::string::npos);
    EXPECT_EQ(json.standard_output.substr(json.standard_output.size() - 4), "}\n]\n");

    tool_result info = glframe(input, {"--info", "--json", "mpeg2_pulldown.m2v"});
    EXPECT_EQ(info.exit_status, 0) << info.standard_error;
    // In JSON, counts and sizes are bare numbers, ratios stay quoted strings, and the missing
    // first_pts is null where the text form prints "-".
    EXPECT_EQ(info.standard_output,
              "{\"video\": \"mpeg2\", \"width\": 720, \"height\": 480, \"chroma_format\": "
              "\"4:2:0\", \"frame_rate\": \"30000/1001\", \"sample_aspect\": \"8/9\", "
              "\"display_aspect\": \"4/3\", \"progressive_sequence\": 0, \"top_field_first\": 1, "
              "\"matrix_coefficients\": 6, \"frames\": 45, \"entries\": 3, \"stream_size\": "
              "283955, \"first_pts\": null}\n");
    // --json goes with --props and --info above; combined with --md5 it is rejected with status 2.
    EXPECT_EQ(glframe(input, {"--json", "--md5", "mpeg2_pulldown.m2v"}).exit_status, 2);
}

// Two inputs with one stem share a default list name: the list beside an input that belongs to
// the other is left as it is, the input is indexed into memory and served, and glframe says so
// once; a list named on the command line that belongs to another input is still refused.
TEST(glframe_test, the_list_of_another_input_beside_it_is_left_and_the_input_served) {
    staged_input input(reference_case{.id = "mpeg2_open.m2v", .input = "mpeg2_open.m2v"});
    const fs::path folder = input.dir().path();
    // The other input is a different stream stored under the same stem, so both default to
    // mpeg2_open.gl.
    fs::copy_file(test_data("fixtures/mpeg2_closed.m2v"), folder / "mpeg2_open.mpv");
    // This run has to come first: it creates the list, which then belongs to the .mpv file.
    tool_result other = glframe(input, {"--md5", "mpeg2_open.mpv", "0"});
    ASSERT_EQ(other.exit_status, 0) << other.standard_error;
    const std::string list_before = text_of(folder / "mpeg2_open.gl");

    tool_result served = glframe(input, {"--md5", "mpeg2_open.m2v"});
    EXPECT_EQ(served.exit_status, 0);
    EXPECT_EQ(served.standard_error,
              "glframe: mpeg2_open.m2v: the list beside it, mpeg2_open.gl, belongs to another "
              "input: this input was indexed into memory and that list left as it is\n");
    // The digests must be those of the .m2v itself; serving it through the other input's list
    // would give other frames or an error.
    EXPECT_EQ(served.standard_output, text_of(test_data("frames/mpeg2_open.m2v.md5")));
    EXPECT_EQ(text_of(folder / "mpeg2_open.gl"), list_before);

    // The same list as before, but now asked for by name: there is no fallback to an index in
    // memory, and the run fails.
    tool_result named = glframe(input, {"--list", "mpeg2_open.gl", "--md5", "mpeg2_open.m2v"});
    EXPECT_EQ(named.exit_status, 1);
    EXPECT_EQ(named.standard_error,
              "glframe: mpeg2_open.m2v: the list does not belong to this input\n");
}

}  // namespace
// A container with two video streams: two_programs.ts (PIDs 0x100, the vote's, and 0x101) and
// two_videos.vob (stream_ids 0xE0, the indexer's, and 0xE1).
struct chosen_stream_case {
    std::string input;
    std::string pid;        // as given to --pid
    std::string reference;  // tests/data/streams/INPUT@REFERENCE.md5 and .pts
    std::string list;       // the list's name
};

void PrintTo(const chosen_stream_case& c, std::ostream* os) { *os << c.input << " " << c.pid; }

class glframe_chosen_stream : public ::testing::TestWithParam<chosen_stream_case> {};

// The time stamps of --props lines, as "N PTS" lines by frame number.
std::string stamps_by_number(const std::string& props) {
    std::map<int64_t, std::string> by_number;
    std::istringstream lines(props);
    for (std::string line; std::getline(lines, line);) {
        // A line starts with "frame ", six characters, then the number, and ends with the stamp
        // after the last space, so "frame 1 ... pts -" becomes "1 -". The map sorts by number,
        // which lets runs in opposite orders be compared with the same text.
        by_number[std::stoll(line.substr(6))] = line.substr(line.rfind(' ') + 1);
    }
    std::string got;
    for (const auto& [number, stamp] : by_number)
        got += std::to_string(number) + " " + stamp + "\n";
    return got;
}

// The frames of the chosen stream are ffmpeg's decode of it, with the time stamps ffprobe reads
// from the container, in order and counting down (every entry then begins a run of its own);
// its list is kept under its own name, which gldump reads, and the input's default list is not
// written.
TEST_P(glframe_chosen_stream, serves_that_stream_under_a_list_of_its_own) {
    const chosen_stream_case& c = GetParam();
    staged_input input(test_data("streams/" + c.input), "");
    // For the first case this gives "streams/two_programs.ts@0x101", to which .md5 and .pts are
    // added below.
    const std::string reference = "streams/" + c.input + "@" + c.reference;
    tool_result md5 = glframe(input, {"--pid", c.pid, "--md5", c.input});
    EXPECT_EQ(md5.exit_status, 0) << md5.standard_error;
    EXPECT_EQ(md5.standard_error, "");
    EXPECT_EQ(md5.standard_output, text_of(test_data(reference + ".md5")));

    const fs::path folder = input.dir().path();
    EXPECT_TRUE(fs::exists(folder / c.list));
    // Replacing the extension gives the default name, for example two_programs.gl, which must not
    // appear when a stream is chosen with --pid.
    EXPECT_FALSE(fs::exists(folder / fs::path(c.input).replace_extension(".gl")));
    tool_result dumped = run_tool(GLDUMP_BINARY, {c.list}, folder.string());
    EXPECT_EQ(dumped.exit_status, 0) << dumped.standard_error;

    const std::string pts = text_of(test_data(reference + ".pts"));
    // The .pts file has one line per frame, so the number of newlines is the frame count and the
    // last frame is count - 1. Counting from the file keeps the ranges right if the reference data
    // changes.
    const auto count = std::count(pts.begin(), pts.end(), '\n');
    for (const std::string frames :
         {"0-" + std::to_string(count - 1), std::to_string(count - 1) + "-0"}) {
        tool_result props = glframe(input, {"--pid", c.pid, "--props", c.input, frames});
        EXPECT_EQ(props.exit_status, 0) << props.standard_error;
        EXPECT_EQ(stamps_by_number(props.standard_output), pts) << frames;
    }
}

// 257 is 0x101 in decimal, so the first two cases must reach the same stream and the same list
// name. The list name uses lower-case hex however the number was typed, as 0xE1 shows.
INSTANTIATE_TEST_SUITE_P(
    streams, glframe_chosen_stream,
    ::testing::Values(
        chosen_stream_case{"two_programs.ts", "0x101", "0x101", "two_programs.ts.pid0x101.glp"},
        chosen_stream_case{"two_programs.ts", "257", "0x101", "two_programs.ts.pid0x101.glp"},
        chosen_stream_case{"two_videos.vob", "0xE1", "0xe1", "two_videos.vob.pid0xe1.glp"}),
    [](const ::testing::TestParamInfo<chosen_stream_case>& param) {
        // Skips the leading "two_" and stops at the dot, so "two_programs.ts" with 257 is named
        // "programs_257". The number as typed keeps the two spellings of one PID apart.
        return param.param.input.substr(4, param.param.input.find('.') - 4) + "_" + param.param.pid;
    });

// A pair's second field whose header spills over into the next packet leaves the stamp of
// that packet to the picture that begins in it, in order and counting down.
TEST(glframe_test, a_second_field_spilling_into_a_packet_leaves_its_stamp_to_the_next) {
    staged_input input(test_data("streams/field_pairs_spilled.mpg"), "");
    const std::string pts = text_of(test_data("streams/field_pairs_spilled.mpg.pts"));
    // Both directions must give each frame the same stamp, so the result may not depend on which
    // frames were read before.
    for (const char* frames : {"0-5", "5-0"}) {
        tool_result props = glframe(input, {"--props", "field_pairs_spilled.mpg", frames});
        EXPECT_EQ(props.exit_status, 0) << props.standard_error;
        EXPECT_EQ(stamps_by_number(props.standard_output), pts) << frames;
    }
}

// A chosen PID whose first unit start begins no PES packet (damaged) is still that stream: its
// first PES packet is the next unit start that begins one.
TEST(glframe_test, a_chosen_stream_behind_a_damaged_unit_start_is_served) {
    staged_input input(test_data("streams/two_programs.ts"), "");
    std::string bytes = text_of(input.path());
    size_t damaged = std::string::npos;
    // Transport stream packets are 188 bytes each; a partial packet at the end is left out.
    for (size_t at = 0; at + 188 <= bytes.size(); at += 188) {
        const auto b = [&](size_t i) { return static_cast<uint8_t>(bytes[at + i]); };
        // The PID has 13 bits: the low 5 of byte 1 and the whole of byte 2. Bytes 0x41 0x01 give 1
        // << 8 | 1 = 0x101, and bit 0x40 of byte 1 marks the start of a unit.
        const int pid = (b(1) & 0x1F) << 8 | b(2);
        if (pid != 0x101 || (b(1) & 0x40) == 0) continue;
        // The PES packet begins behind the adaptation field, if there is one.
        const size_t payload = (b(3) & 0x20) != 0 ? 5 + size_t{b(4)} : 4;
        bytes[at + payload] = '\xFF';  // 00 00 01 no more
        damaged = at;
        // Only the first unit start is damaged, so the next one can still begin the stream.
        break;
    }
    // Without a damaged packet the test would pass on an intact stream and show nothing.
    ASSERT_NE(damaged, std::string::npos);
    std::ofstream(input.path(), std::ios::binary | std::ios::trunc) << bytes;
    tool_result md5 = glframe(input, {"--pid", "0x101", "--md5", "two_programs.ts"});
    EXPECT_EQ(md5.exit_status, 0) << md5.standard_error;
    // The stream's last frames are there as the whole stream gives them.
    const std::string reference = text_of(test_data("streams/two_programs.ts@0x101.md5"));
    // Takes the text after the last space, without the trailing newlines: "43 abc\n" gives "abc".
    // The frame number is dropped because losing the first packet can shift the numbering.
    const auto last_md5 = [](const std::string& lines) {
        const size_t end = lines.find_last_not_of('\n');
        return lines.substr(lines.rfind(' ', end) + 1, end - lines.rfind(' ', end));
    };
    EXPECT_EQ(last_md5(md5.standard_output), last_md5(reference));
}

// Without --pid the vote's stream is served under the default list, and stamps come with it.
TEST(glframe_test, the_default_stream_is_the_votes_and_has_time_stamps) {
    staged_input input(test_data("streams/two_programs.ts"), "");
    tool_result chosen = glframe(input, {"--pid", "0x100", "--md5", "two_programs.ts", "0-3"});
    // The run before it chose its stream with --pid and keeps a list of its own, so the default
    // list checked below comes from this run.
    tool_result voted = glframe(input, {"--md5", "two_programs.ts", "0-3"});
    EXPECT_EQ(voted.exit_status, 0) << voted.standard_error;
    EXPECT_EQ(voted.standard_output, chosen.standard_output);
    // The two streams must differ in these frames, or the equality above would not show which one
    // was served.
    EXPECT_NE(
        voted.standard_output,
        glframe(input, {"--pid", "0x101", "--md5", "two_programs.ts", "0-3"}).standard_output);
    EXPECT_TRUE(fs::exists(input.dir().path() / "two_programs.gl"));
    tool_result info = glframe(input, {"--info", "two_programs.ts"});
    EXPECT_NE(info.standard_output.find("\nfirst_pts 129600\n"), std::string::npos)
        << info.standard_output;
    // Frame 1's stamp lies 3600 above first_pts, which is 1/25 of a second at the 90 kHz clock of
    // MPEG time stamps.
    tool_result json = glframe(input, {"--props", "--json", "two_programs.ts", "1"});
    EXPECT_NE(json.standard_output.find("\"pts\": 133200}"), std::string::npos)
        << json.standard_output;
}

TEST(glframe_test, a_stream_the_input_lacks_is_refused) {
    struct refusal {
        const char* input;
        const char* pid;
        int exit_status;
        const char* message;
    };
    // The numbers lie at the edges: 0x1FFF is 8191, the largest 13-bit PID, and 0x2000 is one
    // more. "1e1" has a hex digit but no 0x, and must be rejected whole rather than read as 1. A
    // number that is valid but names no usable stream gives status 1, a malformed or out-of-range
    // one gives 2.
    const refusal refusals[] = {
        {"two_programs.ts", "0x102", 1, "has no MPEG video stream on PID 258 (0x102)"},  // audio
        {"two_programs.ts", "0x1FFF", 1, "has no MPEG video stream on PID 8191 (0x1FFF)"},
        {"two_programs.ts", "0", 2, "--pid takes a number from 1 to 8191"},
        {"two_programs.ts", "0x2000", 2, "--pid takes a number from 1 to 8191"},
        {"two_programs.ts", "1e1", 2, "--pid takes a number from 1 to 8191"},
        {"two_videos.vob", "0xE5", 1, "has no MPEG video stream with stream_id 0xE5"},
        {"two_videos.vob", "0xC0", 1,
         "is a program stream: its video streams are chosen by "
         "stream_id, 0xE0 to 0xEF, not 0xC0"},
        {"mpeg2_open.m2v", "0xE0", 1,
         "is a bare video stream: it has no streams to choose "
         "from"},
    };
    for (const refusal& r : refusals) {
        const std::string folder =
            std::string(r.input) == "mpeg2_open.m2v" ? "fixtures/" : "streams/";
        staged_input input(test_data(folder + r.input), "");
        tool_result result = glframe(input, {"--pid", r.pid, "--md5", r.input, "0"});
        EXPECT_EQ(result.exit_status, r.exit_status) << r.input << " " << r.pid;
        EXPECT_EQ(result.standard_output, "");
        // Status 1 messages name the input, while argument errors come before any input is named.
        // The comparison below covers only the expected length, so further text such as the usage
        // may follow.
        const std::string expected =
            r.exit_status == 1 ? "glframe: " + std::string(r.input) + ": " + r.message + "\n"
                               : "glframe: " + std::string(r.message);
        EXPECT_EQ(result.standard_error.substr(0, expected.size()), expected);
        // The directory holds the staged input and nothing else, so a refused request must not
        // leave an index behind.
        EXPECT_EQ(
            std::distance(fs::directory_iterator(input.dir().path()), fs::directory_iterator()), 1)
            << "no list is written";
    }
}

// Every stream of a transport stream has the file's size: a list of another stream is found
// out by its first entry. Named, it is refused; under the chosen stream's own name (a list
// left stale), the stream is indexed into memory and that list left as it is.
TEST(glframe_test, a_list_of_another_stream_is_not_served) {
    staged_input input(test_data("streams/two_programs.ts"), "");
    const fs::path folder = input.dir().path();
    // Creates two_programs.gl for the default stream, the list that both attempts below wrongly
    // offer to stream 0x101.
    ASSERT_EQ(glframe(input, {"--md5", "two_programs.ts", "0"}).exit_status, 0);
    tool_result named =
        glframe(input, {"--pid", "0x101", "--list", "two_programs.gl", "--md5", "two_programs.ts"});
    EXPECT_EQ(named.exit_status, 1);
    EXPECT_EQ(named.standard_error,
              "glframe: two_programs.ts: the list does not belong to this input's stream 0x101\n");

    // Puts the wrong list exactly where --pid 0x101 looks by default, which imitates a stale one.
    fs::copy_file(folder / "two_programs.gl", folder / "two_programs.ts.pid0x101.glp");
    tool_result stale = glframe(input, {"--pid", "0x101", "--md5", "two_programs.ts"});
    EXPECT_EQ(stale.exit_status, 0) << stale.standard_error;
    EXPECT_EQ(stale.standard_output, text_of(test_data("streams/two_programs.ts@0x101.md5")));
    EXPECT_NE(stale.standard_error.find("two_programs.ts.pid0x101.glp, belongs to another input"),
              std::string::npos)
        << stale.standard_error;
    // The program had a correct index in memory by then, so this shows that it did not write it
    // over the list on disk.
    EXPECT_EQ(text_of(folder / "two_programs.ts.pid0x101.glp"),
              text_of(folder / "two_programs.gl"));
}

}  // namespace gopscan::testing
