// The per-packet paths that reuse buffers and search the caller's bytes: an open packet ends at
// the first packet start however its bytes are cut, buffers kept from one packet never leak
// bytes into the next, and the probe gives the same choice without gathering settled records.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bitstream/start_code.h"
#include "source/pes_packet.h"
#include "source/ps_source.h"
#include "source/ts_packet_reader.h"
#include "source/ts_source.h"
#include "support/fake_settings.h"
#include "support/memory_source.h"
#include "support/ps_builder.h"
#include "support/temp_dir.h"
#include "support/ts_builder.h"
#include "video/video_stream.h"

namespace gopscan {
namespace {

using testing::bytes;
using testing::counting_bytes;
using testing::read_chunk;

// Where an open packet whose bytes after the length are `body` ends: at the first 00 00 01 with
// an id above 0xBB, or nowhere (-1).
int64_t first_packet_start(const bytes& body) {
    for (size_t q = 0; q + 3 < body.size(); ++q) {
        if (body[q] == 0 && body[q + 1] == 0 && body[q + 2] == 1 && body[q + 3] > 0xBB)
            return static_cast<int64_t>(q);
    }
    return -1;
}

TEST(lean_paths_test, an_open_packet_ends_at_the_first_packet_start_in_any_cutting) {
    // Bodies dense in 00 and 01 with ids on both sides of 0xBB, fed in pieces of random sizes
    // that cut prefixes at every place, some larger than a growth step.
    std::mt19937 random(6);
    std::uniform_int_distribution<int> pick(0, 99);
    for (int trial = 0; trial < 400; ++trial) {
        bytes body(static_cast<size_t>(trial < 20 ? 140000 : 600));
        for (uint8_t& b : body) {
            const int p = pick(random);
            b = p < 40   ? 0x00
                : p < 60 ? 0x01
                : p < 62 ? 0xBC
                : p < 64 ? 0xE0
                : p < 70 ? 0xB3
                         : static_cast<uint8_t>(random());
        }
        // Mostly bodies that run long before their end, so that many pieces are searched.
        if (trial % 2 == 0) {
            for (size_t i = 3; i < body.size() * 9 / 10; ++i) {
                if (body[i] > 0xBB && body[i - 1] == 1) body[i] = 0xB5;
            }
        }
        const int64_t want = first_packet_start(body);
        const int max_piece = trial < 20 ? 70000 : 1 + trial % 200;
        std::uniform_int_distribution<int> piece(1, max_piece);

        pes_assembler packet;
        const uint8_t start[] = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00};
        ASSERT_EQ(packet.append(start, 6).taken, 6);
        int64_t at = 0;
        bool ended = false;
        while (at < static_cast<int64_t>(body.size())) {
            const auto count = static_cast<int32_t>(
                std::min<int64_t>(piece(random), static_cast<int64_t>(body.size()) - at));
            const pes_assembler::append_result r = packet.append(body.data() + at, count);
            at += r.taken - r.taken_back;
            if (r.ended) {
                ended = true;
                break;
            }
        }
        ASSERT_EQ(ended ? at : -1, want) << "trial " << trial;
        if (ended) {
            ASSERT_EQ(packet.buffer().size(), want);
            ASSERT_TRUE(std::equal(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(want),
                                   packet.buffer().data()))
                << "trial " << trial;
        }
    }
}

// The search a video reader gives its source: packet ends and the codes the GOP scan stops at.
const uint8_t* find_scan_codes_or_above(const uint8_t* begin, const uint8_t* end, uint8_t above) {
    return find_start_code_above_or_among(begin, end, above, scan_code_ids);
}

bytes video_pes(const bytes& payload, bool open_ended) {
    return testing::pes_packet_bytes(0xE0, testing::mpeg2_pes_header(90000), payload, open_ended);
}

// Payloads with no 00 byte, each telling its packet by its first byte.
bytes numbered_payload(int32_t size, int index) {
    return counting_bytes(size, static_cast<uint8_t>(1 + index * 37 % 250));
}

TEST(lean_paths_test,
     transport_packets_without_a_length_are_delivered_whole_in_any_order_of_sizes) {
    // Large pictures then small ones then large again: a buffer kept from a large packet must
    // end the next one where its own bytes end. One packet has a length, which gets a buffer of
    // its own.
    const int32_t sizes[] = {150000, 3000, 200000, 70000, 65536, 10, 131072, 500, 90000};
    const testing::fake_settings settings;
    testing::ts_builder ts;
    ts.section(0, testing::pat_section({{1, 0x1000}}));
    ts.section(0x1000, testing::pmt_section(0x100, {{0x02, 0x100, {}}}));
    std::vector<bytes> payloads;
    for (int i = 0; i < 9; ++i) {
        payloads.push_back(numbered_payload(sizes[i], i));
        ts.pes(0x100, video_pes(payloads.back(), i != 5));
        ts.pes(0x101,
               testing::pes_packet_bytes(0xC0, testing::mpeg2_pes_header(), counting_bytes(300)));
    }
    ts.pes(0x100, video_pes(counting_bytes(100), true));  // shows that the last one is complete

    testing::temp_dir dir;
    const std::string path = dir.write("pictures.ts", ts.data());
    auto source = open_ts_source(path.c_str(), kind_video, settings);
    ASSERT_NE(source, nullptr);
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 9; ++i) {
            bytes got;
            while (static_cast<int32_t>(got.size()) < sizes[i]) {
                const bytes more = read_chunk(*source, 0x80000);
                ASSERT_FALSE(more.empty()) << "packet " << i;
                got.insert(got.end(), more.begin(), more.end());
            }
            ASSERT_EQ(got, payloads[static_cast<size_t>(i)])
                << "round " << round << ", packet " << i;
        }
        EXPECT_TRUE(read_chunk(*source, 0x80000).empty());
        source->seek(seek_set, 0);
    }
}

