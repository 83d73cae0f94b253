// The built tool over every recorded case, of the real fixtures and of the kept fuzzed inputs:
// the settings it names, the list byte for byte, the whole standard error stream and the exit
// status.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include "source/file_set.h"
#include "support/files_read.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace gopscan::testing {
namespace {

namespace fs = std::filesystem;

struct fixture_case {
    std::string folder;  // of the inputs, under the test data (as `list` is)
    std::string id;
    std::string input;
    std::optional<int64_t> limit;
    std::optional<int64_t> file;
    std::string message;
    std::optional<std::string> list;
};

void PrintTo(const fixture_case& c, std::ostream* os) { *os << c.id; }

// Reads the flat objects of a cases.json: string, integer and null values only.
class case_reader {
   public:
    explicit case_reader(std::string text) : text_(std::move(text)) {}

    std::vector<fixture_case> read_all() {
        std::vector<fixture_case> cases;
        while (skip_to('{')) {
            fixture_case c;
            while (skip_space(), peek() != '}') {
                std::string key = read_string();
                skip_to(':');
                skip_space();
                if (text_.compare(pos_, 4, "null") == 0) {
                    pos_ += 4;
                } else if (peek() == '"') {
                    std::string value = read_string();
                    if (key == "id") c.id = value;
                    if (key == "input") c.input = value;
                    if (key == "message") c.message = value;
                    if (key == "list") c.list = value;
                } else {
                    size_t used = 0;
                    int64_t value = std::stoll(text_.substr(pos_), &used);
                    pos_ += used;
                    if (key == "limit") c.limit = value;
                    if (key == "file") c.file = value;
                }
                skip_space();
                if (peek() == ',') ++pos_;
            }
            ++pos_;
            cases.push_back(c);
        }
        return cases;
    }

   private:
    char peek() const { return pos_ < text_.size() ? text_[pos_] : '}'; }
    void skip_space() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    }
    bool skip_to(char c) {
        pos_ = text_.find(c, pos_);
        if (pos_ == std::string::npos) return false;
        ++pos_;
        return true;
    }
    std::string read_string() {
        skip_to('"');
        std::string out;
        while (pos_ < text_.size() && text_[pos_] != '"') {
            char c = text_[pos_++];
            if (c == '\\') {
                char e = text_[pos_++];
                c = e == 'n' ? '\n' : e == 't' ? '\t' : e;
            }
            out += c;
        }
        ++pos_;
        return out;
    }

    std::string text_;
    size_t pos_ = 0;
};

// The cases of `folder`/cases.json, whose inputs lie in `inputs` and whose lists lie beside the
// cases; a case without an id is named by its input.
std::vector<fixture_case> all_cases(const std::string& folder, const std::string& inputs) {
    std::ifstream in(test_data(folder + "/cases.json"));
    std::stringstream text;
    text << in.rdbuf();
    std::vector<fixture_case> cases = case_reader(text.str()).read_all();
    for (fixture_case& c : cases) {
        c.folder = inputs;
        if (c.list) c.list = folder + "/" + *c.list;
        if (c.id.empty()) c.id = c.input;
    }
    return cases;
}

// The files of `folder` that case `c` reads: its input and, when it follows numbered
// continuation files, each next part up to the first that is missing. Nothing else in the
// folder is copied, so a list left there by an earlier run (the README's first command writes
// mpeg2_open.gl) can't stand in for the one the case must write.
std::vector<std::string> case_inputs(const fs::path& folder, const fixture_case& c) {
    return files_read(folder, c.input, c.file == 1);
}

TEST(fixture_inputs, are_the_input_and_its_continuation_files_only) {
    temp_dir folder;
    for (const char* name : {"clip_1.vob", "clip_2.vob", "clip_3.vob", "clip_5.vob", "clip_1.gl",
                             "mpeg2_open.m2v", "mpeg2_open.gl"}) {
        folder.write(name, {0});
    }
    using names = std::vector<std::string>;
    EXPECT_EQ(case_inputs(folder.path(), {.input = "mpeg2_open.m2v"}), names{"mpeg2_open.m2v"});
    EXPECT_EQ(case_inputs(folder.path(), {.input = "clip_1.vob"}), names{"clip_1.vob"});
    EXPECT_EQ(case_inputs(folder.path(), {.input = "clip_2.vob", .file = 1}),
              (names{"clip_2.vob", "clip_3.vob"}));
    EXPECT_EQ(case_inputs(folder.path(), {.input = "clip_1.vob", .file = 0}), names{"clip_1.vob"});
}

class fixture_cases : public ::testing::TestWithParam<fixture_case> {};

TEST_P(fixture_cases, writes_the_expected_list_and_message) {
    const fixture_case& c = GetParam();
    temp_dir dir;
    for (const std::string& name : case_inputs(test_data(c.folder), c)) {
        fs::copy_file(test_data(c.folder + "/" + name), dir.path() / name);
    }
    std::string settings;
    if (c.limit) settings += "limit=" + std::to_string(*c.limit) + "\n";
    if (c.file) settings += "file=" + std::to_string(*c.file) + "\n";
    write_settings((dir.path() / "config").string(), settings);

    tool_result result = run_tool(GOPSCAN_BINARY, {c.input}, dir.path().string(),
                                  {{"XDG_CONFIG_HOME", (dir.path() / "config").string()}});

    const fs::path written = dir.path() / (fs::path(c.input).stem().string() + ".gl");
    if (c.list) {
        EXPECT_EQ(result.exit_status, 0);
        ASSERT_TRUE(fs::exists(written));
        EXPECT_EQ(read_file(written), read_file(test_data(*c.list)));
        // Redirected, the progress is a bar of at most 20 '#' and the closing text.
        EXPECT_TRUE(std::regex_match(result.standard_error,
                                     std::regex("Creating GOP List : #{0,20} done\\.\n|"
                                                " done\\.\n")))
            << result.standard_error;
    } else {
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_FALSE(fs::exists(written));
        EXPECT_EQ(result.standard_error, c.message);
    }
}

std::string case_name(const ::testing::TestParamInfo<fixture_case>& param) {
    std::string name = param.param.id;
    for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(recorded, fixture_cases,
                         ::testing::ValuesIn(all_cases("expected", "fixtures")), case_name);
// Fuzzed inputs whose stream ends with bytes after the last packet, or that a transport-stream
// probe must refuse: each input lies beside its list.
INSTANTIATE_TEST_SUITE_P(fuzzed, fixture_cases,
                         ::testing::ValuesIn(all_cases("fuzzed-lists", "fuzzed-lists")), case_name);

}  // namespace
}  // namespace gopscan::testing
