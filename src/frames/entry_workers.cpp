// The entry workers: a queue of entries and the threads that take them.
#include "frames/entry_workers.h"

#include <algorithm>
#include <new>

namespace gopscan {

entry_workers::entry_workers(size_t count, std::function<job()> make_job)
    : make_job_(std::move(make_job)) {
    threads_.reserve(count);
    for (size_t i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
}

entry_workers::~entry_workers() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

void entry_workers::schedule(size_t entry) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (running_.contains(entry) ||
            std::find(queue_.begin(), queue_.end(), entry) != queue_.end()) {
            return;
        }
        queue_.push_back(entry);
    }
    changed_.notify_one();
}

bool entry_workers::wait_for(size_t entry) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (auto queued = std::find(queue_.begin(), queue_.end(), entry); queued != queue_.end()) {
        queue_.erase(queued);
        return false;
    }
    if (!running_.contains(entry)) return false;
    changed_.wait(lock, [&] { return !running_.contains(entry); });
    return true;
}

void entry_workers::work() {
    job decode;
    for (;;) {
        size_t entry = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            entry = queue_.front();
            queue_.pop_front();
            running_.insert(entry);
        }
        try {
            if (!decode) decode = make_job_();
            if (decode) decode(entry);
        } catch (const std::bad_alloc&) {
            // The frames are not in the cache: the caller decodes them itself.
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            running_.erase(entry);
        }
        changed_.notify_all();
    }
}

}  // namespace gopscan
