// The program-stream source: the probe, the choice of stream, reads with their positions, and
// seeks back to any position read before, over real fixtures and hand-made streams.
#include "source/ps_source.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "source/pes_packet.h"
#include "support/fake_settings.h"
#include "support/memory_source.h"
#include "support/ps_builder.h"
#include "support/temp_dir.h"

namespace gopscan {
namespace {

using testing::bytes;
using testing::counting_bytes;
using testing::ps_builder;
using testing::read_chunk;

// A payload of one stream and where it lies in the file.
struct payload_span {
    int64_t first;
    bytes data;
    int64_t end() const { return first + static_cast<int64_t>(data.size()); }
};

// The non-empty payloads of `stream_id` as the PES assembler finds them in the whole file: a
// reference made without the source's scanning reader.
std::vector<payload_span> payloads_of(const bytes& file, uint32_t stream_id) {
    std::vector<payload_span> out;
    pes_assembler packet;
    const uint8_t* p = file.data();
    auto left = static_cast<int32_t>(file.size());
    while (left > 0) {
        const int32_t taken = packet.append(p, left).taken;
        p += taken;
        left -= taken;
        const packet_start_matcher& start = packet.start();
        if (start.matched() && start.PES_packet_length() > 0 &&
            packet.buffer().size() == start.PES_packet_length()) {
            const std::span<const uint8_t> payload = pes_payload(packet.view());
            const auto n = static_cast<std::ptrdiff_t>(payload.size());
            if (start.stream_id() == stream_id && n > 0)
                out.push_back({p - file.data() - n, bytes(payload.begin(), payload.end())});
            packet.release();
        } else if (taken <= 0) {
            break;
        }
    }
    return out;
}

// Where a seek to `target` stands and what the next read delivers: inside a payload, the target
// and the rest of that payload; right behind one (its packet's end), the target and the next
// payload, unless the next packet of the stream starts there, whose header the target then is
// in; elsewhere the next payload from its first byte.
struct expected_read {
    int64_t position;
    bytes data;
};
expected_read after_seek(const std::vector<payload_span>& spans, const bytes& file,
                         int64_t target) {
    for (size_t i = 0; i < spans.size(); ++i) {
        const payload_span& s = spans[i];
        if (s.end() < target) continue;
        if (s.first >= target) return {s.first, s.data};
        if (s.end() > target)
            return {target, bytes(s.data.begin() + static_cast<std::ptrdiff_t>(target - s.first),
                                  s.data.end())};
        const bytes video_start = {0x00, 0x00, 0x01, 0xE0};
        const bool next_starts_here =
            i + 1 < spans.size() && target + 4 <= static_cast<int64_t>(file.size()) &&
            std::equal(video_start.begin(), video_start.end(),
                       file.begin() + static_cast<std::ptrdiff_t>(target));
        if (next_starts_here) return {spans[i + 1].first, spans[i + 1].data};
        return {target, i + 1 < spans.size() ? spans[i + 1].data : bytes{}};
    }
    return {-1, {}};
}

struct fixture_case {
    const char* name;
    std::vector<const char*> files;  // the file opened, then the parts that continue it
    const char* settings;
};

void PrintTo(const fixture_case& c, std::ostream* os) { *os << c.name; }

class ps_fixture_test : public ::testing::TestWithParam<fixture_case> {
   protected:
    void SetUp() override {
        for (const char* f : GetParam().files) {
            const bytes part = testing::read_file(testing::test_data(std::string("fixtures/") + f));
            ASSERT_FALSE(part.empty()) << f;
            file_.insert(file_.end(), part.begin(), part.end());
        }
        path_ = testing::test_data(std::string("fixtures/") + GetParam().files.front()).string();
        spans_ = payloads_of(file_, 0xE0);
        ASSERT_GT(spans_.size(), 10u);
    }

