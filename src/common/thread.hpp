// A joinable thread with a stack of a chosen size: std::thread always takes
// the process's default (RLIMIT_STACK, 8 MiB on most systems) and offers no
// way to ask for less.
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
    pthread_t handle_{};     // valid while joinable_
    bool joinable_ = false;  // started and not yet joined
};

}  // namespace quillet
