// A joinable thread with a stack of a chosen size: std::thread always takes
// the process's default (RLIMIT_STACK, 8 MiB on most systems) and offers no
// way to ask for less. The stack is mapped here and unmapped once the
// thread is joined: glibc keeps the stacks it allocates itself in a cache
// of up to 40 MiB after their threads end, and with small stacks that is
// a hundred and more of them, each with its top pages still resident (a
// thousand mailboxes' first cycle left 3.6 MB so).
//
// Thread safety: as std::thread; one owner joins it.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace quillet {

// The stack of threads that mostly wait and run bounded work: the worker's
// mailbox runs, the idle watcher's openers and readers, the web handlers.
// The deepest use seen over the whole test suite (TLS handshakes on both
// TLS libraries, a model call, libetpan at its 100 levels of nesting,
// SQLite, libpq, bcrypt, templates), static TLS included, which glibc takes
// from the same allocation: 82 KiB (RelWithDebInfo), 94 KiB under
// AddressSanitizer, whose redzones grow our own frames. 256 KiB leaves
// room for what the tests cannot show (a resolver answer over DNS, a longer
// certificate chain); the sanitizer build gets four times that.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t kSmallStack = std::size_t{1} << 20;
#else
inline constexpr std::size_t kSmallStack = std::size_t{256} << 10;
#endif

class Thread {
public:
    Thread() = default;
    // Starts f on a new thread whose stack has stackSize bytes (raised to
    // the system's minimum). Throws std::system_error when no thread can be
    // started, as std::thread does.
    Thread(std::size_t stackSize, std::function<void()> f);
    // A thread still joinable here ends the process, as with std::thread.
    ~Thread();
    Thread(Thread&& other) noexcept;
    Thread& operator=(Thread&& other) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    bool joinable() const { return joinable_; }
    void join();

private:
    void unmapStack();

    pthread_t handle_{};       // valid while joinable_
    bool joinable_ = false;    // started and not yet joined
    void* mapping_ = nullptr;  // the stack and its guard page, ours to unmap after the join
    std::size_t mappingSize_ = 0;
};

}  // namespace quillet
