// Encoding and writing of GOP list files.
#include "goplist/gop_list_file.h"

#include "platform/path.h"

namespace gopscan {

namespace {

void put32(std::vector<uint8_t>& out, int32_t value) {
    auto v = static_cast<uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void put64(std::vector<uint8_t>& out, int64_t value) {
    auto v = static_cast<uint64_t>(value);
    for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void put_matrix(std::vector<uint8_t>& out, const uint16_t (&matrix)[64]) {
    for (uint16_t value : matrix) out.push_back(static_cast<uint8_t>(value));
}

void put_eight(std::vector<uint8_t>& out, const char* text) {
    out.insert(out.end(), text, text + 8);
    out.insert(out.end(), 8, 0);
}

}  // namespace

void encode_sequence_header(const sequence_header& h, std::vector<uint8_t>& out) {
    for (int32_t v :
         {h.horizontal_size_value, h.vertical_size_value, h.aligned_width, h.aligned_height,
          h.aspect_ratio_information, h.frame_rate_code, h.bit_rate_value, h.vbv_buffer_size_value,
          h.constrained_parameters_flag, h.load_intra_quantiser_matrix}) {
        put32(out, v);
    }
    if (h.load_intra_quantiser_matrix) put_matrix(out, h.intra_quantiser_matrix);
    put32(out, h.load_non_intra_quantiser_matrix);
    if (h.load_non_intra_quantiser_matrix) put_matrix(out, h.non_intra_quantiser_matrix);

    put32(out, h.has_sequence_extension);
    if (h.has_sequence_extension) {
        for (int32_t v : {h.profile_and_level_indication, h.progressive_sequence, h.chroma_format,
                          h.low_delay, h.frame_rate_extension_n, h.frame_rate_extension_d}) {
            put32(out, v);
        }
    }
    put32(out, h.has_sequence_display_extension);
    if (h.has_sequence_display_extension) {
        for (int32_t v :
             {h.video_format, h.colour_description, h.colour_primaries, h.transfer_characteristics,
              h.matrix_coefficients, h.display_horizontal_size, h.display_vertical_size}) {
            put32(out, v);
        }
    }
    put32(out, h.has_sequence_scalable_extension);
    if (h.has_sequence_scalable_extension) {
        for (int32_t v :
             {h.scalable_mode, h.layer_id, h.lower_layer_prediction_horizontal_size,
              h.lower_layer_prediction_vertical_size, h.horizontal_subsampling_factor_m,
              h.horizontal_subsampling_factor_n, h.vertical_subsampling_factor_m,
              h.vertical_subsampling_factor_n, h.picture_mux_enable, h.mux_to_progressive_sequence,
              h.picture_mux_order, h.picture_mux_factor}) {
            put32(out, v);
        }
    }
}

std::vector<uint8_t> encode_gop_list(const gop_list& list) {
    std::vector<uint8_t> out;
    out.reserve(56 + 28 * list.entries.size() + 284 * list.sequence_headers.size());
    put_eight(out, gop_list_signature);
    put_eight(out, gop_list_version);
    put64(out, list.stream_size);
    put64(out, list.total_frames);
    put32(out, static_cast<int32_t>(list.entries.size()));
    put32(out, static_cast<int32_t>(list.sequence_headers.size()));
    for (const gop_entry& entry : list.entries) {
        put64(out, entry.offset);
        put64(out, entry.first_frame);
        put64(out, entry.frame_count);
        put32(out, entry.sequence_header);
    }
    for (const sequence_header& header : list.sequence_headers) encode_sequence_header(header, out);
    return out;
}

bool write_gop_list(const gop_list& list, const std::string& path) {
    return replace_file_contents(path, encode_gop_list(list));
}

}  // namespace gopscan