// The video PES packets (P, payload) that gathering a 188-byte transport stream one transport
// packet at a time finds: a packet ends in the transport packet that brings bytes it does not
// take, and that transport packet begins the next collection (or the one after it, when the
// packet ended in the transport packet it started in).
std::vector<std::pair<int64_t, bytes>> gathered_packet_by_packet(const bytes& file,
                                                                 pid_choice video) {
    std::vector<std::pair<int64_t, bytes>> out;
    const size_t slots_end = file.size() / 188 * 188;
    size_t slot = 0;
    for (;;) {
        pes_assembler packet;
        bool started = false, complete = false;
        size_t P = 0;
        for (; slot < slots_end; slot += 188) {
            const uint8_t* p = file.data() + slot;
            const ts_packet header{p};
            if (header.PID() != video.pid) continue;
            if (header.payload_unit_start_indicator() && !started) P = slot, started = true;
            if (!started || !header.has_payload()) continue;
            const ts_payload_span payload = header.payload();
            if (packet.append(payload.data, payload.size).ended) {
                if (slot == P) slot += 188;
                complete = true;
                break;
            }
        }
        if (!complete) return out;
        stream_identity identity;
        const std::span<const uint8_t> payload = pes_payload(packet.view());
        if (pes_packet_stream(packet.view(), identity) && identity.kind == kind_video &&
            identity.index == video.index && !payload.empty())
            out.push_back({static_cast<int64_t>(P), bytes(payload.begin(), payload.end())});
    }
}

