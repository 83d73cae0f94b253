// The C API when memory runs out: each allocation a call makes fails in turn, and the call
// answers GOPSCAN_ERROR_MEMORY every time instead of letting std::bad_alloc cross into C, which
// ends the program. A program of its own, since it replaces the global operator new.
#include <gopscan/gopscan.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "support/settings_override.h"
#include "support/temp_dir.h"

namespace {

// Allocations that succeed before the next one fails; negative: none fails.
std::atomic<long> allocations_left{-1};

void* allocate(std::size_t size) {
    if (allocations_left.load() >= 0 && allocations_left.fetch_sub(1) == 0) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace gopscan::testing {
namespace {

struct memory_case {
    const char* name;
    std::function<gopscan_result()> call;
    // What the call may answer in place of GOPSCAN_ERROR_MEMORY.
    gopscan_result or_else = GOPSCAN_ERROR_MEMORY;
};

TEST(api_memory, a_call_that_runs_out_answers_memory_and_nothing_escapes) {
    settings_override defaults("");
    const std::string list_path = test_data("expected/mpeg2_open.m2v.gl").string();
    const std::string input = test_data("fixtures/mpeg2_open.m2v").string();
    gopscan_list* list = nullptr;
    ASSERT_EQ(gopscan_list_open(list_path.c_str(), &list), GOPSCAN_OK);
    gopscan_entry entry;
    gopscan_location location;
    gopscan_sequence_header header;
    header.size = sizeof header;
    gopscan_stream_info info;
    info.size = sizeof info;
    const memory_case cases[] = {
        // Each failure message below is longer than a string holds without memory of its own.
        {"entry", [&] { return gopscan_list_entry(list, 123456789012, &entry); }},
        {"locate", [&] { return gopscan_list_locate(list, 123456789012, &location); }},
        {"sequence header", [&] { return gopscan_list_sequence_header(list, 12345, &header); }},
        {"frames info", [&] { return gopscan_frames_info(nullptr, &info); }},
        {"open",
         [&] {
             gopscan_list* opened = nullptr;
             const gopscan_result r = gopscan_list_open("/nonexistent/folder/x.gl", &opened);
             gopscan_list_close(opened);
             return r;
         }},
        {"index",
         [&] {
             gopscan_index_settings settings;
             gopscan_index_default_settings(&settings);
             settings.chain = GOPSCAN_CHAIN_SINGLE;
             gopscan_list* indexed = nullptr;
             const gopscan_result r = gopscan_index(input.c_str(), &settings, &indexed);
             gopscan_list_close(indexed);
             return r;
         },
         // The indexer takes memory it can't get as the step failing, and says so as the tool
         // does ("failed on open_video_stream()", "failed on new_gop_list()").
         GOPSCAN_ERROR_INDEX},
        {"bad settings",
         [&] {
             gopscan_index_settings settings;
             gopscan_index_default_settings(&settings);
             settings.probe_window = -1;
             gopscan_list* indexed = nullptr;
             return gopscan_index(input.c_str(), &settings, &indexed);
         }},
    };
    for (const memory_case& c : cases) {
        SCOPED_TRACE(c.name);
        const gopscan_result expected = c.call();
        ASSERT_NE(expected, GOPSCAN_ERROR_MEMORY);
        // The n-th allocation fails, for every n until the call makes fewer allocations.
        for (long n = 0; n < 100000; ++n) {
            allocations_left = n;
            const gopscan_result result = c.call();
            const bool failed_one = allocations_left.load() < 0;
            allocations_left = -1;
            if (!failed_one) {
                EXPECT_EQ(result, expected);
                EXPECT_GT(n, 0) << "the call needs no memory: the case shows nothing";
                break;
            }
            if (result == c.or_else) continue;
            ASSERT_EQ(result, GOPSCAN_ERROR_MEMORY) << "allocation " << n;
            ASSERT_EQ(std::string(gopscan_error_message()).rfind("out of memory", 0), 0u)
                << gopscan_error_message();
        }
    }
    gopscan_list_close(list);
}

}  // namespace
}  // namespace gopscan::testing
