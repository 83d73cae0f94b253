// Gives the tool's settings chosen values for the life of one object (POSIX: through a settings
// file under a temporary XDG_CONFIG_HOME, restored afterwards).
#pragma once

#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace gopscan::testing {

class settings_override {
   public:
    // `text` is the settings file, e.g. "limit=0\nfile=1\n"; "" leaves every default.
    explicit settings_override(const std::string& text);
    ~settings_override();
    settings_override(const settings_override&) = delete;
    settings_override& operator=(const settings_override&) = delete;

   private:
    temp_dir dir_;
    std::optional<std::string> saved_;
};

}  // namespace gopscan::testing
