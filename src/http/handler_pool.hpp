// Handler threads for the server, as many as the requests in progress
// need (up to a cap): a handler that blocks for long, on a slow mail server
// say, never holds up another request behind it. The first ones stay; those
// started for a burst end after a minute with nothing to do. Small stacks
// (see ThreadPool).
//
// post may be called from any thread; join from the owner only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "common/thread_pool.hpp"

namespace quillet::http {

class HandlerPool {
public:
    // initial threads start at once and stay; cap is raised to 1.
    HandlerPool(std::size_t initial, std::size_t cap)
        : pool_({.maxThreads = cap, .keptThreads = initial, .idleTimeout = kBurstIdle}) {}
    ~HandlerPool() { join(); }
    HandlerPool(const HandlerPool&) = delete;
    HandlerPool& operator=(const HandlerPool&) = delete;

    // False when the job will never run (after join, or when no thread
    // could be started and none is left to take it).
    bool post(std::function<void()> job) { return pool_.submit(std::move(job)); }
    // Runs what is queued, then ends the threads.
    void join() { pool_.shutdown(ThreadPool::Pending::Run); }

private:
    static constexpr std::chrono::milliseconds kBurstIdle{std::chrono::minutes(1)};
    ThreadPool pool_;
};

}  // namespace quillet::http
