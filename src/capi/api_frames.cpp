// The C API's frame source: handles over the C++ frame source, pictures holding a reference to
// a decoded frame. Without the frame source in the build every call says so.
#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "capi/api_error.h"
#include "capi/api_settings.h"

#if GOPSCAN_HAVE_FRAMES
#include "frames/frame_source.h"

// Wraps one open source for C callers. gopscan_frames_open checks the settings and builds this
// handle, gopscan_frames_get turns a decoded frame into the caller's picture, and
// gopscan_frames_close deletes the handle. Structs from C carry their own size, so each is copied
// only as far as both sides know it. Calls that return a result run inside `guarded`, and a failed
// frame_status reaches the thread's last error through from_status. Each filled picture must be
// released once, before or after the close, since it owns a reference of its own.
struct gopscan_frames {
    // What the source reads "limit" and "file" from at every use, so it outlives the source.
    std::unique_ptr<gopscan::capi::call_settings> settings;
    // Declared after `settings` on purpose: members are destroyed in reverse order, so the source
    // goes first, while the settings it reads still exist.
    std::unique_ptr<gopscan::frame_source> source;
    // Set while a thread is inside gopscan_frames_get: a second thread that comes in meanwhile
    // is turned away instead of corrupting the source. Uncontended, the exchange costs a few
    // nanoseconds against a get's microseconds.
    std::atomic<bool> busy{false};
};
#endif

using gopscan::capi::fail;
using gopscan::capi::guarded;

namespace {

#if GOPSCAN_HAVE_FRAMES
// Records the status as this thread's last error. The strings are copied out of the const status,
// which can run out of memory, so call this only from inside `guarded`.
gopscan_result from_status(const gopscan::frame_status& status) {
    using gopscan::frame_error;
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // out a new one. A value without a case falls through to the decode error below.
    switch (status.error) {
        case frame_error::none:
            return GOPSCAN_OK;
        case frame_error::open:
            return fail(GOPSCAN_ERROR_IO, status.message, {}, status.system_error);
        case frame_error::index:
            return fail(GOPSCAN_ERROR_INDEX, status.message, status.step);
        case frame_error::list:
            return fail(GOPSCAN_ERROR_LIST, status.message);
        case frame_error::range:
            return fail(GOPSCAN_ERROR_RANGE, status.message);
        case frame_error::mismatch:
            return fail(GOPSCAN_ERROR_MISMATCH, status.message);
        // Both become the same result code; a C caller can tell them apart by the message alone.
        case frame_error::decode:
        case frame_error::missing:
            return fail(GOPSCAN_ERROR_DECODE, status.message);
        case frame_error::memory:
            return fail(GOPSCAN_ERROR_MEMORY, status.message);
        case frame_error::stream:
            return fail(GOPSCAN_ERROR_ARGUMENT, status.message);
    }
    return fail(GOPSCAN_ERROR_DECODE, status.message);
}

// 3 gives 4:4:4 and 2 gives 4:2:2; every other value, 0 included, gives 4:2:0. The stream info and
// the pictures both use it, so they report the same format.
int32_t pixel_format(int32_t chroma_format) {
    return chroma_format == 3   ? GOPSCAN_PIXEL_YUV444P
           : chroma_format == 2 ? GOPSCAN_PIXEL_YUV422P
                                : GOPSCAN_PIXEL_YUV420P;
}
#else
gopscan_result unsupported() {
    return fail(GOPSCAN_ERROR_UNSUPPORTED, "this library was built without the frame source");
}
#endif

}  // namespace

