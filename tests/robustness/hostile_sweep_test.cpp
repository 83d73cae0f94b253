// Hostile inputs for the built tool: every fixture cut short, with bytes flipped or zeroed and
// with junk in front, plus a few degenerate files. Whatever the bytes, each input must end in a
// list or in exactly one of the tool's messages, quickly, and the exit status must say which.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "goplist/gop_list_reader.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace gopscan::testing {
namespace {

namespace fs = std::filesystem;

struct hostile_input {
    std::string label;  // what was done to which file, for the failure messages
    std::string suffix;
    std::vector<uint8_t> bytes;
};

// mt19937's output is fixed by the standard, so the same seed makes the same input everywhere.
uint32_t draw(std::mt19937& random, uint32_t below) {
    return static_cast<uint32_t>(random() % below);
}

// Where the container's units begin: every slot of a transport stream, else every start code
// (packs and PES packets of a program stream, headers of a bare stream).
std::vector<size_t> unit_starts(const std::vector<uint8_t>& data) {
    std::vector<size_t> starts;
    for (size_t slot : {188u, 192u, 204u}) {
        const size_t sync = slot == 192 ? 4 : 0;
        if (data.size() > 2 * slot && data[sync] == 0x47 && data[sync + slot] == 0x47 &&
            data[sync + 2 * slot] == 0x47) {
            for (size_t at = slot; at < data.size(); at += slot) starts.push_back(at);
            return starts;
        }
    }
    for (size_t at = 1; at + 3 < data.size(); ++at) {
        if (data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 1) starts.push_back(at);
    }
    return starts;
}

std::vector<hostile_input> mutants_of(const std::string& name, const std::vector<uint8_t>& data) {
    const std::string suffix = fs::path(name).extension().string();
    std::vector<hostile_input> inputs;
    auto add = [&](std::string label, std::vector<uint8_t> bytes) {
        inputs.push_back({name + " " + label, suffix, std::move(bytes)});
    };

    // Truncations: around the first units, around units spread over the file, and at a spread
    // of offsets that fall anywhere.
    std::set<size_t> cuts;
    const std::vector<size_t> starts = unit_starts(data);
    std::vector<size_t> chosen(
        starts.begin(),
        starts.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(6, starts.size())));
    for (size_t i = 1; i <= 10 && starts.size() > 6; ++i)
        chosen.push_back(starts[starts.size() * i / 11]);
    for (size_t start : chosen) {
        for (size_t cut : {start - 1, start, start + 1, start + 4})
            cuts.insert(std::min(cut, data.size()));
    }
    for (size_t i = 1; i < 24; ++i) cuts.insert(data.size() * i / 24);
    for (size_t cut : cuts) {
        add("cut at " + std::to_string(cut),
            std::vector<uint8_t>(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(cut)));
    }

    // Flipped bytes: a few to many, each run from its own seed.
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        std::mt19937 random(seed);
        std::vector<uint8_t> bytes = data;
        const uint32_t flips[] = {1, 3, 10, 30, 100, 300};
        for (uint32_t i = 0; i < flips[seed - 1]; ++i) {
            bytes[draw(random, static_cast<uint32_t>(bytes.size()))] ^=
                static_cast<uint8_t>(1 + draw(random, 255));
        }
        add("with " + std::to_string(flips[seed - 1]) + " bytes flipped (seed " +
                std::to_string(seed) + ")",
            std::move(bytes));
    }

    // Zeroed runs of 1 to 64 bytes.
    for (uint32_t seed = 11; seed <= 13; ++seed) {
        std::mt19937 random(seed);
        std::vector<uint8_t> bytes = data;
        const uint32_t runs[] = {1, 8, 40};
        for (uint32_t i = 0; i < runs[seed - 11]; ++i) {
            const size_t at = draw(random, static_cast<uint32_t>(bytes.size()));
            const size_t length = std::min<size_t>(1 + draw(random, 64), bytes.size() - at);
            std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), length, uint8_t{0});
        }
        add("with " + std::to_string(runs[seed - 11]) + " runs zeroed (seed " +
                std::to_string(seed) + ")",
            std::move(bytes));
    }

    // Junk in front: random bytes of awkward lengths, and start codes that lead nowhere.
    for (uint32_t length : {1u, 187u, 2053u}) {
        std::mt19937 random(length);
        std::vector<uint8_t> bytes(length);
        for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
        bytes.insert(bytes.end(), data.begin(), data.end());
        add(std::to_string(length) + " random bytes in front", std::move(bytes));
    }
    // clang-format off
    std::vector<uint8_t> codes = {
        0x00, 0x00, 0x01, 0xB3, 0x16,               // a sequence header cut off
        0x00, 0x00, 0x01, 0x00, 0xFF,               // a picture header cut off
        0x00, 0x00, 0x01, 0xE0, 0xFF, 0xFF, 0x80,   // a video PES packet claiming 65535 bytes
        0x47, 0x40, 0x00, 0x10, 0x00, 0x00, 0xB0,   // a PAT cut off
    };
    // clang-format on
    codes.insert(codes.end(), data.begin(), data.end());
    add("start codes in front", std::move(codes));
    return inputs;
}

