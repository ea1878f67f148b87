// The pool behind the worker's user runs and the idle watcher's openers
// and readers: up to a bound of threads with small stacks, started as jobs
// arrive and ended after a while with nothing to do, so a pool sized for a
// thousand mailboxes holds no threads between cycles (see ThreadPool).
//
// Thread safety: submit, threads and shutdown may be called from any
// thread; jobs run on the pool's own threads, one job per thread at a time.
#pragma once

#include <chrono>
#include <cstddef>

#include "common/thread_pool.hpp"

namespace quillet::worker {

class RunPool : public ThreadPool {
public:
    // maxThreads is raised to 1; idleTimeout is how long a thread waits for
    // a job before it ends.
    RunPool(std::size_t maxThreads, std::chrono::milliseconds idleTimeout)
        : ThreadPool({.maxThreads = maxThreads, .keptThreads = 0, .idleTimeout = idleTimeout}) {}
};

}  // namespace quillet::worker
