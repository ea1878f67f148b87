/*
 * Words a wait for people, rounding up to whole minutes from 60 seconds on: 61 gives "2 minutes".
 */
#include "auth/rate_limit.hpp"

#include <fmt/format.h>

namespace quillet::auth {

std::string waitText(std::int64_t seconds) {
    if (seconds < 60) return fmt::format("{} second{}", seconds, seconds == 1 ? "" : "s");
    std::int64_t minutes = (seconds + 59) / 60;
    return fmt::format("{} minute{}", minutes, minutes == 1 ? "" : "s");
}

}  // namespace quillet::auth
