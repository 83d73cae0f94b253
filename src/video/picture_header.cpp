// Parsing of picture headers and the picture-level extensions.
#include "video/picture_header.h"

#include "video/sequence_header.h"

namespace gopscan {

namespace {

void read_picture_coding_extension(video_stream& stream, picture_header& h) {
    h.has_picture_coding_extension = 1;
    h.f_code[0][0] = read_element(stream, 4);
    h.f_code[0][1] = read_element(stream, 4);
    h.f_code[1][0] = read_element(stream, 4);
    h.f_code[1][1] = read_element(stream, 4);
    h.intra_dc_precision = read_element(stream, 2);
    h.picture_structure = read_element(stream, 2);
    h.top_field_first = read_element(stream, 1);
    h.frame_pred_frame_dct = read_element(stream, 1);
    h.concealment_motion_vectors = read_element(stream, 1);
    h.q_scale_type = read_element(stream, 1);
    h.intra_vlc_format = read_element(stream, 1);
    h.alternate_scan = read_element(stream, 1);
    h.repeat_first_field = read_element(stream, 1);
    h.chroma_420_type = read_element(stream, 1);
    h.progressive_frame = read_element(stream, 1);
    h.composite_display_flag = read_element(stream, 1);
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
    h.has_quant_matrix_extension = 1;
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
int32_t frame_centre_offset_count(const picture_header& h, int32_t progressive) {
    if (progressive == 1) {
        if (!h.repeat_first_field) return 1;
        return h.top_field_first ? 3 : 2;
    }
    if (h.picture_structure == top_field || h.picture_structure == bottom_field) return 1;
    return h.repeat_first_field ? 3 : 2;
}

void read_picture_display_extension(video_stream& stream, picture_header& h, int32_t progressive) {
    h.has_picture_display_extension = 1;
    h.number_of_frame_centre_offsets = frame_centre_offset_count(h, progressive);
    for (int32_t i = 0; i < h.number_of_frame_centre_offsets; ++i) {
        h.frame_centre_horizontal_offset[i] = read_element(stream, 16);
        stream.skip_bits(1);  // marker_bit
        h.frame_centre_vertical_offset[i] = read_element(stream, 16);
        stream.skip_bits(1);  // marker_bit
    }
}

void read_picture_spatial_scalable_extension(video_stream& stream, picture_header& h) {
    h.has_picture_spatial_scalable_extension = 1;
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
    h.has_picture_temporal_scalable_extension = 1;
    h.reference_select_code = read_element(stream, 2);
    h.forward_temporal_reference = read_element(stream, 10);
    stream.skip_bits(1);  // marker_bit
    h.backward_temporal_reference = read_element(stream, 10);
}

void read_copyright_extension(video_stream& stream, picture_header& h) {
    h.has_copyright_extension = 1;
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

}  // namespace

int read_picture_header(video_stream& stream, picture_header& h, const int32_t& progressive) {
    h.temporal_reference = read_element(stream, 10);
    h.picture_coding_type = read_element(stream, 3);
    h.vbv_delay = read_element(stream, 16);
    bool forward = h.picture_coding_type == coding_p || h.picture_coding_type == coding_b;
    h.full_pel_forward_vector = forward ? read_element(stream, 1) : 0;
    h.forward_f_code = forward ? read_element(stream, 3) : 0;
    bool backward = h.picture_coding_type == coding_b;
    h.full_pel_backward_vector = backward ? read_element(stream, 1) : 0;
    h.backward_f_code = backward ? read_element(stream, 3) : 0;
    // extra_bit_picture and extra_information_picture; at the end of the data the flag reads 0.
    while (stream.read_bits(1) == 1) stream.skip_bits(8);

    h.has_picture_coding_extension = 0;
    h.has_quant_matrix_extension = 0;
    h.has_picture_display_extension = 0;
    h.has_picture_spatial_scalable_extension = 0;
    h.has_picture_temporal_scalable_extension = 0;
    h.has_copyright_extension = 0;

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
        next.has_picture_coding_extension == 1 && next.has_picture_display_extension == 0;
    // At the end of the data the parse left an empty window, which no seek gives back.
    const bool at_start_code = stream.show_bits(24) == 1;
    if (as_parsed_into_first && at_start_code) {
        const int64_t end = stream.tell();
        // From bytes held a read from `position` on delivers what the parse read again.
        if (stream.seek_in_held_bytes(position)) {
            ahead = {position, end};
            return;
        }
    }
    stream.seek(seek_set, position);
}

}  // namespace

bool find_second_field(video_stream& stream, const int32_t& progressive,
                       const picture_header& first, picture_header& next, picture_ahead& ahead) {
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