extern "C" {

// gopscan_frames_open starts from these values too, so they also apply to fields a caller's
// shorter struct does not have.
void gopscan_frame_default_settings(gopscan_frame_settings* settings) {
    if (settings == nullptr) return;
    // The same defaults as the C++ frame source's options.
    std::memset(static_cast<void*>(settings), 0, sizeof *settings);
    settings->size = sizeof *settings;
    settings->list_path = nullptr;
    settings->index_missing_list = 1;
    settings->threads = 1;
    settings->cache_bytes = -1;
    settings->missing = GOPSCAN_MISSING_ERROR;
    settings->preroll_entries = 3;
    settings->probe_window = 0;
    settings->chain = GOPSCAN_CHAIN_STORED;
    settings->pid = 0;
}

// Null `settings` means the defaults. Once the first check has passed, `*frames` is null on every
// failure, and the handle is stored only after the source has opened.
gopscan_result gopscan_frames_open(const char* input, const gopscan_frame_settings* settings,
                                   gopscan_frames** frames) {
    return guarded([&]() -> gopscan_result {
        if (input == nullptr || frames == nullptr)
            return fail(GOPSCAN_ERROR_ARGUMENT, "gopscan_frames_open needs an input and a handle");
        *frames = nullptr;
        gopscan_frame_settings given;
        gopscan_frame_default_settings(&given);
        if (settings != nullptr) {
            // The struct must at least hold its own size member, or that size could not describe
            // it.
            if (settings->size < sizeof(size_t))
                return fail(GOPSCAN_ERROR_ARGUMENT, "gopscan_frame_settings.size is too small");
            // Lays the caller's bytes over the defaults. If the caller's struct is 8 bytes shorter
            // than this library's, the last 8 bytes keep their defaults; if it is longer, the
            // surplus is ignored.
            std::memcpy(&given, settings,
                        settings->size < sizeof given ? settings->size : sizeof given);
        }
        // This and the following checks stand outside the conditional part, so a build without the
        // frame source also reports a bad setting before it reports being unsupported.
        if (given.threads < 1 || given.threads > 64) {
            return fail(GOPSCAN_ERROR_ARGUMENT, "gopscan_frame_settings.threads is " +
                                                    std::to_string(given.threads) +
                                                    ", not 1 to 64");
        }
        if (given.missing != GOPSCAN_MISSING_ERROR && given.missing != GOPSCAN_MISSING_PREVIOUS) {
            return fail(GOPSCAN_ERROR_ARGUMENT, "gopscan_frame_settings.missing is " +
                                                    std::to_string(given.missing) +
                                                    ", not GOPSCAN_MISSING_ERROR or _PREVIOUS");
        }
        if (given.preroll_entries < 0) {
            return fail(GOPSCAN_ERROR_ARGUMENT, "gopscan_frame_settings.preroll_entries is " +
                                                    std::to_string(given.preroll_entries) +
                                                    ", below 0");
        }
        // An empty string means that both values passed. They are the same two that call_settings
        // is built from below.
        if (std::string problem = gopscan::capi::check_call_settings(
                "gopscan_frame_settings", given.probe_window, given.chain);
            !problem.empty()) {
            return fail(GOPSCAN_ERROR_ARGUMENT, std::move(problem));
        }
#if GOPSCAN_HAVE_FRAMES
        gopscan::frame_source_options options;
        options.missing = given.missing == GOPSCAN_MISSING_PREVIOUS
                              ? gopscan::missing_frame::previous
                              : gopscan::missing_frame::error;
        options.preroll_entries = given.preroll_entries;
        // A null path leaves the option at its own default.
        if (given.list_path != nullptr) options.list_path = given.list_path;
        options.index_missing_list = given.index_missing_list != 0;
        options.threads = given.threads;
        options.cache_bytes = given.cache_bytes;
        options.stream = given.pid;
        gopscan::frame_status status;
        // Owned locally until release(), so an error return or an exception below frees the handle
        // and whatever it already holds.
        auto handle = std::make_unique<gopscan_frames>();
        handle->settings =
            std::make_unique<gopscan::capi::call_settings>(given.probe_window, given.chain);
        // A plain pointer, so the settings must exist before open() runs. They live in their own
        // allocation, and their address stays the same when the handle passes to the caller.
        options.settings = handle->settings.get();
        handle->source = gopscan::frame_source::open(input, options, status);
        if (!handle->source) {
            // The frame source's messages leave the input out; the caller's message names it.
            if (status.error == gopscan::frame_error::open ||
                status.error == gopscan::frame_error::stream)
                status.message = std::string(input) + ": " + status.message;
            return from_status(status);
        }
        *frames = handle.release();
        return GOPSCAN_OK;
#else
        return unsupported();
#endif
    });
}

// Null is allowed. `busy` is not consulted here, so the caller must make sure that no other call
// is still using the handle.
void gopscan_frames_close(gopscan_frames* frames) {
#if GOPSCAN_HAVE_FRAMES
    delete frames;
#else
    (void)frames;
#endif
}

// Never returns null. The caller does not free the string and must not use it after closing the
// handle.
const char* gopscan_frames_note(const gopscan_frames* frames) {
#if GOPSCAN_HAVE_FRAMES
    if (frames == nullptr) return "";
    return frames->source->note().c_str();
#else
    (void)frames;
    return "";
#endif
}

// The caller sets `info->size` first. The full record is built locally and only its first
// `info->size` bytes are copied, so an older caller gets the fields it knows; on failure `info` is
// left as it was.
gopscan_result gopscan_frames_info(const gopscan_frames* frames, gopscan_stream_info* info) {
    return guarded([&]() -> gopscan_result {
#if GOPSCAN_HAVE_FRAMES
        if (frames == nullptr) return fail(GOPSCAN_ERROR_ARGUMENT, "no frame source given");
        const gopscan::stream_info& s = frames->source->info();
        gopscan_stream_info full;
        gopscan::capi::zero_fill(full);
        full.size = sizeof full;
        full.width = s.width;
        full.height = s.height;
        full.pixel_format = pixel_format(s.chroma_format);
        full.frame_rate_num = s.frame_rate.num;
        full.frame_rate_den = s.frame_rate.den;
        full.sample_aspect_num = s.sample_aspect.num;
        full.sample_aspect_den = s.sample_aspect.den;
        full.display_aspect_num = s.display_aspect.num;
        full.display_aspect_den = s.display_aspect.den;
        full.frame_count = s.frame_count;
        full.stream_size = s.stream_size;
        full.mpeg1 = s.mpeg1;
        full.progressive_sequence = s.progressive_sequence;
        full.top_field_first = s.top_field_first;
        full.matrix_coefficients = s.matrix_coefficients;
        if (!gopscan::capi::fill_sized(info, full, sizeof(size_t)))
            return fail(GOPSCAN_ERROR_ARGUMENT, "gopscan_stream_info.size is too small");
        return GOPSCAN_OK;
#else
        (void)frames;
        (void)info;
        return unsupported();
#endif
    });
}

// `picture` is written only in the last step, so after any failure it is unchanged and can be
// passed again without a release.
gopscan_result gopscan_frames_get(gopscan_frames* frames, int64_t number,
                                  gopscan_picture* picture) {
    return guarded([&]() -> gopscan_result {
        // The size must reach past `reference`: otherwise that pointer would not be copied out,
        // and nobody could release the frame. Fields behind it are optional.
        if (frames == nullptr || picture == nullptr ||
            picture->size < offsetof(gopscan_picture, reference) + sizeof(void*)) {
            return fail(GOPSCAN_ERROR_ARGUMENT,
                        "gopscan_frames_get needs a source and a picture with its size set");
        }
        // So a caller must zero a new picture, apart from its size, before the first get.
        if (picture->reference != nullptr) {
            // Filling it would lose the frame it holds, and releasing it here would free what
            // an uninitialised struct happens to hold.
            return fail(GOPSCAN_ERROR_ARGUMENT,
                        "the picture still holds a frame: release it before getting another");
        }
#if GOPSCAN_HAVE_FRAMES
        bool idle = false;
        // Does not wait. The strong form is needed because the weak one may fail spuriously and
        // turn away a lone caller. Acquire pairs with the release store in `leave`, so this thread
        // sees what the previous one did to the source.
        if (!frames->busy.compare_exchange_strong(idle, true, std::memory_order_acquire)) {
            return fail(GOPSCAN_ERROR_BUSY,
                        "another thread is getting a frame from this source: a source serves "
                        "one thread at a time");
        }
        // Made only after the exchange has succeeded, so a refused call never clears the flag of
        // the thread inside. The destructor covers error returns and exceptions, after which the
        // source would otherwise stay busy for good. `frame` is declared later and so is destroyed
        // while the flag is still set.
        struct leave {
            std::atomic<bool>& busy;
            ~leave() { busy.store(false, std::memory_order_release); }
        } guard{frames->busy};
        gopscan::frame_status status;
        gopscan::frame_ref frame = frames->source->get(number, status);
        if (!frame) return from_status(status);
        gopscan_picture full;
        gopscan::capi::zero_fill(full);
        full.size = sizeof full;
        for (size_t i = 0; i < 3; ++i) {
            const gopscan::frame_plane& p = frame->planes[i];
            // Copies the plane's pointer, not its pixels: it is good only while the picture holds
            // its reference.
            full.planes[i] = {p.data, p.stride, p.width, p.height};
        }
        full.pixel_format = pixel_format(frames->source->info().chroma_format);
        const gopscan::frame_info& f = frame->info;
        full.number = f.number;
        full.picture_type = f.picture_type;
        full.top_field_first = f.top_field_first;
        full.repeat_first_field = f.repeat_first_field;
        full.progressive_frame = f.progressive_frame;
        full.field_pair = f.field_pair;
        full.second_copy = f.second_copy;
        full.decode_error_flags = f.decode_error_flags;
        full.corrupt = f.corrupt;
        full.substitute = f.substitute;
        full.substitute_of = f.substitute_of;
        full.may_differ = f.may_differ;
        full.time = f.time;
        full.pts = f.pts;
        // Taken from the stream, not the frame, so it does not depend on which picture was asked
        // for.
        full.first_pts = frames->source->info().first_pts;
        // The picture holds its own reference: the frame outlives the cache and the source.
        full.reference = new gopscan::frame_ref(std::move(frame));
        // Cannot fail, as the size was checked at the top, and nothing since the `new` can throw,
        // so the reference always reaches the caller. The caller's own size is kept.
        gopscan::capi::fill_sized(picture, full, 0);
        return GOPSCAN_OK;
#else
        (void)number;
        return unsupported();
#endif
    });
}

// Also fits a picture that holds no frame: deleting null does nothing, and a second release finds
// the reference already cleared.
void gopscan_picture_release(gopscan_picture* picture) {
    if (picture == nullptr || picture->size < offsetof(gopscan_picture, reference) + sizeof(void*))
        return;
#if GOPSCAN_HAVE_FRAMES
    // The type must match the `new` in gopscan_frames_get. This drops one reference; the frame
    // stays alive while others hold it.
    delete static_cast<gopscan::frame_ref*>(picture->reference);
#endif
    // Saved across the clearing, so the picture can go straight into the next get, which needs a
    // size and a null reference. Clearing stops at the shorter of the two sizes, so it never
    // writes past the caller's struct.
    const size_t caller_size = picture->size;
    std::memset(static_cast<void*>(picture), 0,
                caller_size < sizeof *picture ? caller_size : sizeof *picture);
    picture->size = caller_size;
}

}  // extern "C"
