// Packet bytes: reads of a run's pictures by position.
#include "frames/packet_bytes.h"

#include <algorithm>

namespace gopscan {

void packet_bytes::seek(int64_t position) {
    source_->seek(seek_set, position);
    ahead_.clear();
    behind_ = false;
}

void packet_bytes::skip_to(int64_t start) {
    // Bytes held past the last packet's end that lie before `start` are passed over.
    if (!ahead_.empty()) {
        const int64_t held_end = ahead_position_ + static_cast<int64_t>(ahead_.size());
        if (start <= ahead_position_) return;
        if (start < held_end) {
            ahead_.erase(ahead_.begin(), ahead_.begin() + (start - ahead_position_));
            ahead_position_ = start;
            return;
        }
        ahead_.clear();
    }
    int64_t position = source_->tell();
    if (position >= start) return;
    if (start - position > skip_read_limit) {
        source_->seek(seek_set, start);
        return;
    }
    // Pictures left out lie in between: their bytes are read past, as a seek might cost a
    // container's reload, and what a read gives past `start` is kept for the packet.
    while (position < start) {
        const auto want = static_cast<int32_t>(std::min<int64_t>(start - position, 1 << 20));
        scratch_.resize(static_cast<size_t>(want));
        const int32_t got = source_->read(scratch_.data(), want);
        if (got <= 0) return;
        const int64_t after = source_->tell();
        if (after > start) {
            const int64_t first = after - got;
            const auto keep = static_cast<size_t>(std::clamp<int64_t>(start - first, 0, got));
            ahead_.assign(scratch_.begin() + static_cast<ptrdiff_t>(keep), scratch_.begin() + got);
            ahead_position_ = first + static_cast<int64_t>(keep);
            return;
        }
        position = after;
    }
}

void packet_bytes::append(int64_t start, int64_t end, std::vector<uint8_t>& out) {
    if (behind_) {
        // The last packet was cut short: its rest was never read.
        source_->seek(seek_set, start);
        behind_ = false;
        ahead_.clear();
    }
    skip_to(start);
    // Bytes read past the last packet's end begin this one (a container may leave a gap
    // before them).
    if (!ahead_.empty() && ahead_position_ >= start) {
        const int64_t from = ahead_position_;
        const size_t take = end < 0 ? ahead_.size()
                                    : static_cast<size_t>(std::clamp<int64_t>(
                                          end - from, 0, static_cast<int64_t>(ahead_.size())));
        out.insert(out.end(), ahead_.begin(), ahead_.begin() + static_cast<ptrdiff_t>(take));
        ahead_.erase(ahead_.begin(), ahead_.begin() + static_cast<ptrdiff_t>(take));
        ahead_position_ += static_cast<int64_t>(take);
        if (!ahead_.empty()) return;
    }
    ahead_.clear();
    // A read delivers bytes of consecutive positions, ending just before the source's tell()
    // after it, and never runs past the end of a container packet; positions rise through the
    // stream. Between two container packets tell() gives the end of the one before, so a read
    // may begin further on than asked and pass the end: what lies past it is kept for the next
    // packet.
    int64_t position = source_->tell();
    const size_t limit = out.size() + max_packet_bytes;
    while (end < 0 || position < end) {
        if (out.size() >= limit) {
            // No coded picture is this large: the rest is stuffing or damage, and is left out.
            behind_ = true;
            break;
        }
        constexpr int64_t most = 1 << 20;
        const int64_t want = end < 0 ? most : std::clamp<int64_t>(end - position, 1, most);
        const size_t held = out.size();
        out.resize(held + static_cast<size_t>(want));
        const int32_t got = source_->read(out.data() + held, static_cast<int32_t>(want));
        out.resize(held + static_cast<size_t>(std::max(got, 0)));
        if (got <= 0) break;
        const int64_t after = source_->tell();
        if (end >= 0 && after > end) {
            const int64_t first = after - got;
            const auto keep = static_cast<size_t>(std::clamp<int64_t>(end - first, 0, got));
            ahead_.assign(out.begin() + static_cast<ptrdiff_t>(held + keep), out.end());
            ahead_position_ = first + static_cast<int64_t>(keep);
            out.resize(held + keep);
            break;
        }
        position = after;
    }
}

}  // namespace gopscan
