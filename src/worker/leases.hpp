// The mailboxes this instance holds the lease of, so that instances
// sharing one database never work on one mailbox at once. A mailbox is
// claimed by its first holder (a run, or the idle session that watches
// it), renewed every third of the lease's length while anyone holds it,
// and released when the last holder lets go.
//
// A lease counts as held while its last claim or renewal is younger than
// two thirds of its length: one renewal may fail (the database briefly
// away) without ending the runs; a second one, and a renewal refused
// because another instance took the mailbox, do. What holds a lease tests
// held() before each step that touches mail.
//
// Thread safety: every operation from any thread; onLost is called on the
// renewal thread without any lock of this object held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/container/flat_map.hpp>

#include "db/database.hpp"

namespace quillet::worker {

// This installation's id on the database: host name and executable, and
// the first slot no running process of it holds (host:/opt/quillet/bin/quillet#0),
// so a restart takes its own earlier leases at once. When no slot can be
// claimed: host name, process id and a random part, unique but new each start.
std::string newInstanceID(db::Database& database);

class MailboxLeases {
public:
    enum Holder : unsigned { Run = 1, Idle = 2 };

    struct Options {
        std::string owner;  // this instance's id
        std::chrono::milliseconds length = std::chrono::seconds(60);
        // The mailbox's lease was taken by another instance.
        std::function<void(std::uint64_t userID)> onLost;
    };

    MailboxLeases(db::Database& database, Options options);
    ~MailboxLeases();  // stop()
    MailboxLeases(const MailboxLeases&) = delete;
    MailboxLeases& operator=(const MailboxLeases&) = delete;

    // Adds a holder; the first one claims the mailbox. False when another
    // instance holds it, the claim failed (logged), or the lease is lost.
    bool acquire(std::uint64_t userID, Holder holder);
    // Removes a holder; the last one releases the mailbox.
    void release(std::uint64_t userID, Holder holder);
    bool holds(std::uint64_t userID, Holder holder) const;
    // The lease is this instance's and recently confirmed.
    bool held(std::uint64_t userID) const;
    std::vector<std::uint64_t> heldBy(Holder holder) const;
    // Asks the database now, renewing the lease: true while it is still
    // this instance's, false once another took it (lost from then on), an
    // error when the database cannot tell. Before a step that cannot be
    // undone, such as a move.
    Result<bool> confirm(std::uint64_t userID);
    // Ends the renewals and releases every lease still held.
    void stop();

    // The leases other instances hold: the mailboxes whose lease ran out
    // (their holder stopped renewing), and when to look again: just after
    // the next one runs out, or after a lease's length when none is held.
    struct Others {
        std::vector<std::uint64_t> expired;
        std::chrono::milliseconds lookAgainIn{0};
    };
    Others others() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Lease {
        unsigned holders = 0;        // Holder bits
        bool lost = false;           // another instance took it
        Clock::time_point confirmed; // start of the last claim or renewal that kept it
    };
    void renewLoop();
    void renewOnce();
    // False once another process holds this instance's id (every lease
    // then counts as lost); checked before each renewal.
    bool keepOwner();
    bool fresh(const Lease& l, Clock::time_point now) const;

    db::Database& db_;
    const Options options_;
    // Held across a claim or release statement and its entry in leases_,
    // so a release cannot overtake a claim of the same mailbox made after it.
    std::mutex opMu_;
    mutable std::mutex mu_;
    std::condition_variable cv_;                // wakes the renewal thread at stop
    // Flat: an entry per mailbox that runs or idles, added on run threads;
    // nodes would leave pieces in the arenas of threads that end.
    boost::container::flat_map<std::uint64_t, Lease> leases_;  // guarded by mu_
    bool stopping_ = false;                     // guarded by mu_
    bool ownerTaken_ = false;                   // guarded by mu_: the id is another process's now
    std::thread renewer_;
};

}  // namespace quillet::worker