TEST(lean_paths_test, transport_packets_without_a_length_end_where_one_by_one_gathering_ends_them) {
    // Open video packets of up to 200 KB whose bodies hold packet starts here and there (most
    // far apart, some in the same or the next transport packet, some split across two), cut
    // into payloads of random sizes, between audio and null packets.
    const testing::fake_settings settings;
    std::mt19937 random(11);
    std::uniform_int_distribution<int> pick(0, 999);
    for (int trial = 0; trial < 12; ++trial) {
        testing::ts_builder ts;
        ts.section(0, testing::pat_section({{1, 0x1000}}));
        ts.section(0x1000, testing::pmt_section(0x100, {{0x02, 0x100, {}}, {0x03, 0x101, {}}}));
        for (int picture = 0; picture < 24; ++picture) {
            const size_t size = trial % 3 == 0 ? 1 + random() % 200000 : 1 + random() % 3000;
            bytes body(size);
            for (uint8_t& b : body) {
                const int p = pick(random);
                b = p < 300 ? 0x00 : p < 400 ? 0x01 : static_cast<uint8_t>(random());
            }
            for (size_t i = 3; i < size; ++i) {
                if (body[i] > 0xBB && body[i - 1] == 1 && body[i - 2] == 0 && body[i - 3] == 0)
                    body[i] = 0xB5;
            }
            // Prefixes with ids on both sides of 0xBB, rarely one that ends the packet early.
            for (size_t i = 0; i + 3 < size; i += 1 + random() % 5000) {
                const int p = pick(random);
                body[i] = 0, body[i + 1] = 0, body[i + 2] = 1;
                body[i + 3] = p < 20 ? 0xBC : p < 40 ? 0xE0 : p < 500 ? 0xB3 : 0x01;
            }
            // Some end where the first transport packet's payload (170 body bytes when full)
            // meets the second's, split between the two.
            if (size > 200 && pick(random) < 300) {
                const size_t at = 166 + random() % 5;
                body[at] = 0, body[at + 1] = 0, body[at + 2] = 1, body[at + 3] = 0xC0;
            }
            bytes pes = video_pes(body, true);
            for (size_t at = 0; at < pes.size();) {
                const size_t n = std::min<size_t>(pick(random) < 700 ? 184 : 1 + random() % 184,
                                                  pes.size() - at);
                ts.packet(0x100, at == 0,
                          bytes(pes.begin() + static_cast<std::ptrdiff_t>(at),
                                pes.begin() + static_cast<std::ptrdiff_t>(at + n)));
                at += n;
                if (pick(random) < 30)
                    ts.pes(0x101, testing::pes_packet_bytes(0xC0, testing::mpeg2_pes_header(),
                                                            counting_bytes(100)));
                if (pick(random) < 10) ts.null_packet();
            }
        }
        const bytes file = ts.data();
        // Random bodies hold PES starts of other video indexes too, which the PID's probe
        // may take for the stream's.
        ts_packet_reader reader(std::make_unique<testing::memory_source>(file));
        ASSERT_TRUE(reader.detect_packet_size() && reader.set_buffer_size());
        const pid_choice video = choose_pid(reader, kind_video, settings);
        ASSERT_EQ(video.pid, 0x100);
        const auto want = gathered_packet_by_packet(file, video);
        ASSERT_GT(want.size(), 10u);

        testing::temp_dir dir;
        const std::string path = dir.write("starts.ts", file);
        auto source = open_ts_source(path.c_str(), kind_video, settings);
        ASSERT_NE(source, nullptr);
        std::vector<std::pair<int64_t, bytes>> got;
        // Every payload is shorter than a read: each read delivers one whole, from P to P + n.
        // The source lends it, and indexes exactly the start codes the search given finds in it.
        // As the video reader's attach: the search given, the source measured and rewound.
        source->index_start_codes(find_scan_codes_or_above);
        source->seek(seek_end, 0);
        source->seek(seek_set, 0);
        size_t marked = 0;
        std::vector<uint8_t> room(0x80000);
        for (;;) {
            const piece p = source->next_piece(room);
            const uint8_t* const data = p.bytes.data();
            const auto n = static_cast<int32_t>(p.bytes.size());
            if (n <= 0) break;
            ASSERT_NE(data, room.data());
            ASSERT_NE(p.codes, nullptr);
            const start_code_index& marks = *p.codes;
            std::vector<std::ptrdiff_t> want_marks, got_marks;  // from data
            for (const uint8_t* q = data;
                 (q = stepping_searches.above_or_among(q, data + n, 0xFF, scan_code_ids)); q += 3) {
                want_marks.push_back(q - data);
            }
            for (size_t k = 0; k < marks.offsets.size(); ++k) {
                const uint8_t* q = marks.base + marks.offsets[k];
                if (k > 0) ASSERT_LT(marks.offsets[k - 1], marks.offsets[k]);
                if (q >= data && data + n - q >= 4) got_marks.push_back(q - data);
            }
            ASSERT_EQ(got_marks, want_marks) << "trial " << trial;
            marked += got_marks.size();
            EXPECT_EQ(p.position, source->tell() - n);
            got.push_back({p.position, bytes(data, data + n)});
        }
        EXPECT_GT(marked, 10u);
        ASSERT_EQ(got.size(), want.size()) << "trial " << trial;
        for (size_t i = 0; i < want.size(); ++i) {
            ASSERT_EQ(got[i].first, want[i].first) << "trial " << trial << ", packet " << i;
            ASSERT_TRUE(got[i].second == want[i].second)
                << "trial " << trial << ", packet " << i << ": " << got[i].second.size()
                << " bytes, " << want[i].second.size() << " expected";
        }
    }
}

TEST(lean_paths_test, start_code_notes_are_given_up_for_a_packet_of_little_else) {
    // Picture start codes every 4 bytes: more than the notes keep. The packet is still read
    // whole, and the source then tells that it does not know where its codes lie.
    const testing::fake_settings settings;
    testing::ts_builder ts;
    ts.section(0, testing::pat_section({{1, 0x1000}}));
    ts.section(0x1000, testing::pmt_section(0x100, {{0x02, 0x100, {}}}));
    bytes dense;
    for (size_t i = 0; i <= start_code_notes::max_notes; ++i)
        dense.insert(dense.end(), {0, 0, 1, 0});
    const std::vector<bytes> payloads = {numbered_payload(5000, 1), dense,
                                         numbered_payload(300, 2)};
    for (const bytes& payload : payloads) ts.pes(0x100, video_pes(payload, true));
    ts.pes(0x100, video_pes(counting_bytes(100), true));

    testing::temp_dir dir;
    const std::string path = dir.write("dense.ts", ts.data());
    auto source = open_ts_source(path.c_str(), kind_video, settings);
    ASSERT_NE(source, nullptr);
    source->index_start_codes(find_scan_codes_or_above);
    source->seek(seek_end, 0);
    source->seek(seek_set, 0);
    std::vector<uint8_t> room(0x80000);
    for (const bytes& payload : payloads) {
        const piece p = source->next_piece(room);
        ASSERT_EQ(bytes(p.bytes.begin(), p.bytes.end()), payload);
        EXPECT_EQ(p.codes != nullptr, &payload != &payloads[1]);
    }
}

