// Mailbox leases of an engine that one process alone uses (SQLite): kept
// in that process's memory, with the rules of the stored ones, and no
// write to the file.
//
// A lease lives as long as its mailbox runs or idles, and is taken on a
// run's thread. One flat table and owner names kept once, instead of a
// node and a name per mailbox, leave nothing small behind in the malloc
// arenas of threads that end (such pieces keep whole pages resident).
//
// Thread safety: any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <boost/container/flat_map.hpp>

#include "db/lease_expiries.hpp"

namespace quillet::db {

class MemoryLeases {
public:
    using Clock = std::chrono::steady_clock;

    bool claim(std::uint64_t userID, const std::string& owner, std::chrono::milliseconds ttl) {
        std::lock_guard lk(mu_);
        const auto now = Clock::now();
        const std::uint32_t who = ownerIndex(owner);
        auto [it, added] = leases_.try_emplace(userID);
        if (!added && it->second.owner != who && it->second.expires > now) return false;
        it->second = {who, now + ttl};
        return true;
    }

    std::vector<std::uint64_t> renew(const std::string& owner, const std::vector<std::uint64_t>& userIDs,
                                     std::chrono::milliseconds ttl) {
        std::lock_guard lk(mu_);
        const auto now = Clock::now();
        const std::uint32_t who = ownerIndex(owner);
        std::vector<std::uint64_t> kept;
        for (auto id : userIDs) {
            auto it = leases_.find(id);
            if (it == leases_.end() || it->second.owner != who) continue;
            it->second.expires = now + ttl;
            kept.push_back(id);
        }
        return kept;
    }

    void release(std::uint64_t userID, const std::string& owner) {
        std::lock_guard lk(mu_);
        if (auto it = leases_.find(userID); it != leases_.end() && it->second.owner == ownerIndex(owner)) {
            leases_.erase(it);
        }
    }

    LeaseExpiries othersExpiries(const std::string& owner) {
        std::lock_guard lk(mu_);
        const auto now = Clock::now();
        const std::uint32_t who = ownerIndex(owner);
        LeaseExpiries out;
        for (const auto& [id, l] : leases_) {
            if (l.owner == who) continue;
            if (l.expires <= now) {
                out.expired.push_back(id);
            } else {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(l.expires - now);
                if (!out.next || left < *out.next) out.next = left;
            }
        }
        return out;
    }

private:
    struct Lease {
        std::uint32_t owner;  // index into owners_
        Clock::time_point expires;
    };
    // With mu_ held. Owners are this process's instances: a handful.
    std::uint32_t ownerIndex(const std::string& owner) {
        auto it = std::find(owners_.begin(), owners_.end(), owner);
        if (it == owners_.end()) it = owners_.insert(owners_.end(), owner);
        return static_cast<std::uint32_t>(it - owners_.begin());
    }
    std::mutex mu_;
    std::vector<std::string> owners_;
    boost::container::flat_map<std::uint64_t, Lease> leases_;  // by user; absent: free
};

}  // namespace quillet::db
