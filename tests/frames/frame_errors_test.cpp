// The frame source on wrong requests, wrong lists and damaged streams: an error for what it
// can't serve, never a wrong frame, and still usable afterwards.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "frames/frame_source.h"
#include "frames/frame_test_support.h"
#include "goplist/gop_list_file.h"
#include "support/temp_dir.h"

namespace gopscan::testing {
namespace {

namespace fs = std::filesystem;

reference_case fixture(const char* name) { return {.id = name, .input = name}; }

frame_status open_failure(const std::string& input, const frame_source_options& options) {
    frame_status status;
    EXPECT_FALSE(frame_source::open(input, options, status));
    return status;
}

// Offsets of every group_start_code in a bare stream.
std::vector<size_t> group_headers(const std::vector<uint8_t>& bytes) {
    std::vector<size_t> found;
    for (size_t i = 0; i + 7 < bytes.size(); ++i)
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && bytes[i + 3] == 0xB8)
            found.push_back(i);
    return found;
}

// The list (made now) and every frame's MD5 of an input before it is damaged.
void serve_all(const staged_input& input, gop_list& list, std::vector<std::string>& md5s) {
    std::unique_ptr<frame_source> source = open_source(input.path());
    ASSERT_TRUE(source);
    list = source->list();
    for (int64_t n = 0; n < list.total_frames; ++n) {
        frame_status status;
        frame_ref frame = source->get(n, status);
        ASSERT_TRUE(frame) << n << ": " << status.message;
        md5s.push_back(frame_md5(*frame));
    }
}

TEST(frame_errors_test, a_frame_outside_the_list_is_refused_and_the_source_goes_on) {
    staged_input input(fixture("mpeg2_closed.m2v"));
    std::unique_ptr<frame_source> source = open_source(input.path());
    ASSERT_TRUE(source);
    const int64_t count = source->info().frame_count;
    for (int64_t n : {int64_t{-1}, count, count + 1000, INT64_MAX}) {
        frame_status status;
        EXPECT_FALSE(source->get(n, status)) << n;
        EXPECT_EQ(status.error, frame_error::range) << n;
        EXPECT_EQ(status.message,
                  "frame " + std::to_string(n) + " is outside 0 to " + std::to_string(count - 1));
    }
    frame_status status;
    EXPECT_TRUE(source->get(count - 1, status)) << status.message;
}

// A list whose last entry counts up to the largest frame number: sizing the spans of more
// threads from it must not overflow (the sanitizer build reports it if it does).
TEST(frame_errors_test, a_last_entry_counting_to_the_largest_number_opens_with_threads) {
    staged_input input(fixture("mpeg2_closed.m2v"));
    std::unique_ptr<frame_source> first = open_source(input.path());
    ASSERT_TRUE(first);
    gop_list huge = first->list();
    const size_t last = huge.entries.size() - 1;
    huge.entries.set_frame_count(last, INT64_MAX - huge.entries[last].first_frame);
    huge.total_frames = INT64_MAX;
    frame_source_options options;
    options.list = &huge;
    options.threads = 2;
    std::unique_ptr<frame_source> source = open_source(input.path(), options);
    ASSERT_TRUE(source);
    frame_status status;
    EXPECT_TRUE(source->get(0, status)) << status.message;
}

TEST(frame_errors_test, a_missing_list_is_made_beside_the_input) {
    staged_input input(fixture("mpeg2_open.m2v"));
    const fs::path list = input.dir().path() / "mpeg2_open.gl";
    ASSERT_FALSE(fs::exists(list));
    ASSERT_TRUE(open_source(input.path()));
    EXPECT_EQ(read_file(list), read_file(test_data("expected/mpeg2_open.m2v.gl")));

    frame_source_options options;
    options.list_path = (input.dir().path() / "elsewhere.gl").string();
    options.index_missing_list = false;
    const frame_status status = open_failure(input.path(), options);
    // A list file the system can't open is an open failure with its error number, not a
    // damaged list.
    EXPECT_EQ(status.error, frame_error::open);
    EXPECT_EQ(status.system_error, ENOENT);
    EXPECT_NE(status.message.find("cannot open"), std::string::npos) << status.message;
}

TEST(frame_errors_test, the_list_of_another_input_is_refused) {
    staged_input input(fixture("mpeg2_open.m2v"));
    frame_source_options options;
    options.list_path = test_data("expected/mpeg2_closed.m2v.gl").string();
    const frame_status status = open_failure(input.path(), options);
    EXPECT_EQ(status.error, frame_error::list);
    EXPECT_EQ(status.message, "the list does not belong to this input");
}

TEST(frame_errors_test, a_damaged_list_is_refused_with_the_reason) {
    staged_input input(fixture("mpeg2_open.m2v"));
    std::vector<uint8_t> list = read_file(test_data("expected/mpeg2_open.m2v.gl"));
    list.resize(list.size() - 3);
    frame_source_options options;
    options.list_path = input.dir().write("cut.gl", list);
    const frame_status status = open_failure(input.path(), options);
    EXPECT_EQ(status.error, frame_error::list);
    EXPECT_NE(status.message.find("cut.gl: "), std::string::npos) << status.message;
}

TEST(frame_errors_test, an_input_that_is_no_stream_is_refused) {
    temp_dir dir;
    const std::string path = dir.write("noise.m2v", std::vector<uint8_t>(5000, 0x47));
    const frame_status status = open_failure(path, {});
    EXPECT_EQ(status.error, frame_error::index);
    EXPECT_EQ(status.step, "sequence_start_code");
    EXPECT_EQ(status.message, "can't be indexed: sequence_start_code failed");
}

// A stream changed after its list was made, keeping its size: broken_link set on an open group
// leaves its leading B pictures uncounted, so the count from the entry before no longer arrives
// at that entry's first frame. The entry before is refused, never served wrong; the first entry
// still agrees with its list and is served.
TEST(frame_errors_test, a_stream_that_no_longer_counts_as_its_list_serves_nothing_wrong) {
    staged_input input(fixture("mpeg2_open.m2v"));
    gop_list list;
    std::vector<std::string> right;
    ASSERT_NO_FATAL_FAILURE(serve_all(input, list, right));
    ASSERT_GE(list.entries.size(), 3u);

    std::vector<uint8_t> bytes = read_file(input.path());
    const std::vector<size_t> groups = group_headers(bytes);
    ASSERT_GE(groups.size(), 3u);
    bytes[groups[2] + 7] |= 0x20;  // broken_link of the third group
    temp_dir::write_to(input.path(), bytes);

    std::unique_ptr<frame_source> source = open_source(input.path());
    ASSERT_TRUE(source);
    const int64_t second = list.entries[1].first_frame;
    const int64_t third = list.entries[2].first_frame;
    for (int64_t n : {third - 1, second, int64_t{0}, second + 1, int64_t{1}, third - 2}) {
        frame_status status;
        frame_ref frame = source->get(n, status);
        if (n < second) {
            ASSERT_TRUE(frame) << n << ": " << status.message;
            EXPECT_EQ(frame_md5(*frame), right[static_cast<size_t>(n)]);
        } else {
            EXPECT_FALSE(frame) << n;
            EXPECT_EQ(status.error, frame_error::mismatch) << n;
            EXPECT_EQ(status.message, "the list does not match the stream at entry 2") << n;
        }
    }
}

// A list whose records were damaged after it was written: a record that contradicts itself is
// refused on reading; one that agrees with itself but not with the stream's own sequence header
// in front of an entry is refused for the frames it governs; the stream's header changed after
// indexing is refused alike. No wrong frame comes out of any.
TEST(frame_errors_test, a_record_that_does_not_match_the_stream_serves_nothing) {
    struct damage {
        const char* name;
        void (*apply)(sequence_header&);
        frame_error error;  // on opening (list) or on the first frame (mismatch)
    };
    const damage cases[] = {
        {"horizontal size alone", [](sequence_header& h) { h.horizontal_size_value += 1; },
         frame_error::list},
        {"both sizes with their aligned forms",
         [](sequence_header& h) {
             h.horizontal_size_value -= 16;
             h.aligned_width -= 16;
         },
         frame_error::mismatch},
        {"chroma format", [](sequence_header& h) { h.chroma_format = 2; }, frame_error::mismatch},
        {"frame rate", [](sequence_header& h) { h.frame_rate_code ^= 1; }, frame_error::mismatch},
    };
    for (const char* name : {"mpeg2_closed.m2v", "mpeg2_open.m2v", "ts188.ts"}) {
        staged_input input(fixture(name));
        gop_list list;
        std::vector<std::string> right;
        ASSERT_NO_FATAL_FAILURE(serve_all(input, list, right));
        for (const damage& d : cases) {
            SCOPED_TRACE(std::string(name) + ": " + d.name);
            gop_list damaged = list;
            damaged.sequence_headers.clear();
            for (sequence_header h : list.sequence_headers) {
                d.apply(h);
                damaged.sequence_headers.push_back(h);
            }
            frame_source_options options;
            options.list_path = input.dir().write("damaged.gl", encode_gop_list(damaged));
            frame_status status;
            std::unique_ptr<frame_source> source =
                frame_source::open(input.path(), options, status);
            if (d.error == frame_error::list) {
                EXPECT_FALSE(source);
                EXPECT_EQ(status.error, frame_error::list);
                EXPECT_NE(status.message.find("contradicts itself"), std::string::npos)
                    << status.message;
                continue;
            }
            ASSERT_TRUE(source) << status.message;
            for (int64_t n : {int64_t{0}, list.total_frames - 1}) {
                EXPECT_FALSE(source->get(n, status)) << n;
                EXPECT_EQ(status.error, frame_error::mismatch) << n << ": " << status.message;
                EXPECT_EQ(status.message.rfind("the list does not match the stream at entry ", 0),
                          0u)
                    << status.message;
            }
        }
    }
}

TEST(frame_errors_test, a_sequence_header_changed_after_indexing_is_refused) {
    staged_input input(fixture("mpeg2_closed.m2v"));
    gop_list list;
    std::vector<std::string> right;
    ASSERT_NO_FATAL_FAILURE(serve_all(input, list, right));
    std::vector<uint8_t> bytes = read_file(input.path());
    for (size_t i = 0; i + 8 < bytes.size(); ++i) {
        // The low nibble of byte 7 of every sequence header: frame_rate_code.
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && bytes[i + 3] == 0xB3)
            bytes[i + 7] ^= 0x01;
    }
    temp_dir::write_to(input.path(), bytes);
    std::unique_ptr<frame_source> source = open_source(input.path());
    ASSERT_TRUE(source);
    frame_status status;
    EXPECT_FALSE(source->get(0, status));
    EXPECT_EQ(status.message, "the list does not match the stream at entry 0");
}

