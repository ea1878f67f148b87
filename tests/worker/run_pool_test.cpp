// The pool behind the worker's user runs and the web handlers: threads up
// to the bound, the rest queued, threads given back when idle (but the kept
// ones), nothing run after shutdown unless asked, small stacks.

#include "worker/run_pool.hpp"

#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <climits>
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

bool waitThreads(const ThreadPool& pool, std::size_t n) {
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
    // The running job is held for 200 ms from here.
    auto before = std::chrono::steady_clock::now();
    std::thread opener([&] {
        std::this_thread::sleep_until(before + 200ms);
        gate.open();
    });
    pool.shutdown();
    EXPECT_GE(std::chrono::steady_clock::now() - before, 150ms) << "shutdown returned before the running job ended";
    opener.join();
    EXPECT_EQ(gate.done(), 1) << "the queued job ran after shutdown";
    EXPECT_EQ(pool.threads(), 0u);
    EXPECT_FALSE(pool.submit(gate.job()));
}

// The stack a pool's thread really got, as the C library reports it.
std::size_t ownStackSize() {
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return 0;
    std::size_t size = 0;
    ::pthread_attr_getstacksize(&attr, &size);
    ::pthread_attr_destroy(&attr);
    return size;
}

TEST(RunPool, ThreadsHaveSmallStacks) {
    RunPool pool(1, 10s);  // one thread: the jobs run in turn
    std::atomic<std::size_t> size{0};
    Gate gate;
    ASSERT_TRUE(pool.submit([&] { size = ownStackSize(); }));
    ASSERT_TRUE(pool.submit(gate.job()));
    gate.open();
    ASSERT_TRUE(gate.waitDone(1));
    // Rounded up to whole pages at most; the process default is 8 MiB.
    EXPECT_GE(size.load(), kSmallStack);
    EXPECT_LT(size.load(), kSmallStack + (64u << 10));
    EXPECT_LT(kSmallStack, std::size_t{8} << 20);

    // A size of one's own, raised to the system's floor; the stack is
    // given back at the join, not kept in a cache.
    std::size_t tiny = 0;
    void* low = nullptr;
    Thread t(1, [&] {
        tiny = ownStackSize();
        pthread_attr_t attr;
        ASSERT_EQ(::pthread_getattr_np(::pthread_self(), &attr), 0);
        std::size_t size = 0;
        ::pthread_attr_getstack(&attr, &low, &size);
        ::pthread_attr_destroy(&attr);
    });
    t.join();
    EXPECT_GE(tiny, static_cast<std::size_t>(PTHREAD_STACK_MIN));
    EXPECT_FALSE(t.joinable());
    unsigned char resident = 0;
    ASSERT_NE(low, nullptr);
    EXPECT_EQ(::mincore(low, 1, &resident), -1) << "the stack is still mapped after the join";
    EXPECT_EQ(errno, ENOMEM);
}

TEST(ThreadPool, KeptThreadsStayAndShutdownCanRunWhatIsQueued) {
    ThreadPool pool({.maxThreads = 4, .keptThreads = 2, .idleTimeout = 20ms});
    EXPECT_EQ(pool.threads(), 2u) << "kept threads start at once";
    Gate gate;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.submit(gate.job()));
    ASSERT_TRUE(gate.waitInside(4));
    EXPECT_EQ(pool.threads(), 4u);
    gate.open();
    ASSERT_TRUE(gate.waitDone(4));
    EXPECT_TRUE(waitThreads(pool, 2)) << "the threads of a burst end";
    std::this_thread::sleep_for(100ms);  // five idle timeouts
    EXPECT_EQ(pool.threads(), 2u) << "the kept ones stay";

    // Jobs queued behind a running one all run before shutdown returns.
    Gate first;
    std::atomic<int> ran{0};
    ThreadPool one({.maxThreads = 1, .keptThreads = 1});
    ASSERT_TRUE(one.submit(first.job()));
    ASSERT_TRUE(first.waitInside(1));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(one.submit([&] { ++ran; }));
    std::thread opener([&] {
        std::this_thread::sleep_for(50ms);
        first.open();
    });
    EXPECT_EQ(one.shutdown(ThreadPool::Pending::Run), 0u);
    opener.join();
    EXPECT_EQ(ran.load(), 3);
    EXPECT_EQ(one.threads(), 0u);
    EXPECT_FALSE(one.submit([&] { ++ran; }));
}

}  // namespace
}  // namespace quillet::worker
