#include "auth/rate_limit.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

namespace quillet::auth {

RateLimiter::RateLimiter(std::int64_t limit, std::int64_t windowSeconds, std::size_t maxKeys)
    : limit_(limit), window_(std::max<std::int64_t>(windowSeconds, 1)), maxKeys_(std::max<std::size_t>(maxKeys, 1)) {}

void RateLimiter::prune(Entry& e, std::int64_t now) const {
    while (!e.events.empty() && e.events.front() + window_ <= now) e.events.pop_front();
}

std::int64_t RateLimiter::retryLocked(const std::string& key, std::int64_t now) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return 0;
    prune(it->second, now);
    if (static_cast<std::int64_t>(it->second.events.size()) < limit_) return 0;
    return std::max<std::int64_t>(1, it->second.events.front() + window_ - now);
}

std::int64_t RateLimiter::retryAfter(const std::string& key, const Time& now) {
    if (unlimited()) return 0;
    std::lock_guard lock(mu_);
    return retryLocked(key, now.unixSeconds());
}

void RateLimiter::makeRoom(std::int64_t now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        prune(it->second, now);
        it = it->second.events.empty() ? entries_.erase(it) : std::next(it);
    }
    while (entries_.size() >= maxKeys_) {
        auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                       [](const auto& a, const auto& b) { return a.second.lastUse < b.second.lastUse; });
        entries_.erase(oldest);
    }
}

void RateLimiter::add(const std::string& key, const Time& now) {
    if (unlimited()) return;
    std::lock_guard lock(mu_);
    addLocked(key, now.unixSeconds());
}

void RateLimiter::addLocked(const std::string& key, std::int64_t t) {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        if (entries_.size() >= maxKeys_) makeRoom(t);
        it = entries_.emplace(key, Entry{}).first;
    }
    Entry& e = it->second;
    prune(e, t);
    e.events.push_back(t);
    // Only the newest limit_ events can decide anything.
    while (static_cast<std::int64_t>(e.events.size()) > limit_) e.events.pop_front();
    e.lastUse = ++tick_;
}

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

std::string waitText(std::int64_t seconds) {
    if (seconds < 60) return fmt::format("{} second{}", seconds, seconds == 1 ? "" : "s");
    std::int64_t minutes = (seconds + 59) / 60;
    return fmt::format("{} minute{}", minutes, minutes == 1 ? "" : "s");
}

}  // namespace quillet::auth