// Slice data overwritten (with 0xFF, which can make neither a start code nor a transport
// packet's sync byte): every frame comes back, concealed where damaged, or as an error for that
// frame, and the source serves the undamaged frames afterwards.
TEST(frame_errors_test, damaged_pictures_come_concealed_or_as_errors) {
    staged_input input(fixture("mpeg2_closed.m2v"));
    std::unique_ptr<frame_source> original = open_source(input.path());
    ASSERT_TRUE(original);
    const int64_t count = original->info().frame_count;
    frame_status status;
    const std::string first = frame_md5(*original->get(0, status));
    original.reset();

    std::vector<uint8_t> bytes = read_file(input.path());
    const std::vector<size_t> groups = group_headers(bytes);
    ASSERT_GE(groups.size(), 2u);
    for (size_t i = groups[1] + 400; i < groups[1] + 40000; i += 13) bytes[i] = 0xFF;
    temp_dir::write_to(input.path(), bytes);
    fs::remove(input.dir().path() / "mpeg2_closed.gl");  // indexed again as it is now

    std::unique_ptr<frame_source> source = open_source(input.path());
    ASSERT_TRUE(source);
    int concealed = 0;
    for (int64_t n = count - 1; n >= 0; --n) {
        frame_ref frame = source->get(n, status);
        if (frame) {
            concealed += frame->info.decode_error_flags != 0 ? 1 : 0;
        } else {
            EXPECT_NE(status.error, frame_error::none);
            EXPECT_FALSE(status.message.empty());
        }
    }
    EXPECT_GT(concealed, 0);
    EXPECT_LE(source->info().frame_count, count);
    frame_ref frame = source->get(0, status);
    ASSERT_TRUE(frame) << status.message;
    EXPECT_EQ(frame_md5(*frame), first);
}

}  // namespace
}  // namespace gopscan::testing

