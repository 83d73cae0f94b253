// Hand-made video elementary streams.
#include "support/es_builder.h"

namespace gopscan::testing {

// clang-format off
es_builder& es_builder::sequence(const sequence_fields& f) {
    // The header has room only for the low 12 bits of each dimension, the low 18 of the bit rate
    // and the low 10 of the buffer size. Anything above is lost unless the sequence extension
    // below carries it.
    out_.start_code(0xB3)
        .put(f.width & 0xFFF, 12)              // horizontal_size_value
        .put(f.height & 0xFFF, 12)             // vertical_size_value
        .put(f.aspect, 4)                      // aspect_ratio_information
        .put(f.frame_rate_code, 4)             // frame_rate_code
        .put(f.bit_rate & 0x3FFFF, 18)         // bit_rate_value
        .put(1, 1)                             // marker_bit
        .put(f.vbv_buffer_size & 0x3FF, 10)    // vbv_buffer_size_value
        .put(0, 1)                             // constrained_parameters_flag
        .put(f.intra_matrix, 1);               // load_intra_quantiser_matrix
    if (f.intra_matrix) {
        // Sends 64 ascending entries, 8 to 71, so no entry is zero and the matrix cannot imitate a
        // start code.
        for (uint32_t i = 0; i < 64; ++i) out_.put(8 + i, 8);
    }
    // Closes the header on a byte boundary: 64 bits without the matrix, 576 with it, so no padding
    // comes before the next start code.
    out_.put(0, 1);                            // load_non_intra_quantiser_matrix
    // The extension holds the high bits: a width of 4100 is sent as 4 in the header and 1 here.
    // Two bits are kept, so dimensions from 16384 up wrap.
    if (f.mpeg2) {
        out_.start_code(0xB5)
            .put(1, 4)                         // extension_start_code_identifier: sequence
            .put(0x48, 8)                      // profile_and_level_indication
            .put(f.progressive_sequence, 1)    // progressive_sequence
            .put(1, 2)                         // chroma_format 4:2:0
            .put(f.width >> 12, 2)             // horizontal_size_extension
            .put(f.height >> 12, 2)            // vertical_size_extension
            .put(f.bit_rate >> 18, 12)         // bit_rate_extension
            .put(1, 1)                         // marker_bit
            .put(f.vbv_buffer_size >> 10, 8)   // vbv_buffer_size_extension
            .put(0, 1)                         // low_delay
            .put(0, 2)                         // frame_rate_extension_n
            .put(0, 5);                        // frame_rate_extension_d
    }
    return *this;
}

es_builder& es_builder::group(bool closed_gop, bool broken_link) {
    // These 27 bits end inside a byte; its low five bits stay zero and the next start code begins
    // on the byte after.
    out_.start_code(0xB8)
        .put(0, 25)                            // time_code
        .put(closed_gop, 1)                    // closed_gop
        .put(broken_link, 1);                  // broken_link
    return *this;
}

es_builder& es_builder::picture(const picture_fields& f) {
    // The reference is cut to 10 bits, so 1024 is written as 0.
    out_.start_code(0x00)
        .put(f.temporal_reference, 10)         // temporal_reference
        .put(f.coding_type, 3)                 // picture_coding_type
        .put(0xFFFF, 16);                      // vbv_delay
    // P and B pictures carry the forward pair, and B pictures the backward pair too. The header is
    // thus 30, 34 or 38 bits long for I, P and B, and the next start code pads it.
    if (f.coding_type == 2 || f.coding_type == 3) out_.put(0, 1).put(7, 3);  // full_pel, forward_f_code
    if (f.coding_type == 3) out_.put(0, 1).put(7, 3);                          // full_pel, backward_f_code
    out_.put(0, 1);                            // extra_bit_picture
    // Chosen per picture, independently of the `mpeg2` flag given to `sequence`, so the caller has
    // to keep the two consistent.
    if (f.coding_extension) {
        out_.start_code(0xB5)
            .put(8, 4)                         // extension_start_code_identifier: picture coding
            .put(0xFFFF, 16)                   // f_code[0][0] .. f_code[1][1]
            .put(0, 2)                         // intra_dc_precision
            .put(f.picture_structure, 2)       // picture_structure
            .put(f.top_field_first, 1)         // top_field_first
            .put(1, 1)                         // frame_pred_frame_dct
            .put(0, 1)                         // concealment_motion_vectors
            .put(0, 1)                         // q_scale_type
            .put(0, 1)                         // intra_vlc_format
            .put(0, 1)                         // alternate_scan
            .put(f.repeat_first_field, 1)      // repeat_first_field
            .put(1, 1)                         // chroma_420_type
            .put(f.picture_structure == 3, 1)  // progressive_frame
            .put(0, 1);                        // composite_display_flag
    }
    // A slice start code ends the picture headers; its four bytes are filler, not decodable
    // picture data.
    out_.start_code(0x01).bytes({0x12, 0x34, 0x56, 0x78});  // a token slice
    return *this;
}
// clang-format on

es_builder& es_builder::pictures(const char* types, uint32_t first_reference) {
    // References count up in string order, with no reordering for B pictures: "IBP" from 0 gives I
    // 0, B 1, P 2. An empty string adds nothing.
    for (const char* t = types; *t != '\0'; ++t) {
        const uint32_t type = *t == 'I' ? 1 : *t == 'P' ? 2 : 3;
        picture(type, first_reference++);
    }
    return *this;
}

}  // namespace gopscan::testing
