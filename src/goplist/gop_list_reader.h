// Reading GOP list files back: decoding with every consistency check, and frame lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "goplist/gop_list.h"
#include "video/sequence_header.h"

namespace gopscan {

// A 32-bit field of the sequence header record with the name the record gives it.
struct sequence_header_field {
    std::string_view name;
    int32_t sequence_header::*member;
};

// The record's 32-bit fields in the order in which a list file holds them, in the groups that
// it stores together. The file puts the intra matrix right after the last field of
// `sequence_header_fields` (its load flag) when that flag is set, then the non-intra load flag,
// the non-intra matrix when set, and then each extension's presence flag followed by the
// extension's fields when that flag is set.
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

inline constexpr size_t gop_list_head_size = 56;
inline constexpr size_t gop_list_entry_size = 28;

// Bytes that the record takes in a list file: 56 to 284, by its load and presence flags.
size_t sequence_header_record_size(const sequence_header& header);

// Decodes the bytes of a whole list file into `list`, checking that
//   - the 32-byte signature holds "GOP_LIST" and the version this reader knows;
//   - the list has at least one entry and one sequence header;
//   - the rows and records fill the bytes exactly, none running past the end, nothing after;
//   - every entry's sequence header index names one of the records;
//   - the entries tile the frame numbers: the first starts at frame 0, each later one where the
//     one before ends, every one but the last holds at least one frame (only a cut-off last
//     group may count zero or fewer), and total_frames is where the last one ends.
// On a failure returns false with `reason` saying what is wrong and at which byte, and `list`
// in an unspecified state. No byte outside `bytes` is read; memory taken is bounded by the
// size of `bytes`.
[[nodiscard]] bool decode_gop_list(std::span<const uint8_t> bytes, gop_list& list,
                                   std::string& reason);

// The whole file at `path`, or none with `reason` ("cannot open: ...", "cannot read: ...").
std::optional<std::vector<uint8_t>> read_whole_file(const std::string& path, std::string& reason);

// Reads the list file at `path` and decodes it as decode_gop_list does. False with `reason`
// ("cannot open: ...", "cannot read: ..." or what decode_gop_list says) on failure.
[[nodiscard]] bool read_gop_list(const std::string& path, gop_list& list, std::string& reason);

// Where decoding must start for display frame `frame`, and how many decoded frames to drop.
struct frame_location {
    size_t entry;
    int64_t offset;
    int64_t first_frame;
    int64_t skip;  // frame - first_frame
};

// The entry whose frames hold `frame`, for a list that decode_gop_list accepted. Empty when
// `frame` is outside 0 to total_frames - 1.
std::optional<frame_location> locate_frame(const gop_list& list, int64_t frame);

}  // namespace gopscan
