// The transport-stream source: payloads of the chosen PID's PES packets at their positions,
// reads and seeks over the fixtures, and hand-made streams for what they lack.
#include "source/ts_source.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "source/pes_packet.h"
#include "source/ts_packet_reader.h"
#include "support/fake_settings.h"
#include "support/memory_source.h"
#include "support/ps_builder.h"
#include "support/temp_dir.h"
#include "support/ts_builder.h"

namespace gopscan {
namespace {

using testing::bytes;
using testing::counting_bytes;
using testing::read_chunk;
using testing::ts_builder;

// A PES packet of the PID: P, the position of its first transport packet, and its payload.
struct pes_span {
    int64_t P;
    bytes payload;
    int64_t end() const { return P + static_cast<int64_t>(payload.size()); }
};

// The PES packets of `pid` with a non-empty payload as a plain walk over the slots finds
// them: each runs from a payload-unit start to the next. The last one is left out, since
// nothing after it shows that it is complete.
std::vector<pes_span> pes_of(const bytes& file, int32_t packet_size, int32_t sync_offset,
                             int32_t pid) {
    std::vector<std::pair<int64_t, bytes>> gathered;
    for (size_t slot = 0; slot + static_cast<size_t>(packet_size) <= file.size();
         slot += static_cast<size_t>(packet_size)) {
        const uint8_t* packet = file.data() + slot + sync_offset;
        const ts_packet header{packet};
        if (header.PID() != pid) continue;
        if (header.payload_unit_start_indicator())
            gathered.push_back({static_cast<int64_t>(slot), {}});
        if (gathered.empty() || !header.has_payload()) continue;
        const ts_payload_span payload = header.payload();
        gathered.back().second.insert(gathered.back().second.end(), payload.data,
                                      payload.data + payload.size);
    }
    if (!gathered.empty()) gathered.pop_back();
    std::vector<pes_span> out;
    for (auto& [P, raw] : gathered) {
        pes_assembler packet;
        packet.append(raw.data(), static_cast<int32_t>(raw.size()));
        const std::span<const uint8_t> payload = pes_payload(packet.view());
        if (!payload.empty()) out.push_back({P, bytes(payload.begin(), payload.end())});
    }
    return out;
}

// What a seek to `target` returns and the next read delivers: inside a payload, the target and
// the rest of it; elsewhere the next payload from its first byte. Position -1: nothing follows.
std::pair<int64_t, bytes> after_seek(const std::vector<pes_span>& spans, int64_t target) {
    for (const pes_span& s : spans) {
        if (s.end() <= target) continue;
        if (s.P >= target) return {s.P, s.payload};
        return {target, bytes(s.payload.begin() + static_cast<std::ptrdiff_t>(target - s.P),
                              s.payload.end())};
    }
    return {-1, {}};
}

struct fixture_case {
    const char* file;
    int32_t packet_size;
    int32_t sync_offset;
    int32_t video_pid;
};

void PrintTo(const fixture_case& c, std::ostream* os) { *os << c.file; }

class ts_fixture_test : public ::testing::TestWithParam<fixture_case> {
   protected:
    void SetUp() override {
        const fixture_case& c = GetParam();
        path_ = testing::test_data(std::string("fixtures/") + c.file).string();
        file_ = testing::read_file(path_);
        spans_ = pes_of(file_, c.packet_size, c.sync_offset, c.video_pid);
        ASSERT_GT(spans_.size(), 10u);
    }

