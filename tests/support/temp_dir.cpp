// Temporary directories for tests.
#include "support/temp_dir.h"

#include <atomic>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace gopscan::testing {

temp_dir::temp_dir() {
    // Shared by all objects in the process, so two of them never get the same number before it
    // wraps, even across threads.
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    auto base = std::filesystem::temp_directory_path();
    for (;;) {
        path_ =
            base / ("gopscan-test-" + std::to_string(random()) + "-" + std::to_string(counter++));
        // False means the name is already taken, so the loop tries a new one; other errors throw
        // and end it.
        if (std::filesystem::create_directory(path_)) return;
    }
}

temp_dir::~temp_dir() {
    std::error_code ignored;
    // Gives back owner rights a test may have taken from the top directory, which would block the
    // removal. Errors are dropped because a destructor must not throw.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

std::string temp_dir::write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    // Subdirectories in the name must already exist, since none are created here.
    std::filesystem::path file = path_ / name;
    write_to(file, bytes);
    return file.string();
}

void temp_dir::write_to(const std::filesystem::path& file, const std::vector<uint8_t>& bytes) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Catches a failed open as well as a failed write.
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Copies raw bytes, whitespace included; a file that can't be opened gives an empty vector.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

std::filesystem::path test_data(const std::string& relative) {
    return std::filesystem::path(GOPSCAN_TEST_DATA) / relative;
}

}  // namespace gopscan::testing
