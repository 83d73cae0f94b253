// Parsing of picture headers and the picture-level extensions.
#include "video/picture_header_parser.h"
#include "video/sequence_header_parser.h"

namespace gopscan {

namespace {

void read_picture_coding_extension(video_stream& stream, picture_header& h) {
    const auto [f_code_00, f_code_01, f_code_10, f_code_11, intra_dc_precision, picture_structure] =
        stream.read_fields<4, 4, 4, 4, 2, 2>();
    const auto [top_field_first, frame_pred_frame_dct, concealment_motion_vectors, q_scale_type,
                intra_vlc_format, alternate_scan, repeat_first_field, chroma_420_type,
                progressive_frame, composite_display_flag] =
        stream.read_fields<1, 1, 1, 1, 1, 1, 1, 1, 1, 1>();
    h.has_picture_coding_extension = true;
    h.f_code[0][0] = static_cast<int32_t>(f_code_00);
    h.f_code[0][1] = static_cast<int32_t>(f_code_01);
    h.f_code[1][0] = static_cast<int32_t>(f_code_10);
    h.f_code[1][1] = static_cast<int32_t>(f_code_11);
    h.intra_dc_precision = static_cast<int32_t>(intra_dc_precision);
    h.picture_structure = static_cast<int32_t>(picture_structure);
    h.top_field_first = static_cast<int32_t>(top_field_first);
    h.frame_pred_frame_dct = static_cast<int32_t>(frame_pred_frame_dct);
    h.concealment_motion_vectors = static_cast<int32_t>(concealment_motion_vectors);
    h.q_scale_type = static_cast<int32_t>(q_scale_type);
    h.intra_vlc_format = static_cast<int32_t>(intra_vlc_format);
    h.alternate_scan = static_cast<int32_t>(alternate_scan);
    h.repeat_first_field = static_cast<int32_t>(repeat_first_field);
    h.chroma_420_type = static_cast<int32_t>(chroma_420_type);
    h.progressive_frame = static_cast<int32_t>(progressive_frame);
    h.composite_display_flag = static_cast<int32_t>(composite_display_flag);
    if (h.composite_display_flag) {
        h.v_axis = read_element(stream, 1);
        h.field_sequence = read_element(stream, 3);
        h.sub_carrier = read_element(stream, 1);
        h.burst_amplitude = read_element(stream, 7);
        h.sub_carrier_phase = read_element(stream, 8);
    }
}

void read_quant_matrix_extension(video_stream& stream, picture_header& h) {
    // The stream alternates flag and matrix; the record keeps the flags together.
    h.has_quant_matrix_extension = true;
    if ((h.load_intra_quantiser_matrix = read_element(stream, 1)))
        read_quantiser_matrix(stream, h.intra_quantiser_matrix);
    if ((h.load_non_intra_quantiser_matrix = read_element(stream, 1)))
        read_quantiser_matrix(stream, h.non_intra_quantiser_matrix);
    if ((h.load_chroma_intra_quantiser_matrix = read_element(stream, 1)))
        read_quantiser_matrix(stream, h.chroma_intra_quantiser_matrix);
    if ((h.load_chroma_non_intra_quantiser_matrix = read_element(stream, 1)))
        read_quantiser_matrix(stream, h.chroma_non_intra_quantiser_matrix);
}

// The number of frame centre offsets follows from the picture coding extension, which comes
// before the display extension in the stream.
int32_t frame_centre_offset_count(const picture_header& h, bool progressive) {
    if (progressive) {
        if (!h.repeat_first_field) return 1;
        return h.top_field_first ? 3 : 2;
    }
    if (h.picture_structure == top_field || h.picture_structure == bottom_field) return 1;
    return h.repeat_first_field ? 3 : 2;
}

void read_picture_display_extension(video_stream& stream, picture_header& h, bool progressive) {
    h.has_picture_display_extension = true;
    h.number_of_frame_centre_offsets = frame_centre_offset_count(h, progressive);
    for (int32_t i = 0; i < h.number_of_frame_centre_offsets; ++i) {
        h.frame_centre_horizontal_offset[i] = read_element(stream, 16);
        stream.skip_bits(1);  // marker_bit
        h.frame_centre_vertical_offset[i] = read_element(stream, 16);
        stream.skip_bits(1);  // marker_bit
    }
}

void read_picture_spatial_scalable_extension(video_stream& stream, picture_header& h) {
    h.has_picture_spatial_scalable_extension = true;
    h.lower_layer_temporal_reference = read_element(stream, 10);
    stream.skip_bits(1);  // marker_bit
    h.lower_layer_horizontal_offset = read_element(stream, 15);
    stream.skip_bits(1);  // marker_bit
    h.lower_layer_vertical_offset = read_element(stream, 15);
    h.spatial_temporal_weight_code_table_index = read_element(stream, 2);
    h.lower_layer_progressive_frame = read_element(stream, 1);
    h.lower_layer_deinterlaced_field_select = read_element(stream, 1);
}

void read_picture_temporal_scalable_extension(video_stream& stream, picture_header& h) {
    h.has_picture_temporal_scalable_extension = true;
    h.reference_select_code = read_element(stream, 2);
    h.forward_temporal_reference = read_element(stream, 10);
    stream.skip_bits(1);  // marker_bit
    h.backward_temporal_reference = read_element(stream, 10);
}

void read_copyright_extension(video_stream& stream, picture_header& h) {
    h.has_copyright_extension = true;
    h.copyright_flag = read_element(stream, 1);
    h.copyright_identifier = read_element(stream, 8);
    h.original_or_copy = read_element(stream, 1);
    h.reserved = read_element(stream, 7);
    stream.skip_bits(1);  // marker_bit
    h.copyright_number_1 = read_element(stream, 20);
    stream.skip_bits(1);  // marker_bit
    h.copyright_number_2 = read_element(stream, 22);
    stream.skip_bits(1);  // marker_bit
    h.copyright_number_3 = read_element(stream, 22);
}

// The picture header's own fields, after its start code.
void read_picture_fields(video_stream& stream, picture_header& h) {
    const auto [temporal_reference, picture_coding_type, vbv_delay] =
        stream.read_fields<10, 3, 16>();
    h.temporal_reference = static_cast<int32_t>(temporal_reference);
    h.picture_coding_type = static_cast<int32_t>(picture_coding_type);
    h.vbv_delay = static_cast<int32_t>(vbv_delay);
    h.full_pel_forward_vector = h.forward_f_code = 0;
    h.full_pel_backward_vector = h.backward_f_code = 0;
    if (h.picture_coding_type == coding_p || h.picture_coding_type == coding_b) {
        const auto [full_pel, f_code] = stream.read_fields<1, 3>();
        h.full_pel_forward_vector = static_cast<int32_t>(full_pel);
        h.forward_f_code = static_cast<int32_t>(f_code);
    }
    if (h.picture_coding_type == coding_b) {
        const auto [full_pel, f_code] = stream.read_fields<1, 3>();
        h.full_pel_backward_vector = static_cast<int32_t>(full_pel);
        h.backward_f_code = static_cast<int32_t>(f_code);
    }
    // extra_bit_picture and extra_information_picture; at the end of the data the flag reads 0.
    while (stream.read_bits(1) == 1) stream.skip_bits(8);
}

// The extensions and user data that follow the header, up to the next other start code.
void read_picture_extensions(video_stream& stream, picture_header& h, bool progressive) {
    h.has_picture_coding_extension = false;
    h.has_quant_matrix_extension = false;
    h.has_picture_display_extension = false;
    h.has_picture_spatial_scalable_extension = false;
    h.has_picture_temporal_scalable_extension = false;
    h.has_copyright_extension = false;

    while (stream.next_start_code()) {
        uint32_t code = stream.show_bits(32);
        if (code == user_data_start_code) {
            stream.skip_bits(32);  // the search passes over the user data bytes
            continue;
        }
        if (code != extension_start_code) break;
        stream.skip_bits(32);
        switch (stream.read_bits(4)) {
            case 3:
                read_quant_matrix_extension(stream, h);
                break;
            case 4:
                read_copyright_extension(stream, h);
                break;
            case 7:
                read_picture_display_extension(stream, h, progressive);
                break;
            case 8:
                read_picture_coding_extension(stream, h);
                break;
            case 9:
                read_picture_spatial_scalable_extension(stream, h);
                break;
            case 10:
                read_picture_temporal_scalable_extension(stream, h);
                break;
            default:
                break;  // sequence-level and unknown extensions are passed over
        }
    }
}

}  // namespace

int read_picture_header(video_stream& stream, picture_header& h, bool progressive) {
    read_picture_fields(stream, h);
    read_picture_extensions(stream, h, progressive);
    return 1;
}

namespace {

// Goes back to the start code at `position` of the picture just parsed into `next`, telling in
// `ahead` whether `next` may stand for a parse of it into the first field's record.
void go_back_to_picture(video_stream& stream, int64_t position, const picture_header& next,
                        picture_ahead& ahead) {
    // `next` began as the first field's record with the three fields the parse reads back
    // cleared; the coding extension writes them anew, and only a display extension reads them.
    // With a display extension its count of offsets might have come out otherwise.
    const bool as_parsed_into_first =
        next.has_picture_coding_extension && !next.has_picture_display_extension;
    // At the end of the data the parse left an empty window, which no seek gives back.
    const bool at_start_code = stream.show_bits(24) == 1;
    if (as_parsed_into_first && at_start_code) {
        const int64_t end = stream.tell();
        // From bytes held a read from `position` on delivers what the parse read again.
        if (stream.seek_in_held(position)) {
            ahead = {position, end};
            return;
        }
    }
    stream.seek(seek_set, position);
}

}  // namespace

bool find_second_field(video_stream& stream, bool progressive, const picture_header& first,
                       picture_header& next, picture_ahead& ahead) {
    ahead = {};
    if (!stream.next_start_code()) return false;
    for (;;) {
        int64_t position = stream.tell();
        if (stream.read_bits(32) == picture_start_code) {
            // The decision is taken on the bits a parse into a fresh record reads: it reads
            // back no field but these before writing them.
            next = first;
            next.picture_structure = 0;
            next.repeat_first_field = 0;
            next.top_field_first = 0;
            read_picture_header(stream, next, progressive);
            if (!next.has_picture_coding_extension) return false;
            if (next.picture_structure != frame_picture &&
                next.picture_structure != first.picture_structure) {
                ahead.partner = position;
                return true;  // the partner field: the reader stands at its first slice
            }
            if (next.temporal_reference != first.temporal_reference) {
                // The pair is incomplete and a new picture begins here: go back to its start
                // code so that the caller parses it as the next picture.
                go_back_to_picture(stream, position, next, ahead);
                return true;
            }
        }
        if (!stream.next_start_code()) return false;
    }
}

}  // namespace gopscan
