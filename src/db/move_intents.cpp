// The queries of table move_intents: a move about to be made, written
// before the message is moved and removed with the record of its outcome.
#include "db/backend.hpp"
#include "db/columns.hpp"
#include "db/database.hpp"
#include "db/read_cache.hpp"
#include "db/writes.hpp"

namespace quillet::db {
namespace {

// Builds the delete without running it, so it can stand alone or be joined to another write. The
// user id in the condition means an intent of another user is left untouched. The count of deleted
// rows is not looked at, so dropping an intent that is already gone succeeds.
WriteFn dropIntentWrite(std::uint64_t userID, std::uint64_t intentID) {
    return [userID, intentID](Session& s) -> Status {
        auto r = s.run({"DELETE FROM `move_intents` WHERE `id` = ? AND `user_id` = ?", {idArg(intentID), idArg(userID)}});
        if (!r) return fail(r.error());
        return {};
    };
}

}  // namespace

// Joins the record of an outcome and the removal of its intent into one write on one session. An
// intentID of 0 stands for no intent, and the record's write is then handed back unchanged.
WriteFn completeIntentWrite(WriteFn record, std::uint64_t userID, std::uint64_t intentID) {
    if (intentID == 0) return record;
    return [record = std::move(record), drop = dropIntentWrite(userID, intentID)](Session& s) -> Status {
        // When the record fails, the delete does not run and the error fails the joined write, so
        // the intent is still there to be found by getMoveIntents.
        if (auto st = record(s); !st) return st;
        return drop(s);
    };
}

namespace {

Status insertIntent(Session& s, MoveIntent& intent) {
    auto r = s.run({"INSERT INTO `move_intents` (`user_id`,`uid_validity`,`uid`,`message_id`,`target_folder`,"
                    "`confidence_score`,`ai_response`,`from`,`subject`,`received_date`,`created_at`) "
                    "VALUES (?,?,?,?,?,?,?,?,?,?,?)",
                    {idArg(intent.UserID), SqlArg::of(std::int64_t(intent.UIDValidity)),
                     SqlArg::of(std::int64_t(intent.UID)), SqlArg::of(intent.MessageID), SqlArg::of(intent.Folder),
                     SqlArg::of(intent.ConfidenceScore), SqlArg::of(intent.AIResponse), SqlArg::of(intent.From),
                     SqlArg::of(intent.Subject), timeArg(intent.ReceivedDate), timeArg(intent.CreatedAt)}});
    if (!r) return fail(r.error());
    // The id is set while the write is still open, so it counts only once the whole write has
    // succeeded.
    intent.ID = static_cast<std::uint64_t>(r->lastId);
    return {};
}

}  // namespace

Status Database::writeMoveIntent(MoveIntent& intent) {
    intent.CreatedAt = Time::now();
    auto st = backend_->write1([&intent](Session& s) -> Status { return insertIntent(s, intent); });
    if (!st) return wrapFail("failed to record the move about to be made", st.error());
    return {};
}

Status Database::WriteMoveIntents(std::vector<MoveIntent>& intents) {
    const Time now = Time::now();
    // One time is taken before the write, so the intents of one call share it, and it stays the
    // same if the write is run again.
    for (auto& i : intents) i.CreatedAt = now;
    auto st = backend_->write1([&intents](Session& s) -> Status {
        for (auto& i : intents) {
            // The first failure ends the loop and fails the write as a whole, so a batch is not
            // recorded in part.
            if (auto ok = insertIntent(s, i); !ok) return ok;
        }
        return {};
    });
    if (!st) {
        // Inserts ahead of the failing one have already set their ids, though their rows were not
        // kept. With three intents and a failure on the third, the first two would otherwise carry
        // ids of rows that do not exist.
        for (auto& i : intents) i.ID = 0;
        return wrapFail("failed to record the moves about to be made", st.error());
    }
    return {};
}

// Completing a move deletes its intent, so the rows found here are moves with no recorded outcome,
// lowest id first. The column numbers below follow the order of the SELECT list and must change
// with it.
Result<std::vector<MoveIntent>> Database::getMoveIntents(std::uint64_t userID) {
    std::vector<MoveIntent> out;
    auto r = backend_->read(
        {"SELECT `id`,`user_id`,`uid_validity`,`uid`,`message_id`,`target_folder`,`confidence_score`,`ai_response`,"
         "`from`,`subject`,`received_date`,`created_at` FROM `move_intents` WHERE `user_id` = ? ORDER BY `id`",
         {idArg(userID)}, Mode::Rows, [&](const Row& row) -> Status {
             MoveIntent i;
             i.ID = static_cast<std::uint64_t>(intCol(row, 0));
             i.UserID = static_cast<std::uint64_t>(intCol(row, 1));
             // The insert binds these two as 64-bit integers, so a UID such as 4000000000 is
             // stored as a positive number and fits back into 32 bits here.
             i.UIDValidity = static_cast<std::uint32_t>(intCol(row, 2));
             i.UID = static_cast<std::uint32_t>(intCol(row, 3));
             i.MessageID = textCol(row, 4);
             i.Folder = textCol(row, 5);
             i.ConfidenceScore = intCol(row, 6);
             i.AIResponse = textCol(row, 7);
             i.From = textCol(row, 8);
             i.Subject = textCol(row, 9);
             auto received = optTimeCol(row, 10);
             if (!received) return fail(received.error());
             // A missing time is no error and leaves the field at its default; only a failed read
             // of the column ends the query.
             if (*received) i.ReceivedDate = **received;
             auto created = optTimeCol(row, 11);
             if (!created) return fail(created.error());
             if (*created) i.CreatedAt = **created;
             out.push_back(std::move(i));
             return {};
         }});
    if (!r) return wrapFail("failed to read the moves without an outcome", r.error());
    return out;
}

Status Database::dropMoveIntent(std::uint64_t userID, std::uint64_t intentID) {
    auto st = backend_->write1(dropIntentWrite(userID, intentID));
    if (!st) return wrapFail("failed to drop the move intent", st.error());
    return {};
}

// Records the outcome, removes the intent and, if uid is given, updates the last processed UID,
// all in one write that succeeds or fails together. The cached view is changed only after that
// write has succeeded.
Status Database::completeMoveIntent(ProcessedEmail& record, std::uint64_t intentID, std::optional<std::uint32_t> uid) {
    record.ProcessedAt = Time::now();
    ViewWrite view = viewWrite(cache_.get(), record.UserID);
    std::optional<RecordState> before;
    // The earlier state of the record is asked for only when there is a cache to bring up to date.
    WriteFn write = completeIntentWrite(insertProcessedEmailWrite(record, cache_ ? &before : nullptr), record.UserID,
                                        intentID);
    if (uid) {
        // The UID goes last, so it is not updated for a message whose record or intent removal
        // failed.
        write = [write = std::move(write), uidWrite = updateLastProcessedUIDWrite(record.UserID, *uid)](Session& s) -> Status {
            if (auto st = write(s); !st) return st;
            return uidWrite(s);
        };
    }
    auto st = backend_->write1(std::move(write));
    if (!st) return wrapFail(kCreateRecordFailed, st.error());
    applyRecord(view, record, before);
    return {};
}

}  // namespace quillet::db
