// Frames at stream positions above 4 GiB: a fixture, more than 4 GiB of zero bytes (stuffing,
// to the video syntax) as a hole of a sparse file, and the fixture again, in one file and over
// a numbered chain. The second copy's frames are the fixture's reference frames.
#include <gtest/gtest.h>

#include <cstdlib>

#include "frames/frame_test_support.h"
#include "support/sparse_file.h"

namespace gopscan::testing {
namespace {

namespace fs = std::filesystem;

constexpr int64_t gib = int64_t{1} << 30;

class large_offsets_frames_test : public ::testing::Test {
   protected:
    void SetUp() override {
        const char* wanted = std::getenv("GOPSCAN_LARGE_TESTS");
        if (built_with_address_sanitizer() && (wanted == nullptr || std::string(wanted) != "1")) {
            GTEST_SKIP()
                << "scanning 4 GiB under the sanitizers is slow; GOPSCAN_LARGE_TESTS=1 runs it";
        }
        stream_ = read_file(test_data("fixtures/mpeg2_closed.m2v"));
        reference_ = reference_md5s({.id = "mpeg2_closed.m2v", .input = "mpeg2_closed.m2v"});
    }

    // The second copy's frames, last first, then the first copy's last and first.
    void expect_reference_frames(const std::string& input) {
        std::unique_ptr<frame_source> source = open_source(input);
        ASSERT_TRUE(source);
        const auto once = static_cast<int64_t>(reference_.size());
        ASSERT_EQ(source->info().frame_count, 2 * once);
        EXPECT_GT(source->list().entries.back().offset, 4 * gib);
        std::vector<int64_t> numbers;
        for (int64_t n = 2 * once - 1; n >= once; --n) numbers.push_back(n);
        numbers.push_back(once - 1);
        numbers.push_back(0);
        for (int64_t n : numbers) {
            frame_status status;
            frame_ref frame = source->get(n, status);
            ASSERT_TRUE(frame) << n << ": " << status.message;
            EXPECT_EQ(frame_md5(*frame), reference_[static_cast<size_t>(n % once)]) << n;
        }
    }

    temp_dir dir_;
    std::vector<uint8_t> stream_;
    std::vector<std::string> reference_;
};

TEST_F(large_offsets_frames_test, one_file_past_4_gib) {
    const fs::path input = dir_.path() / "big.m2v";
    if (!write_sparse(input, stream_, 4 * gib + 12345, stream_)) {
        GTEST_SKIP() << "the file system can't make sparse files";
    }
    settings_override settings("");
    expect_reference_frames(input.string());
}

TEST_F(large_offsets_frames_test, numbered_chain_past_4_gib) {
    if (!write_sparse(dir_.path() / "big_1.m2v", stream_, 2 * gib + 12345, {}) ||
        !write_sparse(dir_.path() / "big_2.m2v", {}, 2 * gib + 777, {})) {
        GTEST_SKIP() << "the file system can't make sparse files";
    }
    dir_.write("big_3.m2v", stream_);
    settings_override settings("file=1\n");
    expect_reference_frames((dir_.path() / "big_1.m2v").string());
}

}  // namespace
}  // namespace gopscan::testing
