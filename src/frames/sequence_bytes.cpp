// Writing a sequence header record in stream syntax.
#include "frames/sequence_bytes.h"

namespace gopscan {

namespace {

// Turns a parsed sequence header record back into the bits a stream would carry.
// sequence_header_bytes writes the base header field by field through one bit_writer, then calls
// the helper of each extension whose has_ flag is set, in the order sequence, display, scalable.
// The writer gathers bits in current_ and appends a byte to the caller's vector whenever eight are
// in, so the order of the put calls is the format itself. finish() has to come last, or the bits
// of an unfinished byte are lost.
class bit_writer {
   public:
    explicit bit_writer(std::vector<uint8_t>& out) : out_(out) {}

    // The low `n` bits of `value`, most significant first.
    void put(uint32_t value, int n) {
        // put(5u, 4) appends 0101. Bits of `value` above the low n are dropped silently, and
        // sequence_header_bytes relies on that for sizes and rates whose high bits go into the
        // extension.
        for (int i = n - 1; i >= 0; --i) {
            current_ = static_cast<uint8_t>((uint32_t{current_} << 1) | ((value >> i) & 1U));
            if (++used_ == 8) {
                out_.push_back(current_);
                used_ = 0;
                current_ = 0;
            }
        }
    }
    void put(int32_t value, int n) { put(static_cast<uint32_t>(value), n); }

    // Pads to the next byte with zero bits and writes a start code.
    void start_code(uint32_t code) {
        // After 3 used bits, five zero bits complete the byte; put then resets used_, so the code
        // starts on a byte boundary as MPEG requires.
        if (used_ != 0) put(0u, 8 - used_);
        put(code, 32);
    }
    void marker() { put(1u, 1); }
    void finish() {
        if (used_ != 0) put(0u, 8 - used_);
    }

   private:
    std::vector<uint8_t>& out_;
    uint8_t current_ = 0;
    int used_ = 0;
};

void put_matrix(bit_writer& w, const uint16_t (&matrix)[64]) {
    // Entries go out in the array's own order. The first matrix starts 95 bits into the header, so
    // its values straddle byte boundaries.
    for (uint16_t value : matrix) w.put(uint32_t{value}, 8);
}

// The record holds sizes, bit rate and VBV size with the extension's high bits added in: the
// header carries the low bits, the extension the rest.
void put_sequence_extension(bit_writer& w, const sequence_header& h) {
    w.start_code(extension_start_code);
    // The 4-bit identifier tells a reader which extension follows: 1 sequence, 2 display, 5
    // scalable.
    w.put(1u, 4);
    w.put(h.profile_and_level_indication, 8);
    w.put(h.progressive_sequence, 1);
    w.put(h.chroma_format, 2);
    // A width of 4100 goes out as 4 in the header's 12 bits and as 1 here: 1 * 4096 + 4.
    w.put(static_cast<uint32_t>(h.horizontal_size_value) >> 12, 2);
    w.put(static_cast<uint32_t>(h.vertical_size_value) >> 12, 2);
    w.put(static_cast<uint32_t>(h.bit_rate_value) >> 18, 12);
    w.marker();
    w.put(static_cast<uint32_t>(h.vbv_buffer_size_value) >> 10, 8);
    w.put(h.low_delay, 1);
    w.put(h.frame_rate_extension_n, 2);
    w.put(h.frame_rate_extension_d, 5);
}

void put_sequence_display_extension(bit_writer& w, const sequence_header& h) {
    w.start_code(extension_start_code);
    w.put(2u, 4);
    w.put(h.video_format, 3);
    w.put(h.colour_description, 1);
    if (h.colour_description) {
        w.put(h.colour_primaries, 8);
        w.put(h.transfer_characteristics, 8);
        w.put(h.matrix_coefficients, 8);
    }
    w.put(h.display_horizontal_size, 14);
    w.marker();
    w.put(h.display_vertical_size, 14);
}

void put_sequence_scalable_extension(bit_writer& w, const sequence_header& h) {
    w.start_code(extension_start_code);
    w.put(5u, 4);
    w.put(h.scalable_mode, 2);
    w.put(h.layer_id, 4);
    // Spatial (1) and temporal (3) scalability carry further fields; for the other modes the
    // extension ends after layer_id.
    if (h.scalable_mode == 1) {
        w.put(h.lower_layer_prediction_horizontal_size, 14);
        w.marker();
        w.put(h.lower_layer_prediction_vertical_size, 14);
        w.put(h.horizontal_subsampling_factor_m, 5);
        w.put(h.horizontal_subsampling_factor_n, 5);
        w.put(h.vertical_subsampling_factor_m, 5);
        w.put(h.vertical_subsampling_factor_n, 5);
    } else if (h.scalable_mode == 3) {
        w.put(h.picture_mux_enable, 1);
        if (h.picture_mux_enable) w.put(h.mux_to_progressive_sequence, 1);
        w.put(h.picture_mux_order, 3);
        w.put(h.picture_mux_factor, 3);
    }
}

}  // namespace

std::vector<uint8_t> sequence_header_bytes(const sequence_header& h) {
    std::vector<uint8_t> out;
    bit_writer w(out);
    w.put(sequence_header_code, 32);
    w.put(h.horizontal_size_value, 12);
    w.put(h.vertical_size_value, 12);
    w.put(h.aspect_ratio_information, 4);
    w.put(h.frame_rate_code, 4);
    w.put(h.bit_rate_value, 18);
    w.marker();
    w.put(h.vbv_buffer_size_value, 10);
    w.put(h.constrained_parameters_flag, 1);
    w.put(h.load_intra_quantiser_matrix, 1);
    if (h.load_intra_quantiser_matrix) put_matrix(w, h.intra_quantiser_matrix);
    w.put(h.load_non_intra_quantiser_matrix, 1);
    if (h.load_non_intra_quantiser_matrix) put_matrix(w, h.non_intra_quantiser_matrix);
    if (h.has_sequence_extension) put_sequence_extension(w, h);
    if (h.has_sequence_display_extension) put_sequence_display_extension(w, h);
    if (h.has_sequence_scalable_extension) put_sequence_scalable_extension(w, h);
    w.finish();
    return out;
}

}  // namespace gopscan
