// Indexing one input with the settings of a fake store: the probe window and the numbered files
// follow the settings as they stand at each read.
#include "pipeline/index_input.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "goplist/gop_list_file.h"
#include "support/es_builder.h"
#include "support/fake_settings.h"
#include "support/memory_source.h"
#include "support/temp_dir.h"

namespace gopscan::testing {
namespace {

class quiet_progress final : public progress {
   public:
    void update(int32_t) override {}
    bool cancelled() override { return false; }
    void close() override {}
};

class index_input_test : public ::testing::Test {
   protected:
    // The list's bytes, or the failing step.
    std::string index(const std::string& name, const settings_store& settings) {
        quiet_progress reporter;
        index_failure failure;
        const std::string path = (dir_.path() / name).string();
        std::unique_ptr<gop_list> list = index_input(path.c_str(), settings, reporter, failure);
        if (!list) {
            message_ = failure.message;
            return failure.step;
        }
        const std::vector<uint8_t> bytes = encode_gop_list(*list);
        return {bytes.begin(), bytes.end()};
    }
    std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

    temp_dir dir_;
    std::string message_;
};

TEST_F(index_input_test, counts_the_probe_window_from_the_limit_setting) {
    // A group header between the sequence header and the picture ends the probe at limit 0.
    dir_.write("x.m2v", es_builder().sequence().group(true).pictures("I").data());
    const fake_settings zero("limit=0\n");
    EXPECT_EQ(index("x.m2v", zero), "picture_start_code");
    EXPECT_EQ(message_, "error - picture_start_code is not found in 0 bytes.\n\t" + path("x.m2v"));
    const fake_settings negative("limit=0x80000000\n");
    EXPECT_EQ(index("x.m2v", negative), "picture_start_code");
    EXPECT_EQ(message_,
              "error - picture_start_code is not found in -2147483648 bytes.\n\t" + path("x.m2v"));
    const std::string indexed = index("x.m2v", fake_settings());
    ASSERT_GT(indexed.size(), 40u) << indexed;
    EXPECT_EQ(index("x.m2v", fake_settings("limit=100\n")), indexed);
}

// A stream cut in two numbered parts, the first holding no picture: indexed whole only when
// the plain file set, the source chosen last for a bare stream, follows the numbers. The sources
// tried before it share the set they open, but the plain one follows the setting as it stands
// when it reads it, whatever the sources before it saw.
TEST_F(index_input_test, the_plain_file_set_follows_the_file_setting_read_for_it) {
    const std::vector<uint8_t> stream =
        es_builder().sequence().group(true).pictures("IPBBPBB").end().data();
    dir_.write("part_1.m2v", std::vector<uint8_t>(stream.begin(), stream.begin() + 30));
    dir_.write("part_2.m2v", std::vector<uint8_t>(stream.begin() + 30, stream.end()));
    dir_.write("whole.m2v", stream);
    const fake_settings defaults;
    const std::string whole = index("whole.m2v", defaults);
    ASSERT_GT(whole.size(), 100u);

    struct flip_case {
        const char* first;  // the setting for the transport and program stream probes
        const char* plain;  // and from the third read of "file" on
        bool indexed;
    };
    for (const flip_case c :
         {flip_case{"file=1\n", "file=1\n", true}, flip_case{"file=0\n", "file=1\n", true},
          flip_case{"file=1\n", "file=0\n", false}}) {
        SCOPED_TRACE(std::string(c.first) + c.plain);
        fake_settings settings(c.first);
        int file_reads = 0;
        settings.before_read([&](const std::string& name, size_t) {
            if (name == "file" && ++file_reads == 3) settings.set_text(c.plain);
        });
        const std::string result = index("part_1.m2v", settings);
        if (c.indexed) {
            EXPECT_EQ(result, whole);
        } else {
            EXPECT_EQ(result, "picture_start_code");
        }
        EXPECT_EQ(file_reads, 3);
    }
}

// An input without a size, as a device such as /dev/zero is: a seek to its end finds it at 0,
// and any seek goes back to its first byte. It gives `prefix`, then zeros, and counts what it
// gives; it ends only after `cap` bytes, so that a probe that reads on ends too.
class device_source final : public byte_source {
   public:
    device_source(std::vector<uint8_t> prefix, int64_t cap, int64_t& given)
        : prefix_(std::move(prefix)), cap_(cap), given_(given) {}

    int64_t tell() override { return at_; }
    int64_t seek(int, int64_t) override {
        at_ = 0;
        return 0;
    }
    int32_t read(uint8_t* destination, int32_t count) override {
        const auto n = static_cast<int32_t>(std::min<int64_t>(count, cap_ - at_));
        for (int32_t i = 0; i < n; ++i, ++at_)
            destination[i] = at_ < static_cast<int64_t>(prefix_.size()) ? prefix_[at_] : 0;
        given_ += n;
        return n;
    }

   private:
    std::vector<uint8_t> prefix_;
    int64_t cap_;
    int64_t at_ = 0;
    int64_t& given_;
};

// The probe reads an input without a size only as far as its window, whether it finds no start
// code at all or a sequence header and then none; an input with a size is searched through, so
// that its first start code is taken wherever it lies.
TEST(probe_stream, reads_an_input_without_a_size_only_to_the_window_end) {
    constexpr int64_t window_end = 1 << 20;
    constexpr int64_t cap = int64_t{64} << 20;
    const std::vector<uint8_t> header_only = es_builder().sequence().data();
    const struct {
        const char* name;
        std::vector<uint8_t> prefix;
        const char* step;
    } cases[] = {
        {"zeros", {}, "sequence_start_code"},
        {"a sequence header, then zeros", header_only, "picture_start_code"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t given = 0;
        video_stream stream;
        stream.attach(std::make_unique<device_source>(c.prefix, cap, given));
        stream_probe probe;
        index_failure failure;
        EXPECT_FALSE(probe_stream(stream, window_end, "dev.m2v", probe, failure));
        EXPECT_EQ(failure.step, c.step);
        // The window and the piece in which the search passed it, with the one loaded first.
        EXPECT_LE(given, window_end + 2 * video_buffer_size);
    }

    // The same first start code far behind the window in an input with a size is taken; a
    // picture right after the sequence header is then found too.
    std::vector<uint8_t> sized(3 << 20, 0);
    const std::vector<uint8_t> stream_bytes = es_builder().sequence().pictures("I").end().data();
    sized.insert(sized.end(), stream_bytes.begin(), stream_bytes.end());
    video_stream stream;
    stream.attach(std::make_unique<memory_source>(sized));
    stream_probe probe;
    index_failure failure;
    EXPECT_TRUE(probe_stream(stream, window_end, "file.m2v", probe, failure)) << failure.message;
}

}  // namespace
}  // namespace gopscan::testing
