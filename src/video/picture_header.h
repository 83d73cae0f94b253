// The picture header with its extensions, as one record. Its parser is in
// picture_header_parser.h: a reader of records needs no bit reader.
#pragma once

#include <cstdint>

namespace gopscan {

enum picture_coding : int32_t { coding_i = 1, coding_p = 2, coding_b = 3, coding_d = 4 };
enum picture_structures : int32_t { top_field = 1, bottom_field = 2, frame_picture = 3 };

// One field per syntax element. A parse always writes the header's own fields and the presence
// flags; an extension's fields only when it is parsed, so a reused record keeps older values.
struct picture_header {
    int32_t temporal_reference;
    int32_t picture_coding_type;
    int32_t vbv_delay;
    int32_t full_pel_forward_vector;
    int32_t forward_f_code;
    int32_t full_pel_backward_vector;
    int32_t backward_f_code;

    bool has_picture_coding_extension;
    int32_t f_code[2][2];
    int32_t intra_dc_precision;
    int32_t picture_structure;
    int32_t top_field_first;
    int32_t frame_pred_frame_dct;
    int32_t concealment_motion_vectors;
    int32_t q_scale_type;
    int32_t intra_vlc_format;
    int32_t alternate_scan;
    int32_t repeat_first_field;
    int32_t chroma_420_type;
    int32_t progressive_frame;
    int32_t composite_display_flag;
    int32_t v_axis;
    int32_t field_sequence;
    int32_t sub_carrier;
    int32_t burst_amplitude;
    int32_t sub_carrier_phase;

    bool has_quant_matrix_extension;
    int32_t load_intra_quantiser_matrix;
    int32_t load_non_intra_quantiser_matrix;
    int32_t load_chroma_intra_quantiser_matrix;
    int32_t load_chroma_non_intra_quantiser_matrix;
    uint16_t intra_quantiser_matrix[64];
    uint16_t non_intra_quantiser_matrix[64];
    uint16_t chroma_intra_quantiser_matrix[64];
    uint16_t chroma_non_intra_quantiser_matrix[64];

    bool has_picture_display_extension;
    int32_t number_of_frame_centre_offsets;
    int32_t frame_centre_horizontal_offset[3];
    int32_t frame_centre_vertical_offset[3];

    bool has_picture_spatial_scalable_extension;
    int32_t lower_layer_temporal_reference;
    int32_t lower_layer_horizontal_offset;
    int32_t lower_layer_vertical_offset;
    int32_t spatial_temporal_weight_code_table_index;
    int32_t lower_layer_progressive_frame;
    int32_t lower_layer_deinterlaced_field_select;

    bool has_picture_temporal_scalable_extension;
    int32_t reference_select_code;
    int32_t forward_temporal_reference;
    int32_t backward_temporal_reference;

    bool has_copyright_extension;
    int32_t copyright_flag;
    int32_t copyright_identifier;
    int32_t original_or_copy;
    int32_t reserved;
    int32_t copyright_number_1;
    int32_t copyright_number_2;
    int32_t copyright_number_3;
};

}  // namespace gopscan
