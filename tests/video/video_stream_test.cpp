// The bit reader and its start-code search, at the 512 KiB buffer boundary especially.
#include "video/video_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "support/memory_source.h"

namespace gopscan::testing {
namespace {

video_stream open_over(std::vector<uint8_t> bytes, int32_t max_read = INT32_MAX) {
    video_stream stream;
    stream.attach(std::make_unique<memory_source>(std::move(bytes), max_read));
    return stream;
}

// Filler that holds no start code and no zero byte.
std::vector<uint8_t> filler(size_t size) { return std::vector<uint8_t>(size, 0x77); }

TEST(video_stream, reads_bits_across_bytes_and_past_the_end) {
    video_stream stream = open_over({0xA5, 0x0F, 0xF0});
    EXPECT_EQ(stream.tell(), 0);
    EXPECT_EQ(stream.read_bits(0), 0u);
    EXPECT_EQ(stream.read_bits(4), 0xAu);
    EXPECT_EQ(stream.show_bits(8), 0x50u);
    EXPECT_EQ(stream.read_bits(12), 0x50Fu);
    EXPECT_EQ(stream.tell(), 2);
    EXPECT_EQ(stream.read_bits(5), 0x1Eu);
    // Only 3 bits remain: they come at the top, zeros below, and then the data has ended.
    EXPECT_EQ(stream.read_bits(8), 0x00u);
    EXPECT_FALSE(stream.skip_bits(1));
    EXPECT_EQ(stream.read_bits(32), 0u);
}

TEST(video_stream, returns_the_last_bits_shifted_up_when_the_data_ends) {
    video_stream stream = open_over({0xFF});
    EXPECT_EQ(stream.read_bits(5), 0x1Fu);
    EXPECT_EQ(stream.read_bits(8), 0xE0u);  // the 3 remaining bits, shifted left by 5
    EXPECT_EQ(stream.read_bits(8), 0u);
}

struct split_case {
    size_t prefix_bytes_before_boundary;  // how many of 00 00 01 lie in the first buffer
};

void PrintTo(const split_case& c, std::ostream* os) {
    *os << c.prefix_bytes_before_boundary << " before";
}

class start_code_split : public ::testing::TestWithParam<split_case> {};

TEST_P(start_code_split, is_found_once_at_its_true_position) {
    const size_t before = GetParam().prefix_bytes_before_boundary;
    std::vector<uint8_t> bytes = filler(video_buffer_size - before);
    const auto position = static_cast<int64_t>(bytes.size());
    for (uint8_t b : {0x00, 0x00, 0x01, 0xB3}) bytes.push_back(b);
    bytes.push_back(0x12);
    video_stream stream = open_over(bytes);

    ASSERT_TRUE(stream.next_start_code());
    EXPECT_EQ(stream.tell(), position);
    EXPECT_EQ(stream.show_bits(32), 0x000001B3u);
    ASSERT_TRUE(stream.next_start_code());  // not consumed: the same code again
    EXPECT_EQ(stream.tell(), position);
    EXPECT_EQ(stream.read_bits(32), 0x000001B3u);
    EXPECT_EQ(stream.read_bits(8), 0x12u);
    EXPECT_FALSE(stream.next_start_code());
}

INSTANTIATE_TEST_SUITE_P(boundary, start_code_split,
                         ::testing::Values(split_case{0}, split_case{1}, split_case{2},
                                           split_case{3}, split_case{4}));

TEST(video_stream, writes_window_bytes_back_when_a_refill_crossed_the_boundary) {
    // The reader consumes bytes up to just before the boundary, so its window already holds the
    // prefix's first bytes when the refill loads the next buffer without carrying anything.
    std::vector<uint8_t> bytes = filler(video_buffer_size - 2);
    for (uint8_t b : {0x00, 0x00, 0x01, 0xB8, 0x42}) bytes.push_back(b);
    video_stream stream = open_over(bytes);
    ASSERT_TRUE(stream.skip_bits(8 * (video_buffer_size - 3)));
    ASSERT_TRUE(stream.next_start_code());
    EXPECT_EQ(stream.tell(), video_buffer_size - 2);
    EXPECT_EQ(stream.read_bits(32), 0x000001B8u);
}

TEST(video_stream, finds_nothing_after_the_end_until_a_seek) {
    // The window holds 55 55 00 00 when the search runs to the end. Were those stale bytes
    // written back in front of the carried 01 B7 by a later search, it would find a phantom
    // sequence_end_code there.
    std::vector<uint8_t> bytes = {0x00, 0x00, 0x01, 0xB3, 0x55, 0x55, 0x00, 0x00};
    for (int i = 0; i < 20; ++i) bytes.push_back(0x66);
    bytes.push_back(0x01);
    bytes.push_back(0xB7);
    video_stream stream = open_over(bytes);
    ASSERT_TRUE(stream.next_start_code());
    stream.skip_bits(32);
    EXPECT_FALSE(stream.next_start_code());
    EXPECT_EQ(stream.bit_count(), 0);
    EXPECT_FALSE(stream.next_start_code());
    EXPECT_EQ(stream.seek(seek_set, 0), 0);
    EXPECT_TRUE(stream.next_start_code());
}

TEST(video_stream, seeks_to_every_position_of_a_plain_source) {
    std::vector<uint8_t> bytes(3000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    video_stream stream = open_over(bytes, 1000);
    EXPECT_EQ(stream.stream_size(), 3000);
    for (int64_t p : {0, 1, 999, 1000, 2997, 2999, 3000}) {
        EXPECT_EQ(stream.seek(seek_set, p), p);
        EXPECT_EQ(stream.tell(), p);
        if (p < 3000) EXPECT_EQ(stream.read_bits(8), bytes[static_cast<size_t>(p)]);
    }
    stream.seek(seek_set, 3000);
    EXPECT_EQ(stream.bit_count(), 0);
    EXPECT_FALSE(stream.next_start_code());
}

// Pieces at positions with gaps between them, as a container source delivers payloads: each
// read delivers at most the rest of one piece, lent from an allocation of exactly its size (so
// that the sanitizer build catches any read outside it) or copied; an empty piece makes one read
// deliver nothing.
class piece_source final : public byte_source {
   public:
    struct piece {
        int64_t position;
        std::vector<uint8_t> bytes;
    };
    // With `keeps`, a seek into the bytes read last may be served by the reader from them:
    // a seek anywhere delivers the same pieces from there on.
    piece_source(std::vector<piece> pieces, bool lend, bool keeps = false, int32_t* seeks = nullptr)
        : pieces_(std::move(pieces)), lend_(lend), keeps_(keeps), seeks_(seeks) {}

    int64_t tell() override {
        return index_ < pieces_.size() ? pieces_[index_].position + offset_ : end();
    }
    bool seek_keeps_bytes(int64_t target) override {
        (void)target;
        return keeps_;
    }
    int64_t seek(int whence, int64_t offset) override {
        if (seeks_ != nullptr) ++*seeks_;
        const int64_t target = whence == seek_end ? end() + offset : offset;
        for (index_ = 0, offset_ = 0; index_ < pieces_.size(); ++index_) {
            const piece& p = pieces_[index_];
            if (target < p.position + static_cast<int64_t>(p.bytes.size())) {
                offset_ = std::max<int64_t>(target - p.position, 0);
                break;
            }
        }
        return tell();
    }
    int32_t read(uint8_t* destination, int32_t count) override {
        const uint8_t* data = nullptr;
        const int32_t n = take(data, count);
        if (n > 0) std::memcpy(destination, data, static_cast<size_t>(n));
        return n;
    }
    gopscan::piece next_piece(std::span<uint8_t> room) override {
        if (!lend_) return byte_source::next_piece(room);
        const uint8_t* data = nullptr;
        const int32_t n = take(data, static_cast<int32_t>(room.size()));
        if (n == 0) return {{}, tell()};
        lent_.reset(new uint8_t[static_cast<size_t>(n)]);
        std::memcpy(lent_.get(), data, static_cast<size_t>(n));
        data = lent_.get();
        // The index: every code the reader's search finds wholly inside the lent bytes.
        marks_.clear();
        for (const uint8_t* q = data; search_ != nullptr && (q = search_(q, data + n, 0xFF));
             q += 3) {
            if (data + n - q >= 4) marks_.push_back(static_cast<int32_t>(q - data));
        }
        index_of_marks_ = {data, marks_};
        return {{data, static_cast<size_t>(n)},
                tell() - n,
                search_ != nullptr ? &index_of_marks_ : nullptr};
    }
    void index_start_codes(code_index_search search) override { search_ = search; }

   private:
    int64_t end() const {
        return pieces_.empty()
                   ? 0
                   : pieces_.back().position + static_cast<int64_t>(pieces_.back().bytes.size());
    }
    // Moves past a piece used up; an empty piece is one read that delivers nothing, as a
    // program stream's empty packet is.
    int32_t take(const uint8_t*& data, int32_t count) {
        if (index_ < pieces_.size() && !pieces_[index_].bytes.empty() &&
            offset_ == static_cast<int64_t>(pieces_[index_].bytes.size())) {
            ++index_, offset_ = 0;
        }
        if (index_ >= pieces_.size()) return 0;
        const std::vector<uint8_t>& bytes = pieces_[index_].bytes;
        if (bytes.empty()) {
            ++index_;
            return 0;
        }
        const auto n = static_cast<int32_t>(
            std::min<int64_t>(count, static_cast<int64_t>(bytes.size()) - offset_));
        data = bytes.data() + offset_;
        offset_ += n;
        return n;
    }

    std::vector<piece> pieces_;
    bool lend_;
    bool keeps_;
    int32_t* seeks_;
    size_t index_ = 0;
    int64_t offset_ = 0;
    std::unique_ptr<uint8_t[]> lent_;
    std::vector<int32_t> marks_;
    code_index_search search_ = nullptr;
    start_code_index index_of_marks_;
};

// Every code that next_start_code_among passes over is one that a walk stopping at every code
// finds, not among the ids, at a position inside the range given; and what it stops at is the
// next code of that walk. Over dense random streams read in pieces of several sizes, copied or
// lent with the source's marks, with ranges that begin and end anywhere.
TEST(video_stream, passes_over_only_codes_outside_the_set_inside_the_range) {
    std::mt19937 random(7);
    const start_code_ids& ids = scan_code_ids;
    for (int trial = 0; trial < 30; ++trial) {
        std::vector<uint8_t> bytes(20000 + random() % 20000);
        for (uint8_t& b : bytes) {
            const auto p = random() % 100;
            b = p < 40 ? 0x00 : p < 60 ? 0x01 : p < 65 ? 0xB3 : p < 68 ? 0xB7 : 0x42;
        }
        const int32_t max_read =
            trial % 3 == 0 ? INT32_MAX : static_cast<int32_t>(1 + random() % 3000);
        // The same bytes in pieces; in every third trial three reads that deliver nothing lie
        // between two of them, where a walk ends or, within a refill, goes on.
        const bool with_gaps = trial % 3 == 1;
        std::vector<piece_source::piece> pieces;
        for (size_t at = 0; at < bytes.size();) {
            if (with_gaps && random() % 300 < 3) pieces.push_back({static_cast<int64_t>(at), {}});
            const size_t n =
                std::min<size_t>(1 + random() % (trial % 2 == 0 ? 40 : 3000), bytes.size() - at);
            pieces.push_back({static_cast<int64_t>(at),
                              {bytes.begin() + static_cast<std::ptrdiff_t>(at),
                               bytes.begin() + static_cast<std::ptrdiff_t>(at + n)}});
            at += n;
        }
        for (const char* source : {"copied", "in pieces", "lent"}) {
            SCOPED_TRACE(source);
            auto open = [&](bool lend) {
                auto stream = std::make_unique<video_stream>();
                if (source[0] == 'c') {
                    stream->attach(std::make_unique<memory_source>(bytes, max_read));
                } else {
                    stream->attach(std::make_unique<piece_source>(pieces, lend));
                }
                return stream;
            };
            // The walk that stops at every code and consumes it, over the same reads copied.
            std::vector<std::pair<int64_t, uint32_t>> every;  // position and code of each stop
            for (auto all = open(false); all->next_start_code(); all->skip_bits(32))
                every.push_back({all->tell(), all->show_bits(32)});
            if (!with_gaps) ASSERT_GT(every.size(), 300u);

            const std::unique_ptr<video_stream> opened = open(source[0] == 'l');
            video_stream& stream = *opened;
            size_t next =
                0;  // index in `every` of the first code not yet stopped at or passed over
            for (;;) {
                // Mostly ranges around the position, now and then one beside it.
                const int64_t here = stream.tell();
                const int64_t from =
                    here - static_cast<int64_t>(random() % 60) + (random() % 8 == 0 ? 200 : 0);
                const int64_t until = from + static_cast<int64_t>(random() % 3000);
                const bool found = stream.next_start_code_among(ids, from, until);
                if (!found) {
                    for (; next < every.size(); ++next) {
                        const auto [position, code] = every[next];
                        ASSERT_TRUE(position >= from && position < until && (code & 0xFF) != 0 &&
                                    (code & 0xFF) != 0xB3 && (code & 0xFF) != 0xB7)
                            << "trial " << trial << ": the end reached over the code at "
                            << position;
                    }
                    break;
                }
                const int64_t at = stream.tell();
                for (; next < every.size() && every[next].first < at; ++next) {
                    const auto [position, code] = every[next];
                    ASSERT_TRUE(position >= from && position < until && (code & 0xFF) != 0 &&
                                (code & 0xFF) != 0xB3 && (code & 0xFF) != 0xB7)
                        << "trial " << trial << ": passed over the code at " << position
                        << " with range " << from << " to " << until;
                }
                ASSERT_LT(next, every.size()) << "trial " << trial;
                ASSERT_EQ(every[next].first, at) << "trial " << trial;
                ASSERT_EQ(stream.show_bits(32), every[next].second) << "trial " << trial;
                stream.skip_bits(32);
                ++next;
            }
            EXPECT_EQ(next, every.size());
        }
    }
}

// A read that delivers nothing, as a program stream's empty packet does, ends the data for a
// search but not for a refill. A slice code in the last 8 bytes of a piece, consumed, makes the
// refill read the next piece: passing over it must not leave that read to the search instead.
TEST(video_stream, passing_over_a_code_at_a_piece_end_keeps_an_empty_read_in_the_refill) {
    for (const bool lend : {false, true}) {
        for (const int from_end : {4, 5, 6, 7, 8, 12}) {
            SCOPED_TRACE(::testing::Message() << (lend ? "lent, " : "copied, ") << from_end);
            std::vector<uint8_t> first(400, 0x42);
            for (const size_t at : {size_t{100}, first.size() - static_cast<size_t>(from_end)}) {
                first[at] = 0, first[at + 1] = 0, first[at + 2] = 1;
                first[at + 3] = at == 100 ? 0x00 : 0x01;  // a picture, then a slice
            }
            const std::vector<piece_source::piece> pieces = {
                {0, first}, {400, {}}, {400, {0x42, 0, 0, 1, 0xB3, 0x42, 0x42, 0x42, 0x42}}};
            // Stops at every code and consumes it, or passes over the slice.
            auto walk = [&](bool pass) {
                video_stream stream;
                stream.attach(std::make_unique<piece_source>(pieces, lend));
                std::vector<int64_t> seen;
                while (pass ? stream.next_start_code_among(scan_code_ids, 0, INT64_MAX)
                            : stream.next_start_code()) {
                    const int64_t at = stream.tell();
                    const uint32_t code = stream.read_bits(32);
                    if (code != 0x101) seen.insert(seen.end(), {at, code});
                }
                return seen;
            };
            const std::vector<int64_t> every = walk(false);
            ASSERT_EQ(every.size(), from_end < 8 ? 4u : 2u);  // the sequence header only after
            EXPECT_EQ(walk(true), every);
        }
    }
}

// The start codes found, their positions and the bits read after each, with seeks back now and
// then, are the same whether the reader copies the pieces or reads them where they are lent:
// over pieces of 1 to 30 bytes (around the 8 copied of each lent piece) and larger ones, with
// start codes split across pieces.
TEST(video_stream, reads_lent_pieces_as_copied_ones) {
    std::mt19937 random(12);
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<piece_source::piece> pieces;
        int64_t position = 3;
        while (pieces.size() < 400) {
            const size_t size = random() % 4 == 0 ? 1 + random() % 3000 : 1 + random() % 30;
            std::vector<uint8_t> bytes(size);
            for (uint8_t& b : bytes) {
                const auto p = random() % 100;
                b = p < 45 ? 0x00 : p < 70 ? 0x01 : static_cast<uint8_t>(random());
            }
            pieces.push_back({position, bytes});
            position += static_cast<int64_t>(size) + static_cast<int64_t>(random() % 3) * 100;
        }
        auto walk = [&](bool lend) {
            video_stream stream;
            stream.attach(std::make_unique<piece_source>(pieces, lend));
            std::mt19937 choices(static_cast<uint32_t>(trial));
            std::vector<int64_t> seen;
            for (int step = 0; step < 3000 && stream.next_start_code(); ++step) {
                const int64_t at = stream.tell();
                seen.push_back(at);
                seen.push_back(stream.read_bits(32));
                seen.push_back(stream.read_bits(static_cast<int>(choices() % 33)));
                seen.push_back(stream.tell());
                if (choices() % 50 == 0) seen.push_back(stream.seek(seek_set, at - 40));
            }
            return seen;
        };
        const std::vector<int64_t> copied = walk(false);
        ASSERT_GT(copied.size(), 1000u);
        ASSERT_EQ(walk(true), copied) << "trial " << trial;
    }
}

// A seek into the bytes held is served from them when the source keeps them, and the reader
// then reads exactly what a seek of the source and a reload give: over pieces copied and lent,
// seeking back to the code just read (as a lone field picture makes the scan do), a little
// before it, into the piece before and forwards.
TEST(video_stream, serves_seeks_into_the_bytes_held_as_the_source_would) {
    std::mt19937 random(14);
    for (int trial = 0; trial < 12; ++trial) {
        std::vector<piece_source::piece> pieces;
        int64_t position = 0;
        while (pieces.size() < 300) {
            const size_t size = random() % 2 == 0 ? 1 + random() % 5000 : 1 + random() % 40;
            std::vector<uint8_t> bytes(size);
            for (uint8_t& b : bytes) {
                const auto p = random() % 100;
                b = p < 45 ? 0x00 : p < 70 ? 0x01 : static_cast<uint8_t>(random());
            }
            pieces.push_back({position, bytes});
            position += static_cast<int64_t>(size) + static_cast<int64_t>(random() % 2) * 50;
        }
        auto walk = [&](bool lend, bool keeps, int32_t& seeks) {
            video_stream stream;
            stream.attach(std::make_unique<piece_source>(pieces, lend, keeps, &seeks));
            seeks = 0;
            std::mt19937 choices(static_cast<uint32_t>(trial));
            std::vector<int64_t> seen;
            for (int step = 0; step < 4000 && stream.next_start_code(); ++step) {
                const int64_t at = stream.tell();
                seen.push_back(at);
                seen.push_back(stream.read_bits(32));
                seen.push_back(stream.read_bits(static_cast<int>(choices() % 33)));
                const auto pick = choices() % 8;
                if (pick < 3) continue;
                const int64_t target = pick < 5   ? at
                                       : pick < 6 ? at - static_cast<int64_t>(choices() % 60)
                                       : pick < 7 ? at + static_cast<int64_t>(choices() % 60)
                                                  : static_cast<int64_t>(choices() % 3) + at - 3000;
                seen.push_back(stream.seek(seek_set, target));
                seen.push_back(stream.read_bits(static_cast<int>(choices() % 33)));
                seen.push_back(stream.tell());
                // Once in a while far ahead, so that every piece is reached.
                if (step % 100 == 99) seen.push_back(stream.seek(seek_set, at + 20000));
            }
            return seen;
        };
        for (bool lend : {false, true}) {
            int32_t seeks_plain = 0;
            int32_t seeks_kept = 0;
            const std::vector<int64_t> plain = walk(lend, false, seeks_plain);
            ASSERT_GT(plain.size(), 3000u);
            ASSERT_EQ(walk(lend, true, seeks_kept), plain) << "trial " << trial << " lend " << lend;
            // Many of the seeks land in the piece held, and the source is not asked to move.
            EXPECT_GT(seeks_plain - seeks_kept, seeks_plain / 4) << "trial " << trial;
        }
    }
}

}  // namespace
}  // namespace gopscan::testing
