// What the whole-pipeline fuzz targets share: a private scratch directory that holds the input
// files and their lists, the settings in memory, and one run of the per-file pipeline over them.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tests/support/fake_settings.h"
#include "driver/process_file.h"

namespace gopscan::fuzz {

class scratch {
   public:
    // `settings` is the text of a settings file, read by the pipeline at every use.
    explicit scratch(const std::string& settings) : settings_(settings) {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/gopscan-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir_ = pattern;
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    const settings_store& settings() const { return settings_; }

    static void write(const std::string& file, const uint8_t* data, size_t size) {
        std::FILE* out = std::fopen(file.c_str(), "wb");
        if (out == nullptr) std::abort();
        if (size > 0 && std::fwrite(data, 1, size, out) != size) std::abort();
        if (std::fclose(out) != 0) std::abort();
    }

   private:
    std::string dir_;
    testing::fake_settings settings_;
};

// Runs the pipeline over `input` (already written) and checks its one promise about the list:
// it is written exactly when the file was indexed. The list is removed again.
inline void run_pipeline(const scratch& files, const std::string& input, const std::string& list) {
    ::unlink(files.path(list).c_str());
    const bool indexed = process_file(files.path(input).c_str(), files.settings());
    struct stat st;
    const bool written = ::stat(files.path(list).c_str(), &st) == 0;
    if (indexed != written) std::abort();
    ::unlink(files.path(list).c_str());
}

}  // namespace gopscan::fuzz
