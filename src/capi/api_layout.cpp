// Compile-time proof that the C structs lie as the API's major version laid them out and hold
// what the library fills in: each member's type and offset, each struct's size, and for the
// sequence header, copied whole, the C++ record's layout member for member.
#include "capi/api_layout.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "goplist/gop_list.h"
#include "goplist/gop_list_reader.h"
#include "gopscan/gopscan.h"
#include "video/sequence_header.h"

#if GOPSCAN_HAVE_FRAMES
#include "frames/frame.h"
#endif

namespace gopscan::capi {
namespace {

// The offsets below are those of the two ABIs the library is built for: 64-bit (LP64, LLP64)
// and 32-bit with 64-bit members aligned to 8 bytes (Windows, ARM). 32-bit x86 System V aligns
// them to 4, so every member after one lies elsewhere there; its types are still checked.
struct int64_alignment_probe {
    // b lands at 8 when int64_t is aligned to 8, with four bytes of padding after a, and at 4 when
    // it is aligned to 4. The pointer size alone would not tell the two 32-bit layouts apart.
    int32_t a;
    int64_t b;
};
// LP64 and LLP64 differ in the width of long, which no row below uses, so one column of offsets
// serves both.
constexpr bool abi_64 = sizeof(void*) == 8 && offsetof(int64_alignment_probe, b) == 8;
constexpr bool abi_32 = sizeof(void*) == 4 && offsetof(int64_alignment_probe, b) == 8;
// While this is false, the offset and size checks below pass whatever their numbers are; the type
// checks have no such escape.
constexpr bool abi_pinned = abi_64 || abi_32;

// Picks a row's number for the ABI being compiled, for sizes as well as offsets. An unpinned ABI
// gets the 32-bit number, where the assertion around it holds already.
constexpr size_t on_abi(size_t offset_64, size_t offset_32) {
    return abi_64 ? offset_64 : offset_32;
}

// Whether every value of `from` (a C++ member) fits `to` (the C member it is copied into).
template <class from, class to>
constexpr bool holds() {
    // Identical types pass with no look at ranges. It is the only way a pointer or a double can
    // pass, and it keeps a char copied to a char away from the comparison below, which accepts no
    // character types.
    if constexpr (std::is_same_v<from, to>) {
        return true;
    } else if constexpr (std::is_same_v<from, bool>) {
        // A bool is 0 or 1, which fits every integer type. It needs its own branch because
        // std::cmp_less_equal does not compile for bool.
        return std::is_integral_v<to>;
    } else if constexpr (std::is_integral_v<from> && std::is_integral_v<to>) {
        // The std::cmp functions compare the mathematical values even when the signs differ.
        // int32_t into int64_t passes; uint32_t into int32_t fails at the upper end, 2147483647
        // against 4294967295; int32_t into uint32_t fails at the lower end, 0 against -2147483648.
        return std::cmp_less_equal(std::numeric_limits<to>::min(),
                                   std::numeric_limits<from>::min()) &&
               std::cmp_greater_equal(std::numeric_limits<to>::max(),
                                      std::numeric_limits<from>::max());
    } else {
        // Anything else is refused even where the values would fit, such as float into double or
        // an enum into an integer.
        return false;
    }
}

// A C member: its type, and its offset on the 64-bit and the 32-bit ABI.
#define GOPSCAN_C_MEMBER(record, member, type, offset_64, offset_32)                       \
    static_assert(std::is_same_v<decltype(record::member), type>,                          \
                  #record "." #member " is not " #type);                                   \
    static_assert(!abi_pinned || offsetof(record, member) == on_abi(offset_64, offset_32), \
                  #record "." #member " moved")

// A C struct's size on the two ABIs: a member added without its row above shows here.
#define GOPSCAN_C_SIZE(record, size_64, size_32) \
    static_assert(!abi_pinned || sizeof(record) == on_abi(size_64, size_32), #record " grew")

// The C++ member the library fills a C member from fits it.
#define GOPSCAN_FILLED_FROM(record, member, cpp_record, cpp_member)                         \
    static_assert(                                                                          \
        holds<decltype(std::declval<cpp_record>().cpp_member), decltype(record::member)>(), \
        #record "." #member " can't hold " #cpp_record "." #cpp_member)

// clang-format off
GOPSCAN_C_MEMBER(gopscan_entry, offset,          int64_t, 0, 0);
GOPSCAN_C_MEMBER(gopscan_entry, first_frame,     int64_t, 8, 8);
GOPSCAN_C_MEMBER(gopscan_entry, frame_count,     int64_t, 16, 16);
GOPSCAN_C_MEMBER(gopscan_entry, sequence_header, int32_t, 24, 24);
// The members end at 24 + 4 = 28, and the int64_t members round the size up to 32.
GOPSCAN_C_SIZE(gopscan_entry, 32, 32);
// 28 and not 32: the least a caller must pass stops at the last member of 1.0. It has to stay the
// same when members are added, or gopscan_list_entry_sized would refuse programs built against
// 1.0.
static_assert(entry_1_0 == 28);
// These rows ask only whether the values fit; the order and offsets of the C++ record may differ.
// A C++ member made wider than its C member breaks the build here instead of being cut at run
// time.
GOPSCAN_FILLED_FROM(gopscan_entry, offset,          gop_entry, offset);
GOPSCAN_FILLED_FROM(gopscan_entry, first_frame,     gop_entry, first_frame);
GOPSCAN_FILLED_FROM(gopscan_entry, frame_count,     gop_entry, frame_count);
GOPSCAN_FILLED_FROM(gopscan_entry, sequence_header, gop_entry, sequence_header);

GOPSCAN_C_MEMBER(gopscan_location, entry,       int64_t, 0, 0);
GOPSCAN_C_MEMBER(gopscan_location, offset,      int64_t, 8, 8);
GOPSCAN_C_MEMBER(gopscan_location, first_frame, int64_t, 16, 16);
GOPSCAN_C_MEMBER(gopscan_location, skip,        int64_t, 24, 24);
GOPSCAN_C_SIZE(gopscan_location, 32, 32);
static_assert(location_1_0 == 32);
// `entry` is an index into the entries, whose count an int64_t holds.
GOPSCAN_FILLED_FROM(gopscan_location, offset,      frame_location, offset);
GOPSCAN_FILLED_FROM(gopscan_location, first_frame, frame_location, first_frame);
GOPSCAN_FILLED_FROM(gopscan_location, skip,        frame_location, skip);

// size comes first in each struct that has one, so it can be read before it is known how far the
// caller's struct reaches. index_to_list reads it that way.
GOPSCAN_C_MEMBER(gopscan_index_settings, size,          size_t,                    0, 0);
GOPSCAN_C_MEMBER(gopscan_index_settings, progress,      gopscan_progress_callback, 8, 4);
GOPSCAN_C_MEMBER(gopscan_index_settings, progress_user, void*,                     16, 8);
GOPSCAN_C_MEMBER(gopscan_index_settings, probe_window,  int32_t,                   24, 12);
GOPSCAN_C_MEMBER(gopscan_index_settings, chain,         int32_t,                   28, 16);
// On 32-bit these are five 4-byte members with no 64-bit one to align to 8, so 20 is not rounded
// up.
GOPSCAN_C_SIZE(gopscan_index_settings, 32, 20);

GOPSCAN_C_MEMBER(gopscan_frame_settings, size,               size_t,      0, 0);
GOPSCAN_C_MEMBER(gopscan_frame_settings, list_path,          const char*, 8, 4);
GOPSCAN_C_MEMBER(gopscan_frame_settings, index_missing_list, int32_t,     16, 8);
GOPSCAN_C_MEMBER(gopscan_frame_settings, threads,            int32_t,     20, 12);
// 20 + 4 = 24 and 12 + 4 = 16 are multiples of 8, so no padding is needed here. One more int32_t
// before it would move it by 8, not 4.
GOPSCAN_C_MEMBER(gopscan_frame_settings, cache_bytes,        int64_t,     24, 16);
GOPSCAN_C_MEMBER(gopscan_frame_settings, missing,            int32_t,     32, 24);
GOPSCAN_C_MEMBER(gopscan_frame_settings, preroll_entries,    int32_t,     36, 28);
GOPSCAN_C_MEMBER(gopscan_frame_settings, probe_window,       int32_t,     40, 32);
GOPSCAN_C_MEMBER(gopscan_frame_settings, chain,              int32_t,     44, 36);
GOPSCAN_C_MEMBER(gopscan_frame_settings, pid,                int32_t,     48, 40);
GOPSCAN_C_SIZE(gopscan_frame_settings, 56, 48);

GOPSCAN_C_MEMBER(gopscan_stream_info, size,                 size_t,  0, 0);
GOPSCAN_C_MEMBER(gopscan_stream_info, width,                int32_t, 8, 4);
GOPSCAN_C_MEMBER(gopscan_stream_info, height,               int32_t, 12, 8);
GOPSCAN_C_MEMBER(gopscan_stream_info, pixel_format,         int32_t, 16, 12);
GOPSCAN_C_MEMBER(gopscan_stream_info, frame_rate_num,       int32_t, 20, 16);
GOPSCAN_C_MEMBER(gopscan_stream_info, frame_rate_den,       int32_t, 24, 20);
GOPSCAN_C_MEMBER(gopscan_stream_info, sample_aspect_num,    int32_t, 28, 24);
GOPSCAN_C_MEMBER(gopscan_stream_info, sample_aspect_den,    int32_t, 32, 28);
GOPSCAN_C_MEMBER(gopscan_stream_info, display_aspect_num,   int32_t, 36, 32);
GOPSCAN_C_MEMBER(gopscan_stream_info, display_aspect_den,   int32_t, 40, 36);
// Only the 64-bit layout pads: the member before ends at 44, and the next multiple of 8 is 48. On
// 32-bit it ends at 40, which is aligned already.
GOPSCAN_C_MEMBER(gopscan_stream_info, frame_count,          int64_t, 48, 40);  // after padding
GOPSCAN_C_MEMBER(gopscan_stream_info, stream_size,          int64_t, 56, 48);
GOPSCAN_C_MEMBER(gopscan_stream_info, mpeg1,                int32_t, 64, 56);
GOPSCAN_C_MEMBER(gopscan_stream_info, progressive_sequence, int32_t, 68, 60);
GOPSCAN_C_MEMBER(gopscan_stream_info, top_field_first,      int32_t, 72, 64);
GOPSCAN_C_MEMBER(gopscan_stream_info, matrix_coefficients,  int32_t, 76, 68);
GOPSCAN_C_SIZE(gopscan_stream_info, 80, 72);

GOPSCAN_C_MEMBER(gopscan_plane, data,   const uint8_t*, 0, 0);
GOPSCAN_C_MEMBER(gopscan_plane, stride, ptrdiff_t,      8, 4);
GOPSCAN_C_MEMBER(gopscan_plane, width,  int32_t,        16, 8);
GOPSCAN_C_MEMBER(gopscan_plane, height, int32_t,        20, 12);
// This is also the step between the elements of gopscan_picture's planes, so a change here moves
// all the members after that array.
GOPSCAN_C_SIZE(gopscan_plane, 24, 16);

GOPSCAN_C_MEMBER(gopscan_picture, size,               size_t,           0, 0);
GOPSCAN_C_MEMBER(gopscan_picture, reference,          void*,            8, 4);
GOPSCAN_C_MEMBER(gopscan_picture, planes,             gopscan_plane[3], 16, 8);
// The array before it takes three planes: 16 + 3 * 24 = 88 on 64-bit and 8 + 3 * 16 = 56 on
// 32-bit.
GOPSCAN_C_MEMBER(gopscan_picture, pixel_format,       int32_t,          88, 56);
GOPSCAN_C_MEMBER(gopscan_picture, number,             int64_t,          96, 64);  // after padding
GOPSCAN_C_MEMBER(gopscan_picture, picture_type,       char,             104, 72);
// Fills the gap between the one-byte picture_type and the next int32_t: 104 + 1 + 3 = 108. Being a
// member, it has a type and an offset to pin, which padding has not.
GOPSCAN_C_MEMBER(gopscan_picture, reserved_1,         uint8_t[3],       105, 73);
GOPSCAN_C_MEMBER(gopscan_picture, top_field_first,    int32_t,          108, 76);
GOPSCAN_C_MEMBER(gopscan_picture, repeat_first_field, int32_t,          112, 80);
GOPSCAN_C_MEMBER(gopscan_picture, progressive_frame,  int32_t,          116, 84);
GOPSCAN_C_MEMBER(gopscan_picture, field_pair,         int32_t,          120, 88);
GOPSCAN_C_MEMBER(gopscan_picture, second_copy,        int32_t,          124, 92);
GOPSCAN_C_MEMBER(gopscan_picture, decode_error_flags, int32_t,          128, 96);
GOPSCAN_C_MEMBER(gopscan_picture, corrupt,            int32_t,          132, 100);
GOPSCAN_C_MEMBER(gopscan_picture, substitute,         int32_t,          136, 104);
GOPSCAN_C_MEMBER(gopscan_picture, substitute_of,      int64_t,          144, 112);  // after padding
GOPSCAN_C_MEMBER(gopscan_picture, may_differ,         int32_t,          152, 120);
// This takes double to be aligned to 8 too, though the probe tests only int64_t: 156 goes up to
// 160, and 124 to 128.
GOPSCAN_C_MEMBER(gopscan_picture, time,               double,           160, 128);  // after padding
GOPSCAN_C_MEMBER(gopscan_picture, pts,                int64_t,          168, 136);
GOPSCAN_C_MEMBER(gopscan_picture, first_pts,          int64_t,          176, 144);
// first_pts ends at 184 and 152, both multiples of 8. With no padding left at the end, a member of
// any type added after it changes the size.
GOPSCAN_C_SIZE(gopscan_picture, 184, 152);
// clang-format on

#if GOPSCAN_HAVE_FRAMES
// clang-format off
GOPSCAN_FILLED_FROM(gopscan_stream_info, width,                stream_info, width);
GOPSCAN_FILLED_FROM(gopscan_stream_info, height,               stream_info, height);
// The C++ member may be a path such as frame_rate.num, as the macro puts it after a std::declval.
// Without parentheses around it, decltype gives the type num was declared with and not a
// reference, which holds() would refuse.
GOPSCAN_FILLED_FROM(gopscan_stream_info, frame_rate_num,       stream_info, frame_rate.num);
GOPSCAN_FILLED_FROM(gopscan_stream_info, frame_rate_den,       stream_info, frame_rate.den);
GOPSCAN_FILLED_FROM(gopscan_stream_info, sample_aspect_num,    stream_info, sample_aspect.num);
GOPSCAN_FILLED_FROM(gopscan_stream_info, sample_aspect_den,    stream_info, sample_aspect.den);
GOPSCAN_FILLED_FROM(gopscan_stream_info, display_aspect_num,   stream_info, display_aspect.num);
GOPSCAN_FILLED_FROM(gopscan_stream_info, display_aspect_den,   stream_info, display_aspect.den);
GOPSCAN_FILLED_FROM(gopscan_stream_info, frame_count,          stream_info, frame_count);
GOPSCAN_FILLED_FROM(gopscan_stream_info, stream_size,          stream_info, stream_size);
GOPSCAN_FILLED_FROM(gopscan_stream_info, mpeg1,                stream_info, mpeg1);
GOPSCAN_FILLED_FROM(gopscan_stream_info, progressive_sequence, stream_info, progressive_sequence);
GOPSCAN_FILLED_FROM(gopscan_stream_info, top_field_first,      stream_info, top_field_first);
GOPSCAN_FILLED_FROM(gopscan_stream_info, matrix_coefficients,  stream_info, matrix_coefficients);

GOPSCAN_FILLED_FROM(gopscan_plane, data,   frame_plane, data);
// The answer depends on the ABI: an int64_t stride would fit ptrdiff_t on 64-bit, and only a
// 32-bit build would reject it.
GOPSCAN_FILLED_FROM(gopscan_plane, stride, frame_plane, stride);
GOPSCAN_FILLED_FROM(gopscan_plane, width,  frame_plane, width);
GOPSCAN_FILLED_FROM(gopscan_plane, height, frame_plane, height);

GOPSCAN_FILLED_FROM(gopscan_picture, number,             frame_info, number);
GOPSCAN_FILLED_FROM(gopscan_picture, picture_type,       frame_info, picture_type);
GOPSCAN_FILLED_FROM(gopscan_picture, top_field_first,    frame_info, top_field_first);
GOPSCAN_FILLED_FROM(gopscan_picture, repeat_first_field, frame_info, repeat_first_field);
GOPSCAN_FILLED_FROM(gopscan_picture, progressive_frame,  frame_info, progressive_frame);
GOPSCAN_FILLED_FROM(gopscan_picture, field_pair,         frame_info, field_pair);
GOPSCAN_FILLED_FROM(gopscan_picture, second_copy,        frame_info, second_copy);
GOPSCAN_FILLED_FROM(gopscan_picture, decode_error_flags, frame_info, decode_error_flags);
GOPSCAN_FILLED_FROM(gopscan_picture, corrupt,            frame_info, corrupt);
GOPSCAN_FILLED_FROM(gopscan_picture, substitute,         frame_info, substitute);
GOPSCAN_FILLED_FROM(gopscan_picture, substitute_of,      frame_info, substitute_of);
GOPSCAN_FILLED_FROM(gopscan_picture, may_differ,         frame_info, may_differ);
GOPSCAN_FILLED_FROM(gopscan_picture, time,               frame_info, time);
GOPSCAN_FILLED_FROM(gopscan_picture, pts,                frame_info, pts);
// Unlike the picture's other rows, this one draws on stream_info, so filling a gopscan_picture
// takes the stream's record besides the frame's.
GOPSCAN_FILLED_FROM(gopscan_picture, first_pts,          stream_info, first_pts);
// clang-format on
#endif

// The sequence header is copied whole into the C struct after its size member, so each member
// lies where the C++ record has it, shifted by that member's place.
#define GOPSCAN_SEQUENCE_MEMBER(member)                                               \
    static_assert(std::is_same_v<decltype(gopscan_sequence_header::member),           \
                                 decltype(sequence_header::member)>,                  \
                  "gopscan_sequence_header." #member " is not of the record's type"); \
    static_assert(offsetof(gopscan_sequence_header, member) - sequence_start ==       \
                      offsetof(sequence_header, member),                              \
                  "gopscan_sequence_header." #member " is not where the record has it")

// The shift between the two layouts. The macro above names it, but a macro's body is looked up
// only where it is used, so it need only come before the first row.
constexpr size_t sequence_start = offsetof(gopscan_sequence_header, horizontal_size_value);
GOPSCAN_C_MEMBER(gopscan_sequence_header, size, size_t, 0, 0);
// No padding may come between size and the copied part. This holds on unpinned ABIs too, and gives
// 8 or 4 with the width of size_t.
static_assert(sequence_start == sizeof(size_t));
// The left side is 0 here, so this row proves that the C++ record begins with this member, where
// gopscan_list_sequence_header starts its copy.
GOPSCAN_SEQUENCE_MEMBER(horizontal_size_value);
GOPSCAN_SEQUENCE_MEMBER(vertical_size_value);
GOPSCAN_SEQUENCE_MEMBER(aligned_width);
GOPSCAN_SEQUENCE_MEMBER(aligned_height);
GOPSCAN_SEQUENCE_MEMBER(aspect_ratio_information);
GOPSCAN_SEQUENCE_MEMBER(frame_rate_code);
GOPSCAN_SEQUENCE_MEMBER(bit_rate_value);
GOPSCAN_SEQUENCE_MEMBER(vbv_buffer_size_value);
GOPSCAN_SEQUENCE_MEMBER(constrained_parameters_flag);
GOPSCAN_SEQUENCE_MEMBER(load_intra_quantiser_matrix);
// For an array, std::is_same_v compares the length along with the element type, so a matrix of
// another length fails at its own row.
GOPSCAN_SEQUENCE_MEMBER(intra_quantiser_matrix);
GOPSCAN_SEQUENCE_MEMBER(load_non_intra_quantiser_matrix);
GOPSCAN_SEQUENCE_MEMBER(non_intra_quantiser_matrix);
GOPSCAN_SEQUENCE_MEMBER(has_sequence_extension);
GOPSCAN_SEQUENCE_MEMBER(profile_and_level_indication);
GOPSCAN_SEQUENCE_MEMBER(progressive_sequence);
GOPSCAN_SEQUENCE_MEMBER(chroma_format);
GOPSCAN_SEQUENCE_MEMBER(low_delay);
GOPSCAN_SEQUENCE_MEMBER(frame_rate_extension_n);
GOPSCAN_SEQUENCE_MEMBER(frame_rate_extension_d);
GOPSCAN_SEQUENCE_MEMBER(has_sequence_display_extension);
GOPSCAN_SEQUENCE_MEMBER(video_format);
GOPSCAN_SEQUENCE_MEMBER(colour_description);
GOPSCAN_SEQUENCE_MEMBER(colour_primaries);
GOPSCAN_SEQUENCE_MEMBER(transfer_characteristics);
GOPSCAN_SEQUENCE_MEMBER(matrix_coefficients);
GOPSCAN_SEQUENCE_MEMBER(display_horizontal_size);
GOPSCAN_SEQUENCE_MEMBER(display_vertical_size);
GOPSCAN_SEQUENCE_MEMBER(has_sequence_scalable_extension);
GOPSCAN_SEQUENCE_MEMBER(scalable_mode);
GOPSCAN_SEQUENCE_MEMBER(layer_id);
GOPSCAN_SEQUENCE_MEMBER(lower_layer_prediction_horizontal_size);
GOPSCAN_SEQUENCE_MEMBER(lower_layer_prediction_vertical_size);
GOPSCAN_SEQUENCE_MEMBER(horizontal_subsampling_factor_m);
GOPSCAN_SEQUENCE_MEMBER(horizontal_subsampling_factor_n);
GOPSCAN_SEQUENCE_MEMBER(vertical_subsampling_factor_m);
GOPSCAN_SEQUENCE_MEMBER(vertical_subsampling_factor_n);
GOPSCAN_SEQUENCE_MEMBER(picture_mux_enable);
GOPSCAN_SEQUENCE_MEMBER(mux_to_progressive_sequence);
GOPSCAN_SEQUENCE_MEMBER(picture_mux_order);
// A member added to the end of the C++ record alone passes all these rows, and it is the sum below
// that then falls short of the record's size.
GOPSCAN_SEQUENCE_MEMBER(picture_mux_factor);
// The record ends with the C struct's last member: the copy neither falls short nor runs over.
static_assert(offsetof(gopscan_sequence_header, picture_mux_factor) + sizeof(int32_t) -
                  sequence_start ==
              sizeof(sequence_header));
// The record takes 412 bytes on both ABIs: 4 + 412 = 416 on 32-bit, and 8 + 412 = 420 on 64-bit,
// rounded up to 424 for the alignment of size_t.
GOPSCAN_C_SIZE(gopscan_sequence_header, 424, 416);

}  // namespace
}  // namespace gopscan::capi
