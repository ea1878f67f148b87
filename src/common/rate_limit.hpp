// Counting events per key over a sliding window, in memory and bounded in
// size: the brake on login-code mails, wrong codes and connection tests,
// for one process. (Instances that share a database count the sign-in
// limits there instead; see auth/limit_store.hpp.)
//
// Thread safety: every operation takes the limiter's own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/time.hpp"

namespace quillet {

class RateLimiter {
public:
    // At most limit events per key within windowSeconds; a limit of 0 or
    // less means no limit. maxKeys bounds the memory: when it is reached,
    // keys whose events have all expired go, and while none has, a new key
    // is refused (as over its limit) rather than a live one forgotten: a
    // flood of new keys must not wipe out the counts of the keys it aims at.
    RateLimiter(std::int64_t limit, std::int64_t windowSeconds, std::size_t maxKeys = kDefaultMaxKeys);

    // 0 when one more event for key would be within the limit; otherwise
    // the seconds until it would be (at least 1). Counts nothing.
    std::int64_t retryAfter(const std::string& key, const Time& now);
    // Counts one event for key (none for a new key while the table is full).
    void add(const std::string& key, const Time& now);
    // retryAfter, and when that is 0 also add.
    std::int64_t take(const std::string& key, const Time& now);

    bool unlimited() const { return limit_ <= 0; }
    std::size_t keys();

    static constexpr std::size_t kDefaultMaxKeys = 10000;

private:
    struct Entry {
        std::deque<std::int64_t> events;  // unix seconds, oldest first, at most limit_
    };
    void prune(Entry& e, std::int64_t now) const;
    std::int64_t retryLocked(const std::string& key, std::int64_t now);
    void addLocked(const std::string& key, std::int64_t now);
    // Drops the keys whose events have all expired; while the table is
    // still full, the seconds until its first key will have (at least 1).
    std::int64_t makeRoom(std::int64_t now);

    const std::int64_t limit_;
    const std::int64_t window_;
    const std::size_t maxKeys_;
    std::mutex mu_;                                   // guards the two below
    std::unordered_map<std::string, Entry> entries_;  // by key
    // While the table is full of live keys: no key expires before this
    // (unix seconds), so a refused new key need not scan the table again.
    std::int64_t fullUntil_ = 0;
};

// One event counted against a named limit: at most max events per key
// within windowSeconds (max of 0 or less: no limit). A name always comes
// with the same max and window.
struct RateLimitHit {
    std::string limit;  // which limit, e.g. "code_mails_per_address"
    std::string key;    // whose events: an address, a client
    std::int64_t max = 0;
    std::int64_t windowSeconds = 0;
};

// Named limits in memory, each a RateLimiter made on its first hit.
//
// Thread safety: every operation may be called from any thread.
class RateLimits {
public:
    // maxKeys: each limiter's bound (see RateLimiter).
    explicit RateLimits(std::size_t maxKeys = RateLimiter::kDefaultMaxKeys) : maxKeys_(maxKeys) {}

    // The longest wait of the hits' retryAfter: 0 when one more event of
    // each would be within its limit. Counts nothing.
    std::int64_t retryAfter(const std::vector<RateLimitHit>& hits, const Time& now);
    // Counts one event of each.
    void add(const std::vector<RateLimitHit>& hits, const Time& now);
    // retryAfter, and when that is 0 also add, as one step: requests at
    // the same moment cannot all pass the check before any is counted.
    std::int64_t take(const std::vector<RateLimitHit>& hits, const Time& now);

private:
    RateLimiter& limiter(const RateLimitHit& hit);

    const std::size_t maxKeys_;                                   // each limiter's bound
    std::mutex takeMu_;                                           // one take at a time
    std::mutex mu_;                                               // guards the map, not the limiters
    std::map<std::string, std::unique_ptr<RateLimiter>> byName_;  // by limit name
};

}  // namespace quillet
