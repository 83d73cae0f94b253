// The C API's errors, version, lists and indexing: translations to the C++ library.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "capi/api_error.h"
#include "capi/api_layout.h"
#include "capi/api_list.h"
#include "capi/api_settings.h"
#include "goplist/gop_list_file.h"
#include "goplist/gop_list_reader.h"
#include "gopscan_version.h"
#include "pipeline/index_input.h"
#include "pipeline/suffix.h"
#include "platform/file_problem.h"
#include "platform/settings_store.h"

namespace gopscan::capi {

namespace {

// The last failure is kept per thread: fail() and fail_fixed() write it and the gopscan_error_
// functions read it, so it must be asked for on the thread whose call failed.
thread_local std::string last_message;
thread_local std::string last_step;
thread_local int last_system_error = 0;
// Set instead of last_message when memory ran out: a literal, which needs none.
thread_local const char* fixed_message = nullptr;

// Reports to the caller's callback; a nonzero answer cancels the scan at its next start code.
class callback_progress final : public progress {
   public:
    explicit callback_progress(const gopscan_index_settings* settings)
        : callback_(settings != nullptr ? settings->progress : nullptr),
          user_(settings != nullptr ? settings->progress_user : nullptr) {}

    void update(int32_t percent) override {
        // The answer is latched: a later 0 does not take a cancellation back. Nothing stops here;
        // the scan finds out by asking cancelled(), and index_to_list asks again to tell a
        // cancelled scan from a failed one.
        if (callback_ != nullptr && callback_(user_, percent) != 0) cancelled_ = true;
    }
    bool cancelled() override { return cancelled_; }
    void close() override {}

   private:
    gopscan_progress_callback callback_;
    void* user_;
    bool cancelled_ = false;
};

// The struct of 1.0 ends with the progress members; a shorter one carries no callback.
constexpr size_t index_settings_1_0 =
    offsetof(gopscan_index_settings, progress_user) + sizeof(void*);

gopscan_result index_to_list(const char* input, const gopscan_index_settings* caller_settings,
                             std::unique_ptr<gop_list>& list) {
    if (input == nullptr) return fail(GOPSCAN_ERROR_ARGUMENT, "no input given");
    // The members the caller's struct does not reach keep their defaults.
    gopscan_index_settings given;
    gopscan_index_default_settings(&given);
    if (caller_settings != nullptr) {
        // The least size is 16 + 8 = 24 bytes on 64-bit and 8 + 4 = 12 on 32-bit. It is checked
        // before the copy because size says how much of the caller's struct may be read.
        if (caller_settings->size < index_settings_1_0)
            return fail(GOPSCAN_ERROR_ARGUMENT, "gopscan_index_settings.size is too small");
        // Copies the shorter of the two lengths. On 64-bit a size of 24 replaces the progress
        // members and leaves probe_window and chain at their defaults, while a size of 40 is cut
        // to the 32 bytes known here.
        std::memcpy(&given, caller_settings,
                    caller_settings->size < sizeof given ? caller_settings->size : sizeof given);
    }
    if (std::string problem =
            check_call_settings("gopscan_index_settings", given.probe_window, given.chain);
        !problem.empty()) {
        return fail(GOPSCAN_ERROR_ARGUMENT, std::move(problem));
    }
    const call_settings store(given.probe_window, given.chain);
    // The tool says only "failed on open_video_stream()" for an input it can't read (and
    // waits for a writer on a FIFO): the cause is found first, after the suffix, which the tool
    // checks before anything else.
    if (check_suffix(input)) {
        if (const file_problem problem = input_problem(input)) {
            return fail(GOPSCAN_ERROR_IO, std::string(input) + ": " + problem.reason,
                        "open_video_stream", problem.error_number);
        }
    }
    callback_progress reporter(&given);
    index_failure failure;
    list = index_input(input, store, reporter, failure);
    // Success is tested before cancellation: if the callback asked to cancel but the scan still
    // delivered a list, the caller gets the list.
    if (list) return GOPSCAN_OK;
    if (reporter.cancelled()) {
        return fail(GOPSCAN_ERROR_CANCELLED,
                    "error - cancelled by the progress callback.\n\t" + std::string(input) + "\n",
                    failure.step);
    }
    return fail(GOPSCAN_ERROR_INDEX, failure.message, failure.step);
}

// Takes both parts by value and moves them into the handle. *out is set last, once the handle is
// complete; from then on the caller owns it and frees it with gopscan_list_close.
gopscan_result new_list_handle(gop_list list, std::vector<uint8_t> bytes, gopscan_list** out) {
    auto handle = std::make_unique<gopscan_list>();
    handle->list = std::move(list);
    handle->bytes = std::move(bytes);
    *out = handle.release();
    return GOPSCAN_OK;
}

gopscan_result open_bytes(std::vector<uint8_t> bytes, const std::string& name, gopscan_list** out) {
    gop_list list;
    std::string reason;
    // Decoding comes before the bytes are moved into the handle. They are kept beside the decoded
    // list, so gopscan_list_bytes answers with what was read and not with a new encoding.
    if (!decode_gop_list(bytes, list, reason))
        return fail(GOPSCAN_ERROR_LIST, name.empty() ? reason : name + ": " + reason);
    return new_list_handle(std::move(list), std::move(bytes), out);
}

// After write_gop_list failed: the writer's account names the cause.
gopscan_result write_failure(const std::string& path, const replace_failure& failure,
                             std::string step) {
    const file_problem problem = replace_problem(failure);
    std::string message = path + ": cannot write the list";
    if (problem) message += ": " + problem.reason;
    return fail(GOPSCAN_ERROR_IO, std::move(message), std::move(step), problem.error_number);
}

}  // namespace

// The strings come by value, so they are allocated at the call, where running out of memory can
// still throw; in this noexcept body they are only moved.
gopscan_result fail(gopscan_result result, std::string message, std::string step,
                    int system_error) noexcept {
    // Without this an earlier out-of-memory text would hide the new message from
    // gopscan_error_message.
    fixed_message = nullptr;
    last_message = std::move(message);
    last_step = std::move(step);
    // A number passed with another result is dropped, so gopscan_error_system answers 0 unless the
    // last failure was an I/O one.
    last_system_error = result == GOPSCAN_ERROR_IO ? system_error : 0;
    return result;
}

// Keeps the pointer and makes no copy, so message must outlive every later question, as a literal
// does. clear() allocates nothing, so this works with no memory left.
gopscan_result fail_fixed(gopscan_result result, const char* message) noexcept {
    fixed_message = message;
    last_message.clear();
    last_step.clear();
    last_system_error = 0;
    return result;
}

}  // namespace gopscan::capi

