// The C API as a program sees it through the shared library: indexing with the tool's bytes and
// messages, progress and cancelling, lists with their checks, the size rule of growing structs,
// and frames held by the caller.
#include <fcntl.h>
#include <gopscan/gopscan.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gopscan_version.h"
#include "support/settings_override.h"
#include "support/temp_dir.h"

#if GOPSCAN_EXPECT_FRAMES
extern "C" {
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}
#endif

namespace gopscan::testing {
namespace {

namespace fs = std::filesystem;

// Copies the bytes into a vector, so that EXPECT_EQ compares length and content at once and the
// result stays usable after the list is closed. The size is filled in by the call before the end
// pointer is formed from it.
std::vector<uint8_t> list_bytes(const gopscan_list* list) {
    size_t size = 0;
    const uint8_t* data = gopscan_list_bytes(list, &size);
    return {data, data + size};
}

// A picture that holds no frame, as the caller passes it to gopscan_frames_get.
gopscan_picture empty_picture() {
    // The zero fill leaves the reference null, which marks the picture as holding nothing;
    // gopscan_frames_get refuses one that still holds a frame. The size is set afterwards, since
    // the zero fill clears it too.
    gopscan_picture picture{};
    picture.size = sizeof picture;
    return picture;
}

// Every test runs with the default settings, whatever the user's settings file says.
class api : public ::testing::Test {
   protected:
    // A member, so it is in force before the test body starts and until the fixture goes. Tests
    // that need stored settings of their own put a further override in a narrower scope.
    settings_override defaults_{""};
    temp_dir dir_;
};

// Has the same two members as the fixture api, repeated here because TEST_P takes its parameter
// from a fixture based on TestWithParam.
class api_indexing : public ::testing::TestWithParam<const char*> {
   protected:
    settings_override defaults_{""};
    temp_dir dir_;
};

// Runs once per fixture name. The same expected list serves both halves: the bytes held in memory
// and the file written to disk must each equal it, so the two ways of indexing can't drift apart.
TEST_P(api_indexing, gives_the_tools_list_in_memory_and_on_disk) {
    const std::string input = GetParam();
    const std::vector<uint8_t> expected = read_file(test_data("expected/" + input + ".gl"));

    gopscan_list* list = nullptr;
    ASSERT_EQ(gopscan_index(test_data("fixtures/" + input).c_str(), nullptr, &list), GOPSCAN_OK)
        << gopscan_error_message();
    EXPECT_EQ(list_bytes(list), expected);
    gopscan_list_close(list);

    // Written beside a copy of the input, under the name the tool gives it.
    fs::copy_file(test_data("fixtures/" + input), dir_.path() / input);
    // The input is a copy in the temporary folder because the default list lands beside its input,
    // which would otherwise be the folder of fixtures.
    const std::string copy = (dir_.path() / input).string();
    // The first null leaves the list's name to the library, the second its settings. The name it
    // chose is asked for next and used to read the file back.
    ASSERT_EQ(gopscan_index_to_file(copy.c_str(), nullptr, nullptr), GOPSCAN_OK);
    char name[4096];
    // A result below the buffer's size is taken to mean the whole name fitted; the assertion stops
    // the test before a cut name is used as a path.
    ASSERT_LT(gopscan_list_name(copy.c_str(), name, sizeof name), sizeof name);
    // The default name replaces the suffix: dvd_ac3.vob gives dvd_ac3.gl. The expected files keep
    // the suffix and add to it, as in dvd_ac3.vob.gl, so the two names are built differently.
    EXPECT_EQ(fs::path(name), dir_.path() / (fs::path(input).stem().string() + ".gl"));
    EXPECT_EQ(read_file(name), expected);
}

INSTANTIATE_TEST_SUITE_P(fixtures, api_indexing,
                         ::testing::Values("mpeg2_open.m2v", "mpeg1_system.mpg", "dvd_ac3.vob",
                                           "ts188.ts", "ts192.m2ts"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameter's name, so mpeg2_open.m2v becomes mpeg2_open_m2v. Names
                             // must also stay distinct after this replacement, which matters when
                             // a fixture is added.
                             std::string name = param.param;
                             for (char& c : name) c = std::isalnum(c) ? c : '_';
                             return name;
                         });

TEST_F(api, indexing_failures_name_the_step_in_the_tools_words) {
    // The content starts with an MPEG sequence header code, so it is the suffix and not the first
    // bytes that gets this file refused.
    dir_.write("clip.mts", {0, 0, 1, 0xB3});
    const std::string bad_suffix = (dir_.path() / "clip.mts").string();
    // The suffix comes first, as in the tool, also for an input that does not exist.
    const std::string missing = (dir_.path() / "missing.mts").string();
    // This input has an accepted suffix and a picture that a larger window finds, so with the
    // stored limit of 0 it gets past the suffix check and fails in the probe.
    const std::string clip = test_data("fixtures/clip_1.vob").string();
    struct failure_case {
        std::string input;
        std::string settings;
        std::string step;
        std::string message;
    };
    const failure_case cases[] = {
        {bad_suffix, "", "check_suffix",
         "error - '.mts' is unknown suffix.\n\t" + bad_suffix + "\n"},
        {missing, "", "check_suffix", "error - '.mts' is unknown suffix.\n\t" + missing + "\n"},
        // The probe message ends without a newline, as the tool writes it.
        {clip, "limit=0\n", "picture_start_code",
         "error - picture_start_code is not found in 2084 bytes.\n\t" + clip},
    };
    for (const failure_case& c : cases) {
        // Made before the calls so that they read this case's stored settings, and gone at the end
        // of the round so that the next case starts from its own.
        settings_override settings(c.settings);
        // The pointer starts as a non-null value that is no list, so the null check below proves
        // that the failing call cleared it. Starting from null would prove nothing.
        gopscan_list* list = reinterpret_cast<gopscan_list*>(&list);
        EXPECT_EQ(gopscan_index(c.input.c_str(), nullptr, &list), GOPSCAN_ERROR_INDEX) << c.step;
        EXPECT_EQ(list, nullptr);
        // Step and message describe the latest failure, so they are checked before the next call
        // replaces them.
        EXPECT_STREQ(gopscan_error_step(), c.step.c_str());
        EXPECT_EQ(gopscan_error_message(), c.message);
        // Indexing to a file must fail with the same code and message as indexing into memory.
        EXPECT_EQ(gopscan_index_to_file(c.input.c_str(), nullptr, nullptr), GOPSCAN_ERROR_INDEX);
        EXPECT_EQ(gopscan_error_message(), c.message);
    }
    // The default list for clip.mts would have this name; a refused input must not leave one
    // behind.
    EXPECT_FALSE(fs::exists(dir_.path() / "clip.gl"));
}

// An input that can't be read is an I/O failure that says why, from indexing and from the
// frame source alike, where the tool says only "failed on open_video_stream()" (or, for a
// directory, that no sequence header was found, and for a FIFO waits for a writer).
TEST_F(api, an_input_that_cant_be_read_is_an_io_failure_naming_the_cause) {
    // All three inputs end in .m2v, a suffix the indexer accepts, so each failure comes from
    // opening the input and not from the suffix check.
    const std::string missing = (dir_.path() / "missing.m2v").string();
    const std::string directory = (dir_.path() / "folder.m2v").string();
    fs::create_directory(directory);
    const std::string fifo = (dir_.path() / "fifo.m2v").string();
    // Nothing ever opens this FIFO for writing. A plain blocking open for reading would wait for a
    // writer and hang the test, so reaching the checks at all shows that the library doesn't wait.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct unreadable {
        std::string input;
        int error_number;
        std::string reason;
    };
    // Each row pairs the system error with the reason in the message. ESPIPE stands for an input
    // that can't seek, which is how the FIFO is reported.
    const unreadable cases[] = {
        {missing, ENOENT, "does not exist"},
        {directory, EISDIR, "is a directory"},
        {fifo, ESPIPE, "is not seekable (a pipe or FIFO)"},
    };
    for (const unreadable& c : cases) {
        SCOPED_TRACE(c.input);
        const std::string message = c.input + ": " + c.reason;
        gopscan_list* list = nullptr;
        // Code, message, system error and step are all checked after this one call, before the
        // calls below replace them.
        EXPECT_EQ(gopscan_index(c.input.c_str(), nullptr, &list), GOPSCAN_ERROR_IO);
        EXPECT_EQ(gopscan_error_message(), message);
        EXPECT_EQ(gopscan_error_system(), c.error_number);
        EXPECT_STREQ(gopscan_error_step(), "open_video_stream");
        EXPECT_EQ(gopscan_index_to_file(c.input.c_str(), nullptr, nullptr), GOPSCAN_ERROR_IO);
        EXPECT_EQ(gopscan_error_message(), message);
#if GOPSCAN_EXPECT_FRAMES
        gopscan_frames* frames = nullptr;
        // The frame source must report the same cause as the indexer, word for word, and leave its
        // handle null.
        EXPECT_EQ(gopscan_frames_open(c.input.c_str(), nullptr, &frames), GOPSCAN_ERROR_IO);
        EXPECT_EQ(frames, nullptr);
        EXPECT_EQ(gopscan_error_message(), message);
        EXPECT_EQ(gopscan_error_system(), c.error_number);
#endif
    }
    // The default list for missing.m2v would be missing.gl; the failed gopscan_index_to_file calls
    // above must not have created it.
    EXPECT_FALSE(fs::exists(dir_.path() / "missing.gl"));