    const testing::fake_settings settings_{GetParam().settings};
    bytes file_;
    std::string path_;
    std::vector<payload_span> spans_;
};

// Reads `source` through, checking that every read delivers bytes of one payload at their file
// positions, then seeks back to each position noted before a read that `reseek` picks and checks
// that the same bytes come again.
void check_reads_and_seeks_back(byte_source& source, const bytes& file,
                                const std::vector<payload_span>& spans,
                                const std::function<bool(int64_t)>& reseek) {
    struct noted {
        int64_t before;
        int32_t count;
        bytes data;
        int64_t after;
    };
    std::vector<noted> reads;
    bytes stream;
    const int32_t counts[] = {1000, 7, 0x80000, 2048};
    for (size_t i = 0;; ++i) {
        noted r{source.tell(), counts[i % 4], {}, 0};
        r.data = read_chunk(source, r.count);
        r.after = source.tell();
        if (r.data.empty()) break;
        const int64_t first = r.after - static_cast<int64_t>(r.data.size());
        ASSERT_TRUE(std::equal(r.data.begin(), r.data.end(),
                               file.begin() + static_cast<std::ptrdiff_t>(first)))
            << "read " << i;
        stream.insert(stream.end(), r.data.begin(), r.data.end());
        reads.push_back(std::move(r));
    }
    bytes reference;
    for (const payload_span& s : spans)
        reference.insert(reference.end(), s.data.begin(), s.data.end());
    ASSERT_EQ(stream, reference);

    for (const noted& r : reads) {
        if (!reseek(r.before)) continue;
        ASSERT_EQ(source.seek(seek_set, r.before), after_seek(spans, file, r.before).position)
            << r.before;
        ASSERT_EQ(read_chunk(source, r.count), r.data) << r.before;
        ASSERT_EQ(source.tell(), r.after) << r.before;
    }
}

TEST_P(ps_fixture_test, reads_through_and_seeks_back_to_every_noted_position) {
    auto source = open_ps_source(path_.c_str(), kind_video, settings_);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->tell(), 0);
    ASSERT_NO_FATAL_FAILURE(
        check_reads_and_seeks_back(*source, file_, spans_, [](int64_t) { return true; }));

