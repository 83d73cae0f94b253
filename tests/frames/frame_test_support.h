// What the frame-source tests share: the reference MD5s of the fixtures, a frame's MD5, and
// inputs copied into a temporary directory with the settings they are indexed with.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "frames/frame_md5.h"
#include "frames/frame_source.h"
#include "support/settings_override.h"
#include "support/temp_dir.h"

namespace gopscan::testing {

// One reference case: tests/data/frames/CASE.md5 for the fixture CASE (or NAME@chain, the
// numbered chain from NAME with `file` set to 1), or tests/data/crafted/NAME.md5 for the crafted
// stream NAME.EXT beside it.
struct reference_case {
    std::string id;
    std::string input;                           // the file named to the source
    bool chain = false;                          // numbered continuation files followed
    std::string folder = "fixtures";             // under tests/data: where the input lies
    std::string md5s = "frames/" + id + ".md5";  // under tests/data
};

void PrintTo(const reference_case& c, std::ostream* os);
// A test name for a case: its id with every character but letters and digits as '_'.
std::string reference_case_name(const ::testing::TestParamInfo<reference_case>& param);

std::vector<reference_case> reference_cases();
std::vector<reference_case> crafted_cases();

// The reference MD5s of a case, by frame number.
std::vector<std::string> reference_md5s(const reference_case& c);

// A case's input (and, for a chain, the parts that follow it) copied into a fresh directory,
// with the settings it is read with in force while the object lives.
class staged_input {
   public:
    explicit staged_input(const reference_case& c);
    // A file of the test data copied in under its own name.
    staged_input(const std::filesystem::path& file, const std::string& settings);

    std::string path() const { return path_.string(); }
    const temp_dir& dir() const { return dir_; }

   private:
    temp_dir dir_;
    std::unique_ptr<settings_override> settings_;
    std::filesystem::path path_;
};

std::unique_ptr<frame_source> open_source(const std::string& input,
                                          frame_source_options options = {});

// Frames of `input` asked for in the order `order` gives from one source, then each of `fresh`
// from a source of its own with nothing decoded before, are `expected`'s (by frame number).
void expect_frames_served_as(const std::string& input, const std::vector<std::string>& expected,
                             const std::vector<int64_t>& order, const std::vector<int64_t>& fresh);

}  // namespace gopscan::testing
