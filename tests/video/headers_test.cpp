// The sequence and picture header parsers on hand-written headers.
#include <gtest/gtest.h>

#include "support/bit_writer.h"
#include "support/memory_source.h"
#include "video/picture_header_parser.h"
#include "video/sequence_header_parser.h"

namespace gopscan::testing {
namespace {

// A stream positioned just after the start code that `bytes` begins with.
std::unique_ptr<video_stream> after_start_code(const std::vector<uint8_t>& bytes) {
    auto stream = std::make_unique<video_stream>();
    stream->attach(std::make_unique<memory_source>(bytes));
    // The 32 bits are the 00 00 01 prefix and the id byte. The parsers under test start at the
    // first field behind them, so `bytes` must begin with a start code.
    stream->skip_bits(32);
    return stream;
}

// clang-format off
bit_writer sequence_header_bits(uint32_t width, uint32_t height) {
    // The fields behind the start code add up to 64 bits, so the header ends on a byte boundary. A
    // width or height takes only its low 12 bits here; larger sizes need the sequence extension.
    bit_writer w;
    w.start_code(0xB3).put(width, 12).put(height, 12).put(2, 4).put(3, 4)   // sizes, aspect, rate
     .put(5000, 18).put(1, 1).put(112, 10).put(0, 1)                       // bit rate, marker, vbv, cpf
     .put(0, 1).put(0, 1);                                                 // no matrices
    return w;
}

// Besides the two parameters, the extension carries the high bits of two header fields: 1 for the
// bit rate and 2 for the vbv buffer size. The expected sums in the tests depend on these constants
// and on the 5000 and 112 of the base header.
bit_writer& sequence_extension(bit_writer& w, uint32_t progressive, uint32_t horizontal_extension = 0) {
    return w.start_code(0xB5).put(1, 4).put(0x48, 8).put(progressive, 1).put(1, 2)
            .put(horizontal_extension, 2).put(0, 2).put(1, 12).put(1, 1).put(2, 8)
            .put(0, 1).put(0, 2).put(0, 5);
}

bit_writer& display_extension(bit_writer& w) {
    // The 0 after the video format 5 says that no colour description follows, so the display width
    // comes next, parted from the height by a marker bit.
    return w.start_code(0xB5).put(2, 4).put(5, 3).put(0, 1).put(704, 14).put(1, 1).put(480, 14);
}
// clang-format on

struct aligned_case {
    // `progressive` reaches the stream only through the sequence extension; without one it just
    // appears in the printed case name.
    uint32_t width, height, progressive;
    bool extension;
    int32_t aligned_width, aligned_height;
};

void PrintTo(const aligned_case& c, std::ostream* os) {
    *os << c.width << "x" << c.height << (c.extension ? " mpeg2 progressive " : " mpeg1 ")
        << c.progressive;
}

class aligned_sizes : public ::testing::TestWithParam<aligned_case> {};

// Widths round up to 16: 1366 becomes 86 * 16 = 1376. Heights round to 16 when progressive and to
// 32 when interlaced: 720 is 45 * 16 and stays, but interlaced it becomes 23 * 32 = 736. For 1080
// both give 1088. The MPEG-1 height 290 becomes 304, where rounding to 32 would give 320.
TEST_P(aligned_sizes, round_up_to_macroblocks_and_interlaced_row_pairs) {
    const aligned_case& c = GetParam();
    bit_writer w = sequence_header_bits(c.width, c.height);
    if (c.extension) sequence_extension(w, c.progressive);
    w.start_code(0xB8);
    auto stream = after_start_code(w.data());
    sequence_header h{};
    EXPECT_EQ(read_sequence_header(*stream, h), 1);
    EXPECT_EQ(h.aligned_width, c.aligned_width);
    EXPECT_EQ(h.aligned_height, c.aligned_height);
    EXPECT_EQ(progressive_flag_of(h), !c.extension || c.progressive == 1);
    EXPECT_EQ(stream->show_bits(32), 0x000001B8u);  // stands at the next other start code
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(table, aligned_sizes, ::testing::Values(
    aligned_case{352, 288, 1, false, 352, 288},
    aligned_case{352, 290, 0, false, 352, 304},   // MPEG-1 counts as progressive
    aligned_case{1280, 720, 0, true, 1280, 736},
    aligned_case{1280, 720, 1, true, 1280, 720},
    aligned_case{1920, 1080, 0, true, 1920, 1088},
    aligned_case{1920, 1080, 1, true, 1920, 1088},
    aligned_case{1366, 768, 1, true, 1376, 768}));
// clang-format on

TEST(read_sequence_header, adds_the_extension_bits_and_reads_extensions_only_before_user_data) {
    bit_writer w = sequence_header_bits(0, 576);
    // The base width is 0, so the whole size comes from the extension: 1 << 12 = 4096.
    sequence_extension(w, 0, 1);
    w.start_code(0xB5).put(9, 4);  // an unknown extension is passed over
    display_extension(w);
    auto stream = after_start_code(w.data());
    sequence_header h{};
    read_sequence_header(*stream, h);
    EXPECT_EQ(h.horizontal_size_value, 4096);
    EXPECT_EQ(h.bit_rate_value, 5000 + (1 << 18));
    EXPECT_EQ(h.vbv_buffer_size_value, 112 + (2 << 10));
    EXPECT_EQ(h.has_sequence_extension, 1);
    EXPECT_EQ(h.has_sequence_display_extension, 1);
    EXPECT_EQ(h.video_format, 5);
    EXPECT_EQ(h.display_horizontal_size, 704);
    EXPECT_EQ(h.display_vertical_size, 480);

    // User data ends the run of extensions: the display extension behind it must leave no trace in
    // `g`, and the reader must stop at the B2 start code.
    bit_writer behind_user_data = sequence_header_bits(720, 576);
    behind_user_data.start_code(0xB2).bytes({1, 2, 3});
    display_extension(behind_user_data);
    auto second = after_start_code(behind_user_data.data());
    sequence_header g{};
    g.display_horizontal_size = 99;  // kept: the extension is not parsed
    read_sequence_header(*second, g);
    EXPECT_EQ(g.has_sequence_display_extension, 0);
    EXPECT_EQ(g.display_horizontal_size, 99);
    EXPECT_EQ(second->show_bits(32), 0x000001B2u);
}

// clang-format off
bit_writer picture_bits(uint32_t type) {
    bit_writer w;
    w.start_code(0x00).put(5, 10).put(type, 3).put(0xFFFF, 16);
    // Types 2 and 3 carry a forward full-pel flag and f_code 3, and type 3 also a backward pair
    // with f_code 4. Type 1 has neither. The bits for extra information are left to the caller.
    if (type == 2 || type == 3) w.put(1, 1).put(3, 3);
    if (type == 3) w.put(1, 1).put(4, 3);
    return w;
}

bit_writer& coding_extension(bit_writer& w, uint32_t structure, uint32_t tff, uint32_t rff) {
    // The digits of 0x1234 are the four f_codes in stream order, so f_code[0][1] is 2. A structure
    // of 1 is a top field, 2 a bottom field and 3 a frame.
    return w.start_code(0xB5).put(8, 4).put(0x1234, 16).put(0, 2).put(structure, 2).put(tff, 1)
            .put(0, 5).put(rff, 1).put(0, 1).put(1, 1).put(0, 1);  // .., progressive_frame 1
}
// clang-format on

TEST(read_picture_header, reads_the_coding_type_fields_extra_information_and_extensions) {
    bit_writer w = picture_bits(3);
    // Each extra byte is announced by a 1 bit, and the closing 0 ends the list.
    w.put(1, 1).put(0xAB, 8).put(1, 1).put(0xCD, 8).put(0, 1);  // extra_information_picture
    w.start_code(0xB2).bytes({0x10, 0x20});                     // user data is passed over
    w.start_code(0xB5).put(1, 4);  // a sequence extension is passed over
    // The coding extension has to precede the display extension, since the number of centre
    // offsets follows from its structure and repeat flag. A frame that repeats a field has three,
    // hence the three pairs written next.
    coding_extension(w, 3, 1, 1);
    w.start_code(0xB5)
        .put(7, 4)
        .put(0x1111, 16)
        .put(1, 1)
        .put(0x2222, 16)
        .put(1, 1)  // display
        .put(0x3333, 16)
        .put(1, 1)
        .put(0x4444, 16)
        .put(1, 1)
        .put(0x5555, 16)
        .put(1, 1)
        .put(0x6666, 16)
        .put(1, 1);
    w.start_code(0x01);
    auto stream = after_start_code(w.data());
    picture_header h{};
    const int32_t interlaced = 0;
    EXPECT_EQ(read_picture_header(*stream, h, interlaced), 1);
    EXPECT_EQ(h.temporal_reference, 5);
    EXPECT_EQ(h.picture_coding_type, 3);
    EXPECT_EQ(h.forward_f_code, 3);
    EXPECT_EQ(h.full_pel_backward_vector, 1);
    EXPECT_EQ(h.backward_f_code, 4);
    EXPECT_TRUE(h.has_picture_coding_extension);
    EXPECT_EQ(h.f_code[0][1], 2);
    EXPECT_EQ(h.top_field_first, 1);
    EXPECT_EQ(h.repeat_first_field, 1);
    EXPECT_EQ(h.progressive_frame, 1);
    EXPECT_TRUE(h.has_picture_display_extension);
    EXPECT_EQ(h.number_of_frame_centre_offsets, 3);  // an interlaced frame repeating a field
    // The pairs are written horizontal first, each value followed by a marker bit. The second pair
    // is 0x3333, 0x4444 and the third starts with 0x5555, so a missed marker would shift these
    // values.
    EXPECT_EQ(h.frame_centre_vertical_offset[1], 0x4444);
    EXPECT_EQ(h.frame_centre_horizontal_offset[2], 0x5555);
    EXPECT_EQ(stream->show_bits(32), 0x00000101u);

    auto intra = after_start_code(picture_bits(1).start_code(0x01).data());
    picture_header i{};
    // A stale value from an earlier picture must be cleared, because a type 1 header has no
    // forward f_code to overwrite it.
    i.forward_f_code = 9;
    read_picture_header(*intra, i, interlaced);
    EXPECT_EQ(i.forward_f_code, 0);
    EXPECT_FALSE(i.has_picture_coding_extension);
}

struct pairing_case {
    const char* name;
    uint32_t second_structure;
    uint32_t second_reference;
    bool second_has_extension;
    bool result;
    // Compared only when `result` is true, so the 0 in the row without a coding extension is never
    // checked.
    uint32_t code_after;  // what the reader shows next
};

void PrintTo(const pairing_case& c, std::ostream* os) { *os << c.name; }

class second_field : public ::testing::TestWithParam<pairing_case> {};

// A true result doesn't by itself mean a pair; the reader's position tells the cases apart. After
// a partner it stands at that field's first slice, 0x101. After a picture that is no partner it is
// back at that picture's own start code, 0x100, ready to be read again.
TEST_P(second_field, pairs_or_goes_back) {
    const pairing_case& c = GetParam();
    bit_writer w = picture_bits(1);
    // The first picture is a top field with temporal reference 5 and one short slice, which the
    // search has to pass to reach the second picture.
    coding_extension(w, 1, 1, 0).start_code(0x01).bytes({9, 9});
    w.start_code(0x00).put(c.second_reference, 10).put(1, 3).put(0xFFFF, 16).put(0, 1);
    if (c.second_has_extension) coding_extension(w, c.second_structure, 1, 0);
    w.start_code(0x01).bytes({7, 7}).start_code(0xB8);
    auto stream = after_start_code(w.data());
    picture_header first{};
    const int32_t interlaced = 0;
    // Reading the first header fills `first`, against which the second is matched, and moves the
    // reader on to the slice where the search begins.
    read_picture_header(*stream, first, interlaced);
    picture_header next{};
    picture_ahead ahead;
    EXPECT_EQ(find_second_field(*stream, interlaced, first, next, ahead), c.result);
    if (c.result) EXPECT_EQ(stream->show_bits(32), c.code_after);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(table, second_field, ::testing::Values(
    pairing_case{"bottom_after_top_is_the_partner",   2, 5, true,  true,  0x00000101},
    pairing_case{"frame_with_another_reference",      3, 6, true,  true,  0x00000100},
    pairing_case{"no_coding_extension",               2, 5, false, false, 0}));
// clang-format on

}  // namespace
}  // namespace gopscan::testing
