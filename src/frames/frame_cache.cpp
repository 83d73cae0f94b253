// The frame cache.
#include "frames/frame_cache.h"

namespace gopscan {

int64_t frame_cache::size_of(const decoded_frame& frame) {
    int64_t bytes = 0;
    for (const frame_plane& plane : frame.planes) bytes += int64_t{plane.width} * plane.height;
    return bytes;
}

frame_ref frame_cache::find(int64_t number) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = by_number_.find(number);
    if (found == by_number_.end()) return nullptr;
    order_.splice(order_.begin(), order_, found->second);
    return *found->second;
}

bool frame_cache::holds(int64_t number) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return by_number_.contains(number);
}

void frame_cache::insert(frame_ref frame) {
    const int64_t size = size_of(*frame);
    if (size > budget_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t number = frame->info.number;
    if (auto held = by_number_.find(number); held != by_number_.end()) {
        bytes_ -= size_of(**held->second);
        order_.erase(held->second);
        by_number_.erase(held);
    }
    while (!order_.empty() && bytes_ + size > budget_) {
        bytes_ -= size_of(*order_.back());
        by_number_.erase(order_.back()->info.number);
        order_.pop_back();
    }
    order_.push_front(std::move(frame));
    by_number_[number] = order_.begin();
    bytes_ += size;
}

void frame_cache::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    order_.clear();
    by_number_.clear();
    bytes_ = 0;
}

}  // namespace gopscan
