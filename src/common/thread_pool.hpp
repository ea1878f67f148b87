// A bounded pool of threads that runs queued jobs in the order they were
// queued. Threads are started as jobs arrive, up to the bound, and those
// beyond the kept ones end after a while with nothing to do, so a pool
// sized for a thousand mailboxes holds no threads between cycles. Its
// threads have small stacks (kSmallStack unless told otherwise).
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

#include "common/thread.hpp"

namespace quillet {

struct ThreadPoolOptions {
    // Threads at most (raised to 1).
    std::size_t maxThreads = 1;
    // Started at once and never given back for idleness (at most maxThreads).
    std::size_t keptThreads = 0;
    // How long a thread beyond the kept ones waits for a job before it ends.
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(10)};
    // Each thread's stack.
    std::size_t stackSize = kSmallStack;
};

class ThreadPool {
public:
    explicit ThreadPool(ThreadPoolOptions options);
    // Calls shutdown (dropping what has not begun).
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues job behind every job queued before it. False when the job will
    // never run: the pool is shut down, or no thread could be started for
    // it and none is there to take it.
    bool submit(std::function<void()> job);

    // What shutdown does with the jobs not yet begun.
    enum class Pending { Drop, Run };
    // Refuses later submits, drops or runs the jobs not yet begun, waits
    // for the running ones and joins every thread; returns how many were
    // dropped.
    std::size_t shutdown(Pending pending = Pending::Drop);

    // Threads alive now (running a job or waiting for one).
    std::size_t threads() const;

private:
    using ThreadList = std::list<Thread>;

    // Starts one thread into live_; under mu_. False if none could be had.
    bool start();
    void run(ThreadList::iterator self);
    // Joins the threads that have ended; called without mu_ held.
    static void join(ThreadList& ended);

    const ThreadPoolOptions options_;

    mutable std::mutex mu_;                    // guards everything below
    std::condition_variable jobCv_;            // a job was queued, or shutdown began
    std::condition_variable endCv_;            // a thread moved itself to ended_
    std::deque<std::function<void()>> queue_;  // jobs not yet begun, oldest first
    ThreadList live_;                          // threads running or waiting for a job
    ThreadList ended_;                         // threads that left run(), still to be joined
    std::size_t idle_ = 0;                     // threads of live_ waiting for a job
    bool closed_ = false;                      // shutdown has begun
};

}  // namespace quillet
