// Mailbox leases of an engine that one process alone uses (SQLite): kept
// in that process's memory, with the rules of the stored ones, and no
// write to the file.
//
// Thread safety: any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace quillet::db {

class MemoryLeases {
public:
    using Clock = std::chrono::steady_clock;

    bool claim(std::uint64_t userID, const std::string& owner, std::chrono::milliseconds ttl) {
        std::lock_guard lk(mu_);
        const auto now = Clock::now();
        auto [it, added] = leases_.try_emplace(userID);
        if (!added && it->second.owner != owner && it->second.expires > now) return false;
        it->second = {owner, now + ttl};
        return true;
    }

    std::vector<std::uint64_t> renew(const std::string& owner, const std::vector<std::uint64_t>& userIDs,
                                     std::chrono::milliseconds ttl) {
        std::lock_guard lk(mu_);
        const auto now = Clock::now();
        std::vector<std::uint64_t> kept;
        for (auto id : userIDs) {
            auto it = leases_.find(id);
            if (it == leases_.end() || it->second.owner != owner) continue;
            it->second.expires = now + ttl;
            kept.push_back(id);
        }
        return kept;
    }

    void release(std::uint64_t userID, const std::string& owner) {
        std::lock_guard lk(mu_);
        if (auto it = leases_.find(userID); it != leases_.end() && it->second.owner == owner) leases_.erase(it);
    }

private:
    struct Lease {
        std::string owner;
        Clock::time_point expires;
    };
    std::mutex mu_;
    std::map<std::uint64_t, Lease> leases_;  // by user; absent: free
};

}  // namespace quillet::db
