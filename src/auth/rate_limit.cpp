/*
 * Turns a wait into words, rounding minutes up so 61 seconds gives 2.
 */
#include "auth/rate_limit.hpp"

#include "common/text.hpp"

namespace quillet::auth {

std::string waitText(std::int64_t seconds) {
    if (seconds < 60) return countText(seconds, "second");
    return countText((seconds + 59) / 60, "minute");
}

}  // namespace quillet::auth
