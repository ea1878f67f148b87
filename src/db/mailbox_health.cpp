// The queries of table mailbox_health: the outcome of each user's latest
// worker run, one row per user, written at the end of every run.
#include <fmt/format.h>

#include "db/backend.hpp"
#include "db/columns.hpp"
#include "db/database.hpp"
#include "db/read_cache.hpp"

namespace quillet::db {

Status Database::recordRun(std::uint64_t userID, std::int64_t sorted, const std::string& lastError,
                           ErrorKind lastErrorKind) {
    ViewWrite view = viewWrite(cache_.get(), userID);
    std::string stored;  // the run's time as written
    auto st = backend_->write1([&](Session& s) -> Status {
        const Time now = Time::now();
        stored = timeArg(now).text;
        auto r = s.run({"INSERT INTO `mailbox_health` (`user_id`,`last_run_at`,`last_run_sorted`,`last_error`,"
                        "`last_error_at`,`last_error_kind`) VALUES (?,?,?,?,?,?) ON CONFLICT (`user_id`) DO UPDATE SET "
                        "`last_run_at` = excluded.`last_run_at`, `last_run_sorted` = excluded.`last_run_sorted`, "
                        "`last_error` = excluded.`last_error`, `last_error_at` = excluded.`last_error_at`, "
                        "`last_error_kind` = excluded.`last_error_kind`",
                        {idArg(userID), timeArg(now), SqlArg::of(sorted), SqlArg::of(lastError),
                         lastError.empty() ? SqlArg::null() : timeArg(now), kindArg(lastError, lastErrorKind)}});
        if (!r) return fail(r.error());
        return {};
    });
    if (!st) return wrapFail("failed to record run", st.error());
    // The kept view takes the row as a read would give it back.
    if (auto at = parseDbTime(stored)) {
        MailboxHealth h{userID, *at, sorted, lastError, lastError.empty() ? std::nullopt : std::optional<Time>(*at),
                        lastError.empty()                      ? ErrorKind::None
                        : lastErrorKind == ErrorKind::None     ? ErrorKind::Unknown
                                                               : lastErrorKind};
        view.apply([h](DashboardView& v) { v.health = h; });
    }
    return {};
}

Result<MailboxHealth> Database::getMailboxHealth(std::uint64_t userID) {
    MailboxHealth h;
    auto r = backend_->read({"SELECT `user_id`,`last_run_at`,`last_run_sorted`,`last_error`,`last_error_at`,"
                             "`last_error_kind` "
                             "FROM `mailbox_health` WHERE `user_id` = ?",
                             {idArg(userID)}, Mode::Rows, [&](const Row& row) -> Status {
                                 h.UserID = static_cast<std::uint64_t>(intCol(row, 0));
                                 auto at = optTimeCol(row, 1);
                                 if (!at) return fail(at.error());
                                 h.LastRunAt = *at;
                                 h.LastRunSorted = intCol(row, 2);
                                 h.LastError = textCol(row, 3);
                                 auto errAt = optTimeCol(row, 4);
                                 if (!errAt) return fail(errAt.error());
                                 h.LastErrorAt = *errAt;
                                 h.LastErrorKind = kindCol(row, 5, h.LastError);
                                 return {};
                             }});
    if (!r) return wrapFail("failed to read mailbox health", r.error());
    // Before the first run there is no row; not a statement worth logging.
    if (r->rows == 0) return wrapFail("mailbox health not found", notFound());
    return h;
}

Status Database::endRetryPauses(std::uint64_t userID) {
    auto st = backend_->write1([&](Session& s) -> Status {
        const Time now = Time::now();
        // The row of a mailbox that never ran yet is made here, so the
        // reset is kept for its first run.
        auto r = s.run({"INSERT INTO `mailbox_health` (`user_id`,`retry_reset_at`) VALUES (?,?) ON CONFLICT "
                        "(`user_id`) DO UPDATE SET `retry_reset_at` = excluded.`retry_reset_at`",
                        {idArg(userID), timeArg(now)}});
        if (!r) return fail(r.error());
        return {};
    });
    if (!st) return wrapFail("failed to end the retry pauses", st.error());
    return {};
}

}  // namespace quillet::db
