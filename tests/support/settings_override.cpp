// Chosen settings for a test.
#include "support/settings_override.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace gopscan::testing {

#ifndef _WIN32

settings_override::settings_override(const std::string& text) {
    std::filesystem::create_directories(dir_.path() / "halvex");
    dir_.write("halvex/strandview.conf", std::vector<uint8_t>(text.begin(), text.end()));
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) saved_ = old;
    ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
}

settings_override::~settings_override() {
    if (saved_) {
        ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
}

#else

// The registry is left alone: tests that need values other than the defaults are POSIX only.
settings_override::settings_override(const std::string&) {}
settings_override::~settings_override() = default;

#endif

}  // namespace gopscan::testing
