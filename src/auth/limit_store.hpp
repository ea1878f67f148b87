// Where the sign-in side counts the hits of its rate limits (code mails,
// wrong codes): the one interface between the auth service and the storage
// that instances sharing a database count in. Pulls in nothing but common,
// so the storage layer can implement it without depending on the rest of auth.
#pragma once

#include <cstdint>
#include <vector>

#include "common/error.hpp"
#include "common/rate_limit.hpp"
#include "common/time.hpp"

namespace quillet::auth {

// Implementations must be safe to call from any number of request threads.
class LimitStore {
public:
    virtual ~LimitStore() = default;

    // The longest wait, in seconds, until one more hit of each would be
    // within its limit; 0 when every one would be. Counts nothing.
    virtual Result<std::int64_t> retryAfter(const std::vector<RateLimitHit>& hits, const Time& now) = 0;
    // Counts one hit of each, together.
    virtual Status add(const std::vector<RateLimitHit>& hits, const Time& now) = 0;
    // RetryAfter, and when that is 0 also Add, as one step for every
    // process sharing the store: of requests at the same moment, exactly
    // as many pass as the limits allow.
    virtual Result<std::int64_t> take(const std::vector<RateLimitHit>& hits, const Time& now) = 0;
};

// The hits counted in this process's memory, for a service that has its
// storage to itself; never fails.
class MemoryLimitStore final : public LimitStore {
public:
    explicit MemoryLimitStore(std::size_t maxKeys = RateLimiter::kDefaultMaxKeys) : limits_(maxKeys) {}
    Result<std::int64_t> retryAfter(const std::vector<RateLimitHit>& hits, const Time& now) override {
        return limits_.retryAfter(hits, now);
    }
    Status add(const std::vector<RateLimitHit>& hits, const Time& now) override {
        limits_.add(hits, now);
        return {};
    }
    Result<std::int64_t> take(const std::vector<RateLimitHit>& hits, const Time& now) override {
        return limits_.take(hits, now);
    }

private:
    RateLimits limits_;  // one limiter per limit name
};

}  // namespace quillet::auth
