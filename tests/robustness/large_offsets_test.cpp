// Stream positions above 4 GiB, in one file and across a numbered chain: a real stream, then
// more than 4 GiB of zero bytes (stuffing before the next start code, to the video syntax),
// then the real stream again. The zeros are holes in sparse files, so no disk is spent on them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "goplist/gop_list_reader.h"
#include "support/run_tool.h"
#include "support/sparse_file.h"
#include "support/temp_dir.h"

namespace gopscan::testing {
namespace {

namespace fs = std::filesystem;

constexpr int64_t gib = int64_t{1} << 30;
constexpr const char* fixture = "fixtures/mpeg2_closed.m2v";

gop_list run_and_decode(const fs::path& dir, const std::string& input,
                        const std::string& settings) {
    const std::string config = (dir / "config").string();
    write_settings(config, settings);
    // A hang guard only; the scan of the zeros takes seconds.
    const tool_result result =
        run_tool(GOPSCAN_BINARY, {input}, dir.string(), {{"XDG_CONFIG_HOME", config}}, 900);
    EXPECT_EQ(result.exit_status, 0) << result.standard_error;
    gop_list list;
    std::string reason;
    const fs::path written = dir / (fs::path(input).stem().string() + ".gl");
    EXPECT_TRUE(decode_gop_list(read_file(written), list, reason)) << reason;
    return list;
}

std::vector<int64_t> offsets(const gop_list& list) {
    std::vector<int64_t> result;
    for (const gop_entry& entry : list.entries) result.push_back(entry.offset);
    return result;
}

// The fixture's offsets, then the same offsets moved by `shift`.
std::vector<int64_t> offsets_twice(const std::vector<int64_t>& once, int64_t shift) {
    std::vector<int64_t> result = once;
    for (int64_t offset : once) result.push_back(offset + shift);
    return result;
}

class large_offsets_test : public ::testing::Test {
   protected:
    void SetUp() override {
        if (skip_gigabyte_scans()) {
            GTEST_SKIP()
                << "scanning 4 GiB under the sanitizers is slow; GOPSCAN_LARGE_TESTS=1 runs it";
        }
        stream_ = read_file(test_data(fixture));
        ASSERT_FALSE(stream_.empty());
        // The offsets of the fixture alone, as the tool writes them.
        dir_.write("alone.m2v", stream_);
        fixture_offsets_ = offsets(run_and_decode(dir_.path(), "alone.m2v", ""));
        ASSERT_FALSE(fixture_offsets_.empty());
    }

    temp_dir dir_;
    std::vector<uint8_t> stream_;
    std::vector<int64_t> fixture_offsets_;
};

TEST_F(large_offsets_test, one_file_past_4_gib) {
    const int64_t zeros = 4 * gib + 12345;
    if (!write_sparse(dir_.path() / "big.m2v", stream_, zeros, stream_)) {
        GTEST_SKIP() << "the file system can't make sparse files";
    }
    const int64_t size = 2 * static_cast<int64_t>(stream_.size()) + zeros;
    const gop_list list = run_and_decode(dir_.path(), "big.m2v", "");
    EXPECT_EQ(list.stream_size, size);
    EXPECT_EQ(offsets(list),
              offsets_twice(fixture_offsets_, static_cast<int64_t>(stream_.size()) + zeros));
}

// Each part stays below 4 GiB; only positions counted over the chain pass it.
TEST_F(large_offsets_test, numbered_chain_past_4_gib) {
    const int64_t first_zeros = 2 * gib + 12345;
    const int64_t second_zeros = 2 * gib + 777;
    if (!write_sparse(dir_.path() / "big_1.m2v", stream_, first_zeros, {}) ||
        !write_sparse(dir_.path() / "big_2.m2v", {}, second_zeros, {})) {
        GTEST_SKIP() << "the file system can't make sparse files";
    }
    dir_.write("big_3.m2v", stream_);
    const int64_t shift = static_cast<int64_t>(stream_.size()) + first_zeros + second_zeros;
    const gop_list list = run_and_decode(dir_.path(), "big_1.m2v", "file=1\n");
    EXPECT_EQ(list.stream_size, shift + static_cast<int64_t>(stream_.size()));
    EXPECT_EQ(offsets(list), offsets_twice(fixture_offsets_, shift));
}

}  // namespace
}  // namespace gopscan::testing
