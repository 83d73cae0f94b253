// The settings store one C API call reads: the probe window and chain following its settings
// struct gives, the stored settings for the rest.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "gopscan/gopscan.h"
#include "platform/settings_store.h"

namespace gopscan::capi {

class call_settings final : public settings_store {
   public:
    // The members as a settings struct holds them; check_call_settings has accepted them.
    call_settings(int32_t probe_window, int32_t chain) {
        if (probe_window > 0) limit_ = static_cast<uint32_t>(probe_window);
        if (chain == GOPSCAN_CHAIN_FOLLOW) file_ = 1;
        if (chain == GOPSCAN_CHAIN_SINGLE) file_ = 0;
    }

    [[nodiscard]] std::optional<uint32_t> read(const char* name) const override {
        if (limit_ && std::strcmp(name, "limit") == 0) return limit_;
        if (file_ && std::strcmp(name, "file") == 0) return file_;
        return platform_settings().read(name);
    }

   private:
    std::optional<uint32_t> limit_;
    std::optional<uint32_t> file_;
};

// Empty when the two members are usable, else why not, naming `record` (the struct's name).
inline std::string check_call_settings(const char* record, int32_t probe_window, int32_t chain) {
    if (probe_window < 0) {
        return std::string(record) + ".probe_window is " + std::to_string(probe_window) +
               ", below 0";
    }
    if (chain != GOPSCAN_CHAIN_STORED && chain != GOPSCAN_CHAIN_FOLLOW &&
        chain != GOPSCAN_CHAIN_SINGLE) {
        return std::string(record) + ".chain is " + std::to_string(chain) +
               ", not GOPSCAN_CHAIN_STORED, _FOLLOW or _SINGLE";
    }
    return {};
}

}  // namespace gopscan::capi