    // Every descriptor taken: the cause is the exhausted table, not a missing file.
    const std::string input = test_data("fixtures/mpeg2_open.m2v").string();
    // Keeps every descriptor opened below so that all of them can be given back.
    std::vector<int> taken;
    // Opens /dev/null until open fails. The failing -1 ends the loop before it is stored, so the
    // vector holds valid descriptors only.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    // Checked straight after the loop, before another call can change errno. EMFILE means that
    // this process has reached its own limit, the condition the calls below are to report.
    ASSERT_EQ(errno, EMFILE);
    gopscan_list* list = nullptr;
    const gopscan_result indexed = gopscan_index(input.c_str(), nullptr, &list);
    // Copied into a string because the next library call replaces the message. The system error is
    // saved for the same reason, before the frame source is opened.
    const std::string index_message = gopscan_error_message();
    const int index_errno = gopscan_error_system();
#if GOPSCAN_EXPECT_FRAMES
    gopscan_frames* frames = nullptr;
    const gopscan_result opened = gopscan_frames_open(input.c_str(), nullptr, &frames);
    const std::string frames_message = gopscan_error_message();
#endif
    // The descriptors go back before the first check on the saved results, so that reporting and
    // later tests can open files again.
    for (int fd : taken) ::close(fd);
    EXPECT_EQ(indexed, GOPSCAN_ERROR_IO);
    EXPECT_EQ(index_message, input + ": can't be opened: too many open files");
    EXPECT_EQ(index_errno, EMFILE);
#if GOPSCAN_EXPECT_FRAMES
    EXPECT_EQ(opened, GOPSCAN_ERROR_IO);
    EXPECT_EQ(frames_message, input + ": can't be opened: too many open files");
#endif

