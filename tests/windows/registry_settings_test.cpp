// The two settings through the real registry (Windows build only, run under wine).
#ifdef _WIN32
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/settings_store.h"
#include "source/settings.h"

namespace gopscan {
namespace {

// HKEY_CURRENT_USER of this process is redirected to a fresh key of its own, so that the tests
// run in parallel with other test processes (which read the defaults) without disturbing them.
class registry_settings : public ::testing::Test {
   protected:
    void SetUp() override {
        root_name_ = "Software\\gopscan-tests\\" + std::to_string(GetCurrentProcessId());
        ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, root_name_.c_str(), 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &root_, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegOverridePredefKey(HKEY_CURRENT_USER, root_), ERROR_SUCCESS);
    }

    void TearDown() override {
        RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
        if (root_ != nullptr) {
            RegCloseKey(root_);
            RegDeleteTreeA(HKEY_CURRENT_USER, root_name_.c_str());
            RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\gopscan-tests");  // only once it is empty
        }
    }

    // Stores `bytes` as `name` of the tool's key, with the registry type `type`.
    void set(const char* name, DWORD type, const std::vector<uint8_t>& bytes) {
        HKEY key;
        ASSERT_EQ(RegCreateKeyExA(root_, "Software\\halvex\\strandview", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        EXPECT_EQ(
            RegSetValueExA(key, name, 0, type, bytes.data(), static_cast<DWORD>(bytes.size())),
            ERROR_SUCCESS);
        RegCloseKey(key);
    }

    void set_dword(const char* name, uint32_t value) {
        set(name, REG_DWORD,
            {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
             static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)});
    }

    void remove_key() { RegDeleteTreeA(root_, "Software\\halvex"); }

    std::string root_name_;
    HKEY root_ = nullptr;
};

TEST_F(registry_settings, defaults_without_the_key_or_the_values) {
    EXPECT_EQ(read_setting("limit"), std::nullopt);
    EXPECT_EQ(get_search_limit(platform_settings()), default_search_limit);
    EXPECT_EQ(get_multi_file_flag(platform_settings()), 0);
    set_dword("other", 5);  // the key exists, the values don't
    EXPECT_EQ(get_search_limit(platform_settings()), default_search_limit);
    EXPECT_EQ(get_multi_file_flag(platform_settings()), 0);
}

// Nothing is cached: every call sees the registry as it is now.
TEST_F(registry_settings, read_afresh_at_every_call) {
    set_dword("limit", 1000);
    set_dword("file", 1);
    EXPECT_EQ(get_search_limit(platform_settings()), 1000);
    EXPECT_EQ(get_multi_file_flag(platform_settings()), 1);
    set_dword("limit", 0x80000000);  // the 4 bytes are taken as signed
    set_dword("file", 2);            // only exactly 1 follows the numbers
    EXPECT_EQ(get_search_limit(platform_settings()), INT32_MIN);
    EXPECT_EQ(get_multi_file_flag(platform_settings()), 0);
    remove_key();
    EXPECT_EQ(get_search_limit(platform_settings()), default_search_limit);
}

// The type is not tested, only the size: up to 4 bytes are read little-endian as stored, a
// longer value can't be read.
TEST_F(registry_settings, any_type_of_at_most_4_bytes) {
    set("limit", REG_BINARY, {0x39, 0x30, 0x00, 0x00});
    EXPECT_EQ(read_setting("limit"), 12345u);
    set("limit", REG_QWORD, {5, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(read_setting("limit"), std::nullopt);
    EXPECT_EQ(get_search_limit(platform_settings()), default_search_limit);
    set("file", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(get_multi_file_flag(platform_settings()), 0);
}

}  // namespace
}  // namespace gopscan
#endif
