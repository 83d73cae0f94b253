// The pool of frame sources: which source serves a request, and opening more as they are needed.
#include "vapoursynth/source_pool.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "goplist/gop_list_reader.h"

namespace gopscan {

std::unique_ptr<source_pool> source_pool::open(const std::string& input,
                                               const frame_source_options& options, int32_t most,
                                               frame_status& status) {
    std::unique_ptr<frame_source> first = frame_source::open(input, options, status);
    if (!first) return nullptr;
    return std::unique_ptr<source_pool>(
        new source_pool(input, options, std::max(most, 1), std::move(first)));
}

namespace {

// The others serve the first's list: where it was made in memory (the list beside the input
// is another input's), they need not index the input again.
frame_source_options options_after(const frame_source_options& options, const frame_source& first) {
    frame_source_options after = options;
    if (!first.note().empty()) after.list = &first.list();
    return after;
}

}  // namespace

source_pool::source_pool(std::string input, const frame_source_options& options, int32_t most,
                         std::unique_ptr<frame_source> first)
    : input_(std::move(input)), options_(options_after(options, *first)), first_(first.get()) {
    slots_.resize(static_cast<size_t>(most));
    slots_[0].source = std::move(first);
}

int32_t source_pool::choose(int64_t entry) {
    // At most one slot is at any entry: a slot is sent to an entry only when none is there.
    int32_t idle_before = -1;
    int32_t idle_oldest = -1;
    int32_t unopened = -1;
    for (size_t i = 0; i < slots_.size(); ++i) {
        const slot& s = slots_[i];
        const auto index = static_cast<int32_t>(i);
        if (s.busy) {
            if (s.entry == entry) return -1;
            continue;
        }
        if (!s.source) {
            if (unopened < 0) unopened = index;
            continue;
        }
        if (s.entry == entry) return index;
        if (s.entry == entry - 1) idle_before = index;
        if (idle_oldest < 0 || s.last_use < slots_[static_cast<size_t>(idle_oldest)].last_use)
            idle_oldest = index;
    }
    // A source that goes on without a seek; else an idle one, so that sources open only as
    // many requests as run at once need them (each holds a decoder and its frames).
    if (idle_before >= 0) return idle_before;
    if (idle_oldest >= 0) return idle_oldest;
    return unopened;
}

frame_ref source_pool::get(int64_t number, frame_status& status) {
    const gop_list& gl = list();
    const int64_t last = std::max<int64_t>(gl.total_frames - 1, 0);
    // A number outside the list is refused by whichever source gets it.
    const std::optional<frame_location> location =
        locate_frame(gl, std::clamp<int64_t>(number, 0, last));
    const int64_t entry = location ? static_cast<int64_t>(location->entry) : 0;

    std::unique_lock<std::mutex> lock(mutex_);
    int32_t chosen = -1;
    while ((chosen = choose(entry)) < 0) released_.wait(lock);
    slot& s = slots_[static_cast<size_t>(chosen)];
    s.busy = true;
    s.entry = entry;
    s.last_use = ++clock_;
    const bool to_open = !s.source;
    lock.unlock();

    std::unique_ptr<frame_source> opened;
    frame_ref frame;
    if (to_open) {
        // The first source has read (or made and written) the list; the others read the same.
        frame_source_options options = options_;
        options.index_missing_list = false;
        opened = frame_source::open(input_, options, status);
    }
    frame_source* source = to_open ? opened.get() : s.source.get();
    if (source != nullptr) frame = source->get(number, status);

    lock.lock();
    if (to_open) {
        s.source = std::move(opened);
        if (!s.source) s.entry = -1;
    }
    s.busy = false;
    lock.unlock();
    released_.notify_all();
    return frame;
}

}  // namespace gopscan
