// Mailboxes whose run may stop the process: each run is noted in storage
// before it touches the mailbox and forgotten when it ends, so a note
// found at start is a run the process died in (a parser crash on a
// hostile server's answer, say). A mailbox under way during more than one
// such stop in a row is set aside: no run, no idle session, a health
// message for its owner and one log line, until its settings are saved.
//
// Thread safety: every operation from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "db/database.hpp"

namespace quillet::worker {

// What the mailbox's owner reads on the dashboard.
inline constexpr const char* kSetAsideMessage =
    "Sorting this mailbox stopped the service twice; it is set aside until its settings are saved again";

class RunsUnderWay {
public:
    // Stops in a row after which a mailbox is set aside.
    static constexpr std::int64_t kSetAsideAfter = 2;

    // owner: this instance's id, the same from one start to the next.
    RunsUnderWay(db::Database& database, std::string owner) : db_(database), owner_(std::move(owner)) {}

    // At start, before any run: counts this instance's runs the last stop
    // cut short and sets aside the mailboxes that reach the bound.
    void settle();
    // Before a run: false when it must not run (set aside). A note that
    // cannot be written is logged and the run goes on.
    bool begin(std::uint64_t userID);
    // After the run, whatever its outcome; a second call does nothing.
    void end(std::uint64_t userID);
    // The settings were saved: the mailbox runs again.
    void saved(std::uint64_t userID);

private:
    // Health message and log line, once for each time it is set aside.
    void setAside(std::uint64_t userID, std::int64_t stops);

    db::Database& db_;
    const std::string owner_;  // the instance id
    std::mutex mu_;
    std::set<std::uint64_t> told_;  // set aside and said so; guarded by mu_
    std::set<std::uint64_t> noted_;  // runs noted and not yet ended; guarded by mu_
};

}  // namespace quillet::worker