    const testing::fake_settings settings_;
    std::string path_;
    bytes file_;
    std::vector<pes_span> spans_;
};

// Reads `source` through, checking that every read delivers the next bytes of one payload at
// P + k, then seeks back to each position noted before a read that `reseek` picks and checks
// that the same bytes come again.
void check_reads_and_seeks_back(byte_source& source, const std::vector<pes_span>& spans,
                                const std::function<bool(int64_t)>& reseek) {
    ASSERT_EQ(source.tell(), spans.front().P);
    struct noted {
        int64_t before;
        int32_t count;
        bytes data;
    };
    std::vector<noted> reads;
    size_t span = 0;
    int64_t next_position = spans.front().P;
    const int32_t counts[] = {1000, 7, 0x80000, 184};
    for (size_t i = 0;; ++i) {
        noted r{source.tell(), counts[i % 4], {}};
        r.data = read_chunk(source, r.count);
        if (r.data.empty()) break;
        if (next_position == spans[span].end()) {
            ++span;
            ASSERT_LT(span, spans.size()) << "read " << i << " delivers more than the stream holds";
            next_position = spans[span].P;
        }
        const int64_t k = next_position - spans[span].P;
        ASSERT_LE(k + static_cast<int64_t>(r.data.size()),
                  static_cast<int64_t>(spans[span].payload.size()));
        ASSERT_TRUE(std::equal(r.data.begin(), r.data.end(),
                               spans[span].payload.begin() + static_cast<std::ptrdiff_t>(k)))
            << "read " << i;
        next_position += static_cast<int64_t>(r.data.size());
        ASSERT_EQ(source.tell(), next_position);
        reads.push_back(std::move(r));
    }
    ASSERT_EQ(span, spans.size() - 1);  // every complete packet was delivered
    ASSERT_EQ(next_position, spans.back().end());

    for (const noted& r : reads) {
        if (!reseek(r.before)) continue;
        ASSERT_EQ(source.seek(seek_set, r.before), after_seek(spans, r.before).first) << r.before;
        ASSERT_EQ(read_chunk(source, r.count), r.data) << r.before;
    }
}

TEST_P(ts_fixture_test, reads_through_and_seeks_back_to_every_noted_position) {
    auto source = open_ts_source(path_.c_str(), kind_video, settings_);
    ASSERT_NE(source, nullptr);
    ASSERT_NO_FATAL_FAILURE(
        check_reads_and_seeks_back(*source, spans_, [](int64_t) { return true; }));
    EXPECT_EQ(source->seek(seek_end, 0), static_cast<int64_t>(file_.size()));
    EXPECT_EQ(read_chunk(*source, 100).size(), 0u);
}

// Targets in payloads, in the gaps between them and just around the P of some packets.
TEST_P(ts_fixture_test, a_seek_anywhere_delivers_from_the_target_or_the_next_payload) {
    auto source = open_ts_source(path_.c_str(), kind_video, settings_);
    ASSERT_NE(source, nullptr);
    std::vector<int64_t> targets;
    for (int64_t t = 0; t < static_cast<int64_t>(file_.size()); t += 4999) targets.push_back(t);
    for (size_t i = 1; i < spans_.size(); i += spans_.size() / 6) {
        for (int64_t t : {spans_[i].P - 1, spans_[i].P, spans_[i].P + 1, spans_[i].end() - 1,
                          spans_[i].end()}) {
            targets.push_back(t);
        }
    }
    for (int64_t t : targets) {
        const auto [position, data] = after_seek(spans_, t);
        const int64_t got = source->seek(seek_set, t);
        const bytes read = read_chunk(*source, 0x80000);
        if (position < 0) {
            EXPECT_TRUE(read.empty()) << t;
            continue;
        }
        ASSERT_EQ(got, position) << t;
        ASSERT_EQ(read, data) << t;
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(fixtures, ts_fixture_test, ::testing::Values(
    fixture_case{"ts188.ts",   188, 0, 0x100},
    fixture_case{"ts192.m2ts", 192, 4, 0x1011},
    fixture_case{"ts204.ts",   204, 0, 0x100}));
// clang-format on

bytes video_pes(const bytes& payload, uint8_t stream_id = 0xE0, bool open_ended = false) {
    return testing::pes_packet_bytes(stream_id, testing::mpeg2_pes_header(90000), payload,
                                     open_ended);
}

class ts_stream_test : public ::testing::Test {
   protected:
    // PAT and PMT (video on 0x100 behind audio on 0x101) in front of the stream.
    static ts_builder with_tables(int32_t packet_size = 188) {
        ts_builder ts(packet_size);
        ts.section(0, testing::pat_section({{1, 0x1000}}));
        ts.section(0x1000, testing::pmt_section(0x100, {{0x03, 0x101, {}}, {0x02, 0x100, {}}}));
        return ts;
    }
    std::unique_ptr<byte_source> open(const bytes& stream) {
        path_ = dir_.write("stream.ts", stream);
        return open_ts_source(path_.c_str(), kind_video, settings_);
    }
    // Reads until the end, or at most `limit` times so that a source that repeats a packet
    // forever ends the test.
    static std::vector<bytes> read_all(byte_source& source, int limit = 50) {
        std::vector<bytes> out;
        for (int i = 0; i < limit; ++i) {
            bytes b = read_chunk(source, 0x80000);
            if (b.empty()) break;
            out.push_back(std::move(b));
        }
        return out;
    }

    const testing::fake_settings settings_;
    testing::temp_dir dir_;
    std::string path_;
};

TEST_F(ts_stream_test, delivers_every_pes_packet_but_the_last) {
    ts_builder ts = with_tables();
    std::vector<int64_t> P;
    for (uint8_t i = 0; i < 6; ++i) {
        ts.pes(0x101,
               testing::pes_packet_bytes(0xC0, testing::mpeg2_pes_header(), counting_bytes(100)));
        P.push_back(
            ts.pes(0x100, video_pes(counting_bytes(400, static_cast<uint8_t>(10 * i + 1)))));
        ts.null_packet();
    }
    auto source = open(ts.data());
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->tell(), P[0]);
    for (uint8_t i = 0; i < 5; ++i) {
        EXPECT_EQ(read_chunk(*source, 0x80000),
                  counting_bytes(400, static_cast<uint8_t>(10 * i + 1)));
        EXPECT_EQ(source->tell(), P[i] + 400);
    }
    EXPECT_EQ(read_chunk(*source, 0x80000).size(), 0u);  // nothing shows that the sixth is complete

    EXPECT_EQ(source->seek(seek_set, P[2] + 399), P[2] + 399);
    EXPECT_EQ(read_chunk(*source, 10), bytes{counting_bytes(400, 21).back()});
    EXPECT_EQ(source->seek(seek_set, P[2] + 400), P[3]);  // a gap: the next packet's first byte
    EXPECT_EQ(source->seek(seek_set, 0), P[0]);
    EXPECT_EQ(source->seek(seek_end, 0), ts.size());
    EXPECT_EQ(read_chunk(*source, 10).size(), 0u);
}

TEST_F(ts_stream_test, without_a_pat_only_the_chosen_index_is_delivered) {
    ts_builder ts;
    for (uint8_t i = 0; i < 8; ++i) {
        // The last packet of the PID, which decides the index, carries 0xE2.
        const uint8_t stream_id = i == 2 || i == 5 ? 0xE0 : 0xE2;
        ts.pes(0x1E2, video_pes(counting_bytes(200, static_cast<uint8_t>(i + 1)), stream_id));
        ts.null_packet();
    }
    auto source = open(ts.data());
    ASSERT_NE(source, nullptr);
    std::vector<bytes> want;
    for (uint8_t i : bytes{0, 1, 3, 4, 6})
        want.push_back(counting_bytes(200, static_cast<uint8_t>(i + 1)));
    EXPECT_EQ(read_all(*source), want);
}

TEST_F(ts_stream_test, adaptation_fields_and_slot_layouts_add_nothing_to_the_payload) {
    for (int32_t packet_size : {188, 192, 204}) {
        SCOPED_TRACE(packet_size);
        ts_builder ts = with_tables(packet_size);
        const bytes pes = video_pes(counting_bytes(500));
        const bytes first(pes.begin(), pes.begin() + 184), rest(pes.begin() + 184, pes.end());
        const int64_t P = ts.size();
        ts.packet(0x100, true, first);
        ts.packet(0x100, false, {});  // adaptation_field_control 2: the field fills the packet
        // The other 330 bytes behind adaptation fields of 83, 0 and 137 bytes.
        ts.packet(0x100, false, bytes(rest.begin(), rest.begin() + 100));
        ts.packet(0x100, false, bytes(rest.begin() + 100, rest.begin() + 284));
        ts.packet(0x100, false, bytes(rest.begin() + 284, rest.end()));
        for (int i = 0; i < 4; ++i) ts.pes(0x100, video_pes(counting_bytes(50, 7)));
        auto source = open(ts.data());
        ASSERT_NE(source, nullptr);
        EXPECT_EQ(source->tell(), P);
        EXPECT_EQ(read_chunk(*source, 0x80000), counting_bytes(500));
        EXPECT_EQ(source->tell(), P + 500);
    }
}

TEST_F(ts_stream_test, a_partial_last_slot_is_ignored) {
    ts_builder ts = with_tables();
    for (int i = 0; i < 4; ++i) ts.pes(0x100, video_pes(counting_bytes(300)));
    bytes stream = ts.data();
    const auto whole = static_cast<int64_t>(stream.size());
    stream.insert(stream.end(), {0x47, 0x01, 0x00, 0x10});  // the start of a packet of the PID
    stream.resize(stream.size() + 96, 0x00);
    auto source = open(stream);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(read_all(*source).size(), 3u);
    EXPECT_EQ(source->seek(seek_end, 0), whole);
    EXPECT_EQ(read_chunk(*source, 10).size(), 0u);
}

TEST_F(ts_stream_test, open_ended_packets_are_delivered_once_the_next_begins) {
    ts_builder ts = with_tables();
    for (uint8_t i = 0; i < 4; ++i)
        ts.pes(0x100, video_pes(counting_bytes(250, static_cast<uint8_t>(i + 1)), 0xE0, true));
    auto source = open(ts.data());
    ASSERT_NE(source, nullptr);
    const std::vector<bytes> got = read_all(*source);
    ASSERT_EQ(got.size(), 3u);
    for (uint8_t i = 0; i < 3; ++i)
        EXPECT_EQ(got[i], counting_bytes(250, static_cast<uint8_t>(i + 1)));
}

TEST_F(ts_stream_test, a_packet_ending_inside_its_first_transport_packet_is_delivered_once) {
    ts_builder ts = with_tables();
    ts.pes(0x100, video_pes(counting_bytes(300, 1)));
    // A 20-byte PES packet and the start of another in one payload; the rest of it is dropped.
    bytes payload = video_pes(counting_bytes(6, 40));
    const bytes after = video_pes(counting_bytes(30, 50));
    payload.insert(payload.end(), after.begin(), after.end());
    const int64_t short_P = ts.size();
    ts.packet(0x100, true, payload);
    for (uint8_t i = 0; i < 3; ++i)
        ts.pes(0x100, video_pes(counting_bytes(300, static_cast<uint8_t>(60 + i))));
    auto source = open(ts.data());
    ASSERT_NE(source, nullptr);
    const std::vector<bytes> want = {counting_bytes(300, 1), counting_bytes(6, 40),
                                     counting_bytes(300, 60), counting_bytes(300, 61)};
    EXPECT_EQ(read_all(*source), want);
    EXPECT_EQ(source->seek(seek_set, short_P + 3), short_P + 3);
    EXPECT_EQ(read_all(*source).size(), 3u);
}

TEST_F(ts_stream_test, empty_and_overclaiming_packets_are_passed_over) {
    ts_builder ts = with_tables();
    ts.pes(0x100, video_pes(counting_bytes(100, 1)));
    ts.pes(0x100, video_pes({}));  // an empty payload
    ts.pes(0x100, testing::pes_packet_bytes(0xE0, {0x80, 0x00, 0x20},
                                            counting_bytes(5)));  // header of 35 in 8
    ts.pes(0x100, video_pes(counting_bytes(100, 2)));
    ts.pes(0x100, video_pes(counting_bytes(100, 3)));
    auto source = open(ts.data());
    ASSERT_NE(source, nullptr);
    const std::vector<bytes> want = {counting_bytes(100, 1), counting_bytes(100, 2)};
    EXPECT_EQ(read_all(*source), want);
}

// Streams longer than the packet reader's buffer, so that reads, the walk back of a seek and
// its reloads cross the boundaries between loaded pieces.
TEST_F(ts_stream_test, pes_packets_across_loaded_pieces_read_and_seek_alike) {
    for (int32_t packet_size : {188, 192}) {
        SCOPED_TRACE(packet_size);
        ts_builder ts = with_tables(packet_size);
        uint8_t first = 1;
        while (ts.size() < 1300000) {
            ts.pes(0x100, video_pes(counting_bytes(2500, first)));
            ts.pes(0x101, testing::pes_packet_bytes(0xC0, testing::mpeg2_pes_header(),
                                                    counting_bytes(300)));
            first = static_cast<uint8_t>(first % 250 + 1);
        }
        const bytes file = ts.data();
        auto source = open(file);
        ASSERT_NE(source, nullptr);
        const std::vector<pes_span> spans =
            pes_of(file, packet_size, packet_size == 192 ? 4 : 0, 0x100);
        const int64_t piece = packet_size == 188 ? 577536 : 528384;
        auto near_a_boundary = [&](int64_t p) {
            return std::abs(p - piece) < 6000 || std::abs(p - 2 * piece) < 6000;
        };
        ASSERT_NO_FATAL_FAILURE(check_reads_and_seeks_back(*source, spans, near_a_boundary));
        for (int64_t target = piece - 3000; target < piece + 3000; target += 37) {
            const auto [position, data] = after_seek(spans, target);
            ASSERT_EQ(source->seek(seek_set, target), position) << target;
            ASSERT_EQ(read_chunk(*source, 0x80000), data) << target;
        }
    }
}

TEST_F(ts_stream_test, refuses_what_is_no_transport_stream_or_has_no_video_pid) {
    EXPECT_EQ(open(counting_bytes(10000)), nullptr);
    EXPECT_EQ(open({}), nullptr);
    ts_builder audio_only;
    for (int i = 0; i < 8; ++i) {
        audio_only.pes(0x101, testing::pes_packet_bytes(0xC0, testing::mpeg2_pes_header(),
                                                        counting_bytes(100)));
    }
    EXPECT_EQ(open(audio_only.data()), nullptr);
}

}  // namespace
}  // namespace gopscan