using namespace gopscan;
using capi::fail;
using capi::guarded;

extern "C" {

const char* gopscan_version(void) { return GOPSCAN_VERSION_STRING; }

const char* gopscan_result_name(gopscan_result result) {
    switch (result) {
        case GOPSCAN_OK:
            return "ok";
        case GOPSCAN_ERROR_ARGUMENT:
            return "argument";
        case GOPSCAN_ERROR_IO:
            return "io";
        case GOPSCAN_ERROR_INDEX:
            return "index";
        case GOPSCAN_ERROR_CANCELLED:
            return "cancelled";
        case GOPSCAN_ERROR_LIST:
            return "list";
        case GOPSCAN_ERROR_RANGE:
            return "range";
        case GOPSCAN_ERROR_MISMATCH:
            return "mismatch";
        case GOPSCAN_ERROR_DECODE:
            return "decode";
        case GOPSCAN_ERROR_MEMORY:
            return "memory";
        case GOPSCAN_ERROR_UNSUPPORTED:
            return "unsupported";
        case GOPSCAN_ERROR_BUSY:
            return "busy";
    }
    // Reached for a number the switch does not list, which a C caller can pass. With no default
    // label, a compiler can warn when a new result lacks its case.
    return "unknown";
}

// The text belongs to the calling thread's state, and that thread's next failure may replace or
// free it; a caller who needs it longer copies it.
const char* gopscan_error_message(void) {
    return capi::fixed_message != nullptr ? capi::fixed_message : capi::last_message.c_str();
}
const char* gopscan_error_step(void) { return capi::last_step.c_str(); }
int gopscan_error_system(void) { return capi::last_system_error; }

gopscan_result gopscan_list_open(const char* path, gopscan_list** list) {
    return guarded([&] {
        // *list is touched only after this check. From there on a failed open leaves the caller a
        // null handle, which gopscan_list_close accepts.
        if (path == nullptr || list == nullptr)
            return fail(GOPSCAN_ERROR_ARGUMENT, "gopscan_list_open needs a path and a handle");
        *list = nullptr;
        std::string reason;
        std::optional<std::vector<uint8_t>> bytes = read_whole_file(path, reason);
        if (!bytes) {
            // Read before the message is built, since allocating the string could change errno.
            const int error_number = errno;  // as the failed read left it
            return fail(GOPSCAN_ERROR_IO, std::string(path) + ": " + reason, {}, error_number);
        }
        return capi::open_bytes(std::move(*bytes), path, list);
    });
}

gopscan_result gopscan_list_open_bytes(const uint8_t* data, size_t size, gopscan_list** list) {
    return guarded([&] {
        // Null data is accepted with a size of 0: it makes an empty vector, which decode_gop_list
        // then judges.
        if (list == nullptr || (data == nullptr && size != 0))
            return fail(GOPSCAN_ERROR_ARGUMENT, "gopscan_list_open_bytes needs bytes and a handle");
        *list = nullptr;
        return capi::open_bytes(std::vector<uint8_t>(data, data + size), "", list);
    });
}

// Deleting null does nothing. The bytes go with the handle, so a pointer from gopscan_list_bytes
// is no longer valid after this.
void gopscan_list_close(gopscan_list* list) { delete list; }

// This and the three counts below answer 0 for a null handle and record no error, so 0 does not
// tell a missing list from an empty one.
int64_t gopscan_list_stream_size(const gopscan_list* list) {
    return list != nullptr ? list->list.stream_size : 0;
}
int64_t gopscan_list_total_frames(const gopscan_list* list) {
    return list != nullptr ? list->list.total_frames : 0;
}
int64_t gopscan_list_entry_count(const gopscan_list* list) {
    return list != nullptr ? static_cast<int64_t>(list->list.entries.size()) : 0;
}
int64_t gopscan_list_sequence_header_count(const gopscan_list* list) {
    return list != nullptr ? static_cast<int64_t>(list->list.sequence_headers.size()) : 0;
}

gopscan_result gopscan_list_entry_sized(const gopscan_list* list, int64_t index,
                                        gopscan_entry* entry, size_t entry_size) {
    return guarded([&] {
        if (list == nullptr || entry == nullptr || index < 0 ||
            index >= static_cast<int64_t>(list->list.entries.size())) {
            return fail(GOPSCAN_ERROR_ARGUMENT, "no entry " + std::to_string(index));
        }
        if (entry_size < capi::entry_1_0)
            return fail(GOPSCAN_ERROR_ARGUMENT, "the gopscan_entry size is too small");
        const gop_entry& e = list->list.entries[static_cast<size_t>(index)];
        // Built at the library's full size, so the members are set without asking how far the
        // caller's struct reaches; entry_size comes in only at fill_prefix.
        gopscan_entry full;
        capi::zero_fill(full);
        full.offset = e.offset;
        full.first_frame = e.first_frame;
        full.frame_count = e.frame_count;
        full.sequence_header = e.sequence_header;
        capi::fill_prefix(entry, full, entry_size);
        return GOPSCAN_OK;
    });
}

// For programs built before the struct could grow: its members of 1.0.
gopscan_result(gopscan_list_entry)(const gopscan_list* list, int64_t index, gopscan_entry* entry) {
    // The parentheses around the name above keep a function-like macro of that name from
    // expanding, so this defines a real function. It passes 28, where the members of 1.0 end, and
    // not the padded 32.
    return gopscan_list_entry_sized(list, index, entry, capi::entry_1_0);
}

gopscan_result gopscan_list_sequence_header(const gopscan_list* list, int64_t index,
                                            gopscan_sequence_header* header) {
    return guarded([&] {
        if (list == nullptr || index < 0 ||
            index >= static_cast<int64_t>(list->list.sequence_headers.size())) {
            return fail(GOPSCAN_ERROR_ARGUMENT, "no sequence header " + std::to_string(index));
        }
        // The C record is the C++ record after its size member, field for field (api_layout.cpp
        // proves it).
        const sequence_header record = list->list.sequence_headers[static_cast<size_t>(index)];
        gopscan_sequence_header full;
        capi::zero_fill(full);
        full.size = sizeof full;
        // One copy runs on from this member through picture_mux_factor, 412 bytes in all. It is
        // right only while the two layouts agree.
        std::memcpy(&full.horizontal_size_value, &record, sizeof record);
        if (!capi::fill_sized(header, full, sizeof(size_t)))
            return fail(GOPSCAN_ERROR_ARGUMENT, "gopscan_sequence_header.size is too small");
        return GOPSCAN_OK;
    });
}

gopscan_result gopscan_list_locate_sized(const gopscan_list* list, int64_t frame,
                                         gopscan_location* location, size_t location_size) {
    return guarded([&] {
        if (list == nullptr || location == nullptr)
            return fail(GOPSCAN_ERROR_ARGUMENT, "gopscan_list_locate needs a list and a location");
        if (location_size < capi::location_1_0)
            return fail(GOPSCAN_ERROR_ARGUMENT, "the gopscan_location size is too small");
        std::optional<frame_location> found = locate_frame(list->list, frame);
        if (!found) {
            // In a list of 100 frames, asking for frame 100 reports the frames 0 to 99. The result
            // differs from the one for bad arguments, so a caller can tell running off the end
            // from misuse.
            return fail(GOPSCAN_ERROR_RANGE, "frame " + std::to_string(frame) +
                                                 " is outside the list's frames 0 to " +
                                                 std::to_string(list->list.total_frames - 1));
        }
        gopscan_location full;
        capi::zero_fill(full);
        full.entry = static_cast<int64_t>(found->entry);
        full.offset = found->offset;
        full.first_frame = found->first_frame;
        full.skip = found->skip;
        capi::fill_prefix(location, full, location_size);
        return GOPSCAN_OK;
    });
}

// For programs built before the struct could grow: its members of 1.0.
gopscan_result(gopscan_list_locate)(const gopscan_list* list, int64_t frame,
                                    gopscan_location* location) {
    return gopscan_list_locate_sized(list, frame, location, capi::location_1_0);
}

// The handle keeps the bytes, so the pointer holds until gopscan_list_close. size may be null if
// the length is not wanted.
const uint8_t* gopscan_list_bytes(const gopscan_list* list, size_t* size) {
    if (list == nullptr) {
        if (size != nullptr) *size = 0;
        return nullptr;
    }
    if (size != nullptr) *size = list->bytes.size();
    return list->bytes.data();
}

gopscan_result gopscan_list_write(const gopscan_list* list, const char* path) {
    return guarded([&] {
        if (list == nullptr || path == nullptr)
            return fail(GOPSCAN_ERROR_ARGUMENT, "gopscan_list_write needs a list and a path");
        replace_failure failed;
        if (!write_gop_list(list->list, path, failed)) return capi::write_failure(path, failed, {});
        return GOPSCAN_OK;
    });
}

// Returns the name's full length without the terminator, even when the buffer is too short: an
// answer of size or more means the name was cut. A size of 0 asks for the length alone.
size_t gopscan_list_name(const char* input, char* buffer, size_t size) {
    // Not guarded(): it answers a length, not a result.
    try {
        const std::string name = input != nullptr ? gop_list_name(input) : std::string();
        if (size > 0 && buffer != nullptr) {
            // Leaves room for the terminator: with a name of 12 characters and a size of 8, 7 are
            // copied and 12 is returned. size is above 0 here, so size - 1 can't wrap around.
            const size_t n = name.size() < size - 1 ? name.size() : size - 1;
            std::memcpy(buffer, name.data(), n);
            buffer[n] = '\0';
        }
        return name.size();
    } catch (...) {
        // No exception may cross into C, so whatever was thrown is reported as out of memory,
        // through the function that allocates nothing.
        capi::fail_fixed(GOPSCAN_ERROR_MEMORY, "out of memory");
        return 0;
    }
}

void gopscan_index_default_settings(gopscan_index_settings* settings) {
    if (settings == nullptr) return;
    std::memset(static_cast<void*>(settings), 0, sizeof *settings);
    settings->size = sizeof *settings;
    settings->progress = nullptr;
    settings->progress_user = nullptr;
    settings->probe_window = 0;
    settings->chain = GOPSCAN_CHAIN_STORED;
}

gopscan_result gopscan_index(const char* input, const gopscan_index_settings* settings,
                             gopscan_list** list) {
    return guarded([&] {
        if (list == nullptr) return fail(GOPSCAN_ERROR_ARGUMENT, "gopscan_index needs a handle");
        *list = nullptr;
        std::unique_ptr<gop_list> indexed;
        if (gopscan_result r = capi::index_to_list(input, settings, indexed); r != GOPSCAN_OK)
            return r;
        // Must come before the next line moves the list out of *indexed. It gives an indexed list
        // the bytes that an opened one has from its file.
        std::vector<uint8_t> bytes = encode_gop_list(*indexed);
        return capi::new_list_handle(std::move(*indexed), std::move(bytes), list);
    });
}

gopscan_result gopscan_index_to_file(const char* input, const char* list_path,
                                     const gopscan_index_settings* settings) {
    return guarded([&] {
        std::unique_ptr<gop_list> indexed;
        // A null input is refused in here, before gop_list_name would be given it below. A
        // cancelled or failed scan also returns here, before write_gop_list is called for the
        // list's path.
        if (gopscan_result r = capi::index_to_list(input, settings, indexed); r != GOPSCAN_OK)
            return r;
        const std::string path = list_path != nullptr ? list_path : gop_list_name(input);
        replace_failure failed;
        // The step named here lets the caller tell a failed write from a failure of the scan.
        if (!write_gop_list(*indexed, path, failed))
            return capi::write_failure(path, failed, "write_gop_list");
        return GOPSCAN_OK;
    });
}

}  // extern "C"
