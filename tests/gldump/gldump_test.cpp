// The gldump program end to end: its JSON holds every field of the list, its text and frame
// answers, and its exit status and single message for bad files and bad usage.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gldump/json_value.h"
#include "gldump/sample_lists.h"
#include "goplist/gop_list_file.h"
#include "gopscan_version.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace gopscan {
namespace {

using testing::expected_lists;
using testing::field_groups;
using testing::full_list;
using testing::json_value;
using testing::parse_json;
using testing::read_file;
using testing::run_tool;
using testing::temp_dir;
using testing::test_data;

// Runs the built gldump program and checks what a caller sees of it: exit status, standard output
// and standard error, gathered here by run_gldump. JSON output is parsed again and compared by key
// and value, through keys_of, member and integer, with stored decodings or with a list encoded for
// the test; text output is compared as strings. The statuses tell the outcomes apart: 0 for an
// answer, 1 for a file, frame or output that fails, 2 for wrong usage. In the failing runs whose
// standard output is captured it has to stay empty.
struct run_result {
    int status = -1;  // -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Run in an empty directory of its own, so that a relative name finds nothing.
run_result run_gldump(const std::vector<std::string>& arguments) {
    temp_dir dir;
    const testing::tool_result run = run_tool(GLDUMP_BINARY, arguments, dir.path().string());
    return {run.exit_status, run.standard_output, run.standard_error};
}

std::string expected_path(const std::string& name) {
    return test_data("expected/" + name).string();
}

// The keys stand in the order of the JSON text, so comparing two of these vectors checks the order
// of the members as well as their names.
std::vector<std::string> keys_of(const json_value& object) { return object.keys; }

// Gives a reference in either case, so calls can be nested and a test can go on after a missing
// key, which is recorded as a failure.
const json_value& member(const json_value& object, std::string_view key) {
    // Static, because the reference returned for a missing key must stay valid after the call.
    static const json_value missing;
    const json_value* value = object.find(key);
    EXPECT_NE(value, nullptr) << "no member " << key;
    return value != nullptr ? *value : missing;
}

// A member that is a JSON integer, negative ones included.
int64_t integer(const json_value& object, std::string_view key) {
    const json_value& value = member(object, key);
    // A wrong type is recorded as a failure but doesn't stop the test; the number is still
    // returned and compared.
    EXPECT_EQ(value.type, json_value::kind::number) << key;
    return value.number;
}

// Compares gldump's JSON with the stored decoding of the same list. The two differ in layout, so
// the test goes member by member instead of comparing text.
TEST(gldump, json_holds_every_field_of_every_expected_list) {
    for (const std::string& name : expected_lists()) {
        SCOPED_TRACE(name);
        const run_result run = run_gldump({"--json", expected_path(name)});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        std::optional<json_value> ours = parse_json(run.out);
        ASSERT_TRUE(ours) << run.out;
        // Drops the three characters of ".gl" before adding the new ending: "mpeg2_open.m2v.gl"
        // leads to "mpeg2_open.m2v.json".
        const std::vector<uint8_t> decoding_text =
            read_file(test_data("expected/" + name.substr(0, name.size() - 3) + ".json"));
        std::optional<json_value> expected =
            parse_json(std::string(decoding_text.begin(), decoding_text.end()));
        ASSERT_TRUE(expected);

        EXPECT_EQ(keys_of(*ours), (std::vector<std::string>{
                                      "version", "stream_size", "total_frames", "entry_count",
                                      "sequence_header_count", "entries", "sequence_headers"}));
        // The decoding keeps the version inside its signature object, while gldump puts it at the
        // top level.
        EXPECT_EQ(member(*ours, "version").text,
                  member(member(*expected, "signature"), "version").text);
        // The version is eight digits with leading zeros, as in 00000003, which a JSON number
        // can't hold.
        EXPECT_EQ(member(*ours, "version").type, json_value::kind::string);
        for (const char* key :
             {"stream_size", "total_frames", "entry_count", "sequence_header_count"}) {
            EXPECT_EQ(integer(*ours, key), integer(*expected, key)) << key;
        }

        const json_value& our_entries = member(*ours, "entries");
        const json_value& expected_entries = member(*expected, "entries");
        // Has to stop the test on a difference, since the loop indexes both arrays with the same
        // i.
        ASSERT_EQ(our_entries.items.size(), expected_entries.items.size());
        for (size_t i = 0; i < our_entries.items.size(); ++i) {
            SCOPED_TRACE("entry " + std::to_string(i));
            const std::vector<std::string> entry_keys = {"offset", "first_frame", "frame_count",
                                                         "sequence_header"};
            EXPECT_EQ(keys_of(our_entries.items[i]), entry_keys);
            for (const std::string& key : entry_keys) {
                EXPECT_EQ(integer(our_entries.items[i], key),
                          integer(expected_entries.items[i], key))
                    << key;
            }
        }

        // The decodings add where each record lies and its size; every other key is a field of
        // the record, and ours must be those, in that order, with the same values.
        const json_value& our_headers = member(*ours, "sequence_headers");
        const json_value& expected_headers = member(*expected, "sequence_headers");
        ASSERT_EQ(our_headers.items.size(), expected_headers.items.size());
        for (size_t i = 0; i < our_headers.items.size(); ++i) {
            SCOPED_TRACE("sequence header " + std::to_string(i));
            // The expected keys come from the decoding itself, so a record with optional groups
            // and one without them are both checked against just the fields they have.
            std::vector<std::string> field_keys;
            for (const std::string& key : expected_headers.items[i].keys) {
                if (key != "file_offset" && key != "record_size") field_keys.push_back(key);
            }
            EXPECT_EQ(keys_of(our_headers.items[i]), field_keys);
            for (const std::string& key : field_keys) {
                EXPECT_EQ(integer(our_headers.items[i], key),
                          integer(expected_headers.items[i], key))
                    << key;
            }
        }
    }
}

// Encodes a list made in memory and reads it back through the program, so the expected values come
// from the structures themselves and not from a stored decoding.
TEST(gldump, json_holds_matrices_extensions_and_negative_numbers) {
    const gop_list list = full_list();
    temp_dir dir;
    const std::string path = dir.write("full.gl", encode_gop_list(list));
    // The option comes after the file name here; the test above puts it in front.
    const run_result run = run_gldump({path, "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::optional<json_value> ours = parse_json(run.out);
    ASSERT_TRUE(ours) << run.out;

    // 2 to the power 40 doesn't fit in 32 bits, so a size cut short on the way would show.
    EXPECT_EQ(integer(*ours, "stream_size"), int64_t{1} << 40);
    const json_value& entries = member(*ours, "entries");
    ASSERT_EQ(entries.items.size(), 3u);
    EXPECT_EQ(integer(entries.items[2], "frame_count"), -1);
    EXPECT_EQ(integer(entries.items[1], "sequence_header"), 1);

    const json_value& headers = member(*ours, "sequence_headers");
    ASSERT_EQ(headers.items.size(), 2u);
    const json_value& full = headers.items[0];
    const sequence_header& h = list.sequence_headers[0];
    // Each table entry pairs a JSON key with a pointer to the record's member, so one loop can
    // check the fields of all groups.
    for (std::span<const sequence_header_field> group : field_groups) {
        for (const sequence_header_field& field : group)
            EXPECT_EQ(integer(full, field.name), h.*field.member) << field.name;
    }
    // Makes sure that the sample does hold a negative field; without one the loop above would say
    // nothing about signs.
    EXPECT_LT(integer(full, "horizontal_size_value"), 0);
    for (const char* flag : {"load_non_intra_quantiser_matrix", "has_sequence_extension",
                             "has_sequence_display_extension", "has_sequence_scalable_extension"}) {
        EXPECT_EQ(integer(full, flag), 1) << flag;
    }
    const struct {
        const char* key;
        // A reference to the array, not a copy: the element count stays part of the type, and the
        // list has to outlive it.
        const uint16_t (&values)[64];
    } matrices[] = {{"intra_quantiser_matrix", h.intra_quantiser_matrix},
                    {"non_intra_quantiser_matrix", h.non_intra_quantiser_matrix}};
    for (const auto& matrix : matrices) {
        const json_value& values = member(full, matrix.key);
        ASSERT_EQ(values.type, json_value::kind::array) << matrix.key;
        ASSERT_EQ(values.items.size(), 64u) << matrix.key;
        for (size_t i = 0; i < 64; ++i)
            EXPECT_EQ(values.items[i].number, matrix.values[i]) << matrix.key << i;
    }

    // Nothing of a group that the record's flags leave out.
    EXPECT_EQ(
        keys_of(headers.items[1]),
        (std::vector<std::string>{
            "horizontal_size_value", "vertical_size_value", "aligned_width", "aligned_height",
            "aspect_ratio_information", "frame_rate_code", "bit_rate_value",
            "vbv_buffer_size_value", "constrained_parameters_flag", "load_intra_quantiser_matrix",
            "load_non_intra_quantiser_matrix", "has_sequence_extension",
            "has_sequence_display_extension", "has_sequence_scalable_extension"}));
}

// Compares the whole text, so spacing counts too. The numbers can be checked by hand: the frame
// counts 15 + 15 + 14 - 1 give the 43 total frames, 5000 units of 400 bit/s give 2000000 bit/s,
// and 112 units of 16384 bits give 1835008 bits. The sequence header lies at byte 168, after 56
// bytes and four entries of 28 bytes each.
TEST(gldump, text_shows_totals_aligned_entries_and_each_sequence_header) {
    const std::string path = expected_path("mpeg2_open.m2v.gl");
    const run_result run = run_gldump({path});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(
        run.out,
        "GOP list " + path +
            ", version 00000003\n"
            "  stream size       403622 bytes\n"
            "  total frames      43\n"
            "  entries           4\n"
            "  sequence headers  1\n"
            "\n"
            "entry  offset  first_frame  frame_count  sequence_header\n"
            "    0      22            0           15                0\n"
            "    1  216186           15           15                0\n"
            "    2  297396           30           14                0\n"
            "    3  380117           44           -1                0\n"
            "\n"
            "sequence header 0: 80 bytes at byte 168\n"
            "  size 704x480, aligned 704x480\n"
            "  aspect_ratio_information 1, frame_rate_code 4, constrained_parameters_flag 0\n"
            "  bit_rate_value 5000 (2000000 bit/s), vbv_buffer_size_value 112 (1835008 bits)\n"
            "  quantiser matrices: none loaded\n"
            "  sequence extension: profile_and_level_indication 72, progressive_sequence 1, "
            "chroma_format 1,\n"
            "    low_delay 0, frame_rate_extension_n 0, frame_rate_extension_d 0\n"
            "  no sequence display extension\n"
            "  no sequence scalable extension\n");
}

// Looks for pieces anywhere in the output, so their order isn't checked. The positions follow from
// the sizes: three entries of 28 bytes after the first 56 put header 0 at byte 140, and its 284
// bytes put header 1 at byte 424.
TEST(gldump, text_shows_loaded_matrices_and_every_extension_field) {
    temp_dir dir;
    const std::string path = dir.write("full.gl", encode_gop_list(full_list()));
    const run_result run = run_gldump({path});
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char* part :
         {"sequence header 0: 284 bytes at byte 140\n", "sequence header 1: 56 bytes at byte 424\n",
          "  intra_quantiser_matrix (in the order transmitted):\n"
          "      8   9  10  11  12  13  14  15\n",
          "  non_intra_quantiser_matrix (in the order transmitted):\n"
          "    255 254 253 252 251 250 249 248\n",
          "  sequence display extension: video_format ", "picture_mux_factor 65\n",
          "  quantiser matrices: none loaded\n  no sequence extension\n"}) {
        EXPECT_NE(run.out.find(part), std::string::npos) << part << "\nin\n" << run.out;
    }
}

// The answer is the entry that holds the frame and how many frames to skip from the entry's first
// one: frame 29 lies in entry 1, which starts at frame 15, so the skip is 14.
TEST(gldump, frame_lookups_answer_in_text_and_json) {
    const std::string path = expected_path("mpeg2_open.m2v.gl");
    struct lookup {
        std::vector<std::string> arguments;
        const char* out;
    };
    // Frames 0, 15 and 30 are the first of their entries, 29 is the last of entry 1 and 42 the
    // last of the list. The number may follow as its own argument or after an equals sign.
    const lookup cases[] = {
        {{"--frame", "0", path}, "entry 0 offset 22 first_frame 0 skip 0\n"},
        {{"--frame", "29", path}, "entry 1 offset 216186 first_frame 15 skip 14\n"},
        {{"--frame=42", path}, "entry 2 offset 297396 first_frame 30 skip 12\n"},
        {{path, "--frame", "30", "--json"},
         "{\"entry\": 2, \"offset\": 297396, \"first_frame\": 30, \"skip\": 0}\n"},
        {{"--json", "--frame", "15", path},
         "{\"entry\": 1, \"offset\": 216186, \"first_frame\": 15, \"skip\": 0}\n"},
    };
    for (const lookup& c : cases) {
        SCOPED_TRACE(c.out);
        const run_result run = run_gldump(c.arguments);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, "");
    }
}

TEST(gldump, a_frame_outside_the_list_is_an_error) {
    const std::string path = expected_path("mpeg2_open.m2v.gl");
    // Frame 43 is just past the end: entry 2 would reach it by its own count, 30 + 14, but the
    // list's total of 43 is the limit. "-1" is taken as the option's value, not as another option,
    // and the last number is the largest that 64 signed bits hold, so it is still a frame number.
    for (const char* frame : {"43", "44", "-1", "9223372036854775807"}) {
        SCOPED_TRACE(frame);
        const run_result run = run_gldump({"--frame", frame, path});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "gldump: " + path + ": frame " + frame +
                               " is outside the list's frames 0 to 42\n");
    }
}

// Each faulty file must give the same single message whichever output was asked for.
TEST(gldump, a_bad_file_gets_one_message_naming_it_and_status_1) {
    temp_dir dir;
    const std::vector<uint8_t> good = read_file(test_data("expected/mpeg2_open.m2v.gl"));
    std::vector<uint8_t> wrong_index = good;
    // Entries start at byte 56, and the sequence header index follows three 8-byte numbers, so
    // this is the lowest byte of entry 0's index. The list has one header, which leaves 0 as the
    // only valid index.
    wrong_index[56 + 24] = 3;
    struct bad_file {
        std::string path;
        std::string message;
    };
    // The cut file ends at byte 200. Its header starts at byte 168 and eight 4-byte fields fill
    // the 32 bytes between, so the ninth, constrained_parameters_flag, is the first one missing.
    const bad_file cases[] = {
        {(dir.path() / "missing.gl").string(), "cannot open: No such file or directory"},
#ifdef _WIN32
        {dir.path().string(), "cannot open: Permission denied"},  // a directory opens as no file
#else
        {dir.path().string(), "cannot read: Is a directory"},
#endif
        {dir.write("empty.gl", {}), "not a GOP list: the file does not start with \"GOP_LIST\""},
        {dir.write("cut.gl", std::vector<uint8_t>(good.begin(), good.begin() + 200)),
         "sequence header 0, from byte 168, runs past the end of the file at byte 200 in its "
         "constrained_parameters_flag at byte 200"},
        {dir.write("index.gl", wrong_index),
         "entry 0 at byte 56 refers to sequence header 3, but the list holds 1"},
    };
    for (const bad_file& c : cases) {
        SCOPED_TRACE(c.path);
        // Frame 1 is in the undamaged list, so the message has to be about the file and not about
        // the frame.
        for (const std::vector<std::string>& options : {std::vector<std::string>{},
                                                        {"--json"},
                                                        {"--frame", "1"},
                                                        {"--json", "--frame", "1"}}) {
            std::vector<std::string> arguments = options;
            arguments.push_back(c.path);
            const run_result run = run_gldump(arguments);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, "gldump: " + c.path + ": " + c.message + "\n");
        }
    }
}

