// Handler threads for the server, as many as the requests in progress
// need (up to a cap): a handler that blocks for long, on a slow mail server
// say, never holds up another request behind it. Threads stay once started.
//
// post may be called from any thread; join from the owner only.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quillet::http {

class HandlerPool {
public:
    HandlerPool(std::size_t initial, std::size_t cap);
    ~HandlerPool() { join(); }
    HandlerPool(const HandlerPool&) = delete;
    HandlerPool& operator=(const HandlerPool&) = delete;

    void post(std::function<void()> job);
    // Runs what is queued, then ends the threads.
    void join();

private:
    void spawn() { threads_.emplace_back([this] { loop(); }); }
    void loop();

    const std::size_t cap_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;  // jobs not yet taken (under mu_)
    std::vector<std::thread> threads_;         // (under mu_)
    std::size_t idle_ = 0;                     // threads waiting for a job (under mu_)
    bool stop_ = false;                        // join has begun (under mu_)
};

}  // namespace quillet::http