    EXPECT_EQ(source->seek(seek_set, 0), spans_.front().first);
    EXPECT_EQ(read_chunk(*source, 0x80000), spans_.front().data);
    source->seek(seek_end, 0);
    EXPECT_EQ(read_chunk(*source, 100).size(), 0u);
}

// Targets anywhere: inside payloads, in headers, in pack headers and in other streams' packets.
TEST_P(ps_fixture_test, a_seek_anywhere_delivers_from_the_target_or_the_next_payload) {
    auto source = open_ps_source(path_.c_str(), kind_video, settings_);
    ASSERT_NE(source, nullptr);
    std::vector<int64_t> targets;
    for (int64_t t = 0; t < static_cast<int64_t>(file_.size()); t += 1999) targets.push_back(t);
    // Around the start of a few payloads: the start code, the length, the header.
    for (size_t i = 1; i < spans_.size(); i += spans_.size() / 5) {
        for (int64_t d = -24; d <= 2; ++d) targets.push_back(spans_[i].first + d);
    }
    for (int64_t t : targets) {
        const expected_read want = after_seek(spans_, file_, t);
        const int64_t got = source->seek(seek_set, t);
        const bytes data = read_chunk(*source, 0x80000);
        if (want.position < 0) {
            EXPECT_TRUE(data.empty()) << t;
            continue;
        }
        ASSERT_EQ(got, want.position) << t;
        ASSERT_EQ(data, want.data) << t;
    }
}

std::vector<fixture_case> fixture_cases() {
    // clang-format off
    std::vector<fixture_case> cases = {
        {"dvd_ac3",      {"dvd_ac3.vob"},      ""},
        {"mpeg1_system", {"mpeg1_system.mpg"}, ""},
        {"clip_1_alone", {"clip_1.vob"},       ""},  // ends inside a packet
    };
    cases.push_back({"clip_chain", {"clip_1.vob", "clip_2.vob", "clip_3.vob"}, "file=1\n"});
    // clang-format on
    return cases;
}

INSTANTIATE_TEST_SUITE_P(fixtures, ps_fixture_test, ::testing::ValuesIn(fixture_cases()));

// A stream longer than the scanning reader's 512 KiB window, in which the start code of a video
// packet begins `before_boundary` bytes in front of the window's first boundary. In front of
// it lies a padding packet, or bytes outside any packet that the search for the next start code
// has to scan up to the boundary.
bytes long_program_stream(int64_t before_boundary, bool loose_filler) {
    ps_builder ps;
    uint8_t first = 1;
    auto video = [&] {
        ps.pack();
        ps.pes(0xE0, counting_bytes(2000, first));
        first = static_cast<uint8_t>(first % 250 + 1);
    };
    while (ps.size() < 0x80000 - 5000) video();
    const int64_t filler = 0x80000 - before_boundary - ps.size();
    if (loose_filler) {
        ps.raw(bytes(static_cast<size_t>(filler), 0xFF));
    } else {
        ps.raw(testing::pes_packet_bytes(0xBE, {}, bytes(static_cast<size_t>(filler - 6), 0xFF)));
    }
    ps.pes(0xE0, counting_bytes(3000, 77));
    while (ps.size() < 0x100000 + 5000) video();
    ps.program_end();
    return ps.data();
}

TEST(ps_source_test, packets_across_the_window_boundary_read_and_seek_alike) {
    const testing::fake_settings settings;
    testing::temp_dir dir;
    // The prefix split 1 + 2 and 2 + 1, the id byte alone behind it, the length, the header
    // and the payload across the boundary.
    for (bool loose_filler : {false, true}) {
        for (int64_t before_boundary : {1, 2, 3, 4, 5, 8, 500}) {
            SCOPED_TRACE(::testing::Message() << before_boundary << (loose_filler ? " loose" : ""));
            const bytes file = long_program_stream(before_boundary, loose_filler);
            const std::string path = dir.write("long.mpg", file);
            auto source = open_ps_source(path.c_str(), kind_video, settings);
            ASSERT_NE(source, nullptr);
            const std::vector<payload_span> spans = payloads_of(file, 0xE0);
            auto near_a_boundary = [](int64_t p) {
                return std::abs(p - 0x80000) < 8000 || std::abs(p - 0x100000) < 8000;
            };
            ASSERT_NO_FATAL_FAILURE(
                check_reads_and_seeks_back(*source, file, spans, near_a_boundary));
            for (int64_t target = 0x80000 - 40; target < 0x80000 + 40; ++target) {
                const expected_read want = after_seek(spans, file, target);
                ASSERT_EQ(source->seek(seek_set, target), want.position) << target;
                ASSERT_EQ(read_chunk(*source, 0x80000), want.data) << target;
            }
        }
    }
}

TEST(ps_source_test, the_end_of_a_stream_that_ends_with_the_end_code) {
    const testing::fake_settings settings;
    const std::string path = testing::test_data("fixtures/dvd_ac3.vob").string();
    auto source = open_ps_source(path.c_str(), kind_video, settings);
    ASSERT_NE(source, nullptr);
    // The search for a further start code stops 2 bytes in front of the end.
    EXPECT_EQ(source->seek(seek_end, 0), 466944 - 2);
    EXPECT_EQ(read_chunk(*source, 10).size(), 0u);
}

class ps_stream_test : public ::testing::Test {
   protected:
    std::unique_ptr<byte_source> open(const bytes& stream) {
        path_ = dir_.write("stream.mpg", stream);
        return open_ps_source(path_.c_str(), kind_video, settings_);
    }

    const testing::fake_settings settings_;
    testing::temp_dir dir_;
    std::string path_;
};

TEST_F(ps_stream_test, audio_first_then_the_first_video_stream_is_chosen) {
    ps_builder ps;
    ps.pack();
    ps.pes(0xC0, counting_bytes(300));
    const int64_t a = ps.pes(0xE1, counting_bytes(200, 10));
    ps.pack();
    ps.pes(0xE0, counting_bytes(150, 20));  // a second video stream, passed over
    const int64_t b = ps.pes(0xE1, counting_bytes(100, 30));
    ps.pes(0xC0, counting_bytes(50));
    ps.program_end();

    auto source = open(ps.data());
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->tell(), 0);
    EXPECT_EQ(read_chunk(*source, 0x80000), counting_bytes(200, 10));
    EXPECT_EQ(source->tell(), a + 200);
    EXPECT_EQ(read_chunk(*source, 0x80000), counting_bytes(100, 30));
    EXPECT_EQ(source->tell(), b + 100);
    EXPECT_EQ(read_chunk(*source, 0x80000).size(), 0u);
    EXPECT_EQ(source->seek(seek_set, 0), a);
    EXPECT_EQ(source->seek(seek_set, b + 40), b + 40);
    const bytes second = counting_bytes(100, 30);
    EXPECT_EQ(read_chunk(*source, 0x80000), bytes(second.begin() + 40, second.end()));
    // Between the E1 packets, inside the E0 packet: the next E1 payload.
    EXPECT_EQ(source->seek(seek_set, a + 250), b);
    EXPECT_EQ(source->seek(seek_end, 0), ps.size() - 2);  // an audio packet and the end code follow
}

