// What a source delivers after a seek, for the tests that check a seek served from bytes held
// against one the source makes afresh.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "bitstream/byte_source.h"
#include "support/memory_source.h"

namespace gopscan::testing {

// The bytes of a source's next read and the position of the first, as the source tells it.
struct delivery {
    int64_t position = 0;
    std::vector<uint8_t> bytes;
    bool operator==(const delivery&) const = default;
};

inline delivery read_delivery(byte_source& source, int32_t count) {
    std::vector<uint8_t> bytes = read_chunk(source, count);
    return {source.tell() - static_cast<int64_t>(bytes.size()), std::move(bytes)};
}

inline delivery seek_and_read(byte_source& source, int64_t target, int32_t count) {
    source.seek(seek_set, target);
    return read_delivery(source, count);
}

// As seek_and_read from a source that holds nothing of the stream: a seek to the end first.
inline delivery fresh_seek_and_read(byte_source& source, int64_t target, int32_t count) {
    source.seek(seek_end, 0);
    return seek_and_read(source, target, count);
}

}  // namespace gopscan::testing
