/*
 * Runs posted jobs in the order they were queued, starting another thread only when the waiting
 * ones cannot cover the queue.
 */
#include "http/handler_pool.hpp"

#include <algorithm>

namespace quillet::http {

HandlerPool::HandlerPool(std::size_t initial, std::size_t cap) : cap_(std::max<std::size_t>(1, cap)) {
    std::lock_guard lock(mu_);
    while (threads_.size() < std::min(initial, cap_)) spawn();
}

void HandlerPool::post(std::function<void()> job) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(job));
    // A notified thread counts as idle until it wakes, so the queue length is compared, not zero:
    // with one idle thread, a second quick post starts another.
    if (idle_ < queue_.size() && threads_.size() < cap_) spawn();
    cv_.notify_one();
}

void HandlerPool::join() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mu_);
        stop_ = true;
        // Joined outside the lock, which the threads need to finish. A second join finds none.
        threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
}

void HandlerPool::loop() {
    std::unique_lock lock(mu_);
    for (;;) {
        ++idle_;
        cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty()) return;
        std::function<void()> job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // drops what the job held before the lock is taken
        lock.lock();
    }
}

}  // namespace quillet::http
