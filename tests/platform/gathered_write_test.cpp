// Gathered writes: many pieces, some empty, land in order between what the stream buffers
// before and after them; a stream that can't be written fails.
#include "platform/gathered_write.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace gopscan::testing {
namespace {

std::string read_all(const std::string& path) {
    const std::vector<uint8_t> bytes = read_file(path);
    return {bytes.begin(), bytes.end()};
}

TEST(GatheredWrite, PiecesLandInOrderBetweenBufferedText) {
    temp_dir dir;
    const std::string path = (dir.path() / "out.y4m").string();
    // More pieces than one system call takes, of sizes from 0 to 699 bytes.
    std::vector<std::vector<uint8_t>> storage;
    std::vector<std::span<const uint8_t>> pieces;
    std::string expected = "HEADER\n";
    for (int i = 0; i < 3000; ++i) {
        storage.emplace_back(static_cast<size_t>(i * 7 % 700), static_cast<uint8_t>(i));
    }
    for (const std::vector<uint8_t>& piece : storage) {
        pieces.emplace_back(piece);
        expected.append(piece.begin(), piece.end());
    }
    expected += "TRAILER\n";
    std::FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fputs("HEADER\n", out);
    EXPECT_TRUE(write_gathered(out, pieces));
    std::fputs("TRAILER\n", out);
    ASSERT_EQ(std::fclose(out), 0);
    EXPECT_EQ(read_all(path), expected);
}

TEST(GatheredWrite, FailsOnAStreamOpenForReading) {
    temp_dir dir;
    const std::string path = dir.write("in.bin", {'x'});
    std::FILE* in = std::fopen(path.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    const std::vector<uint8_t> bytes(100, 1);
    const std::vector<std::span<const uint8_t>> pieces = {bytes};
    EXPECT_FALSE(write_gathered(in, pieces));
    std::fclose(in);
    EXPECT_EQ(read_all(path), "x");
}

}  // namespace
}  // namespace gopscan::testing
