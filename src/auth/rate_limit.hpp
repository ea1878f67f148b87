// The in-memory limiter as the auth and web code name it, and a wait told
// in words for the refusal texts.
#pragma once

#include <cstdint>
#include <string>

#include "common/rate_limit.hpp"

namespace quillet::auth {

using quillet::RateLimiter;

// Seconds as words for a person: "45 seconds", "1 minute", "14 minutes".
std::string waitText(std::int64_t seconds);

}  // namespace quillet::auth
