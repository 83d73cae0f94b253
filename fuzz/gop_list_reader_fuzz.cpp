// The list file reader over arbitrary bytes, taken as they are and behind a valid signature (so
// that the search spends its time past the first 32 bytes). A refused input must come with a
// reason; an accepted one must encode back to exactly its bytes, and every frame lookup must
// land in the entry that holds the frame.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "goplist/gop_list_file.h"
#include "goplist/gop_list_reader.h"

namespace {

void check_lookup(const gopscan::gop_list& list, int64_t frame) {
    const std::optional<gopscan::frame_location> found = gopscan::locate_frame(list, frame);
    const bool inside = frame >= 0 && frame < list.total_frames;
    if (found.has_value() != inside) std::abort();
    if (!found) return;
    if (found->entry >= list.entries.size()) std::abort();
    const gopscan::gop_entry& entry = list.entries[found->entry];
    const bool last = found->entry + 1 == list.entries.size();
    if (found->offset != entry.offset || found->first_frame != entry.first_frame) std::abort();
    if (found->skip != frame - entry.first_frame || found->skip < 0) std::abort();
    if (!last && found->skip >= entry.frame_count) std::abort();
}

void check(std::span<const uint8_t> bytes) {
    gopscan::gop_list list;
    std::string reason;
    if (!gopscan::decode_gop_list(bytes, list, reason)) {
        if (reason.empty()) std::abort();
        return;
    }
    const std::vector<uint8_t> encoded = gopscan::encode_gop_list(list);
    if (encoded.size() != bytes.size() ||
        std::memcmp(encoded.data(), bytes.data(), bytes.size()) != 0) {
        std::abort();
    }
    const int64_t total = list.total_frames;
    for (int64_t frame : {int64_t{-1}, int64_t{0}, total / 2, total - 1, total})
        check_lookup(list, frame);
    for (const gopscan::gop_entry& entry : list.entries) {
        check_lookup(list, entry.first_frame);
        check_lookup(list, entry.first_frame - 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check({data, size});

    std::vector<uint8_t> signed_input(32, 0);
    std::memcpy(signed_input.data(), gopscan::gop_list_signature, 8);
    std::memcpy(signed_input.data() + 16, gopscan::gop_list_version, 8);
    signed_input.insert(signed_input.end(), data, data + size);
    check(signed_input);
    return 0;
}