    // Other failures carry no system error.
    EXPECT_EQ(gopscan_list_open_bytes(nullptr, 0, &list), GOPSCAN_ERROR_LIST);
    // The EMFILE recorded by the earlier call must not linger: a failure without a system cause
    // resets the number to 0.
    EXPECT_EQ(gopscan_error_system(), 0);
}

TEST_F(api, progress_rises_to_the_end_and_a_callback_can_cancel) {
    struct record {
        std::vector<int> seen;
        bool cancel = false;
    } log;
    gopscan_index_settings settings;
    gopscan_index_default_settings(&settings);
    // A lambda without captures converts to the C function pointer the settings expect. It can't
    // reach the test's locals, so the record travels through the user pointer.
    settings.progress = [](void* user, int percent) {
        auto* r = static_cast<record*>(user);
        r->seen.push_back(percent);
        // A non-zero answer asks the library to stop; zero lets it go on.
        return r->cancel ? 1 : 0;
    };
    // The address must stay valid for each call that uses these settings. The record is later
    // given new contents in place, so this pointer needs no update.
    settings.progress_user = &log;
    const std::string input = test_data("fixtures/mpeg2_open.m2v").string();

    gopscan_list* list = nullptr;
    ASSERT_EQ(gopscan_index(input.c_str(), &settings, &list), GOPSCAN_OK);
    gopscan_list_close(list);
    // With fewer than two reports the loop below would compare nothing and pass without showing
    // that progress rises.
    ASSERT_GE(log.seen.size(), 2u);
    // Strictly greater: a percentage reported twice would fail here.
    for (size_t i = 1; i < log.seen.size(); ++i) EXPECT_GT(log.seen[i], log.seen[i - 1]);
    EXPECT_GE(log.seen.front(), 0);
    EXPECT_LE(log.seen.back(), 100);

    // Empties the reports and turns cancelling on in the same object that progress_user points to.
    log = {{}, true};
    // The pointer still holds the address of the list closed above, so the null check that follows
    // shows that the cancelled call cleared it.
    EXPECT_EQ(gopscan_index(input.c_str(), &settings, &list), GOPSCAN_ERROR_CANCELLED);
    EXPECT_EQ(list, nullptr);
    // Exactly one report: after the first non-zero answer the callback is not called again.
    EXPECT_EQ(log.seen.size(), 1u);
    // A cancelled index writes nothing.
    const std::string list_path = (dir_.path() / "out.gl").string();
    EXPECT_EQ(gopscan_index_to_file(input.c_str(), list_path.c_str(), &settings),
              GOPSCAN_ERROR_CANCELLED);
    EXPECT_FALSE(fs::exists(list_path));
}

TEST_F(api, lists_read_from_a_file_or_bytes_say_the_same) {
    const fs::path path = test_data("expected/mpeg2_open.m2v.gl");
    const std::vector<uint8_t> bytes = read_file(path);
    gopscan_list* from_file = nullptr;
    gopscan_list* from_bytes = nullptr;
    ASSERT_EQ(gopscan_list_open(path.c_str(), &from_file), GOPSCAN_OK);
    ASSERT_EQ(gopscan_list_open_bytes(bytes.data(), bytes.size(), &from_bytes), GOPSCAN_OK);

    // Both lists go through the same checks with the same numbers, so a difference between the two
    // ways of reading shows up in one of the two rounds.
    for (const gopscan_list* list : {from_file, from_bytes}) {
        EXPECT_EQ(gopscan_list_stream_size(list), 403622);
        EXPECT_EQ(gopscan_list_total_frames(list), 43);
        // An assertion and not an expectation, since the checks below read entry 3, the last of
        // the four.
        ASSERT_EQ(gopscan_list_entry_count(list), 4);
        EXPECT_EQ(gopscan_list_sequence_header_count(list), 1);
        EXPECT_EQ(list_bytes(list), bytes);
        gopscan_entry entry;
        ASSERT_EQ(gopscan_list_entry(list, 3, &entry), GOPSCAN_OK);
        EXPECT_EQ(entry.offset, 380117);
        EXPECT_EQ(entry.first_frame, 44);
        EXPECT_EQ(entry.frame_count, -1);
        // Entries are numbered 0 to 3, so 4 is the first index past the end. A bad entry index is
        // an argument error, while a bad frame number below is a range error.
        EXPECT_EQ(gopscan_list_entry(list, 4, &entry), GOPSCAN_ERROR_ARGUMENT);

        gopscan_location at;
        // Frame 42 is the last of the 43. Entry 2 starts at frame 30, so 42 - 30 = 12 frames have
        // to be skipped to reach it.
        ASSERT_EQ(gopscan_list_locate(list, 42, &at), GOPSCAN_OK);
        EXPECT_EQ(at.entry, 2);
        EXPECT_EQ(at.offset, 297396);
        EXPECT_EQ(at.first_frame, 30);
        EXPECT_EQ(at.skip, 12);
        EXPECT_EQ(gopscan_list_locate(list, 43, &at), GOPSCAN_ERROR_RANGE);
        EXPECT_EQ(gopscan_list_locate(list, -1, &at), GOPSCAN_ERROR_RANGE);

        gopscan_sequence_header header;
        // The caller states how large its struct is before the call; the library fills no more
        // than that, and a size of 0 is refused.
        header.size = sizeof header;
        ASSERT_EQ(gopscan_list_sequence_header(list, 0, &header), GOPSCAN_OK);
        EXPECT_EQ(header.horizontal_size_value, 704);
        EXPECT_EQ(header.vertical_size_value, 480);
        EXPECT_EQ(header.frame_rate_code, 4);
        EXPECT_EQ(header.has_sequence_extension, 1);
        EXPECT_EQ(header.progressive_sequence, 1);
        // The size belongs to the caller and comes back unchanged, so the same struct can be
        // passed again.
        EXPECT_EQ(header.size, sizeof header);
    }
    gopscan_list_close(from_file);
    gopscan_list_close(from_bytes);
    // Closing null is accepted, so a caller can close unconditionally after a failed call that
    // left its pointer null.
    gopscan_list_close(nullptr);
}

TEST_F(api, a_struct_of_an_older_size_is_filled_only_as_far_as_it_reaches) {
    gopscan_list* list = nullptr;
    ASSERT_EQ(gopscan_list_open(test_data("expected/mpeg2_open.m2v.gl").c_str(), &list),
              GOPSCAN_OK);
    gopscan_sequence_header header;
    // A recognisable pattern in every byte shows afterwards which members were written: an
    // untouched 32-bit member still reads 0x7f7f7f7f.
    std::memset(&header, 0x7f, sizeof header);
    // Claims that the struct ends where aligned_width begins, as it would in a program built
    // before that member existed.
    header.size = offsetof(gopscan_sequence_header, aligned_width);
    ASSERT_EQ(gopscan_list_sequence_header(list, 0, &header), GOPSCAN_OK);
    EXPECT_EQ(header.size, offsetof(gopscan_sequence_header, aligned_width));
    EXPECT_EQ(header.vertical_size_value, 480);
    // This is the first member past the claimed size, so it must still hold the pattern although
    // the real struct has room for it.
    EXPECT_EQ(header.aligned_width, 0x7f7f7f7f);
    header.size = 0;
    EXPECT_EQ(gopscan_list_sequence_header(list, 0, &header), GOPSCAN_ERROR_ARGUMENT);

    // Structs without a size member: the size travels with the call. A program built before
    // they could grow calls the functions of the macros' names, which fill the members of 1.0.
    struct older_entry {
        gopscan_entry entry;
        // Guard bytes behind the entry: a function that writes past the struct changes them
        // instead of some unrelated variable.
        unsigned char after[8];
    } entry;
    std::memset(&entry, 0x7f, sizeof entry);
    // The parentheses keep the function-like macro of this name from expanding, so the exported
    // function itself is called, as an older program calls it. Without them the macro would be
    // used and this test would cover the wrong path.
    ASSERT_EQ((gopscan_list_entry)(list, 3, &entry.entry), GOPSCAN_OK);
    EXPECT_EQ(entry.entry.offset, 380117);
    EXPECT_EQ(entry.entry.sequence_header, 0);
    // The 1.0 entry ends with sequence_header, so its size is that member's offset plus its four
    // bytes.
    const size_t entry_1_0 = offsetof(gopscan_entry, sequence_header) + sizeof(int32_t);
    const auto* raw = reinterpret_cast<const unsigned char*>(&entry);
    // Counts the pattern from the end of the 1.0 members to the end of the guard. The count equals
    // the length only if not one of these bytes was written.
    EXPECT_EQ(std::count(raw + entry_1_0, raw + sizeof entry, 0x7f), sizeof entry - entry_1_0);
    // One byte less than the 1.0 size can't hold the oldest layout and is refused. Sizes only grow
    // from there.
    EXPECT_EQ(gopscan_list_entry_sized(list, 3, &entry.entry, entry_1_0 - 1),
              GOPSCAN_ERROR_ARGUMENT);
    struct older_location {
        gopscan_location location;
        unsigned char after[8];
    } location;
    std::memset(&location, 0x7f, sizeof location);
    ASSERT_EQ((gopscan_list_locate)(list, 42, &location.location), GOPSCAN_OK);
    EXPECT_EQ(location.location.skip, 12);
    EXPECT_EQ(location.after[0], 0x7f);
    // Eight bytes are less than the smallest location accepted, so the call is refused and not
    // partly filled.
    EXPECT_EQ(gopscan_list_locate_sized(list, 42, &location.location, sizeof(int64_t)),
              GOPSCAN_ERROR_ARGUMENT);
    gopscan_list_close(list);
}

// The probe window and chain following a call gives stand in for the stored "limit" and "file";
// zero (what a settings struct of 1.1, or a zero-filled one, holds) reads the stored one.
TEST_F(api, a_call_sets_the_probe_window_and_chain_following_in_place_of_the_store) {
    const std::string clip = test_data("fixtures/clip_1.vob").string();
    // The same input has two expected lists: one for the clip alone and one for the clip with the
    // files that follow it. Which one comes back tells whether the chain was followed.
    const std::vector<uint8_t> single = read_file(test_data("expected/clip_1.vob.gl"));
    const std::vector<uint8_t> chained = read_file(test_data("expected/clip_1.vob@chain.gl"));
    struct setting_case {
        const char* stored;
        int32_t probe_window;
        int32_t chain;
        const std::vector<uint8_t>* list;  // null: the picture isn't found within the window
    };
    // The rows come in contrasts. With limit=0 stored, a window of 0x800000 finds the picture,
    // while a window of 0 falls back to the stored limit and fails. With file=1 stored,
    // GOPSCAN_CHAIN_SINGLE still gives the single list, while GOPSCAN_CHAIN_STORED gives the
    // chained one.
    const setting_case cases[] = {
        {"", 1, GOPSCAN_CHAIN_STORED, nullptr},  // too small to reach the first picture
        {"limit=0\n", 0x800000, GOPSCAN_CHAIN_STORED, &single},
        {"limit=0\n", 0, GOPSCAN_CHAIN_STORED, nullptr},
        {"", 0, GOPSCAN_CHAIN_FOLLOW, &chained},
        {"file=1\n", 0, GOPSCAN_CHAIN_SINGLE, &single},
        {"file=1\n", 0, GOPSCAN_CHAIN_STORED, &chained},
    };
    for (const setting_case& c : cases) {
        SCOPED_TRACE(std::string(c.stored) + " window " + std::to_string(c.probe_window) +
                     " chain " + std::to_string(c.chain));
        settings_override stored(c.stored);
        gopscan_index_settings settings;
        gopscan_index_default_settings(&settings);
        settings.probe_window = c.probe_window;
        settings.chain = c.chain;
        gopscan_list* list = nullptr;
        // A null list in the table means that the probe must fail; the step name tells this
        // failure from other indexing errors.
        if (c.list == nullptr) {
            EXPECT_EQ(gopscan_index(clip.c_str(), &settings, &list), GOPSCAN_ERROR_INDEX);
            EXPECT_STREQ(gopscan_error_step(), "picture_start_code");
            continue;
        }
        ASSERT_EQ(gopscan_index(clip.c_str(), &settings, &list), GOPSCAN_OK)
            << gopscan_error_message();
        EXPECT_EQ(list_bytes(list), *c.list);
        gopscan_list_close(list);
    }

    // A struct of 1.1 ends before the two members: whatever follows it is not read.
    settings_override stored("file=1\n");
    gopscan_index_settings older;
    // Fills the struct with a pattern that would be an impossible chain choice. If the library
    // read past the stated size, the call would fail or ignore the stored file=1 instead of giving
    // the chained list.
    std::memset(&older, 0x7f, sizeof older);
    older.size = offsetof(gopscan_index_settings, probe_window);
    // The callback lies within the stated size and is read, so the pattern must not stay in it:
    // the library would call it as a function.
    older.progress = nullptr;
    gopscan_list* list = nullptr;
    ASSERT_EQ(gopscan_index(clip.c_str(), &older, &list), GOPSCAN_OK) << gopscan_error_message();
    EXPECT_EQ(list_bytes(list), chained);
    gopscan_list_close(list);

    // Each pair has one bad value and one good one, the window of -1 first and then the chain of
    // 3, so each refusal can be traced to a single member.
    for (const auto& [probe_window, chain] : {std::pair{-1, 0}, std::pair{0, 3}}) {
        gopscan_index_settings settings;
        gopscan_index_default_settings(&settings);
        settings.probe_window = probe_window;
        settings.chain = chain;
        EXPECT_EQ(gopscan_index(clip.c_str(), &settings, &list), GOPSCAN_ERROR_ARGUMENT);
        EXPECT_EQ(gopscan_index_to_file(clip.c_str(), nullptr, &settings), GOPSCAN_ERROR_ARGUMENT);
    }
}

TEST_F(api, damaged_or_missing_lists_are_refused_with_a_reason) {
    std::vector<uint8_t> bytes = read_file(test_data("expected/mpeg2_open.m2v.gl"));
    // Cutting off the last byte is the smallest damage of this kind; a reader that checks only the
    // start of the list would miss it.
    bytes.pop_back();
    // Again a non-null value that is no list, so that the null check shows that the call cleared
    // it.
    gopscan_list* list = reinterpret_cast<gopscan_list*>(&bytes);
    EXPECT_EQ(gopscan_list_open_bytes(bytes.data(), bytes.size(), &list), GOPSCAN_ERROR_LIST);
    EXPECT_EQ(list, nullptr);
    EXPECT_NE(std::string(gopscan_error_message()).find("byte"), std::string::npos)
        << gopscan_error_message();
    // No indexing step ran, so the step is empty instead of naming one left from an earlier
    // failure.
    EXPECT_STREQ(gopscan_error_step(), "");

    const std::string damaged = dir_.write("damaged.gl", bytes);
    EXPECT_EQ(gopscan_list_open(damaged.c_str(), &list), GOPSCAN_ERROR_LIST);
    // rfind with position 0 matches only at the start, so this checks that the message begins with
    // the path. The variant for bytes has no path to name.
    EXPECT_EQ(std::string(gopscan_error_message()).rfind(damaged + ": ", 0), 0u);

    const std::string missing = (dir_.path() / "missing.gl").string();
    // A file that can't be read is an I/O error with a system number; a file that is read but
    // holds no valid list is a list error, as above.
    EXPECT_EQ(gopscan_list_open(missing.c_str(), &list), GOPSCAN_ERROR_IO);
    EXPECT_EQ(gopscan_error_system(), ENOENT);
    EXPECT_EQ(gopscan_list_open(dir_.path().c_str(), &list), GOPSCAN_ERROR_IO);
    EXPECT_EQ(gopscan_error_system(), EISDIR);
    // No bytes at all count as a damaged list, while the null path on the next line counts as a
    // bad argument.
    EXPECT_EQ(gopscan_list_open_bytes(nullptr, 0, &list), GOPSCAN_ERROR_LIST);
    EXPECT_EQ(gopscan_list_open(nullptr, &list), GOPSCAN_ERROR_ARGUMENT);
}

TEST_F(api, a_list_is_written_whole_where_the_caller_says) {
    gopscan_list* list = nullptr;
    const fs::path path = test_data("expected/ts188.ts.gl");
    ASSERT_EQ(gopscan_list_open(path.c_str(), &list), GOPSCAN_OK);
    const std::string out = (dir_.path() / "copy.gl").string();
    ASSERT_EQ(gopscan_list_write(list, out.c_str()), GOPSCAN_OK);
    // Compares with the file that was opened, so reading a list and writing it again must lose or
    // change nothing.
    EXPECT_EQ(read_file(out), read_file(path));
    gopscan_list_close(list);
}

TEST_F(api, a_list_that_cant_be_written_is_an_io_failure_naming_the_cause) {
    gopscan_list* list = nullptr;
    ASSERT_EQ(gopscan_list_open(test_data("expected/ts188.ts.gl").c_str(), &list), GOPSCAN_OK);
    // This input indexes without trouble, so gopscan_index_to_file gets as far as writing and
    // fails there.
    const std::string input = test_data("fixtures/ts188.ts").string();
    struct unwritable {
        std::string path;
        int error_number;
        std::string cause;
    };
    // What is at the path is never replaced when it is not a regular file.
    const std::filesystem::path link = dir_.path() / "link.gl";
    // The link points to a file that doesn't exist. Writing through the link would create it,
    // which the check after the loop would notice.
    std::filesystem::create_symlink(dir_.path() / "elsewhere.gl", link);
    const std::filesystem::path folder = dir_.path() / "folder.gl";
    std::filesystem::create_directory(folder);
    const std::filesystem::path fifo = dir_.path() / "fifo.gl";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The long name has 303 characters with its suffix, over the 255 that common file systems
    // allow. The link, the folder and the FIFO exist, and each is refused by its kind.
    const unwritable cases[] = {
        {(dir_.path() / "no" / "dir.gl").string(), ENOENT, "no such file or directory"},
        {(dir_.path() / (std::string(300, 'x') + ".gl")).string(), ENAMETOOLONG,
         "file name too long"},
        {link.string(), ELOOP, "is a symbolic link, not a regular file"},
        {folder.string(), EISDIR, "is a directory, not a regular file"},
        {fifo.string(), EEXIST, "is a FIFO, not a regular file"},
    };
    for (const unwritable& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string message = c.path + ": cannot write the list: " + c.cause;
        // Writing an opened list and indexing to a file must fail with the same message and system
        // error for the same path.
        EXPECT_EQ(gopscan_list_write(list, c.path.c_str()), GOPSCAN_ERROR_IO);
        EXPECT_EQ(gopscan_error_message(), message);
        EXPECT_EQ(gopscan_error_system(), c.error_number);
        EXPECT_EQ(gopscan_index_to_file(input.c_str(), c.path.c_str(), nullptr), GOPSCAN_ERROR_IO);
        EXPECT_EQ(gopscan_error_message(), message);
        EXPECT_EQ(gopscan_error_system(), c.error_number);
        EXPECT_STREQ(gopscan_error_step(), "write_gop_list");
    }
    // The link must still be a link, not replaced by a regular file, and its target must not have
    // appeared.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "elsewhere.gl"));
    gopscan_list_close(list);
}

#if GOPSCAN_EXPECT_FRAMES
// The list beside the input is another input's: the input is served from a list made in
// memory, the note says so, and the other input's list is left as it is.
TEST_F(api, a_default_list_of_another_input_is_left_and_noted) {
    fs::copy_file(test_data("fixtures/mpeg2_open.m2v"), dir_.path() / "clip.m2v");
    // The default list is found by name alone, so a list made from a different input, stored as
    // clip.gl, is the one the frame source meets for clip.m2v.
    fs::copy_file(test_data("expected/mpeg2_closed.m2v.gl"), dir_.path() / "clip.gl");
    const std::string input = (dir_.path() / "clip.m2v").string();
    gopscan_frames* frames = nullptr;
    ASSERT_EQ(gopscan_frames_open(input.c_str(), nullptr, &frames), GOPSCAN_OK)
        << gopscan_error_message();
    EXPECT_EQ(std::string(gopscan_frames_note(frames)),
              "the list beside it, " + (dir_.path() / "clip.gl").string() +
                  ", belongs to another input: this input was indexed into memory and that list "
                  "left as it is");
    gopscan_stream_info info{};
    info.size = sizeof info;
    ASSERT_EQ(gopscan_frames_info(frames, &info), GOPSCAN_OK);
    // 43 is the frame count of mpeg2_open itself, the same number its own list gives in the list
    // tests.
    EXPECT_EQ(info.frame_count, 43);
    gopscan_frames_close(frames);
    // Read after the source is closed, so a list written on closing would be noticed as well.
    EXPECT_EQ(read_file(dir_.path() / "clip.gl"),
              read_file(test_data("expected/mpeg2_closed.m2v.gl")));
}

TEST_F(api, frames_are_the_callers_until_released) {
    // Works on a copy because opening without a list writes one beside the input.
    fs::copy_file(test_data("fixtures/mpeg2_open.m2v"), dir_.path() / "open.m2v");
    const std::string input = (dir_.path() / "open.m2v").string();
    gopscan_frames* frames = nullptr;
    ASSERT_EQ(gopscan_frames_open(input.c_str(), nullptr, &frames), GOPSCAN_OK)
        << gopscan_error_message();
    // The missing list was indexed and written beside the input first.
    EXPECT_EQ(read_file(dir_.path() / "open.gl"),
              read_file(test_data("expected/mpeg2_open.m2v.gl")));

    gopscan_stream_info info;
    info.size = sizeof info;
    ASSERT_EQ(gopscan_frames_info(frames, &info), GOPSCAN_OK);
    EXPECT_EQ(info.width, 704);
    EXPECT_EQ(info.height, 480);
    EXPECT_EQ(info.pixel_format, GOPSCAN_PIXEL_YUV420P);
    EXPECT_EQ(info.frame_count, 43);
    // Cross-multiplied, so that the rate may come as 30000/1001 or as any multiple of that
    // fraction, without a rounded division.
    EXPECT_EQ(info.frame_rate_num * 1001, info.frame_rate_den * 30000);

    gopscan_picture picture = empty_picture();
    ASSERT_EQ(gopscan_frames_get(frames, 42, &picture), GOPSCAN_OK) << gopscan_error_message();
    EXPECT_EQ(picture.number, 42);
    EXPECT_NE(picture.reference, nullptr);
    // In 4:2:0 the two chroma planes have half the luma size each way: 704 / 2 = 352 and 480 / 2 =
    // 240.
    const int32_t sizes[3][2] = {{704, 480}, {352, 240}, {352, 240}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(picture.planes[i].width, sizes[i][0]);
        EXPECT_EQ(picture.planes[i].height, sizes[i][1]);
        // Rows may be padded, so code that walks a plane must step by the stride and not by the
        // width.
        EXPECT_GE(picture.planes[i].stride, picture.planes[i].width);
    }
    // A second picture takes the same frame while the first still holds it; the 704 bytes compared
    // are the first luma row.
    gopscan_picture again = empty_picture();
    ASSERT_EQ(gopscan_frames_get(frames, 42, &again), GOPSCAN_OK);
    EXPECT_EQ(0, std::memcmp(again.planes[0].data, picture.planes[0].data, 704));
    gopscan_picture_release(&again);

    EXPECT_EQ(gopscan_frames_get(frames, 43, &again), GOPSCAN_ERROR_RANGE);
    // The picture was released before, and the failed call leaves it empty, so it can be passed
    // again on the next line without another release.
    EXPECT_EQ(again.reference, nullptr);
    EXPECT_EQ(gopscan_frames_get(frames, -1, &again), GOPSCAN_ERROR_RANGE);

    // The picture outlives its source; the sanitizer build checks that its planes stay valid.
    std::vector<uint8_t> first_row(picture.planes[0].data, picture.planes[0].data + 704);
    // Closes the source while the picture is still held; the row copied before is compared with
    // the plane afterwards.
    gopscan_frames_close(frames);
    EXPECT_EQ(0, std::memcmp(first_row.data(), picture.planes[0].data, 704));
    gopscan_picture_release(&picture);
    EXPECT_EQ(picture.reference, nullptr);
    // Releasing keeps the size, so the picture can go straight back into gopscan_frames_get.
    EXPECT_EQ(picture.size, sizeof picture);
    // Releasing a picture that is already empty does nothing, so cleanup code need not track
    // whether it ran.
    gopscan_picture_release(&picture);
}

TEST_F(api, frame_source_failures_come_back_as_codes) {
    gopscan_frame_settings settings;
    gopscan_frame_default_settings(&settings);
    // The copied input has no list beside it, and with indexing turned off there is nothing to
    // serve frames from.
    settings.index_missing_list = 0;
    fs::copy_file(test_data("fixtures/mpeg2_open.m2v"), dir_.path() / "open.m2v");
    const std::string input = (dir_.path() / "open.m2v").string();
    gopscan_frames* frames = nullptr;
    EXPECT_NE(gopscan_frames_open(input.c_str(), &settings, &frames), GOPSCAN_OK);
    EXPECT_EQ(frames, nullptr);
    EXPECT_STRNE(gopscan_error_message(), "");

    // Another input's list.
    const std::string other = test_data("expected/ts188.ts.gl").string();
    settings.list_path = other.c_str();
    // A list the caller names must belong to the input. This differs from the default list beside
    // the input, which is passed over with a note when it belongs to another.
    EXPECT_EQ(gopscan_frames_open(input.c_str(), &settings, &frames), GOPSCAN_ERROR_LIST);
    EXPECT_EQ(frames, nullptr);

    // Decoder threads outside 1 to 64.
    settings.list_path = nullptr;
    // Tries the values on both sides of the allowed range: 0 and -1 below it, 65 just above it.
    for (int32_t threads : {0, -1, 65}) {
        settings.threads = threads;
        EXPECT_EQ(gopscan_frames_open(input.c_str(), &settings, &frames), GOPSCAN_ERROR_ARGUMENT)
            << threads;
        EXPECT_EQ(frames, nullptr);
    }
    // Puts back a valid value so that the next refusals come from the member under test. The
    // missing choice is restored below for the same reason.
    settings.threads = 1;

    // A missing-frame choice that is neither, and a preroll below none.
    settings.missing = 2;
    EXPECT_EQ(gopscan_frames_open(input.c_str(), &settings, &frames), GOPSCAN_ERROR_ARGUMENT);
    settings.missing = GOPSCAN_MISSING_PREVIOUS;
    settings.preroll_entries = -1;
    EXPECT_EQ(gopscan_frames_open(input.c_str(), &settings, &frames), GOPSCAN_ERROR_ARGUMENT);
    EXPECT_EQ(frames, nullptr);
    gopscan_frame_default_settings(&settings);

    // An input that can't be indexed: the step, as for gopscan_index.
    const std::string noise = (dir_.path() / "noise.m2v").string();
    // Start codes begin with the bytes 0, 0, 1, and a run of one letter contains none, so the
    // search for the sequence header fails. The temporary stream closes at the end of the
    // statement, which puts the bytes on disk before the open.
    std::ofstream(noise, std::ios::binary) << std::string(5000, 'G');
    settings.list_path = nullptr;
    settings.index_missing_list = 1;
    EXPECT_EQ(gopscan_frames_open(noise.c_str(), &settings, &frames), GOPSCAN_ERROR_INDEX);
    EXPECT_STREQ(gopscan_error_step(), "sequence_start_code");
    EXPECT_EQ(frames, nullptr);
}

// Getting a frame into a picture that still holds one would lose that frame for good: the call
// is refused and the picture left as it was.
// The frame source probes, indexes and reads its input with the call's settings, at every use.
TEST_F(api, a_frame_source_opens_with_the_calls_probe_window_and_chain_following) {
    // A stored limit of 0 makes each open fail unless the call brings a window of its own, so a
    // success shows that the call's value was used.
    settings_override stored("limit=0\n");
    const std::string clip = test_data("fixtures/clip_1.vob").string();
    struct source_case {
        int32_t chain;
        int64_t frames;
        const char* list;
    };
    // Following the chain gives 45 frames and the clip alone gives 12, so the frame count also
    // shows which choice took effect.
    for (const source_case& c : {source_case{GOPSCAN_CHAIN_FOLLOW, 45, "clip_1.vob@chain.gl"},
                                 source_case{GOPSCAN_CHAIN_SINGLE, 12, "clip_1.vob.gl"}}) {
        // The list doesn't exist yet in the temporary folder, so the successful open has to index
        // the clip and write the result to this path.
        const std::string list_path = (dir_.path() / c.list).string();
        gopscan_frame_settings settings;
        gopscan_frame_default_settings(&settings);
        settings.list_path = list_path.c_str();
        settings.chain = c.chain;
        gopscan_frames* frames = nullptr;
        // The stored window of 0 finds no picture.
        EXPECT_EQ(gopscan_frames_open(clip.c_str(), &settings, &frames), GOPSCAN_ERROR_INDEX);
        EXPECT_STREQ(gopscan_error_step(), "picture_start_code");
        settings.probe_window = 0x800000;
        ASSERT_EQ(gopscan_frames_open(clip.c_str(), &settings, &frames), GOPSCAN_OK)
            << gopscan_error_message();
        // The written file must match the expected list byte for byte, which shows that the call's
        // chain choice reached the indexer.
        EXPECT_EQ(read_file(list_path), read_file(test_data(std::string("expected/") + c.list)));
        gopscan_stream_info info;
        info.size = sizeof info;
        ASSERT_EQ(gopscan_frames_info(frames, &info), GOPSCAN_OK);
        EXPECT_EQ(info.frame_count, c.frames);
        // The last frame lies in the last part of the chain.
        gopscan_picture picture = empty_picture();
        // Asks for frame 44 with the chain and 11 without. Frame 44 can be read only if the reader
        // follows the chain as the indexer did.
        EXPECT_EQ(gopscan_frames_get(frames, c.frames - 1, &picture), GOPSCAN_OK)
            << gopscan_error_message();
        gopscan_picture_release(&picture);
        gopscan_frames_close(frames);
    }
    gopscan_frame_settings settings;
    gopscan_frame_default_settings(&settings);
    settings.chain = -1;
    gopscan_frames* frames = nullptr;
    EXPECT_EQ(gopscan_frames_open(clip.c_str(), &settings, &frames), GOPSCAN_ERROR_ARGUMENT);
}

TEST_F(api, a_picture_that_holds_a_frame_is_refused) {
    const std::string input = test_data("fixtures/mpeg2_open.m2v").string();
    gopscan_frame_settings settings;
    gopscan_frame_default_settings(&settings);
    // Kept in a named string because the settings hold only a pointer to its characters. Naming an
    // existing list also keeps the test from writing into the folder of fixtures.
    const std::string list_path = test_data("expected/mpeg2_open.m2v.gl").string();
    settings.list_path = list_path.c_str();
    gopscan_frames* frames = nullptr;
    ASSERT_EQ(gopscan_frames_open(input.c_str(), &settings, &frames), GOPSCAN_OK)
        << gopscan_error_message();
    gopscan_picture picture = empty_picture();
    ASSERT_EQ(gopscan_frames_get(frames, 3, &picture), GOPSCAN_OK);
    // A plain copy of the struct for comparison, not a second hold on the frame: it is never
    // released, and only the original picture is.
    const gopscan_picture held = picture;
    EXPECT_EQ(gopscan_frames_get(frames, 4, &picture), GOPSCAN_ERROR_ARGUMENT);
    // Compares every byte, so a refused call may not change even one member, the reference and the
    // planes included.
    EXPECT_EQ(std::memcmp(&held, &picture, sizeof picture), 0);
    EXPECT_EQ(picture.number, 3);
    gopscan_picture_release(&picture);
    // After the release the same picture is accepted again, without setting its size anew.
    ASSERT_EQ(gopscan_frames_get(frames, 4, &picture), GOPSCAN_OK);
    EXPECT_EQ(picture.number, 4);
    gopscan_picture_release(&picture);
    gopscan_frames_close(frames);
}

// One source used by two threads at once is outside what the library promises; it is turned
// away (GOPSCAN_ERROR_BUSY) instead of corrupting the source, and every frame that does come
// is the right one.
TEST_F(api, a_source_used_by_two_threads_at_once_turns_one_away) {
    const std::string input = test_data("fixtures/mpeg2_open.m2v").string();
    gopscan_frame_settings settings;
    gopscan_frame_default_settings(&settings);
    const std::string list_path = test_data("expected/mpeg2_open.m2v.gl").string();
    settings.list_path = list_path.c_str();
    settings.cache_bytes = 0;  // every get decodes, so the calls overlap
    gopscan_frames* frames = nullptr;
    ASSERT_EQ(gopscan_frames_open(input.c_str(), &settings, &frames), GOPSCAN_OK);

    // Each frame's first luma row, from a source of its own.
    gopscan_frames* alone = nullptr;
    // The reference frames come from a second source used by this thread alone, so they can't be
    // disturbed by the overlap under test.
    ASSERT_EQ(gopscan_frames_open(input.c_str(), &settings, &alone), GOPSCAN_OK);
    std::vector<std::vector<uint8_t>> rows;
    for (int64_t n = 0; n < 43; ++n) {
        gopscan_picture p = empty_picture();
        ASSERT_EQ(gopscan_frames_get(alone, n, &p), GOPSCAN_OK);
        // Takes the width and not the stride, so that padding bytes, whose content is not part of
        // the frame, stay out of the comparison.
        rows.emplace_back(p.planes[0].data, p.planes[0].data + p.planes[0].width);
        gopscan_picture_release(&p);
    }
    gopscan_frames_close(alone);

    std::atomic<int> busy{0};
    std::atomic<int> served{0};
    std::atomic<int> wrong{0};
    const auto hammer = [&](int64_t first) {
        for (int i = 0; i < 150; ++i) {
            // 17 shares no factor with 43, so the steps reach every frame before repeating: from 0
            // they go 0, 17, 34, 8. With 150 rounds each thread asks for every frame at least
            // three times, mostly by jumps.
            const int64_t n = (first + 17 * i) % 43;
            gopscan_picture p = empty_picture();
            const gopscan_result result = gopscan_frames_get(frames, n, &p);
            if (result == GOPSCAN_ERROR_BUSY) {
                // A refused call is counted and its frame passed over; it is not tried again.
                ++busy;
                continue;
            }
            // The result is tested first, so the planes are read only when the call gave a frame.
            if (result != GOPSCAN_OK || p.number != n ||
                std::memcmp(p.planes[0].data, rows[static_cast<size_t>(n)].data(),
                            rows[static_cast<size_t>(n)].size()) != 0) {
                // Counted in an atomic and checked after the join, so both threads run to their
                // end whatever goes wrong.
                ++wrong;
            } else {
                ++served;
            }
            gopscan_picture_release(&p);
        }
    };
    std::thread one(hammer, 0);
    // Starts at another frame than the first thread, so the two ask for different frames and a
    // mix-up between them would show as a wrong number or row.
    std::thread two(hammer, 20);
    one.join();
    two.join();
    // Closed only after both threads have ended, since either could still be inside a call before
    // that.
    gopscan_frames_close(frames);
    EXPECT_EQ(wrong, 0);
    // Holds only if at least one of the 300 calls met the other thread inside the source. This is
    // why the cache is off: longer calls make an overlap likely.
    EXPECT_GT(busy, 0);
    EXPECT_GT(served, 0);
}
// The MD5 glframe and ffmpeg's framemd5 give a frame: of its planes, row by row at their width.
std::string picture_md5(const gopscan_picture& picture) {
    AVMD5* md5 = av_md5_alloc();
    av_md5_init(md5);
    for (const gopscan_plane& plane : picture.planes) {
        // Feeding each row at its width leaves the padding out of the sum. A 704 by 480 frame
        // gives 704 * 480 + 2 * 352 * 240 = 506880 bytes, whatever the strides are.
        for (int32_t row = 0; row < plane.height; ++row)
            av_md5_update(md5, plane.data + row * plane.stride, static_cast<size_t>(plane.width));
    }
    uint8_t digest[16];
    av_md5_final(md5, digest);
    av_free(md5);
    char text[33];
    // Each round writes two digits and a terminating zero, and the next overwrites that zero. The
    // last one starts at 30 and ends at index 32, which fills the 33 characters exactly.
    for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return text;
}

// Lines "N VALUE" of a file of tests/data, by N.
std::vector<std::string> numbered_values(const std::string& name) {
    std::ifstream in(test_data(name));
    std::vector<std::string> values;
    // The number is read to get past it and is not kept. Values are placed by position, so the
    // file's lines must run from 0 upward without gaps for the index to equal N.
    int64_t number = 0;
    std::string value;
    while (in >> number >> value) values.push_back(value);
    return values;
}

// The second program's video of a transport stream, as ffmpeg decodes it and ffprobe reads its
// time stamps; a PID without video is refused naming it.
TEST_F(api, a_chosen_pid_is_served_with_its_time_stamps) {
    fs::copy_file(test_data("streams/two_programs.ts"), dir_.path() / "two.ts");
    const std::string input = (dir_.path() / "two.ts").string();
    gopscan_frame_settings settings;
    gopscan_frame_default_settings(&settings);
    // This PID is 258 in decimal, and the message gives both forms. The failed open leaves the
    // settings usable, so the next one changes only the PID.
    settings.pid = 0x102;
    gopscan_frames* frames = nullptr;
    EXPECT_EQ(gopscan_frames_open(input.c_str(), &settings, &frames), GOPSCAN_ERROR_ARGUMENT);
    EXPECT_EQ(gopscan_error_message(), input + ": has no MPEG video stream on PID 258 (0x102)");

    settings.pid = 0x101;
    ASSERT_EQ(gopscan_frames_open(input.c_str(), &settings, &frames), GOPSCAN_OK)
        << gopscan_error_message();
    // The list of a chosen PID keeps the input's full name and adds the PID, so it doesn't take
    // the place of the default list, two.gl.
    EXPECT_TRUE(fs::exists(dir_.path() / "two.ts.pid0x101.glp"));
    const std::vector<std::string> md5s = numbered_values("streams/two_programs.ts@0x101.md5");
    const std::vector<std::string> stamps = numbered_values("streams/two_programs.ts@0x101.pts");
    // Also catches a missing data file, which would give an empty vector; the loop below indexes
    // up to 71.
    ASSERT_EQ(md5s.size(), 72u);
    // Goes backward through 71, 66, down to 1, fifteen frames, so each request lies before the
    // previous one and can't be met by simply decoding on.
    for (int64_t n = 71; n >= 0; n -= 5) {
        gopscan_picture picture = empty_picture();
        ASSERT_EQ(gopscan_frames_get(frames, n, &picture), GOPSCAN_OK) << gopscan_error_message();
        EXPECT_EQ(picture_md5(picture), md5s[static_cast<size_t>(n)]) << n;
        EXPECT_EQ(std::to_string(picture.pts), stamps[static_cast<size_t>(n)]) << n;
        // The first time stamp belongs to the stream and is the same in every picture, while pts
        // changes with the frame.
        EXPECT_EQ(picture.first_pts, 129600);
        gopscan_picture_release(&picture);
    }
    gopscan_frames_close(frames);
}
#else
TEST_F(api, a_library_without_the_frame_source_says_so) {
    const std::string input = test_data("fixtures/mpeg2_open.m2v").string();
    // Starts from a non-null value that is no frame source, so the null check shows that the call
    // clears the handle even when it supports nothing.
    gopscan_frames* frames = reinterpret_cast<gopscan_frames*>(&dir_);
    EXPECT_EQ(gopscan_frames_open(input.c_str(), nullptr, &frames), GOPSCAN_ERROR_UNSUPPORTED);
    EXPECT_EQ(frames, nullptr);
    EXPECT_STRNE(gopscan_error_message(), "");
}
#endif

TEST(api_version, is_the_projects) {
    // Compares the string the library returns with the one in the version header this test was
    // built with, so a library from another build would be noticed.
    EXPECT_STREQ(gopscan_version(), GOPSCAN_VERSION_STRING);
    EXPECT_STREQ(gopscan_result_name(GOPSCAN_ERROR_RANGE), "range");
    EXPECT_STREQ(gopscan_result_name(GOPSCAN_ERROR_BUSY), "busy");
}

}  // namespace
}  // namespace gopscan::testing
