// The sequence header with its extensions, as one record, and the start codes of the headers.
// Its parser is in sequence_header_parser.h: a reader of lists needs no bit reader.
#pragma once

#include <cstdint>
#include <type_traits>

namespace gopscan {

inline constexpr uint32_t picture_start_code = 0x00000100;
inline constexpr uint32_t user_data_start_code = 0x000001B2;
inline constexpr uint32_t sequence_header_code = 0x000001B3;
inline constexpr uint32_t extension_start_code = 0x000001B5;
inline constexpr uint32_t sequence_end_code = 0x000001B7;
inline constexpr uint32_t group_start_code = 0x000001B8;

// One field per syntax element. A parse writes only the elements the stream carries (plus the
// presence flags and the aligned sizes), so a reused record keeps an earlier header's values in
// the rest; the GOP list compares and copies whole records, those values included. Sizes, bit
// rate and VBV size hold the sequence extension's high bits added in.
struct sequence_header {
    int32_t horizontal_size_value;
    int32_t vertical_size_value;
    int32_t aligned_width;
    int32_t aligned_height;
    int32_t aspect_ratio_information;
    int32_t frame_rate_code;
    int32_t bit_rate_value;
    int32_t vbv_buffer_size_value;
    int32_t constrained_parameters_flag;
    int32_t load_intra_quantiser_matrix;
    uint16_t intra_quantiser_matrix[64];  // in the order transmitted (zigzag scan)
    int32_t load_non_intra_quantiser_matrix;
    uint16_t non_intra_quantiser_matrix[64];
    int32_t has_sequence_extension;
    int32_t profile_and_level_indication;
    int32_t progressive_sequence;
    int32_t chroma_format;
    int32_t low_delay;
    int32_t frame_rate_extension_n;
    int32_t frame_rate_extension_d;
    int32_t has_sequence_display_extension;
    int32_t video_format;
    int32_t colour_description;
    int32_t colour_primaries;
    int32_t transfer_characteristics;
    int32_t matrix_coefficients;
    int32_t display_horizontal_size;
    int32_t display_vertical_size;
    int32_t has_sequence_scalable_extension;
    int32_t scalable_mode;
    int32_t layer_id;
    int32_t lower_layer_prediction_horizontal_size;
    int32_t lower_layer_prediction_vertical_size;
    int32_t horizontal_subsampling_factor_m;
    int32_t horizontal_subsampling_factor_n;
    int32_t vertical_subsampling_factor_m;
    int32_t vertical_subsampling_factor_n;
    int32_t picture_mux_enable;
    int32_t mux_to_progressive_sequence;
    int32_t picture_mux_order;
    int32_t picture_mux_factor;
};

// Records are compared byte for byte, so they must hold no padding.
static_assert(std::has_unique_object_representations_v<sequence_header>);
static_assert(sizeof(sequence_header) == 39 * 4 + 2 * 128);

// The progressive flag for picture parsing: progressive_sequence when the header had a sequence
// extension, else true (MPEG-1 is progressive).
bool progressive_flag_of(const sequence_header& header);

}  // namespace gopscan
