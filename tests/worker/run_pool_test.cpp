// The pool behind the worker's user runs: threads up to the bound, the
// rest queued, threads given back when idle, nothing run after shutdown.

#include "worker/run_pool.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace quillet::worker {
namespace {

using namespace std::chrono_literals;

// Jobs that wait for the gate to open, counting how many are inside.
class Gate {
public:
    // Each job keeps its pool thread blocked until open(), so inside_ shows how many threads are
    // busy at once.
    std::function<void()> job() {
        return [this] {
            std::unique_lock lk(mu_);
            ++inside_;
            cv_.notify_all();
            // Waiting releases mu_, which lets further jobs enter and be counted. Once open_ is
            // set, later jobs pass straight through.
            cv_.wait(lk, [&] { return open_; });
            --inside_;
            ++done_;
            cv_.notify_all();
        };
    }
    void open() {
        std::lock_guard lk(mu_);
        open_ = true;
        cv_.notify_all();
    }
    bool waitInside(int n) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, 5s, [&] { return inside_ >= n; });
    }
    // done_ is never reset, so n is a total over the gate's life: the first test waits for 5, then
    // 6.
    bool waitDone(int n) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, 5s, [&] { return done_ >= n; });
    }
    int inside() {
        std::lock_guard lk(mu_);
        return inside_;
    }
    int done() {
        std::lock_guard lk(mu_);
        return done_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
    int inside_ = 0;
    int done_ = 0;
};

// Polls, because nothing here signals a change in the pool's thread count.
bool waitThreads(const RunPool& pool, std::size_t n) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (pool.threads() != n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return pool.threads() == n;
}

TEST(RunPool, ThreadsGrowToTheBoundAndAreGivenBackWhenIdle) {
    RunPool pool(3, 100ms);
    Gate gate;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.submit(gate.job()));
    ASSERT_TRUE(gate.waitInside(3));
    // waitInside(3) would also accept four. The pause gives a job beyond the bound time to enter
    // before the exact count is checked.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(gate.inside(), 3);
    EXPECT_EQ(pool.threads(), 3u);

    gate.open();
    ASSERT_TRUE(gate.waitDone(5)) << "queued jobs run once threads are free";
    EXPECT_TRUE(waitThreads(pool, 0)) << "idle threads must end";

    // A job that throws costs neither the pool nor later jobs.
    ASSERT_TRUE(pool.submit([] { throw std::runtime_error("stray"); }));
    // The gate is already open and the pool was down to zero threads, so this job needs a new
    // thread and finishes without waiting.
    ASSERT_TRUE(pool.submit(gate.job()));
    EXPECT_TRUE(gate.waitDone(6));
}

TEST(RunPool, ShutdownDropsWhatHasNotBegunAndWaitsForTheRest) {
    RunPool pool(1, 10s);
    Gate gate;
    ASSERT_TRUE(pool.submit(gate.job()));
    ASSERT_TRUE(pool.submit(gate.job()));
    ASSERT_TRUE(gate.waitInside(1));
    // shutdown() blocks the test's own thread until the running job ends, so another thread has to
    // open the gate.
    std::thread opener([&] {
        std::this_thread::sleep_for(200ms);
        gate.open();
    });
    auto before = std::chrono::steady_clock::now();
    pool.shutdown();
    // The opener's 200ms may start before the clock is read, hence the lower limit of 150ms.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 150ms) << "shutdown returned before the running job ended";
    opener.join();
    EXPECT_EQ(gate.done(), 1) << "the queued job ran after shutdown";
    EXPECT_EQ(pool.threads(), 0u);
    EXPECT_FALSE(pool.submit(gate.job()));
}

}  // namespace
}  // namespace quillet::worker
