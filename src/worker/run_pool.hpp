// A bounded pool of threads that runs queued jobs in the order they were
// queued. Threads are started as jobs arrive, up to the bound, and end
// after a while with nothing to do, so a pool sized for a thousand
// mailboxes holds no threads between cycles.
//
// Thread safety: submit, threads and shutdown may be called from any
// thread; jobs run on the pool's own threads, one job per thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace quillet::worker {

class RunPool {
public:
    // maxThreads is raised to 1; idleTimeout is how long a thread waits for
    // a job before it ends.
    RunPool(std::size_t maxThreads, std::chrono::milliseconds idleTimeout);
    // Calls shutdown.
    ~RunPool();
    RunPool(const RunPool&) = delete;
    RunPool& operator=(const RunPool&) = delete;

    // Queues job behind every job queued before it. False when the job will
    // never run: the pool is shut down, or no thread could be started for
    // it and none is there to take it.
    bool submit(std::function<void()> job);

    // Drops the jobs not yet begun, waits for the running ones and joins
    // every thread; returns how many were dropped. Later submits are refused.
    std::size_t shutdown();

    // Threads alive now (running a job or waiting for one).
    std::size_t threads() const;

private:
    using ThreadList = std::list<std::thread>;

    void run(ThreadList::iterator self);
    // Joins the threads that have ended; called without mu_ held.
    static void join(ThreadList& ended);

    const std::size_t maxThreads_;
    const std::chrono::milliseconds idleTimeout_;

    mutable std::mutex mu_;                    // guards everything below
    std::condition_variable jobCv_;            // a job was queued, or shutdown began
    std::condition_variable endCv_;            // a thread moved itself to ended_
    std::deque<std::function<void()>> queue_;  // jobs not yet begun, oldest first
    ThreadList live_;                          // threads running or waiting for a job
    ThreadList ended_;                         // threads that left run(), still to be joined
    std::size_t idle_ = 0;                     // threads of live_ waiting for a job
    bool closed_ = false;                      // shutdown has begun
};

}  // namespace quillet::worker