namespace gopscan::testing {
namespace {

// Offset of the first picture coding extension at or after `from` in a bare stream.
size_t picture_coding_extension(const std::vector<uint8_t>& bytes, size_t from) {
    for (size_t i = from; i + 8 < bytes.size(); ++i)
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && bytes[i + 3] == 0xB5 &&
            (bytes[i + 4] >> 4) == 8)
            return i;
    return bytes.size();
}

// A picture of the second group made to count twice after the list was made (repeat_first_field
// set, its field order that of the stream's first picture): the count from the second entry
// passes the third entry's first frame by one. Asked for the second entry's last frame, the run
// would number the second group's last frame as the third entry's first; the third entry still
// agrees with its list when counted from its own start, so it must be served with its own
// frames, never with the frame a run from the second entry numbers wrongly.
TEST(frame_errors_test, a_frame_numbered_by_a_run_that_failed_its_check_is_never_served) {
    staged_input input(fixture("mpeg2_closed.m2v"));
    gop_list list;
    std::vector<std::string> right;
    ASSERT_NO_FATAL_FAILURE(serve_all(input, list, right));
    ASSERT_GE(list.entries.size(), 4u);

    std::vector<uint8_t> bytes = read_file(input.path());
    const std::vector<size_t> groups = group_headers(bytes);
    ASSERT_GE(groups.size(), 3u);
    const size_t first = picture_coding_extension(bytes, 0);
    const size_t damaged = picture_coding_extension(bytes, groups[1]);
    ASSERT_LT(damaged, groups[2]);
    bytes[damaged + 7] = static_cast<uint8_t>((bytes[damaged + 7] & 0x7F) |
                                              (bytes[first + 7] & 0x80));  // top_field_first
    bytes[damaged + 7] |= 0x02;                                            // repeat_first_field
    temp_dir::write_to(input.path(), bytes);

    const int64_t third = list.entries[2].first_frame;
    // The run reaches the third entry asked for the second's last frame, or for the third's
    // first frame after a run from the first entry; then the third's first frame is asked again.
    const std::vector<std::vector<int64_t>> orders = {{third - 1, third, third}, {0, third, third}};
    for (const std::vector<int64_t>& order : orders) {
        std::unique_ptr<frame_source> source = open_source(input.path());
        ASSERT_TRUE(source);
        for (int64_t n : order) {
            frame_status status;
            frame_ref frame = source->get(n, status);
            if (frame) {
                EXPECT_EQ(frame_md5(*frame), right[static_cast<size_t>(n)])
                    << "frame " << n << " after " << order.front();
            } else if (n >= third) {
                // The count missed the third entry's start: a mismatch, not a decoding failure.
                EXPECT_EQ(status.error, frame_error::mismatch) << n << ": " << status.message;
            }
        }
    }
}

}  // namespace
}  // namespace gopscan::testing