std::vector<hostile_input> degenerate_inputs() {
    std::vector<hostile_input> inputs;
    inputs.push_back({"an empty file", ".m2v", {}});
    for (uint32_t seed : {1u, 2u, 3u}) {
        std::mt19937 random(seed);
        std::vector<uint8_t> bytes(65536 * seed);
        for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
        inputs.push_back({"random bytes (seed " + std::to_string(seed) + ")",
                          seed == 2 ? ".ts" : ".mpg", std::move(bytes)});
    }
    inputs.push_back({"all 0x00", ".m2v", std::vector<uint8_t>(1 << 20, 0x00)});
    for (uint8_t fill : {0x00, 0xFF}) {
        std::vector<uint8_t> bytes(188 * 2048, fill);
        for (size_t at = 0; at < bytes.size(); at += 188) bytes[at] = 0x47;
        inputs.push_back(
            {"0x47 every 188 bytes among " + std::to_string(fill), ".ts", std::move(bytes)});
    }
    inputs.push_back({"a lone sequence_header_code", ".m2v", {0x00, 0x00, 0x01, 0xB3}});
    inputs.push_back({"a lone pack header", ".mpg", {0x00, 0x00, 0x01, 0xBA}});
    return inputs;
}

bool take(std::string_view& text, std::string_view prefix) {
    if (text.substr(0, prefix.size()) != prefix) return false;
    text.remove_prefix(prefix.size());
    return true;
}

// Takes what the tool wrote about the input at `path` off the front of `text`: its progress
// display, if any, then its message, if any. An input without a scan must have a message; one
// with a scan may have one (when building or writing the list failed). False when the text
// there is none of these.
bool take_report(std::string_view& text, const std::string& path, std::string& message) {
    message.clear();
    bool scanned = true;
    if (take(text, "Creating GOP List : ")) {
        while (take(text, "#")) {
        }
        if (!take(text, " done.\n")) return false;
    } else if (!take(text, " done.\n")) {  // a scan that ended before its first percent
        scanned = false;
    }
    const size_t tab = text.find("\n\t");
    const bool names_path = text.substr(0, 8) == "error - " && tab != std::string_view::npos &&
                            text.substr(tab + 2, path.size()) == path;
    if (!names_path) return scanned;
    const std::string head(text.substr(0, tab));
    static const std::regex with_newline(
        R"(error - failed on (open_video_stream|read_sequence_header|read_picture_header|new_gop_list|write_gop_list)\(\)\.)");
    static const std::regex without_newline(
        R"(error - (sequence|picture)_start_code is not found in -?[0-9]+ bytes\.)");
    size_t end = tab + 2 + path.size();
    if (std::regex_match(head, with_newline)) {
        if (text.substr(end, 1) != "\n") return false;
        ++end;
    } else if (!std::regex_match(head, without_newline)) {
        return false;
    }
    message = std::string(text.substr(0, end));
    text.remove_prefix(end);
    return true;
}

