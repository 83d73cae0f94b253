// Real temporary directories and files for the tests that need the disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace gopscan::testing {

// A fresh directory, removed with everything in it when the object goes.
class temp_dir {
   public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes `bytes` to the file `name` inside the directory; returns its full path.
    std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const;
    // Writes `bytes` to any path.
    static void write_to(const std::filesystem::path& file, const std::vector<uint8_t>& bytes);

   private:
    std::filesystem::path path_;
};

std::vector<uint8_t> read_file(const std::filesystem::path& path);

// A file of the repository's test data (tests/data/...).
std::filesystem::path test_data(const std::string& relative);

}  // namespace gopscan::testing
