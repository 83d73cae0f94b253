// Field pictures whose partner never comes make the scan seek back to each next picture; in a
// chain of tiny numbered parts those seeks land in parts the file set keeps open, or in bytes
// the video reader holds. Whatever the parts' sizes, the built tool must write the list of the
// one file they make up, with the same messages and exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "support/es_builder.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace gopscan::testing {
namespace {

namespace fs = std::filesystem;

// An I frame, then top fields with a new temporal reference each (none is ever paired), now and
// then a field pair, a frame or a group, so that every path of the field search is taken.
std::vector<uint8_t> lone_fields_stream() {
    es_builder es;
    es.sequence().group(true).picture(1, 0);
    std::mt19937 random(3);
    for (uint32_t i = 1; i < 4000; ++i) {
        const auto pick = random() % 20;
        if (pick == 0) {
            es.group(false);
        } else if (pick == 1) {
            es.picture(2, i);  // a frame
        } else if (pick == 2) {
            es.picture(2, i, {.picture_structure = 1});
            es.picture(2, i, {.picture_structure = 2});  // its partner
        } else {
            es.picture(2 + random() % 2, i & 1023, {.picture_structure = 1});
        }
    }
    es.end();
    return es.data();
}

struct chain_case {
    const char* name;
    uint32_t smallest;  // part sizes are drawn from [smallest, largest]
    uint32_t largest;
    uint32_t empty_every;  // an empty part after every n-th part (0: none)
};

void PrintTo(const chain_case& c, std::ostream* os) { *os << c.name; }

class lone_fields_chain_test : public ::testing::TestWithParam<chain_case> {};

TEST_P(lone_fields_chain_test, writes_the_list_of_the_whole_file) {
    const chain_case& c = GetParam();
    const std::vector<uint8_t> stream = lone_fields_stream();
    temp_dir dir;
    const fs::path whole = dir.path() / "whole", parts = dir.path() / "parts";
    fs::create_directories(whole);
    fs::create_directories(parts);
    temp_dir::write_to(whole / "clip_00001.m2v", stream);
    std::mt19937 random(7);
    int number = 1;
    for (size_t at = 0; at < stream.size(); ++number) {
        const size_t size = c.smallest + random() % (c.largest - c.smallest + 1);
        const auto end =
            stream.begin() + static_cast<std::ptrdiff_t>(std::min(at + size, stream.size()));
        char name[32];
        std::snprintf(name, sizeof name, "clip_%05d.m2v", number);
        temp_dir::write_to(
            parts / name,
            std::vector<uint8_t>(stream.begin() + static_cast<std::ptrdiff_t>(at), end));
        at += size;
        if (c.empty_every != 0 && number % c.empty_every == 0) {
            std::snprintf(name, sizeof name, "clip_%05d.m2v", ++number);
            temp_dir::write_to(parts / name, {});
        }
    }
    ASSERT_GT(number, 20);

    const std::string config = (dir.path() / "config").string();
    write_settings(config, "file = 1\n");
    const tool_result one =
        run_tool(GOPSCAN_BINARY, {"clip_00001.m2v"}, whole.string(), {{"XDG_CONFIG_HOME", config}});
    const tool_result chain =
        run_tool(GOPSCAN_BINARY, {"clip_00001.m2v"}, parts.string(), {{"XDG_CONFIG_HOME", config}});
    EXPECT_EQ(one.exit_status, 0);
    EXPECT_EQ(chain.exit_status, one.exit_status);
    EXPECT_EQ(chain.standard_error, one.standard_error);
    ASSERT_TRUE(fs::exists(whole / "clip_00001.gl"));
    ASSERT_TRUE(fs::exists(parts / "clip_00001.gl"));
    EXPECT_EQ(read_file(parts / "clip_00001.gl"), read_file(whole / "clip_00001.gl"));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(part_sizes, lone_fields_chain_test, ::testing::Values(
    chain_case{"one_kib",             1024, 1024,  0},
    chain_case{"one_kib_with_empty",  1024, 1024,  3},
    chain_case{"tiny",                   1,   40,  0},  // pictures split over many parts
    chain_case{"tiny_with_empty",        1,   40,  2},
    chain_case{"mixed",                  1, 9000,  5}));
// clang-format on

}  // namespace
}  // namespace gopscan::testing