// Runs the tool over `inputs` in batches and checks every input's outcome.
void sweep(const std::vector<hostile_input>& inputs) {
    temp_dir dir;
    const std::string config = (dir.path() / "config").string();
    write_settings(config, "");  // the defaults, whatever the user running the tests has set
    constexpr size_t batch_size = 48;
    size_t lists = 0;
    for (size_t first = 0; first < inputs.size(); first += batch_size) {
        const size_t last = std::min(inputs.size(), first + batch_size);
        std::vector<std::string> names;
        for (size_t i = first; i < last; ++i) {
            names.push_back("input" + std::to_string(i) + inputs[i].suffix);
            dir.write(names.back(), inputs[i].bytes);
        }
        // A hang guard only: the batch normally takes well under a second.
        const tool_result result = run_tool(GOPSCAN_BINARY, names, dir.path().string(),
                                            {{"XDG_CONFIG_HOME", config}}, 120);
        ASSERT_TRUE(result.exit_status == 0 || result.exit_status == 1)
            << "exit status " << result.exit_status << " on the batch from " << inputs[first].label
            << "\n"
            << result.standard_error;

        std::string_view text = result.standard_error;
        bool any_message = false;
        for (size_t i = first; i < last; ++i) {
            const std::string& name = names[i - first];
            const fs::path list = dir.path() / ("input" + std::to_string(i) + ".gl");
            std::string message;
            ASSERT_TRUE(take_report(text, name, message))
                << inputs[i].label << ": not one of the tool's reports:\n"
                << std::string(text.substr(0, 400));
            const bool has_list = fs::exists(list);
            EXPECT_NE(has_list, !message.empty())
                << inputs[i].label << ": " << (has_list ? "a list and " : "no list and ")
                << (message.empty() ? "no message" : "the message " + message);
            if (has_list) {
                ++lists;
                gop_list decoded;
                std::string reason;
                EXPECT_TRUE(decode_gop_list(read_file(list), decoded, reason))
                    << inputs[i].label << ": " << reason;
                fs::remove(list);
            }
            any_message = any_message || !message.empty();
            fs::remove(dir.path() / name);
        }
        EXPECT_TRUE(text.empty()) << "more after the last input's report:\n"
                                  << std::string(text.substr(0, 400));
        EXPECT_EQ(result.exit_status, any_message ? 1 : 0)
            << "the batch from " << inputs[first].label;
    }
    ::testing::Test::RecordProperty("inputs", static_cast<int>(inputs.size()));
    ::testing::Test::RecordProperty("lists", static_cast<int>(lists));
}

class fixture_sweep_test : public ::testing::TestWithParam<const char*> {};

TEST_P(fixture_sweep_test, every_damaged_copy_ends_in_a_list_or_one_message) {
    const std::vector<uint8_t> data = read_file(test_data(std::string("fixtures/") + GetParam()));
    ASSERT_FALSE(data.empty());
    sweep(mutants_of(GetParam(), data));
}

INSTANTIATE_TEST_SUITE_P(
    fixtures, fixture_sweep_test,
    ::testing::Values("clip_1.vob", "clip_2.vob", "clip_3.vob", "dvd_ac3.vob", "mpeg1_cif.m1v",
                      "mpeg1_system.mpg", "mpeg2_closed.m2v", "mpeg2_field_pictures.m2v",
                      "mpeg2_interlaced_tff.m2v", "mpeg2_intra_only.m2v", "mpeg2_open.m2v",
                      "mpeg2_pulldown.m2v", "ts188.ts", "ts192.m2ts", "ts204.ts"),
    [](const ::testing::TestParamInfo<const char*>& param) {
        std::string name = param.param;
        std::replace_if(
            name.begin(), name.end(),
            [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
        return name;
    });

TEST(hostile_sweep_test, degenerate_files_end_in_a_list_or_one_message) {
    sweep(degenerate_inputs());
}

// What the fuzz targets once found stays a hostile input: each kept finding of a whole-pipeline
// target is run as a file of its own.
TEST(hostile_sweep_test, kept_fuzz_findings_end_in_a_list_or_one_message) {
    std::vector<hostile_input> inputs;
    const fs::path regressions = test_data("regressions");
    for (const char* target : {"bare_stream", "program_stream", "transport_stream", "file_chain"}) {
        if (!fs::is_directory(regressions / target)) continue;
        for (const fs::directory_entry& entry : fs::directory_iterator(regressions / target)) {
            inputs.push_back({entry.path().filename().string(), ".mpg", read_file(entry.path())});
        }
    }
    if (inputs.empty()) GTEST_SKIP() << "no kept fuzz findings";
    sweep(inputs);
}

}  // namespace
}  // namespace gopscan::testing
