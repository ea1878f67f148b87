// The queries of table runs_under_way: a row per mailbox whose run is
// going or was going when the process stopped.
#include <algorithm>
#include <chrono>

#include "db/backend.hpp"
#include "db/columns.hpp"
#include "db/database.hpp"

namespace quillet::db {
namespace {

// Wall-clock time, because the value is stored in a row that outlives the process; a steady
// clock's readings mean nothing after a restart.
std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Returns the mailbox's unclean stops, including one found just now. A new mailbox gives 0; a row
// with 1 stop and a nonzero start gives 2 and passes to this owner; with a start of 0 it stays at
// 1. Zero means that no run is going, which is why the stored start is at least 1.
Result<std::int64_t> Database::beginRun(std::uint64_t userID, const std::string& owner) {
    std::int64_t stops = 0;
    auto st = backend_->write1([&](Session& s) -> Status {
        // Reset here because the backend may run a write again after a conflict.
        stops = 0;
        // A row still under way that this owner did not leave (it settles
        // its own at start) is a run another instance stopped in.
        auto r = s.run({"INSERT INTO `runs_under_way` (`user_id`,`owner`,`started_at`,`unclean_stops`) "
                        "VALUES (?,?,?,0) ON CONFLICT (`user_id`) DO UPDATE SET `unclean_stops` = "
                        "`runs_under_way`.`unclean_stops` + CASE WHEN `runs_under_way`.`started_at` <> 0 "
                        "THEN 1 ELSE 0 END, `owner` = excluded.`owner`, `started_at` = excluded.`started_at`",
                        {idArg(userID), SqlArg::of(owner), SqlArg::of(std::max<std::int64_t>(nowMs(), 1))}});
        if (!r) return fail(r.error());
        // Read in the same write as the upsert, so the number is the one this call left.
        auto k = s.run({"SELECT `unclean_stops` FROM `runs_under_way` WHERE `user_id` = ?", {idArg(userID)},
                        Mode::Rows, [&](const Row& row) -> Status {
                            stops = intCol(row, 0);
                            return {};
                        }});
        if (!k) return fail(k.error());
        return {};
    });
    if (!st) return wrapFail("failed to note the run under way", st.error());
    return stops;
}

// Both statements match the owner, so an instance whose row was taken over by another cannot end
// the new owner's run. With 1 stop the row goes and counting restarts at 0; with 2 it stays.
Status Database::endRun(std::uint64_t userID, const std::string& owner) {
    auto st = backend_->write1([&](Session& s) -> Status {
        // A run that ended ends the row's stops in a row too; a set-aside
        // mailbox keeps its row (noted, then refused, it ran nothing).
        auto r = s.run({"DELETE FROM `runs_under_way` WHERE `user_id` = ? AND `owner` = ? AND `unclean_stops` < 2",
                        {idArg(userID), SqlArg::of(owner)}});
        if (!r) return fail(r.error());
        // Reaches only rows the delete left, those with 2 or more stops. Clearing the start keeps
        // the next beginRun from counting this ended run as another stop.
        auto k = s.run({"UPDATE `runs_under_way` SET `started_at` = 0 WHERE `user_id` = ? AND `owner` = ?",
                        {idArg(userID), SqlArg::of(owner)}});
        if (!k) return fail(k.error());
        return {};
    });
    if (!st) return wrapFail("failed to note the end of the run", st.error());
    return {};
}

// Turns each run this owner left going into one more stop: a row with 0 stops and a nonzero start
// becomes 1 and is returned with that count. Call it before this owner begins any run, as a live
// one would be counted too. A second call finds those starts at 0 and returns nothing for them.
Result<std::vector<UncleanStop>> Database::settleRunsUnderWay(const std::string& owner) {
    std::vector<UncleanStop> out;
    auto st = backend_->write1([&](Session& s) -> Status {
        // Keeps a repeated attempt from listing the same mailboxes twice.
        out.clear();
        auto r = s.run({"UPDATE `runs_under_way` SET `unclean_stops` = `unclean_stops` + 1, `started_at` = 0 "
                        "WHERE `owner` = ? AND `started_at` <> 0 RETURNING `user_id`, `unclean_stops`",
                        {SqlArg::of(owner)}, Mode::Rows, [&](const Row& row) -> Status {
                            out.push_back({static_cast<std::uint64_t>(intCol(row, 0)), intCol(row, 1)});
                            return {};
                        }});
        if (!r) return fail(r.error());
        return {};
    });
    if (!st) return wrapFail("failed to settle the runs under way", st.error());
    return out;
}

// Looks at the rows of all owners, whether or not a run is going. The caller picks the threshold,
// but endRun keeps rows only from 2 stops up, so a mailbox with 1 vanishes after a run that ends.
Result<std::vector<std::uint64_t>> Database::mailboxesSetAside(std::int64_t minStops) {
    std::vector<std::uint64_t> out;
    auto r = backend_->read({"SELECT `user_id` FROM `runs_under_way` WHERE `unclean_stops` >= ?",
                             {SqlArg::of(minStops)}, Mode::Rows, [&](const Row& row) -> Status {
                                 out.push_back(static_cast<std::uint64_t>(intCol(row, 0)));
                                 return {};
                             }});
    if (!r) return wrapFail("failed to read the mailboxes set aside", r.error());
    return out;
}

// Removes the row whatever its owner or count, so the next beginRun returns 0. With no row there
// it still succeeds.
Status Database::forgetRunsUnderWay(std::uint64_t userID) {
    auto st = backend_->write1([&](Session& s) -> Status {
        auto r = s.run({"DELETE FROM `runs_under_way` WHERE `user_id` = ?", {idArg(userID)}});
        if (!r) return fail(r.error());
        return {};
    });
    if (!st) return wrapFail("failed to forget the runs under way", st.error());
    return {};
}

}  // namespace quillet::db
