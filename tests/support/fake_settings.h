// A settings store for tests: the values live in memory as the text of a settings file, and
// every read is counted, so a test can change a value between two reads.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/settings_store.h"

namespace gopscan::testing {

class fake_settings final : public settings_store {
   public:
    // `text` as a settings file would hold it, e.g. "limit=0\nfile=1\n"; "" leaves every default.
    explicit fake_settings(std::string text = "") : text_(std::move(text)) {}

    std::optional<uint32_t> read(const char* name) const override {
        ++read_count_;
        if (before_read_) before_read_(name, read_count_);
        return find_setting(text_, name);
    }

    void set_text(std::string text) { text_ = std::move(text); }
    // Called before each read is answered with the setting's name and the count of reads so
    // far (this one included); it may change the text.
    void before_read(std::function<void(const std::string&, size_t)> hook) {
        before_read_ = std::move(hook);
    }
    size_t read_count() const { return read_count_; }

   private:
    std::string text_;
    std::function<void(const std::string&, size_t)> before_read_;
    mutable size_t read_count_ = 0;
};

}  // namespace gopscan::testing
