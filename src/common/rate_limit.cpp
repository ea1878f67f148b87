/*
 * Tells how many seconds must pass before one more event for a key fits its sliding window. Each
 * RateLimiter keeps recent event times per key, and its private helpers expect the limiter's mutex
 * to be held. RateLimits finds limiters by name and combines the answers for several hits. Expired
 * times go only when their key is looked up or the table needs room.
 */
#include "common/rate_limit.hpp"

#include <algorithm>

namespace quillet {

RateLimiter::RateLimiter(std::int64_t limit, std::int64_t windowSeconds, std::size_t maxKeys)
    : limit_(limit), window_(std::max<std::int64_t>(windowSeconds, 1)), maxKeys_(std::max<std::size_t>(maxKeys, 1)) {}

void RateLimiter::prune(Entry& e, std::int64_t now) const {
    while (!e.events.empty() && e.events.front() + window_ <= now) e.events.pop_front();
}

std::int64_t RateLimiter::retryLocked(const std::string& key, std::int64_t now) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return entries_.size() >= maxKeys_ ? makeRoom(now) : 0;
    prune(it->second, now);
    if (static_cast<std::int64_t>(it->second.events.size()) < limit_) return 0;
    // The oldest event has to leave first. With limit 3, window 60 and events at 100, 110 and 120,
    // a call at 130 gets 100 + 60 - 130 = 30.
    return std::max<std::int64_t>(1, it->second.events.front() + window_ - now);
}

std::int64_t RateLimiter::retryAfter(const std::string& key, const Time& now) {
    if (unlimited()) return 0;
    std::lock_guard lock(mu_);
    return retryLocked(key, now.unixSeconds());
}

std::int64_t RateLimiter::makeRoom(std::int64_t now) {
    // The cached time stays a valid lower bound because further events on the stored keys only
    // move their expiry later.
    if (now < fullUntil_) return fullUntil_ - now;
    std::int64_t firstFree = 0;
    for (auto it = entries_.begin(); it != entries_.end();) {
        prune(it->second, now);
        if (it->second.events.empty()) {
            it = entries_.erase(it);
            continue;
        }
        // The key goes once its newest event has left the window.
        const std::int64_t free = it->second.events.back() + window_;
        if (firstFree == 0 || free < firstFree) firstFree = free;
        ++it;
    }
    // Past this line nothing was erased and the table holds at least one key, so firstFree has
    // been set.
    if (entries_.size() < maxKeys_) return 0;
    fullUntil_ = firstFree;
    return std::max<std::int64_t>(1, firstFree - now);
}

void RateLimiter::add(const std::string& key, const Time& now) {
    if (unlimited()) return;
    std::lock_guard lock(mu_);
    addLocked(key, now.unixSeconds());
}

void RateLimiter::addLocked(const std::string& key, std::int64_t t) {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        if (entries_.size() >= maxKeys_ && makeRoom(t) > 0) return;
        it = entries_.emplace(key, Entry{}).first;
    }
    Entry& e = it->second;
    prune(e, t);
    e.events.push_back(t);
    // Only the newest limit_ events can decide anything.
    while (static_cast<std::int64_t>(e.events.size()) > limit_) e.events.pop_front();
}

// Check and count share one lock, through the Locked helpers because the mutex is not recursive.
std::int64_t RateLimiter::take(const std::string& key, const Time& now) {
    if (unlimited()) return 0;
    std::lock_guard lock(mu_);
    if (std::int64_t wait = retryLocked(key, now.unixSeconds()); wait > 0) return wait;
    addLocked(key, now.unixSeconds());
    return 0;
}

std::size_t RateLimiter::keys() {
    std::lock_guard lock(mu_);
    return entries_.size();
}

RateLimiter& RateLimits::limiter(const RateLimitHit& hit) {
    std::lock_guard lock(mu_);
    // The limiter's address outlives this lock: it sits behind a unique_ptr and no entry is
    // erased. Only the first hit of a name sets its max and window.
    auto& slot = byName_[hit.limit];
    if (!slot) slot = std::make_unique<RateLimiter>(hit.max, hit.windowSeconds, maxKeys_);
    return *slot;
}

std::int64_t RateLimits::retryAfter(const std::vector<RateLimitHit>& hits, const Time& now) {
    std::int64_t wait = 0;
    for (const auto& h : hits) wait = std::max(wait, limiter(h).retryAfter(h.key, now));
    return wait;
}

void RateLimits::add(const std::vector<RateLimitHit>& hits, const Time& now) {
    for (const auto& h : hits) limiter(h).add(h.key, now);
}

std::int64_t RateLimits::take(const std::vector<RateLimitHit>& hits, const Time& now) {
    std::lock_guard lock(takeMu_);
    // All hits are checked before any is counted, so a refusal by one limit uses up nothing in the
    // others.
    if (std::int64_t wait = retryAfter(hits, now); wait > 0) return wait;
    add(hits, now);
    return 0;
}

}  // namespace quillet
