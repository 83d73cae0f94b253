// What a source delivers after a seek, for the tests that check a seek served from bytes held
// against one the source makes afresh, and the one check of a source's seek_keeps_bytes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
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

inline void PrintTo(const delivery& d, std::ostream* os) {
    *os << d.bytes.size() << " bytes at " << d.position;
    if (!d.bytes.empty()) *os << " from " << int{d.bytes.front()} << " to " << int{d.bytes.back()};
}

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

// Appends a piece to runs of bytes, merged with the last run where it begins at that run's end:
// sources that cut the same bytes into other pieces then compare equal.
inline void add_to_runs(std::vector<delivery>& runs, const delivery& piece) {
    if (piece.bytes.empty()) return;
    if (!runs.empty() &&
        runs.back().position + static_cast<int64_t>(runs.back().bytes.size()) == piece.position) {
        runs.back().bytes.insert(runs.back().bytes.end(), piece.bytes.begin(), piece.bytes.end());
        return;
    }
    runs.push_back(piece);
}

// The next `count` bytes a source delivers (fewer where its data ends), as runs.
inline std::vector<delivery> read_runs(byte_source& source, int64_t count, int32_t room) {
    std::vector<delivery> runs;
    for (int64_t left = count; left > 0;) {
        delivery piece = read_delivery(source, room);
        if (piece.bytes.empty()) break;
        if (static_cast<int64_t>(piece.bytes.size()) > left) {
            piece.bytes.resize(static_cast<size_t>(left));
        }
        left -= static_cast<int64_t>(piece.bytes.size());
        add_to_runs(runs, piece);
    }
    return runs;
}

// The one check of what seek_keeps_bytes promises, for every source that answers it: walks
// `walker` piece by piece (at most `room` bytes each) and asks it, every `step` bytes of each
// piece it just lent, whether a seek there keeps the bytes. For every target it says yes to,
// `seeker` (made to hold nothing first, by a seek to the end) seeks there and must deliver the
// rest of that piece and then the walker's next piece, from the same positions. With
// `only_inside`, the walker must say no to the positions just outside each piece.
struct kept_seeks {
    int64_t asked = 0;
    std::vector<int64_t> kept;  // the targets kept
};

inline kept_seeks expect_kept_seeks_deliver_alike(byte_source& walker, byte_source& seeker,
                                                  int32_t room, int64_t step, bool only_inside) {
    kept_seeks seeks;
    for (delivery piece = read_delivery(walker, room); !piece.bytes.empty();) {
        const auto size = static_cast<int64_t>(piece.bytes.size());
        std::vector<int64_t> kept_here;
        for (int64_t k = 0; k < size; k += step) {
            ++seeks.asked;
            if (walker.seek_keeps_bytes(piece.position + k)) kept_here.push_back(k);
        }
        if (only_inside) {
            EXPECT_FALSE(walker.seek_keeps_bytes(piece.position - 1)) << "at " << piece.position;
            EXPECT_FALSE(walker.seek_keeps_bytes(piece.position + size)) << "at " << piece.position;
        }
        const delivery next = read_delivery(walker, room);
        for (const int64_t k : kept_here) {
            std::vector<delivery> expected;
            add_to_runs(expected, {piece.position + k,
                                   {piece.bytes.begin() + static_cast<std::ptrdiff_t>(k),
                                    piece.bytes.end()}});
            add_to_runs(expected, next);
            seeker.seek(seek_end, 0);
            seeker.seek(seek_set, piece.position + k);
            EXPECT_EQ(read_runs(seeker, size - k + static_cast<int64_t>(next.bytes.size()), room),
                      expected)
                << "target " << piece.position + k;
            seeks.kept.push_back(piece.position + k);
        }
        piece = next;
    }
    return seeks;
}

}  // namespace gopscan::testing