#ifndef _WIN32  // /dev/full, which fails every write, and a POSIX shell to point at it
// The shell takes the first argument after the script as $0 and the next as $1, here the program
// and the list. With exec the program replaces the shell, so the exit status is gldump's own.
TEST(gldump, output_that_cant_be_written_is_an_error_with_the_cause) {
    temp_dir dir;
    const testing::tool_result run = run_tool(
        "/bin/sh",
        {"-c", "exec \"$0\" \"$1\" >/dev/full", GLDUMP_BINARY, expected_path("mpeg2_open.m2v.gl")},
        dir.path().string());
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.standard_error, "gldump: cannot write the output: no space left on the device\n");
}
#endif

// Wrong usage is status 2, apart from the status 1 of a file that can't be read. The list named in
// these cases is a good one, so only the arguments can be the cause.
TEST(gldump, usage_errors_exit_2_with_the_usage_and_help_exits_0) {
    const std::string path = expected_path("mpeg2_open.m2v.gl");
    struct usage_case {
        std::vector<std::string> arguments;
        const char* first_line;
    };
    // The number of twenty nines is above the 64-bit limit of about 9.2 * 10^18, so it counts as
    // no number at all and gets status 2. The largest 64-bit value does parse, and in the test of
    // frames outside the list it gets status 1.
    const usage_case cases[] = {
        {{}, "gldump: no list file given\n"},
        {{"--json"}, "gldump: no list file given\n"},
        {{"-x", path}, "gldump: unknown option '-x'\n"},
        {{"--frames", "1", path}, "gldump: unknown option '--frames'\n"},
        {{path, "--frame"}, "gldump: --frame needs a frame number\n"},
        {{"--frame", "ten", path}, "gldump: 'ten' is not a frame number\n"},
        {{"--frame", "1x", path}, "gldump: '1x' is not a frame number\n"},
        {{"--frame=", path}, "gldump: '' is not a frame number\n"},
        {{"--frame", "99999999999999999999", path},
         "gldump: '99999999999999999999' is not a frame number\n"},
        {{path, path}, "gldump: one list file at a time\n"},
    };
    for (const usage_case& c : cases) {
        SCOPED_TRACE(c.first_line);
        const run_result run = run_gldump(c.arguments);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        // The usage must follow the message directly; only its beginning is compared.
        EXPECT_TRUE(run.err.starts_with(std::string(c.first_line) + "usage: gldump ")) << run.err;
    }
    // Help that was asked for is an answer: it goes to standard output with status 0, even with a
    // list file named beside it.
    for (const char* help : {"-h", "--help"}) {
        const run_result run = run_gldump({help, path});
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(run.out.starts_with("usage: gldump [--json] [--frame N] FILE.gl\n")) << run.out;
        EXPECT_EQ(run.err, "");
    }
    const run_result version = run_gldump({"--version"});
    EXPECT_EQ(version.status, 0);
    // The macro has to be a string literal, since it is joined with its neighbours at compile
    // time.
    EXPECT_EQ(version.out, "gldump " GOPSCAN_VERSION_STRING "\n");
    EXPECT_EQ(version.err, "");
    // After "--" a name that looks like an option is a file.
    const run_result run = run_gldump({"--", "-x"});
    // Status 1 and not 2 shows that "-x" got past the option parsing and failed as a file;
    // run_gldump's directory is empty, so there is none of that name.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "gldump: -x: cannot open: No such file or directory\n");
}

}  // namespace
}  // namespace gopscan
