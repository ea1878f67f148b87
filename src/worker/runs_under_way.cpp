/*
 * Wraps each run between a note written to storage and its removal, and refuses runs of mailboxes
 * whose stop count has reached the bound. settle() fills told_ from storage at start, so
 * setAside() stays quiet about mailboxes already reported. begin() and end() pair up through
 * noted_, and saved() resets both storage and told_. Both sets are guarded by mu_, which is not
 * held during database calls.
 */
#include "worker/runs_under_way.hpp"

#include "common/log.hpp"

namespace quillet::worker {

void RunsUnderWay::settle() {
    auto cut = db_.settleRunsUnderWay(owner_);
    if (!cut) {
        log::info("Worker: {}", cut.error().message());
    } else {
        for (const auto& c : *cut) {
            // With the bound at 2, a count of 1 is only logged and a count of 2 sets the mailbox
            // aside.
            if (c.stops >= kSetAsideAfter) {
                setAside(c.userID, c.stops);
            } else {
                log::info("Worker [user {}]: its run was under way when the service stopped without finishing it",
                          c.userID);
            }
        }
    }
    // Set aside at an earlier start (or by another instance): known, not told again.
    if (auto known = db_.mailboxesSetAside(kSetAsideAfter)) {
        std::lock_guard lk(mu_);
        told_.insert(known->begin(), known->end());
    }
}

bool RunsUnderWay::begin(std::uint64_t userID) {
    auto stops = db_.beginRun(userID, owner_);
    // Unnoted, the run goes on as before: whether storage trouble stops a
    // run is the run's own rule, and the statement log has the failure.
    if (!stops) return true;
    {
        std::lock_guard lk(mu_);
        noted_.insert(userID);
    }
    if (*stops < kSetAsideAfter) return true;
    setAside(userID, *stops);
    // The refused run never starts, so its note must go, or it would look like a run under way.
    end(userID);
    return false;
}

void RunsUnderWay::end(std::uint64_t userID) {
    {
        std::lock_guard lk(mu_);
        // Nothing is noted after a failed begin() or an earlier end(), so storage is left alone.
        if (noted_.erase(userID) == 0) return;
    }
    if (auto st = db_.endRun(userID, owner_); !st) log::info("Worker [user {}]: {}", userID, st.error().message());
}

void RunsUnderWay::saved(std::uint64_t userID) {
    {
        std::lock_guard lk(mu_);
        // Lets a later set-aside be reported afresh.
        told_.erase(userID);
    }
    if (auto st = db_.forgetRunsUnderWay(userID); !st) log::info("Worker [user {}]: {}", userID, st.error().message());
}

void RunsUnderWay::setAside(std::uint64_t userID, std::int64_t stops) {
    {
        std::lock_guard lk(mu_);
        // The insert both tests and marks, so of two concurrent callers just one reports.
        if (!told_.insert(userID).second) return;
    }
    log::info("Worker [user {}]: set aside: its runs were under way during {} stops of the service in a row; "
              "no run until its settings are saved again",
              userID, stops);
    if (auto st = db_.recordRun(userID, 0, kSetAsideMessage); !st) {
        log::info("Worker [user {}]: {}", userID, st.error().message());
    }
}

}  // namespace quillet::worker