TEST(lean_paths_test, program_stream_payloads_come_from_the_reused_packet_buffer) {
    // Packets of the chosen stream from large to small and back, with other streams between;
    // reads in small pieces; then seeks back to positions read before.
    const testing::fake_settings settings;
    testing::ps_builder ps;
    std::vector<std::pair<int64_t, bytes>> payloads;
    const int32_t sizes[] = {60000, 2000, 10, 65000, 1, 3000};
    for (int i = 0; i < 6; ++i) {
        ps.pack();
        bytes payload = numbered_payload(sizes[i], i);
        payloads.push_back({ps.pes(0xE0, payload), payload});
        ps.pes(0xC0, counting_bytes(i == 2 ? 64000 : 700));
    }
    ps.program_end();

    testing::temp_dir dir;
    const std::string path = dir.write("program.mpg", ps.data());
    auto source = open_ps_source(path.c_str(), kind_video, settings);
    ASSERT_NE(source, nullptr);
    ASSERT_EQ(source->seek(seek_set, 0), payloads.front().first);
    std::vector<std::pair<int64_t, bytes>> reads;
    for (const auto& [first, payload] : payloads) {
        bytes got;
        while (got.size() < payload.size()) {
            // Between payloads tell() stands behind the last packet read; a seek there delivers
            // the next payload from its first byte.
            const int64_t position = first + static_cast<int64_t>(got.size());
            if (!got.empty()) {
                ASSERT_EQ(source->tell(), position);
            }
            const bytes more = read_chunk(*source, 1500);
            ASSERT_FALSE(more.empty());
            reads.push_back({position, more});
            got.insert(got.end(), more.begin(), more.end());
        }
        ASSERT_EQ(got, payload);
    }
    EXPECT_TRUE(read_chunk(*source, 1500).empty());
    for (auto it = reads.rbegin(); it != reads.rend(); ++it) {
        ASSERT_EQ(source->seek(seek_set, it->first), it->first);
        ASSERT_EQ(read_chunk(*source, 1500), it->second) << it->first;
    }
}

pid_choice choose(const bytes& stream, stream_kind kind, const settings_store& settings) {
    ts_packet_reader reader(std::make_unique<testing::memory_source>(stream));
    EXPECT_TRUE(reader.detect_packet_size());
    EXPECT_TRUE(reader.set_buffer_size());
    return choose_pid(reader, kind, settings);
}

TEST(lean_paths_test,
     the_probe_without_a_pat_finds_each_kinds_pid_in_long_packets_without_a_length) {
    // Video on 0x1E2 in packets without a length longer than the probe window, audio on 0x101,
    // and sub-streams of private_stream_1 on 0x102, whose kind is read from the first payload
    // byte and so still needs the bytes after the stream_id.
    const testing::fake_settings settings("limit=20000\n");
    testing::ts_builder ts;
    for (int round = 0; round < 8; ++round) {
        ts.pes(0x101,
               testing::pes_packet_bytes(0xC0, testing::mpeg2_pes_header(), counting_bytes(200)));
        bytes substream = {0x82, 0x01, 0x00, 0x01};
        const bytes audio = counting_bytes(400);
        substream.insert(substream.end(), audio.begin(), audio.end());
        ts.pes(0x102, testing::pes_packet_bytes(0xBD, testing::mpeg2_pes_header(), substream));
        ts.pes(0x1E2, testing::pes_packet_bytes(0xE2, testing::mpeg2_pes_header(90000),
                                                counting_bytes(60000), true));
    }
    const pid_choice video = choose(ts.data(), kind_video, settings);
    EXPECT_EQ(video.pid, 0x1E2);
    EXPECT_EQ(video.index, 2);
    const pid_choice substream = choose(ts.data(), kind_substream, settings);
    EXPECT_EQ(substream.pid, 0x102);
    EXPECT_EQ(substream.index, 2);
    EXPECT_EQ(choose(ts.data(), kind_mpeg_audio, settings).pid, 0x101);
}

}  // namespace
}  // namespace gopscan
