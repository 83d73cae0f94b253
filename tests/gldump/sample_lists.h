// Lists for the reader and gldump tests: the expected lists of the fixtures, and a made-up
// list that uses every part of the format.
#pragma once

#include <algorithm>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "goplist/gop_list.h"
#include "goplist/gop_list_reader.h"
#include "support/temp_dir.h"

namespace gopscan::testing {

// The record's 32-bit fields that the file stores in groups, each group in file order.
inline constexpr std::span<const sequence_header_field> field_groups[] = {
    sequence_header_fields,
    sequence_extension_fields,
    sequence_display_extension_fields,
    sequence_scalable_extension_fields,
};

// Every list of tests/data/expected, as file name, sorted.
inline std::vector<std::string> expected_lists() {
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(test_data("expected"))) {
        if (item.path().extension() == ".gl") names.push_back(item.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Two records: one with both matrices and all three extensions, every field a different value
// (negative ones too), and a bare one without any; three entries, the last cut off.
inline gop_list full_list() {
    sequence_header full{};
    int32_t value = -40;
    for (auto fields : field_groups) {
        for (const sequence_header_field& field : fields) full.*field.member = value += 3;
    }
    for (size_t i = 0; i < 64; ++i) {
        full.intra_quantiser_matrix[i] = static_cast<uint16_t>(i + 8);
        full.non_intra_quantiser_matrix[i] = static_cast<uint16_t>(255 - i);
    }
    full.load_intra_quantiser_matrix = 1;
    full.load_non_intra_quantiser_matrix = 1;
    full.has_sequence_extension = 1;
    full.has_sequence_display_extension = 1;
    full.has_sequence_scalable_extension = 1;
    // The sizes and their aligned forms agree, as the reader requires, and still differ from
    // every other field: -37 clears to -32.
    full.aligned_width = (full.horizontal_size_value + 15) & ~15;
    full.vertical_size_value = 1075;
    full.aligned_height = 1088;  // to a multiple of 16 or of 32 alike

    sequence_header bare{};
    bare.horizontal_size_value = 352;
    bare.vertical_size_value = 288;
    bare.aligned_width = 352;
    bare.aligned_height = 288;

    gop_list list;
    list.stream_size = int64_t{1} << 40;
    list.total_frames = 7;
    list.entries = {
        {100, 0, 5, 0}, {int64_t{1} << 36, 5, 3, 1}, {(int64_t{1} << 36) + 9000, 8, -1, 0}};
    list.sequence_headers = {full, bare};
    return list;
}

}  // namespace gopscan::testing
