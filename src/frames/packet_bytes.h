// The bytes of coded pictures, read again by their stream positions for the decoder, from a
// source of their own beside the parse.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "bitstream/byte_source.h"

namespace gopscan {

class packet_bytes {
   public:
    explicit packet_bytes(std::unique_ptr<byte_source> source) : source_(std::move(source)) {}

    void seek(int64_t position);
    // Appends the stream's bytes from `start` to `end` (-1: to the end of the data) to `out`.
    // Positions rise from call to call, as a run's pictures follow each other.
    void append(int64_t start, int64_t end, std::vector<uint8_t>& out);

   private:
    // Moves on to `start`, past the pictures left out since the last packet.
    void skip_to(int64_t start);

    // Past this many bytes to pass over, the source seeks instead of reading them.
    static constexpr int64_t skip_read_limit = int64_t{4} << 20;
    // Bytes of one coded picture handed to the decoder at most (a picture of the largest size
    // and profile holds a few megabytes; zero-byte stuffing may make a packet any size).
    static constexpr size_t max_packet_bytes = size_t{64} << 20;

    std::unique_ptr<byte_source> source_;
    std::vector<uint8_t> ahead_;    // bytes read past the last packet's end
    std::vector<uint8_t> scratch_;  // bytes read past
    int64_t ahead_position_ = 0;
    bool behind_ = false;  // the last packet was cut short: the source is not at its end
};

}  // namespace gopscan
