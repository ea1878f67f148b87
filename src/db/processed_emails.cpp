// The queries of table processed_emails: one record per attempt at a
// message, only ever inserted (each also moves the message's state,
// message_states.cpp), and the per-user statistics over them.
#include <fmt/format.h>

#include "db/backend.hpp"
#include "db/columns.hpp"
#include "db/database.hpp"
#include "db/writes.hpp"

namespace quillet::db {

// Builds the write and runs nothing itself: the insert happens when the backend calls the result
// with a session. The record is captured by reference, so it must stay alive and in place until
// then, and it receives its new row id through that reference.
WriteFn insertProcessedEmailWrite(ProcessedEmail& email) {
    return [&email](Session& s) -> Status {
        auto r = s.run(
            {"INSERT INTO `processed_emails` (`user_id`,`message_id`,`uid`,`from`,`subject`,`received_date`,"
             "`classified_folder`,`confidence_score`,`ai_response`,`moved`,`test_mode`,`error`,`processed_at`,"
             "`error_kind`,`ai_fingerprint`,`retry_at`,`corrected_from`,`sender_name`) "
             "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
             {idArg(email.UserID), SqlArg::of(email.MessageID), SqlArg::of(std::int64_t(email.UID)),
              SqlArg::of(email.From), SqlArg::of(email.Subject), timeArg(email.ReceivedDate),
              SqlArg::of(email.ClassifiedFolder), SqlArg::of(email.ConfidenceScore), SqlArg::of(email.AIResponse),
              boolArg(email.Moved), boolArg(email.TestMode), SqlArg::of(email.Error), timeArg(email.ProcessedAt),
              kindArg(email.Error, email.Kind), SqlArg::of(email.AIFingerprint), timeArg(email.RetryAt),
              SqlArg::of(email.CorrectedFrom), SqlArg::of(email.SenderName)}});
        if (!r) return fail(r.error());
        // Set before the state write is built, so that one gets a record already carrying its row
        // id.
        email.ID = static_cast<std::uint64_t>(r->lastId);
        // The message's state moves in the record's own commit.
        return messageStateWrite(email)(s);
    };
}

Status Database::CreateProcessedEmail(ProcessedEmail& email) {
    email.ProcessedAt = Time::now();
    // Opened before the write starts, so that a first read of this user's view running meanwhile
    // is not kept. If the function returns early on a failure, the bracket closes without a change
    // and the kept view is dropped.
    ViewWrite view = viewWrite(cache_.get(), email.UserID);
    // Filled inside the write with the message's earlier state, and asked for only where a cache
    // exists to use it.
    std::optional<RecordState> before;
    auto st = backend_->write1(insertProcessedEmailWrite(email, cache_ ? &before : nullptr));
    if (!st) return wrapFail(kCreateRecordFailed, st.error());
    applyRecord(view, email, before);
    return {};
}

namespace {

// Matches outcomes to writes by position: 0 is the record, 1 the UID. Callers must queue their
// writes in that order. Either half can fail alone, each with its own message.
RecordAndUID recordAndUIDOutcome(const std::vector<Status>& out) {
    RecordAndUID r;
    // Any other count, such as the empty list wait() passes when it holds no writes, is reported
    // as failure of both halves, so a missing outcome is never taken for success.
    if (out.size() != 2) {
        r.record = wrapFail(kCreateRecordFailed, quillet::Error("no outcome"));
        r.uid = wrapFail(kUpdateUIDFailed, quillet::Error("no outcome"));
        return r;
    }
    if (!out[0]) r.record = wrapFail(kCreateRecordFailed, out[0].error());
    if (!out[1]) r.uid = wrapFail(kUpdateUIDFailed, out[1].error());
    return r;
}

}  // namespace

RecordAndUID Database::createProcessedEmailAndUpdateUID(ProcessedEmail& email, std::uint64_t userID,
                                                        std::uint32_t uid) {
    email.ProcessedAt = Time::now();
    ViewWrite view = viewWrite(cache_.get(), email.UserID);
    std::optional<RecordState> before;
    std::vector<WriteFn> writes;
    writes.push_back(insertProcessedEmailWrite(email, cache_ ? &before : nullptr));
    writes.push_back(updateLastProcessedUIDWrite(userID, uid));
    auto out = backend_->write(std::move(writes));
    // Depends on the record's outcome alone: a failed UID update does not stop the view from
    // taking in a committed record.
    if (out[0]) applyRecord(view, email, before);
    return recordAndUIDOutcome(out);
}

// The kept view's bracket of a record handed over: open from the hand-over
// until its commit, whose outcome it applies.
struct KeptViewUpdate {
    // Optional so that the bracket can be closed by reset() at the commit, while this struct lives
    // on in the PendingRecord.
    std::optional<ViewWrite> view;
    std::optional<RecordState> before;
};

// Queues the same two writes without waiting for them; the caller gets their outcome later from
// PendingRecord::wait(). The record is taken by value because it has to outlive this call.
PendingRecord Database::startProcessedEmailAndUpdateUID(ProcessedEmail email, std::uint64_t userID,
                                                        std::uint32_t uid, std::uint64_t intentID) {
    PendingRecord p;
    // Held on the heap, like the bracket below, because the queued writes and the callback keep
    // references to both. Moving the PendingRecord moves only the pointers, so the addresses stay
    // valid.
    p.email_ = std::make_unique<ProcessedEmail>(std::move(email));
    p.kept_ = std::make_unique<KeptViewUpdate>();
    ProcessedEmail& e = *p.email_;
    KeptViewUpdate& kept = *p.kept_;
    e.ProcessedAt = Time::now();
    kept.view.emplace(viewWrite(cache_.get(), e.UserID));
    std::vector<WriteFn> writes;
    // The intent is completed by wrapping the insert, not by a third write, so the outcomes stay
    // the two that recordAndUIDOutcome expects.
    writes.push_back(completeIntentWrite(insertProcessedEmailWrite(e, cache_ ? &kept.before : nullptr), userID,
                                         intentID));
    writes.push_back(updateLastProcessedUIDWrite(userID, uid));
    // Applied by the committing thread at once, so the bracket does not
    // stay open until the worker takes the outcome a message later.
    p.writes_ = backend_->writeLater(std::move(writes), [&e, &kept](const std::vector<Status>& out) {
        if (!out.empty() && out[0]) applyRecord(*kept.view, e, kept.before);
        // Closes the bracket on success and failure alike. With no change applied, this drops the
        // kept view, and the next request reads it from the database.
        kept.view.reset();
    });
    return p;
}

// Defaulted here and not where the class is declared, since destroying kept_ needs the full
// KeptViewUpdate, which is defined only in this file.
PendingRecord::PendingRecord() = default;
PendingRecord::PendingRecord(PendingRecord&&) noexcept = default;
PendingRecord::~PendingRecord() = default;

PendingRecord& PendingRecord::operator=(PendingRecord&& other) noexcept {
    // Without this check, assigning an object to itself would drop its own writes.
    if (this != &other) {
        writes_.reset();  // the old writes still refer to the old record
        kept_ = std::move(other.kept_);
        email_ = std::move(other.email_);
        writes_ = std::move(other.writes_);
    }
    return *this;
}

RecordAndUID PendingRecord::wait() {
    // True for a default-constructed object and after an earlier wait(); both halves then fail
    // with "no outcome".
    if (!writes_) return recordAndUIDOutcome({});
    auto out = writes_->wait();
    // The outcome can be taken once; a second wait() does not return it again.
    writes_.reset();
    return recordAndUIDOutcome(out);
}

// Counts records, not messages: a message attempted three times with the same folder adds 3 to it.
// The folders come in no set order, and a user without records gets an empty list.
Result<std::vector<FolderCount>> Database::GetFolderCounts(std::uint64_t userID) {
    std::vector<FolderCount> counts;
    auto r = backend_->read({"SELECT `classified_folder` AS `folder`, count(*) AS `count` FROM `processed_emails` "
                             "WHERE `user_id` = ? GROUP BY `classified_folder`",
                             {idArg(userID)}, Mode::Rows, [&](const Row& row) -> Status {
                                 counts.push_back({textCol(row, 0), intCol(row, 1)});
                                 return {};
                             }});
    if (!r) return wrapFail("failed to get folder counts", r.error());
    return counts;
}

// An aggregate without GROUP BY yields one row even when nothing matches, so a user without
// records gets 0 and not a NotFound error.
Result<std::int64_t> Database::GetTotalProcessed(std::uint64_t userID) {
    std::int64_t total = 0;
    auto r = backend_->read({"SELECT count(*) FROM `processed_emails` WHERE `user_id` = ?", {idArg(userID)},
                             Mode::SingleRow, [&](const Row& row) -> Status {
                                 total = intCol(row, 0);
                                 return {};
                             }});
    if (!r) return wrapFail("failed to get total processed count", r.error());
    return total;
}

// Gives an empty optional for a user without records, so callers can tell "never processed" from a
// failed read.
Result<std::optional<Time>> Database::GetLastProcessedTime(std::uint64_t userID) {
    std::optional<Time> last;
    auto r = backend_->read({"SELECT `processed_at` FROM `processed_emails` WHERE `user_id` = ? "
                             "ORDER BY `processed_at` DESC, `id` LIMIT 1",
                             {idArg(userID)}, Mode::SingleRow, [&](const Row& row) -> Status {
                                 auto t = optTimeCol(row, 0);
                                 if (!t) return fail(t.error());
                                 last = *t;
                                 return {};
                             }});
    if (!r) {
        // A single-row read that finds no row reports NotFound, which here is an ordinary answer.
        if (r.error().is(ErrorKind::NotFound)) return std::optional<Time>();
        return wrapFail("failed to get last processed time", r.error());
    }
    return last;
}

// One settled record is enough, whatever the others say: a failed attempt followed by one without
// an error gives true, the failed attempt alone false. A moved message counts as settled even if
// its record has an error. Test mode is not looked at, so a test record without an error settles
// the message too.
Result<bool> Database::hasSettledRecord(std::uint64_t userID, const std::string& messageID) {
    // An empty id identifies no message; looked up, it would match any other record of the user
    // stored without one.
    if (messageID.empty()) return false;
    // Answered from the message_id index; a record with an error is a
    // failure, which a later run may try again.
    bool found = false;
    auto r = backend_->read({"SELECT EXISTS (SELECT 1 FROM `processed_emails` WHERE `message_id` = ? AND "
                             "`user_id` = ? AND (`moved` = TRUE OR `error` IS NULL OR `error` = ''))",
                             {SqlArg::of(messageID), idArg(userID)}, Mode::SingleRow, [&](const Row& row) -> Status {
                                 found = intCol(row, 0) != 0;
                                 return {};
                             }});
    if (!r) return wrapFail("failed to look up earlier records", r.error());
    return found;
}

}  // namespace quillet::db
