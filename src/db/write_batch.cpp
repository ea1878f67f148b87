/*
 * Runs a list of writes in one transaction and repeats the run until a commit holds or the
 * transaction cannot go on. Each write has a slot that stays empty while its outcome is open: a
 * failure fills it at once, a success only after the commit. The next run skips writes whose slot
 * is filled.
 */
#include "db/write_batch.hpp"

#include <optional>

namespace quillet::db {

std::vector<Status> applyInSavepoints(BatchSteps& steps, Session& session, std::vector<WriteFn>& writes,
                                      bool* notBegun) {
    if (notBegun != nullptr) *notBegun = false;
    const std::size_t n = writes.size();
    std::vector<std::optional<Status>> settled(n);
    auto settleRest = [&](const quillet::Error& e) {
        for (auto& s : settled) {
            if (!s) s = fail(e);
        }
    };
    for (int attempt = 0;; ++attempt) {
        if (auto s = steps.begin(attempt); !s) {
            if (notBegun != nullptr) *notBegun = attempt == 0;
            settleRest(s.error());
            break;
        }
        // Contained: the transaction goes on; otherwise why it must run again.
        AfterFailure rerun = AfterFailure::Contained;
        std::optional<quillet::Error> broken;  // the transaction cannot go on
        std::vector<std::size_t> failedNow;    // settled by this run: run again after a lost race
        for (std::size_t i = 0; i < n && rerun == AfterFailure::Contained && !broken; ++i) {
            if (settled[i]) continue;
            if (auto s = steps.savepoint(); !s) {
                broken = s.error();
                break;
            }
            Status st = writes[i](session);
            if (st) {
                // The write's slot stays empty even on success, since a later failure or a lost
                // commit can still undo it.
                if (auto s = steps.release(); !s) broken = s.error();
                continue;
            }
            auto after = steps.afterFailure(attempt);
            // Leaves before the slot is filled, so this write runs again too.
            if (after && *after == AfterFailure::Lost) {
                rerun = AfterFailure::Lost;
                break;
            }
            settled[i] = std::move(st);
            failedNow.push_back(i);
            if (!after) {
                broken = after.error();
            } else {
                rerun = *after;
            }
        }
        if (broken) {
            steps.rollback();
            settleRest(*broken);
            break;
        }
        if (rerun == AfterFailure::Ended) {
            // The failed write keeps its outcome; the others had theirs undone.
            steps.rollback();
            continue;
        }
        if (rerun == AfterFailure::Contained) {
            auto committed = steps.commit();
            if (committed) {
                for (auto& s : settled) {
                    if (!s) s = Status{};
                }
                break;
            }
            if (!steps.lostCommit(attempt)) {
                settleRest(committed.error());
                break;
            }
        }
        // Lost to a concurrent transaction: every write of this run again.
        steps.rollback();
        // Failures settled by an earlier run that ended stay. If write 0 ended run 0, and in run 1
        // write 2 failed and the commit was lost, run 2 repeats 1 and 2.
        for (std::size_t i : failedNow) settled[i].reset();
        steps.pause(attempt);
    }
    std::vector<Status> out;
    out.reserve(n);
    // Every way out of the loop fills the empty slots first, so each one holds a value here.
    for (auto& s : settled) out.push_back(std::move(*s));
    return out;
}

}  // namespace quillet::db
