// Sequence header records written back as stream bytes parse into the same records.
#include "frames/sequence_bytes.h"

#include <gtest/gtest.h>

#include <cstring>

#include "goplist/gop_list_reader.h"
#include "support/memory_source.h"
#include "support/temp_dir.h"
#include "video/sequence_header_parser.h"

namespace gopscan::testing {
namespace {

// Checks that a sequence header record survives being written as stream bytes and read again.
// sequence_header_bytes makes the bytes, and parse_back puts them in an in-memory video_stream,
// takes off the 32-bit start code and lets read_sequence_header fill a zeroed record. Both tests
// compare whole records with memcmp, so a field that the parser leaves alone has to be zero in the
// original too.
sequence_header parse_back(const std::vector<uint8_t>& bytes) {
    video_stream stream;
    stream.attach(std::make_unique<memory_source>(bytes));
    EXPECT_TRUE(stream.next_start_code());
    EXPECT_EQ(stream.read_bits(32), sequence_header_code);
    sequence_header parsed{};
    read_sequence_header(stream, parsed);
    return parsed;
}

TEST(sequence_bytes_test, every_recorded_header_parses_back_into_itself) {
    int headers = 0;
    for (const auto& entry : std::filesystem::directory_iterator(test_data("expected"))) {
        if (entry.path().extension() != ".gl") continue;
        gop_list list;
        std::string reason;
        ASSERT_TRUE(read_gop_list(entry.path().string(), list, reason)) << reason;
        for (const sequence_header& header : list.sequence_headers) {
            const sequence_header parsed = parse_back(sequence_header_bytes(header));
            EXPECT_EQ(std::memcmp(&parsed, &header, sizeof header), 0) << entry.path();
            ++headers;
        }
    }
    // Without this, a directory with no lists in it would pass with nothing compared.
    EXPECT_GT(headers, 0);
}

TEST(sequence_bytes_test, matrices_display_and_scalable_extensions_parse_back) {
    sequence_header header{};
    // 0x2780 needs 14 bits: the sequence header carries the low 12, 0x780, and the extension the 2
    // above them. The bit rate and buffer size below likewise fill their 30 and 18 bits.
    header.horizontal_size_value = 0x2780;  // high bits through the extension
    header.vertical_size_value = 1088;
    header.aspect_ratio_information = 3;
    header.frame_rate_code = 4;
    header.bit_rate_value = 0x3FFFFFFF;
    header.vbv_buffer_size_value = 0x3FFFF;
    header.load_intra_quantiser_matrix = 1;
    header.load_non_intra_quantiser_matrix = 1;
    // One matrix rises from 8 and the other falls from 255, so swapped matrices or a changed order
    // would show.
    for (int i = 0; i < 64; ++i) {
        header.intra_quantiser_matrix[i] = static_cast<uint16_t>(8 + i);
        header.non_intra_quantiser_matrix[i] = static_cast<uint16_t>(255 - i);
    }
    header.has_sequence_extension = 1;
    header.profile_and_level_indication = 0x44;
    header.chroma_format = 2;
    header.frame_rate_extension_n = 1;
    header.frame_rate_extension_d = 3;
    header.has_sequence_display_extension = 1;
    header.video_format = 2;
    header.colour_description = 1;
    header.colour_primaries = 1;
    header.transfer_characteristics = 1;
    header.matrix_coefficients = 1;
    header.display_horizontal_size = 1920;
    header.display_vertical_size = 1080;
    header.has_sequence_scalable_extension = 1;
    // Mode 1 is spatial scalability, the mode whose syntax carries the lower layer sizes and
    // subsampling factors set below.
    header.scalable_mode = 1;
    header.layer_id = 3;
    header.lower_layer_prediction_horizontal_size = 960;
    header.lower_layer_prediction_vertical_size = 544;
    header.horizontal_subsampling_factor_m = 1;
    header.horizontal_subsampling_factor_n = 2;
    header.vertical_subsampling_factor_m = 1;
    header.vertical_subsampling_factor_n = 2;
    // The stream has no such fields: the parser derives them, and both sizes are already multiples
    // of 16.
    header.aligned_width = 0x2780;
    header.aligned_height = 1088;
    const sequence_header parsed = parse_back(sequence_header_bytes(header));
    EXPECT_EQ(std::memcmp(&parsed, &header, sizeof header), 0);
}

}  // namespace
}  // namespace gopscan::testing
