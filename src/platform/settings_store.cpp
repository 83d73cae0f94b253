// The platform's settings store as a settings_store.
#include "platform/settings_store.h"

namespace gopscan {

namespace {

class platform_store final : public settings_store {
   public:
    std::optional<uint32_t> read(const char* name) const override { return read_setting(name); }
};

}  // namespace

const settings_store& platform_settings() {
    static const platform_store store;
    return store;
}

}  // namespace gopscan
