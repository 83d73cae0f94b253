// What the whole-pipeline fuzz targets share: a private scratch directory that holds the input
// files, their lists and the settings, and one run of the per-file pipeline over them.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/process_file.h"

namespace gopscan::fuzz {

class scratch {
   public:
    // `settings` is the text of the settings file, read by the tool at every use.
    explicit scratch(const std::string& settings) {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/gopscan-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir_ = pattern;
        const std::string config = dir_ + "/config";
        ::mkdir(config.c_str(), 0700);
        ::mkdir((config + "/halvex").c_str(), 0700);
        write(config + "/halvex/strandview.conf", reinterpret_cast<const uint8_t*>(settings.data()),
              settings.size());
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    static void write(const std::string& file, const uint8_t* data, size_t size) {
        std::FILE* out = std::fopen(file.c_str(), "wb");
        if (out == nullptr) std::abort();
        if (size > 0 && std::fwrite(data, 1, size, out) != size) std::abort();
        if (std::fclose(out) != 0) std::abort();
    }

   private:
    std::string dir_;
};

// Runs the pipeline over `input` (already written) and checks its one promise about the list:
// it is written exactly when the file was indexed. The list is removed again.
inline void run_pipeline(const scratch& files, const std::string& input, const std::string& list) {
    ::unlink(files.path(list).c_str());
    const bool indexed = process_file(files.path(input).c_str());
    struct stat st;
    const bool written = ::stat(files.path(list).c_str(), &st) == 0;
    if (indexed != written) std::abort();
    ::unlink(files.path(list).c_str());
}

}  // namespace gopscan::fuzz
