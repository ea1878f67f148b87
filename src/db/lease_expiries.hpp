// What one instance sees of the mailbox leases the others hold.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace quillet::db {

struct LeaseExpiries {
    std::vector<std::uint64_t> expired;             // run out and not taken by anyone since
    std::optional<std::chrono::milliseconds> next;  // until the next one runs out, if any is held
};

}  // namespace quillet::db
