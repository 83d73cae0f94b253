// Support for the frame-source tests.
#include "frames/frame_test_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "frames/frame_md5.h"
#include "support/files_read.h"

namespace gopscan::testing {

namespace fs = std::filesystem;

// Finds the reference cases on disk, stages their inputs in a temporary directory and compares
// decoded frames with stored MD5s. The two directory scans give cases sorted by id, and the list a
// case names is read into a vector whose index is the frame number. A staged_input must outlive
// the sources opened on its path, since it owns both the copied files and the settings. Frames are
// then fetched through one shared source or through new ones, and each digest is looked up by
// frame number.
void PrintTo(const reference_case& c, std::ostream* os) { *os << c.id; }

std::string reference_case_name(const ::testing::TestParamInfo<reference_case>& param) {
    std::string name = param.param.id;
    // With the default folder, "mpeg2_open.m2v" becomes "mpeg2_open_m2v"; ids that differ only in
    // punctuation would give the same test name.
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

std::vector<reference_case> reference_cases() {
    std::vector<reference_case> cases;
    for (const auto& entry : fs::directory_iterator(test_data("frames"))) {
        if (entry.path().extension() != ".md5") continue;
        reference_case c;
        c.id = entry.path().stem().string();
        const size_t at = c.id.find('@');
        c.input = c.id.substr(0, at);
        c.chain = at != std::string::npos;
        // The member's default was built while id was still empty, so the path has to be set again
        // here.
        c.md5s = "frames/" + c.id + ".md5";
        cases.push_back(c);
    }
    // Directory iteration has no specified order; sorting keeps the test order the same between
    // runs.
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
        // A stream without an MD5 list beside it is no case. Here the id lacks the extension,
        // which only input keeps.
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
    // Reading stops at the end or at the first pair that doesn't parse, so a file that can't be
    // opened gives an empty vector.
    while (in >> number >> md5) {
        EXPECT_EQ(number, static_cast<int64_t>(md5s.size()));
        md5s.push_back(md5);
    }
    return md5s;
}

staged_input::staged_input(const reference_case& c) {
    // Only the files the input reads: a list left in the folder must not stand in for one
    // the source makes.
    const fs::path folder = test_data(c.folder);
    for (const std::string& name : files_read(folder, c.input, c.chain))
        fs::copy_file(folder / name, dir_.path() / name);
    // Declared after dir_, the override is destroyed before the directory is.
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
    // A failed open is recorded but null is still returned, so callers have to check before they
    // dereference.
    EXPECT_TRUE(source) << status.message;
    return source;
}

namespace {

void expect_frame(frame_source& source, int64_t n, const std::vector<std::string>& expected) {
    frame_status status;
    frame_ref frame = source.get(n, status);
    ASSERT_TRUE(frame) << "frame " << n << ": " << status.message;
    // A negative n becomes a huge size_t and fails here too, before it can index the vector.
    ASSERT_LT(static_cast<size_t>(n), expected.size());
    EXPECT_EQ(frame_md5(*frame), expected[static_cast<size_t>(n)]) << "frame " << n;
}

}  // namespace

void expect_frames_served_as(const std::string& input, const std::vector<std::string>& expected,
                             const std::vector<int64_t>& order, const std::vector<int64_t>& fresh) {
    std::unique_ptr<frame_source> source = open_source(input);
    ASSERT_TRUE(source);
    // A fatal failure in expect_frame returns from that helper only, so the remaining frames are
    // still tried.
    for (int64_t n : order) expect_frame(*source, n, expected);
    for (int64_t n : fresh) {
        std::unique_ptr<frame_source> alone = open_source(input);
        ASSERT_TRUE(alone);
        expect_frame(*alone, n, expected);
    }
}

}  // namespace gopscan::testing