TEST_F(ps_stream_test, reads_never_join_payloads_and_pass_over_empty_ones) {
    ps_builder ps;
    ps.pack();
    const int64_t a = ps.pes(0xE0, counting_bytes(2000));
    ps.pes(0xE0, {});  // an empty payload
    const int64_t b = ps.pes(0xE0, counting_bytes(60, 9));
    auto source = open(ps.data());
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(read_chunk(*source, 100), counting_bytes(100));
    EXPECT_EQ(source->tell(), a + 100);
    EXPECT_EQ(read_chunk(*source, 0x80000).size(), 1900u);
    EXPECT_EQ(read_chunk(*source, 0x80000), counting_bytes(60, 9));
    EXPECT_EQ(source->tell(), b + 60);
    // The file ends with the last video packet: its end is the end of the file.
    EXPECT_EQ(source->seek(seek_end, 0), ps.size());
    EXPECT_EQ(read_chunk(*source, 10).size(), 0u);
}

TEST_F(ps_stream_test, bytes_behind_the_last_packet_move_the_end_in_front_of_them) {
    // The search that finds no further packet ends 2 bytes in front of the end of the file, less
    // the whole bytes its window still holds: up to 4 of those behind the last code consumed.
    // A seek to the end gives that end too (lists record it as the stream's size), unless the
    // last packet ends the file.
    struct tail_case {
        const char* what;
        bytes tail;
        int64_t end_before_size;
    };
    // clang-format off
    const tail_case cases[] = {
        {"nothing",                         {},                                   2},
        {"one byte",                        {0x55},                               3},
        {"two bytes",                       {0x55, 0x66},                         4},
        {"three bytes",                     {0x55, 0x66, 0x77},                   5},
        {"five bytes: the window holds 4",  {0x55, 0x66, 0x77, 0x88, 0x99},       6},
        {"the end code",                    {0x00, 0x00, 0x01, 0xB9},             2},
        {"the end code and two bytes",      {0x00, 0x00, 0x01, 0xB9, 0x55, 0x66}, 4},
        // The window's bytes AA BB 00 00 and the carried last two, 01 E0, would read as a
        // packet start if a later search took them for neighbours.
        {"a prefix split by the jump",      {0xAA, 0xBB, 0x00, 0x00, 0x77, 0x77, 0x77, 0x01, 0xE0},
                                                                                  6},
    };
    // clang-format on
    for (const tail_case& c : cases) {
        ps_builder ps;
        ps.pack();
        const int64_t a = ps.pes(0xE0, counting_bytes(300));
        ps.raw(c.tail);
        auto source = open(ps.data());
        ASSERT_NE(source, nullptr) << c.what;
        const int64_t end = ps.size() - c.end_before_size;
        EXPECT_EQ(source->seek(seek_end, 0), c.tail.empty() ? ps.size() : end) << c.what;
        // Reads at the end deliver nothing and leave the end where it is.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(read_chunk(*source, 10).size(), 0u) << c.what;
            EXPECT_EQ(source->tell(), end) << c.what;
        }
        // Read through from the start, the end is the same.
        EXPECT_EQ(source->seek(seek_set, 0), a) << c.what;
        EXPECT_EQ(read_chunk(*source, 0x80000), counting_bytes(300)) << c.what;
        EXPECT_EQ(read_chunk(*source, 0x80000).size(), 0u) << c.what;
        EXPECT_EQ(source->tell(), end) << c.what;
        EXPECT_EQ(read_chunk(*source, 0x80000).size(), 0u) << c.what;
        EXPECT_EQ(source->tell(), end) << c.what;
    }
}

