// The frame cache.
#include "frames/frame_cache.h"

namespace gopscan {

// Each held frame sits in one of two lists, and by_number_ records which list and where. Insertion
// puts it at the front of unasked_, find moves it to the front of given_, and room is made from
// the backs. Sizes count picture bytes, without stride padding.
int64_t frame_cache::size_of(const decoded_frame& frame) {
    int64_t bytes = 0;
    for (const frame_plane& plane : frame.planes) bytes += int64_t{plane.width} * plane.height;
    return bytes;
}

frame_ref frame_cache::find(int64_t number) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = by_number_.find(number);
    if (found == by_number_.end()) return nullptr;
    place& p = found->second;
    // Splicing relinks the node without copying, even within given_ itself; the place must then
    // name its new list.
    given_.splice(given_.begin(), *p.list, p.at);
    p = {&given_, given_.begin()};
    return *p.at;
}

bool frame_cache::holds(int64_t number) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return by_number_.contains(number);
}

void frame_cache::erase(std::unordered_map<int64_t, place>::iterator held) {
    // The size is taken first, while the iterator still reaches the frame. The caller holds
    // mutex_.
    bytes_ -= size_of(**held->second.at);
    held->second.list->erase(held->second.at);
    by_number_.erase(held);
}

void frame_cache::insert(frame_ref frame) {
    const int64_t size = size_of(*frame);
    if (size > budget_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t number = frame->info.number;
    if (auto held = by_number_.find(number); held != by_number_.end()) {
        if (!(*held->second.at)->info.may_differ || frame->info.may_differ) return;
        erase(held);
    }
    // With a budget of 100 and 90 held, a frame of 30 drops others until at most 70 remain.
    while (bytes_ + size > budget_) {
        order& victims = !given_.empty() ? given_ : unasked_;
        if (victims.empty()) break;
        erase(by_number_.find(victims.back()->info.number));
    }
    unasked_.push_front(std::move(frame));
    by_number_[number] = {&unasked_, unasked_.begin()};
    bytes_ += size;
}

void frame_cache::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    given_.clear();
    unasked_.clear();
    by_number_.clear();
    bytes_ = 0;
}

}  // namespace gopscan
