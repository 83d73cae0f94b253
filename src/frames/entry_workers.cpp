// The entry workers: a queue of entries and the threads that take them.
#include "frames/entry_workers.h"

#include <algorithm>
#include <new>

namespace gopscan {

// Entries move from queue_ to running_ and out again under mutex_, so an entry is in at most one
// of them, while jobs run unlocked. Workers and callers of wait_for take entries the same way and
// finish through run, which wakes every waiter. Destruction drops what is queued but joins the
// threads, so jobs already started end first.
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

bool entry_workers::wait_for(size_t entry, const job& help) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (auto queued = std::find(queue_.begin(), queue_.end(), entry); queued != queue_.end()) {
        queue_.erase(queued);
        running_.insert(entry);
        run(lock, help, entry);
        return true;
    }
    if (!running_.contains(entry)) return false;
    // The entry is looked up again after each helping job, since run releases the lock. With 4
    // running and 5, 6 queued, the caller decodes 5, then checks 4 before taking 6.
    while (running_.contains(entry)) {
        if (queue_.empty()) {
            changed_.wait(lock);
            continue;
        }
        const size_t other = queue_.front();
        queue_.pop_front();
        running_.insert(other);
        run(lock, help, other);
    }
    return true;
}

void entry_workers::run(std::unique_lock<std::mutex>& lock, const job& decode, size_t entry) {
    lock.unlock();
    try {
        if (decode) decode(entry);
    } catch (const std::bad_alloc&) {
        // The frames are not in the cache: whoever asks for them decodes them.
    }
    lock.lock();
    // Also reached when memory ran out or the job is empty, so true from wait_for means finished,
    // not that frames were cached.
    running_.erase(entry);
    changed_.notify_all();
}

void entry_workers::work() {
    job decode;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        const size_t entry = queue_.front();
        queue_.pop_front();
        // Marked before the lock is released to make the job, so that schedule does not queue the
        // entry again meanwhile.
        running_.insert(entry);
        if (!decode) {
            lock.unlock();
            try {
                decode = make_job_();
            } catch (const std::bad_alloc&) {
                decode = nullptr;  // tried again with the next entry
            }
            lock.lock();
        }
        run(lock, decode, entry);
    }
}

}  // namespace gopscan
