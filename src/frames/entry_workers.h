// Entries decoded ahead on threads of their own. Each thread makes its own job (its own readers
// and decoder, in a decode lane) when it first has work; the frames its jobs decode land in the
// cache the source serves from.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace gopscan {

class entry_workers {
   public:
    // Decodes the frames of an entry into the cache.
    using job = std::function<void(size_t entry)>;

    // `count` threads; each runs the job `make_job` makes for it, on it.
    entry_workers(size_t count, std::function<job()> make_job);
    ~entry_workers();
    entry_workers(const entry_workers&) = delete;
    entry_workers& operator=(const entry_workers&) = delete;

    // Queues `entry` unless it is queued or being decoded.
    void schedule(size_t entry);
    // Has `entry` decoded and waits until it is: one still queued is decoded with `help` on
    // the caller's thread; while a worker decodes it, the caller decodes other queued entries
    // with `help`, so that the caller is one more decoder rather than an idle one. False when
    // it was neither queued nor being decoded.
    bool wait_for(size_t entry, const job& help);

   private:
    void work();
    // Runs `decode` for `entry`, which the caller has marked running, with the lock released.
    void run(std::unique_lock<std::mutex>& lock, const job& decode, size_t entry);

    std::function<job()> make_job_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<size_t> queue_;
    std::set<size_t> running_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace gopscan
