// Mailbox leases as rows of mailbox_leases, and process-now requests as
// notifications on one channel, for the PostgreSQL engine. Expiries are
// counted on the server's clock, so the instances' own clocks need not agree.
//
// Thread safety: the statements run on the connection given, one thread at
// a time; a Listener has a thread and a connection of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "db/lease_expiries.hpp"
#include "db/pg/connection.hpp"

namespace quillet::db::pg {

// The notification channel of process-now requests.
inline constexpr const char* kProcessNowChannel = "quillet_process_now";

Result<bool> claimLease(Conn& conn, std::uint64_t userID, const std::string& owner, std::chrono::milliseconds ttl);
Result<std::vector<std::uint64_t>> renewLeases(Conn& conn, const std::string& owner,
                                               const std::vector<std::uint64_t>& userIDs,
                                               std::chrono::milliseconds ttl);
Status releaseLease(Conn& conn, std::uint64_t userID, const std::string& owner);
Status announceProcessNow(Conn& conn, const std::string& from);
Result<LeaseExpiries> othersLeaseExpiries(Conn& conn, const std::string& owner);

// Instance ids are held as session advisory locks, on a connection kept
// open for the purpose: the server lets one session hold each, and frees
// it the moment that process ends.
inline constexpr std::int32_t kInstanceLockClass = 0x51494944;  // "QIID"
// True when this session now holds the lock of id.
Result<bool> tryInstanceLock(Conn& conn, const std::string& id);

// LISTENs on the channel on a connection of its own and calls onRequest
// with each notification's payload. A connection that drops is opened again
// after a second; as a request may have come meanwhile, that counts as one.
class Listener {
public:
    Listener(std::string url, std::function<void(const std::string&)> onRequest);
    ~Listener();  // ends the thread
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

private:
    void loop();
    // Passes on notifications until the stop or until the connection fails.
    bool waitOn(Conn& conn);

    const std::string url_;
    const std::function<void(const std::string&)> onRequest_;
    std::atomic<bool> stopping_{false};
    UniqueFd wakeFd_;  // eventfd: ends the wait at the stop
    std::thread thread_;
};

}  // namespace quillet::db::pg
