// Mailbox leases and process-now requests between instances: the engine
// does the work (backend.hpp); here the errors get their context.
#include "db/backend.hpp"
#include "db/database.hpp"

namespace quillet::db {

// An error means the engine failed to answer; false is a normal answer. By the rules in
// MemoryLeases, false means another owner holds a lease that has not run out, and an owner
// claiming its own lease again gets true and a fresh ttl.
Result<bool> Database::claimMailbox(std::uint64_t userID, const std::string& owner, std::chrono::milliseconds ttl) {
    auto r = backend_->claimLease(userID, owner, ttl);
    if (!r) return wrapFail("failed to claim mailbox", r.error());
    return *r;
}

// The result lists the ids still held, so the caller must compare it with what it asked for. In
// MemoryLeases, renewing {3, 5, 9} after another owner took 5 gives {3, 9}; a lease that ran out
// but was not taken is still renewed.
Result<std::vector<std::uint64_t>> Database::renewMailboxes(const std::string& owner,
                                                            const std::vector<std::uint64_t>& userIDs,
                                                            std::chrono::milliseconds ttl) {
    // Holding no mailbox is a success, answered without asking the engine.
    if (userIDs.empty()) return std::vector<std::uint64_t>{};
    auto r = backend_->renewLeases(owner, userIDs, ttl);
    if (!r) return wrapFail("failed to renew mailbox leases", r.error());
    return std::move(*r);
}

Status Database::releaseMailbox(std::uint64_t userID, const std::string& owner) {
    if (auto s = backend_->releaseLease(userID, owner); !s) return wrapFail("failed to release mailbox", s.error());
    return {};
}

Result<LeaseExpiries> Database::othersLeaseExpiries(const std::string& owner) {
    auto r = backend_->othersLeaseExpiries(owner);
    if (!r) return wrapFail("failed to read mailbox leases", r.error());
    return std::move(*r);
}

Result<std::string> Database::claimInstanceID(const std::string& base) {
    auto r = backend_->claimInstance(base);
    if (!r) return wrapFail("failed to claim an instance id", r.error());
    return std::move(*r);
}

// False is the engine's own answer about the id; a failure to ask comes back as an error, so
// callers must tell the two apart.
Result<bool> Database::keepInstanceID(const std::string& id) {
    auto r = backend_->keepInstance(id);
    if (!r) return wrapFail("failed to confirm the instance id", r.error());
    return *r;
}

Status Database::announceProcessNow(const std::string& from) {
    if (auto s = backend_->announceProcessNow(from); !s) return wrapFail("failed to announce process-now", s.error());
    return {};
}

Status Database::listenProcessNow(std::function<void(const std::string& from)> onRequest) {
    if (auto s = backend_->listenProcessNow(std::move(onRequest)); !s) {
        return wrapFail("failed to listen for process-now", s.error());
    }
    return {};
}

}  // namespace quillet::db
