/*
 * Decides how long a mailbox rests after a failed run. The free functions sort an error into a
 * kind of failure; both forms of failed() hand that kind to note(), which counts failures in a row
 * and works out the length. Pauses are kept in one map under mu_ and go out as copies. An entry
 * outlives its pause until clear(), so the next failure of the same kind continues the count.
 */
#include "worker/backoff.hpp"

#include <algorithm>
#include <random>
#include <string_view>

namespace quillet::worker {

FailureKind connectFailureKind(const Error& e) {
    // Trying again soon would only be refused again (and providers lock
    // accounts tried too often with a wrong password); the same server
    // would send the same unreadable answer again.
    if (e.is(ErrorKind::AnswerRefused)) return FailureKind::Refused;
    switch (reasonOf(e)) {
    case ErrorKind::LoginRefused:
    case ErrorKind::Certificate:
    case ErrorKind::PasswordUnreadable:
        return FailureKind::Refused;
    case ErrorKind::ModelRateLimited:
        return FailureKind::RateLimited;
    default:
        return FailureKind::Unreachable;
    }
}

bool connectionLost(const Error& e) {
    return e.is(ErrorKind::Timeout) || e.is(ErrorKind::Closed) || e.is(ErrorKind::AnswerRefused);
}

FailureKind lostFailureKind(const Error& e) {
    // The same server will send the same answer again: no quick retries.
    return e.is(ErrorKind::AnswerRefused) ? FailureKind::Refused : FailureKind::Unreachable;
}

std::chrono::milliseconds unreachablePause(int n, std::chrono::milliseconds unit) {
    int units = 1;
    // Doubling ends once the limit is reached, so a large n cannot overflow: n = 9 gives 256
    // units, n = 10 reaches 512 and is cut to 300.
    for (int i = 1; i < n && units < Backoff::kLongestUnreachableUnits; ++i) units *= 2;
    return unit * std::min(units, Backoff::kLongestUnreachableUnits);
}

double randomJitter() {
    // One generator per thread, since a shared one would need a lock.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.5, 1.0)(rng);
}

Backoff::Backoff(std::chrono::milliseconds loginPause, std::chrono::milliseconds unit, std::function<double()> jitter)
    : loginPause_(loginPause), unit_(unit), jitter_(jitter ? std::move(jitter) : randomJitter) {}

Pause Backoff::failed(std::uint64_t userID, FailureKind kind, std::string reason, Clock::time_point now) {
    // With no error at hand no wait is known, so even a RateLimited pause grows here like an
    // unreachable one.
    return note(userID, kind, std::move(reason), ErrorKind::Unknown, std::nullopt, now);
}

Pause Backoff::failed(std::uint64_t userID, FailureKind kind, const Error& cause, Clock::time_point now) {
    std::optional<std::chrono::milliseconds> asked;
    // The service's wait is in real seconds, whatever unit the others count in.
    if (auto after = cause.retryAfter(); after && kind == FailureKind::RateLimited) {
        asked = std::chrono::duration_cast<std::chrono::milliseconds>(*after);
    }
    return note(userID, kind, cause.message(), reasonOf(cause), asked, now);
}

Pause Backoff::note(std::uint64_t userID, FailureKind kind, std::string reason, ErrorKind cause,
                    std::optional<std::chrono::milliseconds> asked, Clock::time_point now) {
    // The jitter function is called under this lock too: it must not call back into this object.
    std::lock_guard lk(mu_);
    Pause& p = pauses_[userID];
    // A change of kind starts that kind's growth afresh.
    p.failures = p.kind == kind ? p.failures + 1 : 1;
    p.kind = kind;
    p.reason = std::move(reason);
    p.cause = cause;
    if (kind == FailureKind::Refused) {
        auto length = loginPause_;
        const auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(kLongestRefusedPause);
        // Triples per failure: from 15 minutes the pauses are 15, 45 and 135 minutes, then 405 cut
        // to 360.
        for (int i = 1; i < p.failures && length < longest; ++i) length *= 3;
        p.length = std::min(length, longest);
    } else if (asked) {
        p.length = *asked;
    } else {
        auto base = unreachablePause(p.failures, unit_);
        // Jitter in [0.5, 1] spreads the retries: the fourth failure's 8 units become 4 to 8.
        p.length = std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(base.count()) * jitter_()));
    }
    p.until = now + p.length;
    return p;
}

void Backoff::clear(std::uint64_t userID) {
    std::lock_guard lk(mu_);
    pauses_.erase(userID);
}

std::optional<Pause> Backoff::pauseOf(std::uint64_t userID, Clock::time_point now) const {
    std::lock_guard lk(mu_);
    auto it = pauses_.find(userID);
    // A pause ending exactly at now counts as over.
    if (it == pauses_.end() || it->second.until <= now) return std::nullopt;
    return it->second;
}

std::optional<Pause> Backoff::lastPause(std::uint64_t userID) const {
    std::lock_guard lk(mu_);
    auto it = pauses_.find(userID);
    if (it == pauses_.end()) return std::nullopt;
    return it->second;
}

}  // namespace quillet::worker
