// The GOP list file: a 32-byte signature with the format version, the totals, one 28-byte row
// per entry, then each sequence header in a form whose extension groups are present only when
// their flags are set. Every number is little-endian, with no gaps anywhere. The record layout
// below is the one description that the writer, the reader and the list in memory all walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "goplist/gop_list.h"
#include "platform/path.h"

namespace gopscan {

inline constexpr char gop_list_signature[] = "GOP_LIST";
inline constexpr char gop_list_version[] = "00000003";

inline constexpr size_t gop_list_head_size = 56;
inline constexpr size_t gop_list_entry_size = 28;

// A 32-bit field of the sequence header record with the name the record gives it.
struct sequence_header_field {
    std::string_view name;
    int32_t sequence_header::*member;
};

// The record's leading 32-bit fields, in file order; the last is the intra matrix's load flag.
inline constexpr sequence_header_field sequence_header_fields[] = {
    {"horizontal_size_value", &sequence_header::horizontal_size_value},
    {"vertical_size_value", &sequence_header::vertical_size_value},
    {"aligned_width", &sequence_header::aligned_width},
    {"aligned_height", &sequence_header::aligned_height},
    {"aspect_ratio_information", &sequence_header::aspect_ratio_information},
    {"frame_rate_code", &sequence_header::frame_rate_code},
    {"bit_rate_value", &sequence_header::bit_rate_value},
    {"vbv_buffer_size_value", &sequence_header::vbv_buffer_size_value},
    {"constrained_parameters_flag", &sequence_header::constrained_parameters_flag},
    {"load_intra_quantiser_matrix", &sequence_header::load_intra_quantiser_matrix},
};

inline constexpr sequence_header_field sequence_extension_fields[] = {
    {"profile_and_level_indication", &sequence_header::profile_and_level_indication},
    {"progressive_sequence", &sequence_header::progressive_sequence},
    {"chroma_format", &sequence_header::chroma_format},
    {"low_delay", &sequence_header::low_delay},
    {"frame_rate_extension_n", &sequence_header::frame_rate_extension_n},
    {"frame_rate_extension_d", &sequence_header::frame_rate_extension_d},
};

inline constexpr sequence_header_field sequence_display_extension_fields[] = {
    {"video_format", &sequence_header::video_format},
    {"colour_description", &sequence_header::colour_description},
    {"colour_primaries", &sequence_header::colour_primaries},
    {"transfer_characteristics", &sequence_header::transfer_characteristics},
    {"matrix_coefficients", &sequence_header::matrix_coefficients},
    {"display_horizontal_size", &sequence_header::display_horizontal_size},
    {"display_vertical_size", &sequence_header::display_vertical_size},
};

inline constexpr sequence_header_field sequence_scalable_extension_fields[] = {
    {"scalable_mode", &sequence_header::scalable_mode},
    {"layer_id", &sequence_header::layer_id},
    {"lower_layer_prediction_horizontal_size",
     &sequence_header::lower_layer_prediction_horizontal_size},
    {"lower_layer_prediction_vertical_size",
     &sequence_header::lower_layer_prediction_vertical_size},
    {"horizontal_subsampling_factor_m", &sequence_header::horizontal_subsampling_factor_m},
    {"horizontal_subsampling_factor_n", &sequence_header::horizontal_subsampling_factor_n},
    {"vertical_subsampling_factor_m", &sequence_header::vertical_subsampling_factor_m},
    {"vertical_subsampling_factor_n", &sequence_header::vertical_subsampling_factor_n},
    {"picture_mux_enable", &sequence_header::picture_mux_enable},
    {"mux_to_progressive_sequence", &sequence_header::mux_to_progressive_sequence},
    {"picture_mux_order", &sequence_header::picture_mux_order},
    {"picture_mux_factor", &sequence_header::picture_mux_factor},
};

// An extension group: its presence flag, then its fields when the flag is set.
struct sequence_header_group {
    sequence_header_field flag;
    std::span<const sequence_header_field> fields;
};

inline constexpr sequence_header_group sequence_header_groups[] = {
    {{"has_sequence_extension", &sequence_header::has_sequence_extension},
     sequence_extension_fields},
    {{"has_sequence_display_extension", &sequence_header::has_sequence_display_extension},
     sequence_display_extension_fields},
    {{"has_sequence_scalable_extension", &sequence_header::has_sequence_scalable_extension},
     sequence_scalable_extension_fields},
};

// Walks a record in file order: the leading fields, the intra matrix when its load flag is set,
// the non-intra load flag and matrix likewise, then each group's flag and, when set, its fields.
// `Header` is sequence_header or const sequence_header; a flag is tested after it is visited,
// so a visitor that reads fills each flag before it decides what follows. `visitor` has
//   bool field(std::string_view name, int32_t& or const int32_t& value);
//   bool matrix(std::string_view name, uint16_t (&)[64] or const uint16_t (&)[64] values);
// and the walk stops at the first false, returning false.
template <typename Header, typename Visitor>
bool walk_sequence_header_record(Header& h, Visitor& visitor) {
    for (const sequence_header_field& f : sequence_header_fields)
        if (!visitor.field(f.name, h.*f.member)) return false;
    if (h.load_intra_quantiser_matrix &&
        !visitor.matrix("intra_quantiser_matrix", h.intra_quantiser_matrix)) {
        return false;
    }
    if (!visitor.field("load_non_intra_quantiser_matrix", h.load_non_intra_quantiser_matrix))
        return false;
    if (h.load_non_intra_quantiser_matrix &&
        !visitor.matrix("non_intra_quantiser_matrix", h.non_intra_quantiser_matrix)) {
        return false;
    }
    for (const sequence_header_group& group : sequence_header_groups) {
        if (!visitor.field(group.flag.name, h.*group.flag.member)) return false;
        if (!(h.*group.flag.member)) continue;
        for (const sequence_header_field& f : group.fields)
            if (!visitor.field(f.name, h.*f.member)) return false;
    }
    return true;
}

inline constexpr size_t largest_sequence_header_record = 284;

// Bytes that the record takes in a list file: 56 to 284, by its load and presence flags.
size_t sequence_header_record_size(const sequence_header& header);
// Writes the record to `out`, which has room for largest_sequence_header_record bytes, and
// returns its size.
size_t put_sequence_header(const sequence_header& header, uint8_t* out);
// One sequence header record, appended to `out`.
void encode_sequence_header(const sequence_header& header, std::vector<uint8_t>& out);
// Reads back a record that put_sequence_header wrote, into `header`, the fields it leaves out
// as zero; returns its size.
size_t get_sequence_header(const uint8_t* record, sequence_header& header);

// The file's bytes.
std::vector<uint8_t> encode_gop_list(const gop_list& list);

// Writes the list to `path`, replacing a list of that name only once the whole list is written:
// a failure leaves no partial list and an existing one unchanged. Only a regular file (or
// nothing) at `path` is replaced; anything else there, a symbolic link included, fails the
// write and stays as it is (replace_file_with has the rules). The file is written as it is
// encoded, a block at a time, so the list is never held twice. `failure` says why a write
// failed; describe(failure) puts it in words.
[[nodiscard]] bool write_gop_list(const gop_list& list, const std::string& path,
                                  replace_failure& failure);
[[nodiscard]] bool write_gop_list(const gop_list& list, const std::string& path);

}  // namespace gopscan
