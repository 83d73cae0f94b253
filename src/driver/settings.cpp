// The tool's settings, from the platform's settings store.
#include "driver/settings.h"

#include "platform/settings_store.h"

namespace gopscan {

int32_t get_search_limit() {
    std::optional<uint32_t> value = read_setting("limit");
    return value ? static_cast<int32_t>(*value) : default_search_limit;
}

int get_multi_file_flag() {
    std::optional<uint32_t> value = read_setting("file");
    return value && *value == 1 ? 1 : 0;
}

}  // namespace gopscan
