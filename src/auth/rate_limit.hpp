// Counting events per key over a sliding window, in memory and bounded in
// size: the brake on login-code mails, wrong codes and connection tests.
//
// Thread safety: every operation takes the limiter's own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/time.hpp"

namespace quillet::auth {

class RateLimiter {
public:
    // At most limit events per key within windowSeconds; a limit of 0 or
    // less means no limit. maxKeys bounds the memory: when it is reached,
    // keys whose events have all expired go first, then the least recently
    // used key.
    RateLimiter(std::int64_t limit, std::int64_t windowSeconds, std::size_t maxKeys = kDefaultMaxKeys);

    // 0 when one more event for key would be within the limit; otherwise
    // the seconds until it would be (at least 1). Counts nothing.
    std::int64_t retryAfter(const std::string& key, const Time& now);
    // Counts one event for key.
    void add(const std::string& key, const Time& now);
    // retryAfter, and when that is 0 also add.
    std::int64_t take(const std::string& key, const Time& now);

    bool unlimited() const { return limit_ <= 0; }
    std::size_t keys();

    static constexpr std::size_t kDefaultMaxKeys = 10000;

private:
    struct Entry {
        std::deque<std::int64_t> events;  // unix seconds, oldest first, at most limit_
        std::uint64_t lastUse = 0;        // tick of the last touch, for eviction
    };
    void prune(Entry& e, std::int64_t now) const;
    std::int64_t retryLocked(const std::string& key, std::int64_t now);
    void addLocked(const std::string& key, std::int64_t now);
    void makeRoom(std::int64_t now);

    const std::int64_t limit_;
    const std::int64_t window_;
    const std::size_t maxKeys_;
    std::mutex mu_;                                  // guards the two below
    std::unordered_map<std::string, Entry> entries_;  // by key
    std::uint64_t tick_ = 0;                          // counts touches
};

// Seconds as words for a person: "45 seconds", "1 minute", "14 minutes".
std::string waitText(std::int64_t seconds);

}  // namespace quillet::auth
