// The owner's mail about a stopped mailbox: its state on the mailbox's
// health row (trouble_since, owner_told_at, owner_told_kind). Claims are
// conditional updates, so of several instances only one sends each mail.
#include "db/backend.hpp"
#include "db/columns.hpp"
#include "db/database.hpp"

namespace quillet::db {

namespace {

// kindArg and kindCol keep a kind beside an error text; the told kind has none.
constexpr const char* kTold = "told";

// Runs on the caller's session, so it sees the changes that write has made so far. Without a
// health row the times stay unset, and for a deleted user the email stays empty; neither is an
// error.
Status readNoticeState(Session& s, std::uint64_t userID, OwnerNoticeState& out) {
    // The row callbacks do not run when nothing matches, so values from an earlier run of the same
    // write would otherwise remain.
    out = {};
    auto r = s.run({"SELECT `trouble_since`,`owner_told_at`,`owner_told_kind` FROM `mailbox_health` WHERE `user_id` = ?",
                    {idArg(userID)}, Mode::Rows, [&](const Row& row) -> Status {
                        auto since = optTimeCol(row, 0);
                        if (!since) return fail(since.error());
                        auto told = optTimeCol(row, 1);
                        if (!told) return fail(told.error());
                        out.TroubleSince = *since;
                        out.ToldAt = *told;
                        // The told kind has meaning only beside a told time; without one it is
                        // reported as None.
                        out.ToldKind = out.ToldAt ? kindCol(row, 2, kTold) : ErrorKind::None;
                        return {};
                    }});
    if (!r) return fail(r.error());
    auto e = s.run({"SELECT `email` FROM `users` WHERE `id` = ? AND `deleted_at` IS NULL", {idArg(userID)}, Mode::Rows,
                    [&](const Row& row) -> Status {
                        out.Email = textCol(row, 0);
                        return {};
                    }});
    if (!e) return fail(e.error());
    return {};
}

}  // namespace

// Only an unset start is filled in, so trouble noted at 10:00 and again at 10:05 keeps 10:00. The
// state is read back in the same write and so includes the start just set.
Result<OwnerNoticeState> Database::noteMailboxTrouble(std::uint64_t userID) {
    OwnerNoticeState state;
    auto st = backend_->write1([&](Session& s) -> Status {
        auto r = s.run({"UPDATE `mailbox_health` SET `trouble_since` = ? WHERE `user_id` = ? AND `trouble_since` IS NULL",
                        {timeArg(Time::now()), idArg(userID)}});
        if (!r) return fail(r.error());
        return readNoticeState(s, userID, state);
    });
    if (!st) return wrapFail("failed to note the mailbox's trouble", st.error());
    return state;
}

// Succeeds for one caller per stretch of trouble, and only while trouble is noted. If two
// instances try, the first changes one row and gets true; the second finds owner_told_at set,
// changes none and gets false.
Result<bool> Database::claimTroubleNotice(std::uint64_t userID, ErrorKind kind) {
    bool claimed = false;
    auto st = backend_->write1([&](Session& s) -> Status {
        auto r = s.run({"UPDATE `mailbox_health` SET `owner_told_at` = ?, `owner_told_kind` = ? WHERE `user_id` = ? "
                        "AND `owner_told_at` IS NULL AND `trouble_since` IS NOT NULL",
                        {timeArg(Time::now()), kindArg(kTold, kind), idArg(userID)}});
        if (!r) return fail(r.error());
        claimed = r->rows == 1;
        return {};
    });
    if (!st) return wrapFail("failed to claim the owner's notice", st.error());
    return claimed;
}

// Gives a claim back. trouble_since is left alone, so a later claimTroubleNotice can succeed
// within the same stretch.
Status Database::releaseTroubleNotice(std::uint64_t userID) {
    auto st = backend_->write1([&](Session& s) -> Status {
        auto r = s.run({"UPDATE `mailbox_health` SET `owner_told_at` = NULL, `owner_told_kind` = NULL WHERE `user_id` = ?",
                        {idArg(userID)}});
        if (!r) return fail(r.error());
        return {};
    });
    if (!st) return wrapFail("failed to release the owner's notice", st.error());
    return {};
}

// Returns the state from before the end, so the caller can still see since when there was trouble
// and whether the owner had been told.
Result<OwnerNoticeState> Database::endMailboxTrouble(std::uint64_t userID) {
    OwnerNoticeState before;
    // Most runs end a mailbox that works: one read, no write for them.
    bool troubled = false;
    // Either column alone is enough to need clearing. This read is outside the write below, so
    // things may change in between, and the updates there check their own conditions again.
    auto quiet = backend_->read({"SELECT 1 FROM `mailbox_health` WHERE `user_id` = ? AND (`trouble_since` IS NOT NULL "
                                 "OR `owner_told_at` IS NOT NULL)",
                                 {idArg(userID)}, Mode::Rows, [&](const Row&) -> Status {
                                     troubled = true;
                                     return {};
                                 }});
    if (!quiet) return wrapFail("failed to end the mailbox's trouble", quiet.error());
    // The state is still at its defaults here, without even the email filled in.
    if (!troubled) return before;
    auto st = backend_->write1([&](Session& s) -> Status {
        // The read has to come before the updates, which erase the very values to be returned.
        if (auto read = readNoticeState(s, userID, before); !read) return read;
        // Only the update that clears a told owner reports it: another
        // instance's end of the same stretch finds nothing told.
        auto r = s.run({"UPDATE `mailbox_health` SET `owner_told_at` = NULL, `owner_told_kind` = NULL WHERE "
                        "`user_id` = ? AND `owner_told_at` IS NOT NULL",
                        {idArg(userID)}});
        if (!r) return fail(r.error());
        // Only ToldAt is taken back; the start, the kind and the email stay as read. ToldAt is
        // therefore the field that says whether this call ended a told stretch.
        if (r->rows != 1) before.ToldAt.reset();
        // This is an update of its own because trouble can be noted without the owner having been
        // told, and the update above skips such a row.
        auto c = s.run({"UPDATE `mailbox_health` SET `trouble_since` = NULL WHERE `user_id` = ? AND `trouble_since` IS "
                        "NOT NULL",
                        {idArg(userID)}});
        if (!c) return fail(c.error());
        return {};
    });
    if (!st) return wrapFail("failed to end the mailbox's trouble", st.error());
    return before;
}

}  // namespace quillet::db
