// The logged-in sessions of mailboxes that do not idle (their server offers
// no IDLE, or idle sessions are off), kept from one run to the next so
// that a mailbox run every cycle logs in once. At most a bound of them:
// past it the one unused longest is closed. A session left unused for a
// while is closed too (expire), before the server drops it on its own.
//
// Thread safety: every member may be called from any thread. The clients
// kept belong to no thread (handed over); close them off the caller's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "imap/imap.hpp"

namespace quillet::worker {

class KeptSessions {
public:
    using Clock = std::chrono::steady_clock;
    explicit KeptSessions(std::size_t bound) : bound_(bound) {}

    // The session kept for the mailbox when it logs in with exactly these
    // settings; null otherwise (one with other settings is returned in
    // `stale` for closing).
    std::unique_ptr<imap::Client> take(std::uint64_t userID, const imap::Config& config,
                                       std::vector<std::unique_ptr<imap::Client>>& stale);
    // Keeps the session (handed over by its last owner); returns those to
    // close: the mailbox's earlier one, and the longest unused past the bound.
    std::vector<std::unique_ptr<imap::Client>> keep(std::uint64_t userID, imap::Config config,
                                                    std::unique_ptr<imap::Client> client);
    // The mailbox's session, for closing (its settings changed, it left).
    std::unique_ptr<imap::Client> forget(std::uint64_t userID);
    // The sessions unused since before `unusedSince`, for closing.
    std::vector<std::unique_ptr<imap::Client>> expire(Clock::time_point unusedSince);
    // Every session, for closing (the worker stops).
    std::vector<std::unique_ptr<imap::Client>> clear();
    std::size_t size() const;

private:
    struct Kept {
        imap::Config config;
        std::unique_ptr<imap::Client> client;
        Clock::time_point lastUsed;
    };
    const std::size_t bound_;
    mutable std::mutex mu_;
    std::map<std::uint64_t, Kept> kept_;
};

}  // namespace quillet::worker
