// The activity queries: the messages as the activity page lists them (one
// row each, from message_states, with its records underneath), and the
// counts by state (a message is tried, retried and corrected under one
// Message-ID, so counting records would count it several times).
#include <unordered_map>

#include <fmt/format.h>

#include "db/backend.hpp"
#include "db/columns.hpp"
#include "db/database.hpp"
#include "db/read_cache.hpp"
#include "db/writes.hpp"

namespace quillet::db {
namespace {

// Reads go out as one statement each through backend_->read, with a callback that turns rows into
// records, counts or retry items, and a failure comes back wrapped with what was being read. Whole
// records pass through readRecord, which picks columns by position, so this list, its aliased twin
// kRecordColumnsP and the indexes in readRecord have to change together. recordCorrection is the
// one write: it appends a record, brings the message's state row up to date in the same atomic
// unit, and touches the cached view after the write succeeded. The other methods keep nothing
// between calls.
constexpr const char* kRecordColumns =
    "`id`,`user_id`,`message_id`,`uid`,`from`,`subject`,`received_date`,`classified_folder`,"
    "`confidence_score`,`ai_response`,`moved`,`test_mode`,`error`,`processed_at`,`corrected_from`,`error_kind`,"
    "`ai_fingerprint`,`retry_at`,`sender_name`";

// The message a record belongs to: its Message-ID, or its INBOX UID when it
// came without one.
constexpr const char* kMessageKey = "CASE WHEN `message_id` <> '' THEN `message_id` ELSE 'uid:' || `uid` END";

// The record columns of a processed_emails row aliased p, beside message_states s.
constexpr const char* kRecordColumnsP =
    "p.`id`,p.`user_id`,p.`message_id`,p.`uid`,p.`from`,p.`subject`,p.`received_date`,p.`classified_folder`,"
    "p.`confidence_score`,p.`ai_response`,p.`moved`,p.`test_mode`,p.`error`,p.`processed_at`,p.`corrected_from`,"
    "p.`error_kind`,p.`ai_fingerprint`,p.`retry_at`,p.`sender_name`";

// Builds a record from a row whose first 19 columns are those of kRecordColumns, in that order: 0
// is `id`, 18 is `sender_name`. A query may add columns of its own from 19 on, as getActivity does
// with `tries`. A time that cannot be read fails the whole record.
Result<ProcessedEmail> readRecord(const Row& row) {
    ProcessedEmail e;
    e.ID = static_cast<std::uint64_t>(intCol(row, 0));
    e.UserID = static_cast<std::uint64_t>(intCol(row, 1));
    e.MessageID = textCol(row, 2);
    e.UID = static_cast<std::uint32_t>(intCol(row, 3));
    e.From = textCol(row, 4);
    e.Subject = textCol(row, 5);
    auto received = timeCol(row, 6);
    if (!received) return fail(received.error());
    e.ReceivedDate = *received;
    e.ClassifiedFolder = textCol(row, 7);
    e.ConfidenceScore = intCol(row, 8);
    e.AIResponse = textCol(row, 9);
    e.Moved = boolCol(row, 10);
    e.TestMode = boolCol(row, 11);
    e.Error = textCol(row, 12);
    auto processed = timeCol(row, 13);
    if (!processed) return fail(processed.error());
    e.ProcessedAt = *processed;
    e.CorrectedFrom = textCol(row, 14);
    // The kind is read with the error text beside it, so e.Error has to be filled from column 12
    // before this line.
    e.Kind = kindCol(row, 15, e.Error);
    e.AIFingerprint = textCol(row, 16);
    // Unlike the two times above, this one may be absent: the record then carries no retry time,
    // which is not an error.
    auto retryAt = optTimeCol(row, 17);
    if (!retryAt) return fail(retryAt.error());
    e.RetryAt = *retryAt;
    e.SenderName = textCol(row, 18);
    return e;
}

// The callback keeps a reference to out, so the vector must outlive the read it is given to.
// Records are appended in the order the statement returns them.
RowFn collect(std::vector<ProcessedEmail>& out) {
    return [&out](const Row& row) -> Status {
        auto r = readRecord(row);
        if (!r) return fail(r.error());
        out.push_back(std::move(*r));
        return {};
    };
}

// A LIKE pattern matching text that contains q; \ escapes the wildcards.
std::string containsPattern(std::string_view q) {
    // Searching for "50%_a" gives "%50\%\_a%": the outer wildcards allow text on both sides, the
    // inner ones match literally. The backslash is escaped too, since the queries name it in their
    // ESCAPE clause.
    std::string p = "%";
    for (char c : q) {
        if (c == '%' || c == '_' || c == '\\') p += '\\';
        p += c;
    }
    p += '%';
    return p;
}

}  // namespace

// The order of the tests decides: an error wins over everything, so a failed message without a
// folder is Failed and not Gone.
MessageState stateOf(const ProcessedEmail& e) {
    if (!e.Error.empty()) return MessageState::Failed;
    // No folder: the message left INBOX by other hands before it was filed.
    if (e.ClassifiedFolder.empty()) return MessageState::Gone;
    // A record made in test mode counts as Test while the message stayed where it was; with Moved
    // set as well it is Moved.
    if (e.TestMode && !e.Moved) return MessageState::Test;
    return MessageState::Moved;
}

// Works in three reads: the number of matching messages, the requested page of them, and every
// record of the messages on that page. In the result, records, tries and attempts run in parallel,
// so index i means the same message in all three.
Result<ActivityPage> Database::getActivity(std::uint64_t userID, const ActivityFilter& filter, std::int64_t limit,
                                           std::int64_t offset) {
    // One row per message: its state joined to its latest record.
    std::string where = "s.`user_id` = ?";
    // Arguments are bound by position, so each condition added to where must push its values in
    // the same step and in the order of its placeholders.
    std::vector<SqlArg> args{idArg(userID)};
    if (!filter.folder.empty()) {
        where += " AND s.`folder` = ?";
        args.push_back(SqlArg::of(filter.folder));
    }
    if (filter.state) {
        where += " AND s.`state` = ?";
        args.push_back(SqlArg::of(std::string(stateName(*filter.state))));
    }
    if (!filter.query.empty()) {
        where += " AND (p.`from` LIKE ? ESCAPE '\\' OR p.`subject` LIKE ? ESCAPE '\\' OR "
                 "p.`sender_name` LIKE ? ESCAPE '\\')";
        // The condition has three placeholders, one each for sender address, subject and sender
        // name, so the same pattern is bound three times.
        for (int i = 0; i < 3; ++i) args.push_back(SqlArg::of(containsPattern(filter.query)));
    }
    // Shared by the count and the list so that both see the same messages. The count needs the
    // join too, because the text search looks at columns of p.
    constexpr const char* kFrom = "`message_states` s JOIN `processed_emails` p ON p.`id` = s.`record_id`";

    ActivityPage page;
    auto total = backend_->read({fmt::format("SELECT count(*) FROM {} WHERE {}", kFrom, where), args,
                                 Mode::SingleRow, [&](const Row& row) -> Status {
                                     page.total = intCol(row, 0);
                                     return {};
                                 }});
    if (!total) return wrapFail("failed to read activity", total.error());

    // The filter's arguments are copied and limit and offset go last, matching LIMIT ? OFFSET ? at
    // the end of the statement.
    auto listArgs = args;
    listArgs.push_back(SqlArg::of(limit));
    listArgs.push_back(SqlArg::of(offset));
    auto r = backend_->read({fmt::format("SELECT {}, s.`tries` FROM {} WHERE {} ORDER BY s.`record_id` DESC "
                                         "LIMIT ? OFFSET ?",
                                         kRecordColumnsP, kFrom, where),
                             listArgs, Mode::Rows, [&](const Row& row) -> Status {
                                 auto rec = readRecord(row);
                                 if (!rec) return fail(rec.error());
                                 page.records.push_back(std::move(*rec));
                                 page.tries.push_back(intCol(row, 19));  // after the record's columns
                                 return {};
                             }});
    if (!r) return wrapFail("failed to read activity", r.error());

    // Their attempts, in one read: found by the message_id index (a
    // message without one by its key among the records without).
    page.attempts.resize(page.records.size());
    // Leaves after attempts has been sized and before the last read, whose key list would
    // otherwise be an empty IN ().
    if (page.records.empty()) return page;
    std::unordered_map<std::string, std::size_t> at;
    std::string ids, keys;
    std::vector<SqlArg> attemptArgs{idArg(userID)};
    for (std::size_t i = 0; i < page.records.size(); ++i) {
        // Maps a message's key to its place on the page, so that the attempts, which arrive mixed,
        // can be handed to their message.
        at.emplace(messageKey(page.records[i]), i);
        // The trailing comma is meant: the statement closes the list with '', so two messages give
        // IN (?,?,''). That last entry lets in the records without a Message-ID, which the key
        // condition then narrows down.
        ids += "?,";
        attemptArgs.push_back(SqlArg::of(page.records[i].MessageID));
    }
    // A second loop, because the statement has all Message-ID placeholders before all key
    // placeholders. For "<a@x>" and a message without an ID at UID 7, the values after the user
    // are "<a@x>", "", "<a@x>", "uid:7".
    for (std::size_t i = 0; i < page.records.size(); ++i) {
        keys += i == 0 ? "?" : ",?";
        attemptArgs.push_back(SqlArg::of(messageKey(page.records[i])));
    }
    std::vector<ProcessedEmail> attempts;
    auto a = backend_->read({fmt::format("SELECT {} FROM `processed_emails` WHERE `user_id` = ? AND `message_id` IN "
                                         "({}'') AND {} IN ({}) ORDER BY `id` DESC",
                                         kRecordColumns, ids, kMessageKey, keys),
                             attemptArgs, Mode::Rows, collect(attempts)});
    if (!a) return wrapFail("failed to read activity", a.error());
    for (auto& e : attempts) {
        // The read returns the highest record id first and this loop keeps that order, so each
        // message's attempts run from newest to oldest, the listed record among them.
        if (auto it = at.find(messageKey(e)); it != at.end()) page.attempts[it->second].push_back(std::move(e));
    }
    return page;
}

// The user is part of the condition, so an id that belongs to another user gives the same "not
// found" as one that does not exist.
Result<ProcessedEmail> Database::getProcessedEmail(std::uint64_t userID, std::uint64_t recordID) {
    std::vector<ProcessedEmail> found;
    auto r = backend_->read({fmt::format("SELECT {} FROM `processed_emails` WHERE `id` = ? AND `user_id` = ?",
                                         kRecordColumns),
                             {idArg(recordID), idArg(userID)}, Mode::SingleRow, collect(found)});
    if (!r) return wrapFail("processed email not found", r.error());
    // SingleRow turns an empty result into an error, so found has its one record here.
    return std::move(found.front());
}

// Returns each record, not one per message, in the order of insertion by id; a user without
// records gets an empty list.
Result<std::vector<ProcessedEmail>> Database::getAllProcessedEmails(std::uint64_t userID) {
    std::vector<ProcessedEmail> found;
    auto r = backend_->read({fmt::format("SELECT {} FROM `processed_emails` WHERE `user_id` = ? ORDER BY `id`",
                                         kRecordColumns),
                             {idArg(userID)}, Mode::Rows, collect(found)});
    if (!r) return wrapFail("failed to read the records", r.error());
    return found;
}

// Appends the correction as a new record and leaves earlier ones as they are. The caller's email
// is changed: ProcessedAt is set to now even if the write fails, and ID becomes the new row's.
Status Database::recordCorrection(ProcessedEmail& email) {
    email.ProcessedAt = Time::now();
    ViewWrite view = viewWrite(cache_.get(), email.UserID);
    std::optional<RecordState> before;
    // Without a cache there is no view to adjust, so lookup stays empty, the write skips it and
    // before remains unset.
    const WriteFn lookup = cache_ ? latestStateWrite(email, before) : WriteFn();
    auto st = backend_->write1([&](Session& s) -> Status {
        if (lookup) {
            // Has to run ahead of the insert and the state update, as it reports the message's
            // state from before this correction.
            if (auto found = lookup(s); !found) return found;
        }
        // substr(5) cuts the leading "`id`," from the column list, since the engine assigns the
        // id. The 18 columns left match the 18 placeholders and the values below, one for one and
        // in order.
        auto r = s.run(
            {fmt::format("INSERT INTO `processed_emails` ({}) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                         std::string_view(kRecordColumns).substr(5)),
             {idArg(email.UserID), SqlArg::of(email.MessageID), SqlArg::of(std::int64_t(email.UID)),
              SqlArg::of(email.From), SqlArg::of(email.Subject), timeArg(email.ReceivedDate),
              SqlArg::of(email.ClassifiedFolder), SqlArg::of(email.ConfidenceScore), SqlArg::of(email.AIResponse),
              boolArg(email.Moved), boolArg(email.TestMode), SqlArg::of(email.Error), timeArg(email.ProcessedAt),
              SqlArg::of(email.CorrectedFrom), kindArg(email.Error, email.Kind), SqlArg::of(email.AIFingerprint),
              timeArg(email.RetryAt), SqlArg::of(email.SenderName)}});
        if (!r) return fail(r.error());
        // Assigned rather than accumulated, as the engine may run the write again before it
        // commits. It also comes before messageStateWrite, which is given the record with its new
        // id.
        email.ID = static_cast<std::uint64_t>(r->lastId);
        return messageStateWrite(email)(s);
    });
    if (!st) return wrapFail("failed to record correction", st.error());
    // Reached after the write has succeeded, so a failed correction never shows in the cached
    // view.
    applyRecord(view, email, before);
    return {};
}

// Uses just the user and the message key of the given record, not its id, so an older attempt
// leads to the newest one. The bound key must be spelled as kMessageKey builds it: UID 42 without
// a Message-ID is "uid:42".
Result<ProcessedEmail> Database::getLatestRecordOf(const ProcessedEmail& record) {
    std::vector<ProcessedEmail> found;
    auto r = backend_->read({fmt::format("SELECT {} FROM `processed_emails` WHERE `user_id` = ? AND {} = ? "
                                         "ORDER BY `id` DESC LIMIT 1",
                                         kRecordColumns, kMessageKey),
                             {idArg(record.UserID),
                              SqlArg::of(record.MessageID.empty() ? fmt::format("uid:{}", record.UID) : record.MessageID)},
                             Mode::SingleRow, collect(found)});
    if (!r) return wrapFail("processed email not found", r.error());
    return std::move(found.front());
}

// One row arrives per state and folder, so a state's total is the sum over its folders: "failed"
// with 2 in one folder and 1 in another gives failed = 3.
Result<MessageCounts> Database::getMessageCounts(std::uint64_t userID) {
    MessageCounts counts;
    auto r = backend_->read(
        {"SELECT `state`, `folder`, count(*) FROM `message_states` WHERE `user_id` = ? GROUP BY 1, 2 ORDER BY 1, 2",
         {idArg(userID)}, Mode::Rows, [&](const Row& row) -> Status {
             const std::string state = textCol(row, 0);
             const std::int64_t n = intCol(row, 2);
             if (state == "failed") {
                 counts.failed += n;
             } else if (state == "test") {
                 counts.testMode += n;
             } else if (state == "gone") {
                 counts.gone += n;
             } else {
                 // Takes every state not named above. Rows of 5 and 3 in two folders give moved =
                 // 8 and two entries in movedByFolder.
                 counts.moved += n;
                 counts.movedByFolder.push_back({textCol(row, 1), n});
             }
             return {};
         }});
    if (!r) return wrapFail("failed to get message counts", r.error());
    return counts;
}

// The left join keeps a failed message even when its record is gone; the columns of p are then
// NULL. LastTry comes from the state row's `updated_at`, not from the record.
Result<std::vector<RetryItem>> Database::getFailedMessages(std::uint64_t userID) {
    std::vector<RetryItem> items;
    auto r = backend_->read(
        // The kind, fingerprint and earliest next try are the latest record's.
        {"SELECT s.`uid`, s.`message_id`, s.`updated_at`, p.`error`, p.`error_kind`, p.`ai_fingerprint`, "
         "p.`retry_at`, s.`tries` FROM `message_states` s LEFT JOIN `processed_emails` p ON p.`id` = s.`record_id` "
         "WHERE s.`user_id` = ? AND s.`state` = 'failed' ORDER BY s.`uid`",
         {idArg(userID)}, Mode::Rows, [&](const Row& row) -> Status {
             RetryItem it;
             it.UID = static_cast<std::uint32_t>(intCol(row, 0));
             it.MessageID = textCol(row, 1);
             auto at = timeCol(row, 2);
             if (!at) return fail(at.error());
             it.LastTry = *at;
             it.Kind = kindCol(row, 4, textCol(row, 3));
             it.AIFingerprint = textCol(row, 5);
             auto retryAt = optTimeCol(row, 6);
             if (!retryAt) return fail(retryAt.error());
             it.RetryAt = *retryAt;
             it.Tries = intCol(row, 7);
             items.push_back(std::move(it));
             return {};
         }});
    if (!r) return wrapFail("failed to get failed messages", r.error());
    return items;
}

// Mode::Rows makes a user without a `mailbox_health` row a success with no time; SingleRow would
// report that as an error.
Result<std::optional<Time>> Database::getRetryReset(std::uint64_t userID) {
    std::optional<Time> at;
    auto r = backend_->read({"SELECT `retry_reset_at` FROM `mailbox_health` WHERE `user_id` = ?", {idArg(userID)},
                             Mode::Rows, [&](const Row& row) -> Status {
                                 auto t = optTimeCol(row, 0);
                                 if (!t) return fail(t.error());
                                 at = *t;
                                 return {};
                             }});
    if (!r) return wrapFail("failed to get retry reset", r.error());
    return at;
}

// Goes through `message_states`, so a message tested several times appears once, with its latest
// record, and one that has since been moved or failed does not appear.
Result<std::vector<ProcessedEmail>> Database::getTestModeResults(std::uint64_t userID) {
    std::vector<ProcessedEmail> list;
    auto r = backend_->read({fmt::format("SELECT {} FROM `message_states` s JOIN `processed_emails` p ON p.`id` = "
                                         "s.`record_id` WHERE s.`user_id` = ? AND s.`state` = 'test' ORDER BY p.`id`",
                                         kRecordColumnsP),
                             {idArg(userID)}, Mode::Rows, collect(list)});
    if (!r) return wrapFail("failed to get test-mode results", r.error());
    return list;
}

}  // namespace quillet::db
