// Pauses for mailboxes whose runs fail, kept per user in memory: a server
// that refuses the login is left alone for long growing pauses (providers
// lock accounts tried too often with a wrong password), one that cannot be
// reached for short growing ones.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace quillet::worker {

enum class FailureKind {
    Refused,      // NO to LOGIN, LOGINDISABLED, a certificate that does not verify,
                  // an answer too large or too deeply nested, a password that cannot be read
    Unreachable,  // connect failed, time-out, connection dropped, TLS cut off
    RateLimited,  // the model service asked to wait (its Retry-After)
};

// Which kind of failure an error of connecting and logging in is, by the
// error's kind (never its text).
FailureKind connectFailureKind(const Error& e);
// Whether an error of a command after login says the connection is gone.
bool connectionLost(const Error& e);
// The pause such a lost connection begins.
FailureKind lostFailureKind(const Error& e);

// The pause of one mailbox, as the dashboard shows it.
struct Pause {
    FailureKind kind = FailureKind::Unreachable;
    std::chrono::steady_clock::time_point until;
    std::chrono::milliseconds length{0};
    int failures = 0;    // in a row, of this kind
    std::string reason;  // the error that began it
    ErrorKind cause = ErrorKind::Unknown;  // reasonOf that error
};

class Backoff {
public:
    using Clock = std::chrono::steady_clock;
    // loginPause: the first pause after a refusal. unit: the length of the
    // one second the unreachable pauses are counted in (tests shorten it).
    // jitter: a factor in [0.5, 1] for each unreachable pause; random when empty.
    Backoff(std::chrono::milliseconds loginPause, std::chrono::milliseconds unit = std::chrono::seconds(1),
            std::function<double()> jitter = {});

    // Notes a failed run and returns the pause it begins.
    Pause failed(std::uint64_t userID, FailureKind kind, std::string reason, Clock::time_point now = Clock::now());
    // The same for the error itself: its kind is kept, and a RateLimited
    // pause lasts what its Retry-After asked (else as an unreachable one).
    Pause failed(std::uint64_t userID, FailureKind kind, const Error& cause, Clock::time_point now = Clock::now());
    // A run that succeeded, or new settings: the pause ends.
    void clear(std::uint64_t userID);
    // The pause in force at now, if any.
    std::optional<Pause> pauseOf(std::uint64_t userID, Clock::time_point now = Clock::now()) const;
    // The latest pause whether or not it is over (its reason stays for the
    // dashboard until a run succeeds).
    std::optional<Pause> lastPause(std::uint64_t userID) const;

    static constexpr std::chrono::hours kLongestRefusedPause{6};
    static constexpr int kLongestUnreachableUnits = 300;  // 5 minutes

private:
    Pause note(std::uint64_t userID, FailureKind kind, std::string reason, ErrorKind cause,
               std::optional<std::chrono::milliseconds> asked, Clock::time_point now);

    const std::chrono::milliseconds loginPause_;
    const std::chrono::milliseconds unit_;
    std::function<double()> jitter_;
    mutable std::mutex mu_;
    std::map<std::uint64_t, Pause> pauses_;  // by user
};

// 1, 2, 4 ... units up to 300 for the n-th failure in a row (n >= 1),
// before jitter. Also the reconnection pause of an idle session.
std::chrono::milliseconds unreachablePause(int n, std::chrono::milliseconds unit);
// A random factor in [0.5, 1].
double randomJitter();

}  // namespace quillet::worker
