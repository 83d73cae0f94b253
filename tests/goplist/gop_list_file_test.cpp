// The list file's exact bytes.
#include "goplist/gop_list_file.h"

#include <gtest/gtest.h>

#include <cstring>

#include "goplist/gop_list_reader.h"
#include "support/temp_dir.h"

namespace gopscan::testing {
namespace {

sequence_header mpeg1_header() {
    sequence_header h{};
    h.horizontal_size_value = 352;
    h.vertical_size_value = 288;
    h.aligned_width = 352;
    h.aligned_height = 288;
    h.aspect_ratio_information = 1;
    h.frame_rate_code = 3;
    h.bit_rate_value = 2875;
    h.vbv_buffer_size_value = 20;
    return h;
}

TEST(encode_gop_list, lays_out_a_one_entry_list_in_140_bytes) {
    gop_list list;
    list.stream_size = 0x0102030405;
    list.total_frames = 12;
    list.entries = {{.offset = 0x1234, .first_frame = 0, .frame_count = -1, .sequence_header = 0}};
    list.sequence_headers = {mpeg1_header()};

    // clang-format off
    const std::vector<uint8_t> expected = {
        'G', 'O', 'P', '_', 'L', 'I', 'S', 'T',  0, 0, 0, 0, 0, 0, 0, 0,        // signature
        '0', '0', '0', '0', '0', '0', '0', '3',  0, 0, 0, 0, 0, 0, 0, 0,        // version
        0x05, 0x04, 0x03, 0x02, 0x01, 0, 0, 0,                                   // stream_size
        12, 0, 0, 0, 0, 0, 0, 0,                                                 // total_frames
        1, 0, 0, 0,                                                              // entry_count
        1, 0, 0, 0,                                                              // sequence_header_count
        0x34, 0x12, 0, 0, 0, 0, 0, 0,                                            // offset
        0, 0, 0, 0, 0, 0, 0, 0,                                                  // first_frame
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,                          // frame_count -1
        0, 0, 0, 0,                                                              // sequence header 0
        0x60, 0x01, 0, 0,  0x20, 0x01, 0, 0,                                     // 352 x 288
        0x60, 0x01, 0, 0,  0x20, 0x01, 0, 0,                                     // aligned
        1, 0, 0, 0,  3, 0, 0, 0,                                                 // aspect, frame rate
        0x3B, 0x0B, 0, 0,  20, 0, 0, 0,                                          // bit rate, vbv
        0, 0, 0, 0,                                                              // constrained
        0, 0, 0, 0,  0, 0, 0, 0,                                                 // no matrices
        0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,                                    // no extensions
    };
    // clang-format on
    EXPECT_EQ(encode_gop_list(list), expected);
}

TEST(encode_sequence_header, writes_matrices_and_extension_groups_only_when_flagged) {
    sequence_header h = mpeg1_header();
    std::vector<uint8_t> plain;
    encode_sequence_header(h, plain);
    EXPECT_EQ(plain.size(), 56u);

    h.load_intra_quantiser_matrix = 1;
    for (int i = 0; i < 64; ++i)
        h.intra_quantiser_matrix[i] = static_cast<uint16_t>(0x100 + i);  // low byte kept
    h.has_sequence_extension = 1;
    h.progressive_sequence = 1;
    std::vector<uint8_t> with_matrix;
    encode_sequence_header(h, with_matrix);
    ASSERT_EQ(with_matrix.size(), 56u + 64 + 24);
    EXPECT_EQ(with_matrix[40], 0);           // the matrix follows its load flag at 36 ..
    EXPECT_EQ(with_matrix[103], 63);         // .. and ends before the non-intra flag
    EXPECT_EQ(with_matrix[104 + 4], 1);      // has_sequence_extension
    EXPECT_EQ(with_matrix[104 + 8 + 4], 1);  // progressive_sequence, second field of the group

    h.load_non_intra_quantiser_matrix = 1;
    h.has_sequence_display_extension = 1;
    h.has_sequence_scalable_extension = 1;
    std::vector<uint8_t> everything;
    encode_sequence_header(h, everything);
    EXPECT_EQ(everything.size(), 284u);
}

TEST(write_gop_list, replaces_an_existing_list_whole) {
    temp_dir dir;
    const std::string path = dir.write("clip.gl", std::vector<uint8_t>(1000, 0xAA));
    gop_list list;
    list.entries = {{0, 0, 1, 0}};
    list.sequence_headers = {mpeg1_header()};
    ASSERT_TRUE(write_gop_list(list, path));
    EXPECT_EQ(read_file(path), encode_gop_list(list));
    // Nothing but the list is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    EXPECT_FALSE(write_gop_list(list, (dir.path() / "missing" / "clip.gl").string()));
}

// Record `i` of a long run whose sizes vary with i, holding zero wherever its file form holds
// nothing, so that it reads back as itself.
sequence_header varied_header(int32_t i) {
    sequence_header h = mpeg1_header();
    h.horizontal_size_value = i;
    h.aligned_width = (i + 15) & ~15;  // a record agrees with itself, or the reader refuses it
    h.load_intra_quantiser_matrix = i % 3 == 0;
    if (h.load_intra_quantiser_matrix) {
        for (int k = 0; k < 64; ++k)
            h.intra_quantiser_matrix[k] = static_cast<uint16_t>(i + k) & 0xFF;
    }
    h.has_sequence_extension = i % 2;
    if (h.has_sequence_extension) h.frame_rate_extension_d = i;
    h.has_sequence_scalable_extension = i % 5 == 0;
    if (h.has_sequence_scalable_extension) h.picture_mux_factor = -i;
    return h;
}

bool same_record(const sequence_header& a, const sequence_header& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;  // the record has no padding
}

// Enough rows and records to fill several of the blocks a list keeps them in, and the buffer the
// writer fills: each is read back where it was put, by index and in order, and the file holds
// exactly what the reader takes back.
TEST(write_gop_list, a_list_of_many_blocks_reads_back_whole) {
    constexpr int32_t entry_count = 70000;
    constexpr int32_t record_count = 20000;
    gop_list list;
    for (int32_t i = 0; i < entry_count; ++i)
        list.entries.push_back({int64_t{i} << 20, i, 1, i % record_count});
    list.total_frames = entry_count;
    size_t record_bytes = 0;
    for (int32_t i = 0; i < record_count; ++i) {
        list.sequence_headers.push_back(varied_header(i));
        record_bytes += sequence_header_record_size(varied_header(i));
    }
    ASSERT_EQ(list.entries.size(), size_t{entry_count});
    ASSERT_EQ(list.sequence_headers.size(), size_t{record_count});
    EXPECT_EQ(list.entries[entry_count - 1].offset, int64_t{entry_count - 1} << 20);
    for (int32_t i = 0; i < record_count; i += 7)
        EXPECT_TRUE(same_record(list.sequence_headers[static_cast<size_t>(i)], varied_header(i)))
            << "record " << i;
    int32_t walked = 0;
    for (const sequence_header& h : list.sequence_headers)
        ASSERT_TRUE(same_record(h, varied_header(walked++))) << "record " << walked - 1;
    EXPECT_EQ(walked, record_count);

    temp_dir dir;
    const std::string path = (dir.path() / "clip.gl").string();
    ASSERT_TRUE(write_gop_list(list, path));
    const std::vector<uint8_t> bytes = read_file(path);
    EXPECT_EQ(bytes.size(), 56 + 28 * size_t{entry_count} + record_bytes);
    EXPECT_EQ(bytes, encode_gop_list(list));
    gop_list decoded;
    std::string reason;
    ASSERT_TRUE(decode_gop_list(bytes, decoded, reason)) << reason;
    EXPECT_EQ(decoded.entries, list.entries);
    walked = 0;
    for (const sequence_header& h : decoded.sequence_headers)
        ASSERT_TRUE(same_record(h, varied_header(walked++))) << "record " << walked - 1;
}

}  // namespace
}  // namespace gopscan::testing
