// The PES packet assembler: the packet-start matcher, sized and open-ended packets, the two
// header forms and the stream kinds.
#include "source/pes_packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "support/ps_builder.h"
#include "support/temp_dir.h"

namespace gopscan {
namespace {

using testing::bytes;
using testing::counting_bytes;
using testing::mpeg1_pes_header;
using testing::mpeg2_pes_header;
using testing::pes_packet_bytes;

bytes concat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

bytes held(const pes_assembler& packet) {
    const std::span<const uint8_t> b = packet.view().bytes;
    return bytes(b.begin(), b.end());
}

bytes payload_of(const pes_assembler& packet) {
    const std::span<const uint8_t> payload = pes_payload(packet.view());
    return bytes(payload.begin(), payload.end());
}

bool complete(const pes_assembler& packet) {
    return packet.start().matched() && packet.start().PES_packet_length() > 0 &&
           packet.buffer().size() == packet.start().PES_packet_length();
}

int32_t append(pes_assembler& packet, const bytes& input) {
    return packet.append(input.data(), static_cast<int32_t>(input.size())).taken;
}

// One sized packet as the assembler gave it.
struct assembled {
    uint32_t stream_id;
    bytes data;
    bool operator==(const assembled&) const = default;
};

// Feeds `input` in the pieces `next_piece` chooses and collects every complete packet; a
// packet is cleared once complete and the rest of the piece goes on to the next one.
template <typename piece_chooser>
std::vector<assembled> assemble(const bytes& input, piece_chooser next_piece) {
    std::vector<assembled> out;
    pes_assembler packet;
    size_t offset = 0;
    while (offset < input.size()) {
        auto left = static_cast<int32_t>(std::min<size_t>(next_piece(), input.size() - offset));
        const uint8_t* p = input.data() + offset;
        offset += static_cast<size_t>(left);
        while (left > 0) {
            const pes_assembler::append_result r = packet.append(p, left);
            const int32_t taken = r.taken - r.taken_back;
            if (complete(packet)) {
                out.push_back({packet.start().stream_id(), held(packet)});
                packet.release();
            } else if (taken < left) {
                ADD_FAILURE() << "an incomplete packet refused bytes at " << offset;
                return out;
            }
            p += taken;
            left -= taken;
        }
    }
    return out;
}

// The DVD fixture is a program stream of packets with lengths behind pack headers, which the
// matcher passes over: a real stream of PES packets for the assembler.
TEST(pes_assembler_test, gives_the_same_packets_whatever_the_chunking) {
    const bytes vob = testing::read_file(testing::test_data("fixtures/dvd_ac3.vob"));
    ASSERT_FALSE(vob.empty());
    const std::vector<assembled> whole = assemble(vob, [&] { return vob.size(); });
    ASSERT_EQ(whole.size(), 232u);  // every PES packet of the file
    size_t video = 0;
    for (const assembled& a : whole) video += a.stream_id == 0xE0 ? 1 : 0;
    EXPECT_GT(video, 100u);

    EXPECT_EQ(assemble(vob, [] { return size_t{1}; }), whole);
    for (uint32_t seed : {1u, 2u, 3u}) {
        std::mt19937 random(seed);
        // Small pieces split prefixes and length fields; large ones hold several packets.
        std::uniform_int_distribution<size_t> small(1, 9), large(1, 5000);
        EXPECT_EQ(assemble(vob, [&] { return random() % 2 ? small(random) : large(random); }),
                  whole)
            << "seed " << seed;
    }
}

struct start_case {
    const char* name;
    std::vector<bytes> pieces;
    std::vector<int32_t> results;  // what each append returns
    uint32_t stream_id;
    int32_t PES_packet_length;
};

void PrintTo(const start_case& c, std::ostream* os) { *os << c.name; }

class packet_start_test : public ::testing::TestWithParam<start_case> {};

// Each case ends with the packet 00 00 01 id 00 03 followed by its three bytes 11 22 33.
TEST_P(packet_start_test, finds_the_packet_start) {
    const start_case& c = GetParam();
    pes_assembler packet;
    std::vector<int32_t> results;
    for (const bytes& piece : c.pieces) results.push_back(append(packet, piece));
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(packet.start().stream_id(), c.stream_id);
    EXPECT_EQ(packet.start().PES_packet_length(), c.PES_packet_length);
    EXPECT_EQ(held(packet), (bytes{0x11, 0x22, 0x33}));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(cases, packet_start_test, ::testing::Values(
    start_case{"one_call", {{0x00, 0x00, 0x01, 0xE0, 0x00, 0x03, 0x11, 0x22, 0x33}}, {9}, 0xE0, 3},
    start_case{"bytes_before_it_dropped",
               {{0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA,
                 0x00, 0x00, 0x01, 0xE0, 0x00, 0x03, 0x11, 0x22, 0x33}}, {19}, 0xE0, 3},
    start_case{"split_00_|_00_01", {{0xAA, 0x00}, {0x00, 0x01, 0xC0, 0x00, 0x03, 0x11, 0x22, 0x33}},
               {2, 8}, 0xC0, 3},
    start_case{"split_00_00_|_01", {{0xAA, 0xAA, 0x00, 0x00}, {0x01, 0xC0, 0x00, 0x03, 0x11, 0x22, 0x33}},
               {4, 7}, 0xC0, 3},
    start_case{"split_before_the_id", {{0x00, 0x00, 0x01}, {0xE1, 0x00}, {0x03, 0x11, 0x22, 0x33}},
               {3, 2, 4}, 0xE1, 3},
    start_case{"split_in_the_length", {{0x00, 0x00, 0x01, 0xE0, 0x00}, {0x03}, {0x11, 0x22, 0x33}},
               {5, 1, 3}, 0xE0, 3},
    // Pack and system headers do not start a packet; the bytes of a pack header are dropped.
    start_case{"pack_and_system_headers_passed_over",
               {{0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x01, 0x89, 0xC3, 0xF8,
                 0x00, 0x00, 0x01, 0xBB, 0x00, 0x00,
                 0x00, 0x00, 0x01, 0xBC, 0x00, 0x03, 0x11, 0x22, 0x33}}, {29}, 0xBC, 3},
    start_case{"video_start_codes_passed_over",
               {{0x00, 0x00, 0x01, 0xB3, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0xB9,
                 0x00, 0x00, 0x01, 0xE0, 0x00, 0x03, 0x11, 0x22, 0x33}}, {21}, 0xE0, 3},
    start_case{"zero_after_a_prefix_begins_the_next",
               {{0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0xE0, 0x00, 0x03, 0x11, 0x22, 0x33}}, {12}, 0xE0, 3},
    start_case{"zero_after_a_prefix_split_byte_by_byte",
               {{0x00}, {0x00}, {0x01}, {0x00}, {0x00}, {0x01}, {0xE0}, {0x00}, {0x03}, {0x11, 0x22, 0x33}},
               {1, 1, 1, 1, 1, 1, 1, 1, 1, 3}, 0xE0, 3},
    start_case{"a_run_of_zeros", {{0x00, 0x00, 0x00, 0x00, 0x01, 0xE0, 0x00, 0x03, 0x11, 0x22, 0x33}},
               {11}, 0xE0, 3},
    start_case{"a_run_of_zeros_byte_by_byte", {{0x00}, {0x00}, {0x00}, {0x00}, {0x01}, {0xE0, 0x00, 0x03},
               {0x11, 0x22, 0x33}}, {1, 1, 1, 1, 1, 3, 3}, 0xE0, 3},
    start_case{"more_than_it_needs", {{0x00, 0x00, 0x01, 0xE0, 0x00, 0x03, 0x11, 0x22, 0x33, 0x44}, {0x55}},
               {9, 0}, 0xE0, 3}));
// clang-format on

TEST(pes_assembler_test, a_sized_packet_one_call_or_byte_by_byte) {
    const bytes body = counting_bytes(2000);
    const bytes input = concat({{0x00, 0x00, 0x01, 0xE0, 0x07, 0xD0}, body});

    pes_assembler whole;
    EXPECT_EQ(append(whole, input), 2006);
    EXPECT_EQ(whole.start().PES_packet_length(), 2000);
    EXPECT_EQ(whole.buffer().capacity(), 2000);
    EXPECT_EQ(held(whole), body);

    pes_assembler bytewise;
    for (uint8_t b : input) ASSERT_EQ(bytewise.append(&b, 1).taken, 1);
    EXPECT_EQ(held(bytewise), body);
    const uint8_t more = 0x42;
    const pes_assembler::append_result r = bytewise.append(&more, 1);
    EXPECT_EQ(r.taken, 0);  // complete: takes nothing more
    EXPECT_TRUE(r.ended);

    // The buffer is kept for the next packet: one as long or shorter takes no allocation.
    whole.restart();
    const uint8_t* const kept = whole.buffer().data();
    const bytes shorter = concat({{0x00, 0x00, 0x01, 0xC0, 0x00, 0x10}, counting_bytes(16)});
    EXPECT_EQ(append(whole, shorter), 22);
    EXPECT_EQ(whole.buffer().data(), kept);
    EXPECT_EQ(held(whole), counting_bytes(16));
}

// An open-ended packet: 00 00 01 E0 00 00, an MPEG-2 header without stamps, then a body that
// holds start codes with ids of 0xBB and below.
bytes open_packet_start() { return {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, 0x00, 0x00}; }
bytes open_packet_body() {
    return concat({counting_bytes(100),
                   {0x00, 0x00, 0x01, 0xB3},
                   counting_bytes(50),
                   {0x00, 0x00, 0x01, 0xBA},
                   counting_bytes(20),
                   {0x00, 0x00, 0x01, 0xBB},
                   counting_bytes(10)});
}

TEST(pes_assembler_test, an_open_ended_packet_ends_at_the_next_packet_start) {
    const bytes body = open_packet_body();
    const bytes next = {0x00, 0x00, 0x01, 0xC0, 0x00, 0x10};
    pes_assembler packet;
    const bytes first = concat({open_packet_start(), body});
    EXPECT_EQ(append(packet, first), static_cast<int32_t>(first.size()));
    EXPECT_EQ(append(packet, next), 0);
    EXPECT_EQ(held(packet), concat({{0x80, 0x00, 0x00}, body}));
    EXPECT_EQ(payload_of(packet), body);  // the payload begins after its real header

    // The next start inside one call: the result counts the bytes in front of it.
    pes_assembler in_one;
    const bytes both = concat({open_packet_start(), body, next});
    EXPECT_EQ(append(in_one, both), static_cast<int32_t>(both.size() - next.size()));
    EXPECT_EQ(held(in_one), held(packet));
}

TEST(pes_assembler_test, a_next_start_split_across_calls_is_taken_back) {
    const bytes body = open_packet_body();
    const bytes next = {0x00, 0x00, 0x01, 0xE0};
    // k bytes of the next prefix come with the body; the call that completes it takes none of
    // its bytes and gives those k back.
    for (int32_t k = 0; k <= 3; ++k) {
        SCOPED_TRACE(k);
        pes_assembler packet;
        const bytes first =
            concat({open_packet_start(), body, bytes(next.begin(), next.begin() + k)});
        EXPECT_EQ(append(packet, first), static_cast<int32_t>(first.size()));
        const bytes rest = concat({bytes(next.begin() + k, next.end()), {0x00, 0x10}});
        const pes_assembler::append_result r =
            packet.append(rest.data(), static_cast<int32_t>(rest.size()));
        EXPECT_EQ(r.taken, 0);
        EXPECT_EQ(r.taken_back, k);
        EXPECT_TRUE(r.ended);
        EXPECT_EQ(packet.buffer().size(), static_cast<int32_t>(3 + body.size()));
        EXPECT_EQ(payload_of(packet), body);
    }
}

TEST(pes_assembler_test, an_open_ended_packet_grows_in_steps) {
    const bytes body = counting_bytes(pes_growth_step + 1000);
    pes_assembler packet;
    EXPECT_EQ(append(packet, open_packet_start()), 9);
    EXPECT_EQ(packet.buffer().capacity(), pes_growth_step);
    for (size_t offset = 0; offset < body.size(); offset += 4000) {
        const auto n = static_cast<int32_t>(std::min<size_t>(4000, body.size() - offset));
        ASSERT_EQ(packet.append(body.data() + offset, n).taken, n);
    }
    EXPECT_EQ(packet.buffer().capacity(), 2 * pes_growth_step);
    EXPECT_EQ(payload_of(packet), body);
}

struct header_case {
    const char* name;
    bytes header;
    int32_t syntax;
    int32_t header_length;
    int64_t PTS;
    int64_t DTS;
};

void PrintTo(const header_case& c, std::ostream* os) { *os << c.name; }

class pes_header_test : public ::testing::TestWithParam<header_case> {};

// Every case is a video packet with its header and a 4-byte payload.
TEST_P(pes_header_test, reads_the_header_and_finds_the_payload) {
    const header_case& c = GetParam();
    const bytes payload = {0x00, 0x00, 0x01, 0xB3};
    const bytes input = pes_packet_bytes(0xE0, c.header, payload);
    pes_assembler packet;
    ASSERT_EQ(append(packet, input), static_cast<int32_t>(input.size()));
    pes_header header;
    parse_pes_header(packet.view(), header);
    EXPECT_EQ(header.syntax, c.syntax);
    EXPECT_EQ(header.header_length, c.header_length);
    EXPECT_EQ(header.PTS, c.PTS);
    EXPECT_EQ(header.DTS, c.DTS);
    EXPECT_EQ(pes_pts(packet.view()), c.PTS);
    EXPECT_EQ(payload_of(packet), payload);
}

// The sources' inline stamp is the header parser's on any bytes, damaged ones too.
TEST(pes_pts_test, is_the_header_parsers_stamp_on_random_headers) {
    std::mt19937 random(22);
    for (int round = 0; round < 20000; ++round) {
        std::vector<uint8_t> bytes(random() % 12);
        for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
        if (!bytes.empty() && round % 2 == 0)
            bytes[0] = static_cast<uint8_t>(0x80 | (bytes[0] & 0x3F));
        const pes_view view{.stream_id = 0xE0, .bytes = bytes};
        pes_header header;
        parse_pes_header(view, header);
        ASSERT_EQ(pes_pts(view), header.PTS) << round;
    }
}

constexpr int64_t pts = 0x1'2345'6789;  // all 33 bits in use
constexpr int64_t dts = 0x0'FEDC'BA98;

// clang-format off
INSTANTIATE_TEST_SUITE_P(both_forms, pes_header_test, ::testing::Values(
    header_case{"mpeg2_without_stamps",        {0x80, 0x00, 0x00},         2,  3, -1,  -1},
    // 80 80 05, then PTS 90000: 0010 000 1, 000000000000010 1, 101111110010000 1.
    header_case{"mpeg2_literal_pts",           {0x80, 0x80, 0x05, 0x21, 0x00, 0x05, 0xBF, 0x21}, 2, 8, 90000, -1},
    header_case{"mpeg2_pts",                   mpeg2_pes_header(pts),          2,  8, pts, -1},
    header_case{"mpeg2_pts_dts",               mpeg2_pes_header(pts, dts),     2, 13, pts, dts},
    header_case{"mpeg2_pts_and_stuffing",      mpeg2_pes_header(pts, -1, 3),   2, 11, pts, -1},
    // Flags that say a stamp is there, in a header whose length leaves it no room.
    header_case{"mpeg2_pts_without_room",      {0x80, 0x80, 0x00},             2,  3, -1,  -1},
    header_case{"mpeg2_pts_dts_in_pts_room",   {0x80, 0xC0, 0x05, 0x21, 0x00, 0x05, 0xBF, 0x21}, 2, 8, -1, -1},
    header_case{"mpeg1_without_stamps",        {0x0F},                         1,  1, -1,  -1},
    // PTS 90000 in the MPEG-1 form: the same five bytes.
    header_case{"mpeg1_literal_pts",           {0x21, 0x00, 0x05, 0xBF, 0x21}, 1,  5, 90000, -1},
    header_case{"mpeg1_pts_dts",               mpeg1_pes_header(pts, dts),     1, 10, pts, dts},
    header_case{"mpeg1_std_buffer",            mpeg1_pes_header(-1, -1, true), 1,  3, -1,  -1},
    header_case{"mpeg1_stuffing_std_pts_dts",  mpeg1_pes_header(pts, dts, true, 2), 1, 14, pts, dts}));
// clang-format on

struct kind_case {
    const char* name;
    uint8_t stream_id;
    uint8_t first_payload_byte;
    bool result;
    stream_identity identity;
    int32_t payload_size;  // of the 8 bytes behind the 3-byte header
};

void PrintTo(const kind_case& c, std::ostream* os) { *os << c.name; }

class stream_kind_test : public ::testing::TestWithParam<kind_case> {};

TEST_P(stream_kind_test, names_the_stream_and_its_payload) {
    const kind_case& c = GetParam();
    bytes payload = counting_bytes(8, 0x20);
    payload[0] = c.first_payload_byte;
    const bytes input = pes_packet_bytes(c.stream_id, {0x80, 0x00, 0x00}, payload);
    pes_assembler packet;
    ASSERT_EQ(append(packet, input), static_cast<int32_t>(input.size()));
    stream_identity identity;
    EXPECT_EQ(pes_packet_stream(packet.view(), identity), c.result);
    EXPECT_EQ(identity.kind, c.identity.kind);
    EXPECT_EQ(identity.index, c.identity.index);
    // The payload is always the last bytes held.
    const std::span<const uint8_t> found = pes_payload(packet.view());
    EXPECT_EQ(found.size(), static_cast<size_t>(c.payload_size));
    EXPECT_EQ(found.data() + found.size(), packet.buffer().data() + 11);
    EXPECT_EQ(payload_of(packet), bytes(payload.end() - c.payload_size, payload.end()));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(ids, stream_kind_test, ::testing::Values(
    kind_case{"video_e0",            0xE0, 0x20, true,  {kind_video, 0},        8},
    kind_case{"video_e2",            0xE2, 0x20, true,  {kind_video, 2},        8},
    kind_case{"video_ef",            0xEF, 0x20, true,  {kind_video, 15},       8},
    kind_case{"audio_c0",            0xC0, 0x20, true,  {kind_mpeg_audio, 0},   8},
    kind_case{"audio_df",            0xDF, 0x20, true,  {kind_mpeg_audio, 31},  8},
    kind_case{"substream_81",        0xBD, 0x81, true,  {kind_substream, 1},    4},  // its 4-byte header dropped
    kind_case{"substream_8f",        0xBD, 0x8F, true,  {kind_substream, 15},   4},
    kind_case{"private_without_sub", 0xBD, 0x20, false, {kind_private, -1},     0},
    kind_case{"private_a0",          0xBD, 0xA0, false, {kind_private, -1},     0},  // LPCM is not a sub-stream here
    kind_case{"program_stream_map",  0xBC, 0x20, false, {kind_none, -1},        0},
    kind_case{"padding",             0xBE, 0x20, false, {kind_none, -1},        0},
    kind_case{"private_stream_2",    0xBF, 0x20, false, {kind_none, -1},        0},
    kind_case{"ecm",                 0xF0, 0x20, false, {kind_none, -1},        0}));
// clang-format on

// What the queries report for packets that hold too little: nothing is read outside data.
TEST(pes_assembler_test, packets_holding_no_bytes_read_as_zeros) {
    const pes_assembler fresh;
    stream_identity identity;
    EXPECT_FALSE(pes_packet_stream(fresh.view(), identity));
    EXPECT_EQ(identity.kind, kind_none);
    EXPECT_EQ(identity.index, -1);
    pes_header header;
    parse_pes_header(fresh.view(), header);
    EXPECT_EQ(header.syntax, 1);  // zeros: the MPEG-1 form without stamps
    EXPECT_EQ(header.header_length, 1);
    EXPECT_EQ(header.PTS, -1);
    EXPECT_TRUE(pes_payload(fresh.view()).empty());

    // Only the stream_id matched, and a sized packet with nothing held yet.
    for (const bytes& start :
         {bytes{0x00, 0x00, 0x01, 0xBD}, bytes{0x00, 0x00, 0x01, 0xBD, 0x00, 0x20}}) {
        pes_assembler packet;
        append(packet, start);
        EXPECT_TRUE(packet.start().has_stream_id());
        EXPECT_FALSE(pes_packet_stream(packet.view(), identity));
        EXPECT_EQ(identity.kind, kind_private);
        EXPECT_EQ(identity.index, -1);
        parse_pes_header(packet.view(), header);
        EXPECT_EQ(header.header_length, 1);
        EXPECT_TRUE(pes_payload(packet.view()).empty());
    }
}

TEST(pes_assembler_test, a_header_claiming_more_than_held_leaves_no_payload) {
    struct damaged {
        uint8_t stream_id;
        bytes bytes_after_length;
    };
    // clang-format off
    const damaged cases[] = {
        {0xE0, {0x80, 0x00, 0x20, 0x01, 0x02}},        // PES_header_data_length 32 in 5 bytes
        {0xE0, {0xFF, 0xFF, 0xFF, 0xFF}},              // MPEG-1 stuffing to the end
        {0xBD, {0x80, 0x00, 0x02, 0x81}},              // the sub-stream byte lies past the end
        {0xBD, {0x80, 0x00, 0x00, 0x81, 0x00}},        // a sub-stream header cut short
    };
    // clang-format on
    for (const damaged& d : cases) {
        const bytes input = pes_packet_bytes(d.stream_id, d.bytes_after_length, {});
        pes_assembler packet;
        append(packet, input);
        ASSERT_TRUE(complete(packet));
        EXPECT_TRUE(pes_payload(packet.view()).empty());
        stream_identity identity;
        pes_packet_stream(packet.view(), identity);
        if (d.stream_id == 0xBD && d.bytes_after_length.size() == 4) {
            EXPECT_EQ(identity.kind, kind_private);
        }
    }
}

}  // namespace
}  // namespace gopscan
