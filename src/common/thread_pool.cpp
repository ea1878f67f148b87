#include "common/thread_pool.hpp"

#include <malloc.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace quillet {

namespace {
ThreadPoolOptions bounded(ThreadPoolOptions o) {
    o.maxThreads = std::max<std::size_t>(o.maxThreads, 1);
    o.keptThreads = std::min(o.keptThreads, o.maxThreads);
    return o;
}
}  // namespace

ThreadPool::ThreadPool(ThreadPoolOptions options) : options_(bounded(options)) {
    std::lock_guard lk(mu_);
    while (live_.size() < options_.keptThreads && start()) {
    }
}

ThreadPool::~ThreadPool() { shutdown(); }

bool ThreadPool::start() {
    auto self = live_.emplace(live_.end());
    try {
        // The new thread blocks on mu_ until this assignment is done.
        *self = Thread(options_.stackSize, [this, self] { run(self); });
        return true;
    } catch (const std::system_error&) {
        live_.erase(self);
        return false;
    }
}

bool ThreadPool::submit(std::function<void()> job) {
    ThreadList ended;
    bool queued = true;
    {
        std::lock_guard lk(mu_);
        if (closed_) return false;
        ended.splice(ended.end(), ended_);
        queue_.push_back(std::move(job));
        if (idle_ > 0) jobCv_.notify_one();
        // Threads already waiting take the queue first; start one only for
        // a job none of them will get to.
        if (queue_.size() > idle_ && live_.size() < options_.maxThreads && !start() && live_.empty()) {
            // With a thread left the job waits for it; without, nobody
            // would ever take it.
            queue_.pop_back();
            queued = false;
        }
    }
    join(ended);
    return queued;
}

void ThreadPool::run(ThreadList::iterator self) {
    std::unique_lock lk(mu_);
    for (;;) {
        if (queue_.empty()) {
            if (closed_) break;
            ++idle_;
            auto ready = [&] { return closed_ || !queue_.empty(); };
            bool woken = true;
            if (live_.size() <= options_.keptThreads) {
                jobCv_.wait(lk, ready);
            } else {
                woken = jobCv_.wait_for(lk, options_.idleTimeout, ready);
            }
            --idle_;
            // Nothing to do for a while: give the thread back, unless
            // others have left meanwhile and it is one of the kept now.
            if (!woken && live_.size() > options_.keptThreads) break;
            continue;
        }
        std::function<void()> job = std::move(queue_.front());
        queue_.pop_front();
        lk.unlock();
        try {
            job();
        } catch (...) {
            // Jobs handle their own failures; the thread must outlive a stray one.
        }
        job = nullptr;  // its captures are released outside the lock
        lk.lock();
    }
    // The last one to go takes the threads that ended before it, to join
    // them; the thread object moves to ended_, and whoever takes it from
    // there joins it.
    const bool last = live_.size() == 1 && !closed_;
    ThreadList before;
    if (last) before.splice(before.end(), ended_);
    ended_.splice(ended_.end(), live_, self);
    endCv_.notify_all();
    lk.unlock();
    if (last) {
        // Nothing runs: once the others have fully ended (their thread-local
        // state and malloc caches freed), what the jobs freed goes back to
        // the system. Each thread had a malloc arena, and an arena keeps
        // what was freed in it (a cycle over a thousand mailboxes left tens
        // of MB resident). Joining this thread waits for the trim.
        join(before);
        ::malloc_trim(0);
    }
}

std::size_t ThreadPool::shutdown(Pending pending) {
    std::deque<std::function<void()>> dropped;
    ThreadList ended;
    {
        std::unique_lock lk(mu_);
        closed_ = true;
        if (pending == Pending::Drop) dropped.swap(queue_);
        jobCv_.notify_all();
        endCv_.wait(lk, [&] { return live_.empty(); });
        ended.splice(ended.end(), ended_);
    }
    join(ended);
    return dropped.size();
}

std::size_t ThreadPool::threads() const {
    std::lock_guard lk(mu_);
    return live_.size();
}

void ThreadPool::join(ThreadList& ended) {
    for (auto& t : ended) {
        if (t.joinable()) t.join();
    }
    ended.clear();
}

}  // namespace quillet