TEST_F(ps_stream_test, a_video_packet_first_is_delivered_without_its_header) {
    ps_builder ps;
    const int64_t a = ps.pes(0xE0, counting_bytes(40));
    ps.pack();
    ps.pes(0xE0, counting_bytes(40, 50));
    auto source = open(ps.data());
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->seek(seek_set, 0), a);
    EXPECT_EQ(read_chunk(*source, 0x80000), counting_bytes(40));
}

TEST_F(ps_stream_test, a_file_ending_inside_a_packet_delivers_the_complete_ones) {
    ps_builder ps;
    ps.pack();
    ps.pes(0xE0, counting_bytes(100));
    ps.pes(0xE0, counting_bytes(100, 7));
    const int64_t cut = ps.pes(0xE0, counting_bytes(500, 3));
    bytes stream = ps.data();
    stream.resize(static_cast<size_t>(cut + 200));
    auto source = open(stream);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(read_chunk(*source, 0x80000), counting_bytes(100));
    EXPECT_EQ(read_chunk(*source, 0x80000), counting_bytes(100, 7));
    EXPECT_EQ(read_chunk(*source, 0x80000).size(), 0u);
    // A seek into the packet cut short finds nothing to deliver.
    source->seek(seek_set, cut + 50);
    EXPECT_EQ(read_chunk(*source, 0x80000).size(), 0u);
}

struct probe_case {
    const char* name;
    bytes stream;
    const char* settings;
    bool accepted;
};

void PrintTo(const probe_case& c, std::ostream* os) { *os << c.name; }

class ps_probe_test : public ::testing::TestWithParam<probe_case> {};

TEST_P(ps_probe_test, takes_only_program_streams) {
    const probe_case& c = GetParam();
    const testing::fake_settings settings(c.settings);
    testing::temp_dir dir;
    const std::string path = dir.write("input.mpg", c.stream);
    EXPECT_EQ(open_ps_source(path.c_str(), kind_video, settings) != nullptr, c.accepted);
}

// A bare elementary stream: sequence header, GOP and picture start codes, no system codes.
bytes bare_video() {
    bytes es;
    for (uint8_t code : bytes{0xB3, 0xB8, 0x00, 0x01, 0x02, 0x00, 0x01, 0xB7}) {
        es.insert(es.end(), {0x00, 0x00, 0x01, code});
        bytes filler = counting_bytes(60);
        es.insert(es.end(), filler.begin(), filler.end());
    }
    return es;
}

bytes video_after(const bytes& front) {
    ps_builder ps;
    ps.raw(front).pack();
    ps.pes(0xE0, counting_bytes(64));
    return ps.data();
}

std::vector<probe_case> probe_cases() {
    const bytes audio_only =
        ps_builder().pack().raw(testing::pes_packet_bytes(0xC0, {0x0F}, counting_bytes(64))).data();
    // clang-format off
    std::vector<probe_case> cases = {
        {"bare_elementary_stream",         bare_video(),                "", false},
        {"pack_header_first",              video_after({}),             "", true},
        {"empty_file",                     {},                          "", false},
        {"no_video_stream",                audio_only,                  "", false},
        {"system_code_behind_video_codes", video_after(bare_video()),   "", true},
    };
    // With a limit of 0 only a first start code above 0x1B8 is taken, wherever it lies.
    cases.insert(cases.end(), {
        {"limit_0_pack_header_late",    video_after(counting_bytes(5000)), "limit=0\n",          true},
        {"limit_0_video_code_first",    video_after(bare_video()),         "limit=0\n",          false},
        {"negative_limit",              video_after(bare_video()),         "limit=0x80000000\n", false},
        {"limit_just_behind_the_codes", video_after(bare_video()),         "limit=512\n",        true},
        {"limit_short_of_the_codes",    video_after(bare_video()),         "limit=400\n",        false},
    });
    // clang-format on
    return cases;
}

INSTANTIATE_TEST_SUITE_P(inputs, ps_probe_test, ::testing::ValuesIn(probe_cases()));

}  // namespace
}  // namespace gopscan
