// Support for the frame-source tests.
#include "frames/frame_test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

extern "C" {
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

namespace gopscan::testing {

namespace fs = std::filesystem;

void PrintTo(const reference_case& c, std::ostream* os) { *os << c.id; }

std::vector<reference_case> reference_cases() {
    std::vector<reference_case> cases;
    for (const auto& entry : fs::directory_iterator(test_data("frames"))) {
        if (entry.path().extension() != ".md5") continue;
        reference_case c;
        c.id = entry.path().stem().string();
        const size_t at = c.id.find('@');
        c.input = c.id.substr(0, at);
        c.chain = at != std::string::npos;
        c.md5s = "frames/" + c.id + ".md5";
        cases.push_back(c);
    }
    std::sort(cases.begin(), cases.end(),
              [](const reference_case& a, const reference_case& b) { return a.id < b.id; });
    return cases;
}

std::vector<reference_case> crafted_cases() {
    std::vector<reference_case> cases;
    const fs::path folder = test_data("crafted");
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string extension = entry.path().extension().string();
        if (extension == ".md5" || extension == ".md" || extension == ".gl") continue;
        const std::string stem = entry.path().stem().string();
        if (!fs::exists(folder / (stem + ".md5"))) continue;
        cases.push_back({.id = stem,
                         .input = entry.path().filename().string(),
                         .folder = "crafted",
                         .md5s = "crafted/" + stem + ".md5"});
    }
    std::sort(cases.begin(), cases.end(),
              [](const reference_case& a, const reference_case& b) { return a.id < b.id; });
    return cases;
}

std::vector<std::string> reference_md5s(const reference_case& c) {
    std::ifstream in(test_data(c.md5s));
    std::vector<std::string> md5s;
    int64_t number;
    std::string md5;
    while (in >> number >> md5) {
        EXPECT_EQ(number, static_cast<int64_t>(md5s.size()));
        md5s.push_back(md5);
    }
    return md5s;
}

std::string frame_md5(const decoded_frame& frame) {
    AVMD5* md5 = av_md5_alloc();
    av_md5_init(md5);
    for (const frame_plane& plane : frame.planes) {
        for (int32_t row = 0; row < plane.height; ++row)
            av_md5_update(md5, plane.data + int64_t{row} * plane.stride, plane.width);
    }
    uint8_t digest[16];
    av_md5_final(md5, digest);
    av_free(md5);
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

staged_input::staged_input(const reference_case& c) {
    if (c.chain) {
        for (const auto& entry : fs::directory_iterator(test_data("fixtures")))
            fs::copy_file(entry.path(), dir_.path() / entry.path().filename());
    } else {
        fs::copy_file(test_data(c.folder + "/" + c.input), dir_.path() / c.input);
    }
    settings_ = std::make_unique<settings_override>(c.chain ? "file=1\n" : "");
    path_ = dir_.path() / c.input;
}

staged_input::staged_input(const fs::path& file, const std::string& settings) {
    fs::copy_file(file, dir_.path() / file.filename());
    settings_ = std::make_unique<settings_override>(settings);
    path_ = dir_.path() / file.filename();
}

std::unique_ptr<frame_source> open_source(const std::string& input, frame_source_options options) {
    frame_status status;
    std::unique_ptr<frame_source> source = frame_source::open(input, options, status);
    EXPECT_TRUE(source) << status.message;
    return source;
}

}  // namespace gopscan::testing
