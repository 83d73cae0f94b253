// Parsing of sequence headers and the sequence-level extensions.
#include "video/sequence_header_parser.h"

namespace gopscan {

namespace {

// Adds the high bits that a sequence extension carries. A stream may repeat the extension,
// adding them again: the sum wraps as the 32-bit field does instead of overflowing.
void add_high_bits(int32_t& field, int32_t bits) {
    field = static_cast<int32_t>(static_cast<uint32_t>(field) + static_cast<uint32_t>(bits));
}

// Rounds up to a multiple of `unit`, a power of two, wrapping in the same way.
int32_t round_up(int32_t value, uint32_t unit) {
    // Adding `unit - 1` and clearing the low bits leaves exact multiples alone: with 16, 1080
    // becomes 1095 and then 1088, while 1088 stays 1088.
    return static_cast<int32_t>((static_cast<uint32_t>(value) + unit - 1) & ~(unit - 1));
}

// Expects the low parts of the sizes and rates already in `h` from the header, since it adds to
// them rather than assigning.
void read_sequence_extension(video_stream& stream, sequence_header& h) {
    h.has_sequence_extension = 1;
    h.profile_and_level_indication = read_element(stream, 8);
    h.progressive_sequence = read_element(stream, 1);
    h.chroma_format = read_element(stream, 2);
    // The header supplied the low 12 bits, so these two land on bits 12 and 13: a 1 here over a
    // low part of 0 gives 4096.
    add_high_bits(h.horizontal_size_value, read_element(stream, 2) << 12);
    add_high_bits(h.vertical_size_value, read_element(stream, 2) << 12);
    // 18 low bits and 12 high ones make a 30-bit value; the buffer size below joins 10 and 8 in
    // the same way.
    add_high_bits(h.bit_rate_value, read_element(stream, 12) << 18);
    stream.skip_bits(1);  // marker_bit
    add_high_bits(h.vbv_buffer_size_value, read_element(stream, 8) << 10);
    h.low_delay = read_element(stream, 1);
    h.frame_rate_extension_n = read_element(stream, 2);
    h.frame_rate_extension_d = read_element(stream, 5);
}

void read_sequence_display_extension(video_stream& stream, sequence_header& h) {
    h.has_sequence_display_extension = 1;
    h.video_format = read_element(stream, 3);
    h.colour_description = read_element(stream, 1);
    // The three codes are in the stream only when the flag is set. Otherwise the record keeps its
    // older values, so the flag has to be checked before they are used.
    if (h.colour_description) {
        h.colour_primaries = read_element(stream, 8);
        h.transfer_characteristics = read_element(stream, 8);
        h.matrix_coefficients = read_element(stream, 8);
    }
    h.display_horizontal_size = read_element(stream, 14);
    stream.skip_bits(1);  // marker_bit
    h.display_vertical_size = read_element(stream, 14);
}

void read_sequence_scalable_extension(video_stream& stream, sequence_header& h) {
    constexpr int32_t spatial_scalability = 1;
    constexpr int32_t temporal_scalability = 3;
    h.has_sequence_scalable_extension = 1;
    h.scalable_mode = read_element(stream, 2);
    h.layer_id = read_element(stream, 4);
    // Only these two modes carry further fields; for the others the mode and layer id are all that
    // is read.
    if (h.scalable_mode == spatial_scalability) {
        h.lower_layer_prediction_horizontal_size = read_element(stream, 14);
        stream.skip_bits(1);  // marker_bit
        h.lower_layer_prediction_vertical_size = read_element(stream, 14);
        h.horizontal_subsampling_factor_m = read_element(stream, 5);
        h.horizontal_subsampling_factor_n = read_element(stream, 5);
        h.vertical_subsampling_factor_m = read_element(stream, 5);
        h.vertical_subsampling_factor_n = read_element(stream, 5);
    } else if (h.scalable_mode == temporal_scalability) {
        h.picture_mux_enable = read_element(stream, 1);
        if (h.picture_mux_enable) h.mux_to_progressive_sequence = read_element(stream, 1);
        h.picture_mux_order = read_element(stream, 3);
        h.picture_mux_factor = read_element(stream, 3);
    }
}

}  // namespace

// The reader must stand just behind the sequence start code. It is left at the first start code
// that is not an extension, or at the end of the data.
int read_sequence_header(video_stream& stream, sequence_header& h) {
    // Assigned, not added, so a reused record drops the high bits of an earlier extension.
    h.horizontal_size_value = read_element(stream, 12);
    h.vertical_size_value = read_element(stream, 12);
    h.aspect_ratio_information = read_element(stream, 4);
    h.frame_rate_code = read_element(stream, 4);
    h.bit_rate_value = read_element(stream, 18);
    stream.skip_bits(1);  // marker_bit
    h.vbv_buffer_size_value = read_element(stream, 10);
    h.constrained_parameters_flag = read_element(stream, 1);
    h.load_intra_quantiser_matrix = read_element(stream, 1);
    // With the flag clear, the array keeps whatever the record held before.
    if (h.load_intra_quantiser_matrix) read_quantiser_matrix(stream, h.intra_quantiser_matrix);
    h.load_non_intra_quantiser_matrix = read_element(stream, 1);
    if (h.load_non_intra_quantiser_matrix)
        read_quantiser_matrix(stream, h.non_intra_quantiser_matrix);

    // Cleared before the loop because the extensions' own fields are not: in a reused record only
    // these flags tell which fields belong to this header.
    h.has_sequence_extension = 0;
    h.has_sequence_display_extension = 0;
    h.has_sequence_scalable_extension = 0;
    // Only extensions directly behind the header count: user data ends the loop, so an
    // extension after it is not parsed.
    while (stream.next_start_code() && stream.show_bits(32) == extension_start_code) {
        // The loop condition only peeked at the start code; it must be consumed before the 4-bit
        // identifier behind it can be read.
        stream.skip_bits(32);
        switch (stream.read_bits(4)) {
            case 1:
                read_sequence_extension(stream, h);
                break;
            case 2:
                read_sequence_display_extension(stream, h);
                break;
            case 5:
                read_sequence_scalable_extension(stream, h);
                break;
            default:
                break;  // the search for the next start code passes over it
        }
    }

    // Computed after the loop, once an extension has added its high bits to the sizes.
    h.aligned_width = round_up(h.horizontal_size_value, 16);
    bool interlaced = h.has_sequence_extension == 1 && h.progressive_sequence == 0;
    // Interlaced heights go to a multiple of 32 so that each field has whole 16-line macroblock
    // rows: 720 lines stay 720 when progressive but become 736 when interlaced.
    h.aligned_height = round_up(h.vertical_size_value, interlaced ? 32 : 16);
    return 1;
}

// Without the extension `progressive_sequence` may be left from an earlier header, so it is not
// consulted; such a stream is MPEG-1, which has progressive frames only.
bool progressive_flag_of(const sequence_header& header) {
    return header.has_sequence_extension == 1 ? header.progressive_sequence != 0 : true;
}

}  // namespace gopscan
