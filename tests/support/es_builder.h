// Hand-made video elementary streams: headers written field by field with the bit layouts of
// the video syntax, and token slices standing in for picture data.
#pragma once

#include <cstdint>
#include <vector>

#include "support/bit_writer.h"

namespace gopscan::testing {

struct sequence_fields {
    uint32_t width = 720;
    uint32_t height = 576;
    uint32_t aspect = 2;
    uint32_t frame_rate_code = 3;
    uint32_t bit_rate = 5000;
    uint32_t vbv_buffer_size = 112;
    bool mpeg2 = true;  // writes a sequence extension
    uint32_t progressive_sequence = 0;
    bool intra_matrix = false;  // loads an intra matrix of 8, 9, 10, ...
};

struct picture_fields {
    uint32_t temporal_reference = 0;
    uint32_t coding_type = 1;  // 1 I, 2 P, 3 B
    bool coding_extension = true;
    uint32_t picture_structure = 3;  // 1 top field, 2 bottom field, 3 frame
    uint32_t top_field_first = 0;
    uint32_t repeat_first_field = 0;
};

class es_builder {
   public:
    es_builder& sequence(const sequence_fields& f = {});
    es_builder& group(bool closed_gop, bool broken_link = false);
    // A picture header, its coding extension and one token slice.
    es_builder& picture(const picture_fields& f);
    es_builder& end() {
        out_.start_code(0xB7);
        return *this;
    }
    // A picture of a type and temporal reference with the other fields as given.
    es_builder& picture(uint32_t coding_type, uint32_t temporal_reference, picture_fields f = {}) {
        f.coding_type = coding_type;
        f.temporal_reference = temporal_reference;
        return picture(f);
    }
    // Pictures by letter (I, P, B), temporal references counting from `first_reference`.
    es_builder& pictures(const char* types, uint32_t first_reference = 0);

    size_t size() const { return out_.data().size(); }
    const std::vector<uint8_t>& data() const { return out_.data(); }

   private:
    bit_writer out_;
};

}  // namespace gopscan::testing
