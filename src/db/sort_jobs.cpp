// The queries of table sort_jobs: a user's sort of the mail already in a
// folder. State changes are conditional updates, so of two clicks (or two
// instances) only one starts, pauses or resumes a job; a message's record
// and the job's position commit together, so a resumed job never takes a
// message twice.
#include <fmt/format.h>

#include "db/backend.hpp"
#include "db/columns.hpp"
#include "db/database.hpp"
#include "db/read_cache.hpp"
#include "db/writes.hpp"

namespace quillet::db {
namespace {

// readJob reads these columns by position, so a column added, removed or moved here needs the same
// change to the indexes there. Both SELECTs below build on this list.
constexpr const char* kJobColumns =
    "`id`,`user_id`,`folder`,`since_day`,`uid_validity`,`uid_set`,`total`,`done`,`sorted`,`skipped`,`last_uid`,"
    "`state`,`message`,`created_at`,`updated_at`";

// Reads back the words that sortJobStateName writes. A text that matches none of the four becomes
// Counted, so a state added to the enum but not here would be stored correctly and come back as
// Counted.
SortJobState stateFrom(const std::string& name) {
    if (name == "running") return SortJobState::Running;
    if (name == "paused") return SortJobState::Paused;
    if (name == "done") return SortJobState::Done;
    if (name == "failed") return SortJobState::Failed;
    return SortJobState::Counted;
}

SqlArg stateArg(SortJobState s) { return SqlArg::of(std::string(sortJobStateName(s))); }

Result<SortJob> readJob(const Row& row) {
    SortJob j;
    j.ID = static_cast<std::uint64_t>(intCol(row, 0));
    j.UserID = static_cast<std::uint64_t>(intCol(row, 1));
    j.Folder = textCol(row, 2);
    j.Since = textCol(row, 3);
    j.UIDValidity = static_cast<std::uint32_t>(intCol(row, 4));
    j.UIDs = textCol(row, 5);
    j.Total = intCol(row, 6);
    j.Done = intCol(row, 7);
    j.Sorted = intCol(row, 8);
    j.Skipped = intCol(row, 9);
    j.LastUID = static_cast<std::uint32_t>(intCol(row, 10));
    j.State = stateFrom(textCol(row, 11));
    j.Message = textCol(row, 12);
    // The two time columns are the only ones whose reading can fail here; the error then ends the
    // whole query that called readJob, not just this row.
    auto created = timeCol(row, 13);
    if (!created) return fail(created.error());
    j.CreatedAt = *created;
    auto updated = timeCol(row, 14);
    if (!updated) return fail(updated.error());
    j.UpdatedAt = *updated;
    return j;
}

}  // namespace

// These words are the stored form of a state. PrepareSortJob also spells 'counted', 'running' and
// 'paused' out in its SQL, so changing a word here alone would strand the rows already written and
// break the check that protects a job under way.
std::string_view sortJobStateName(SortJobState s) {
    switch (s) {
    case SortJobState::Counted:
        return "counted";
    case SortJobState::Running:
        return "running";
    case SortJobState::Paused:
        return "paused";
    case SortJobState::Done:
        return "done";
    case SortJobState::Failed:
        return "failed";
    }
    return "counted";
}

// Returns true with job overwritten by the stored row, or false with job untouched when the user's
// present job is running or paused. Only the user, folder, day, UID fields and total are taken
// from the caller; the counters and the position start at 0 whatever job holds.
Result<bool> Database::PrepareSortJob(SortJob& job) {
    const Time now = Time::now();
    bool written = false;
    auto st = backend_->write1([&](Session& s) -> Status {
        // The one row of the user is replaced only when no job of it is
        // under way: one sort per user at a time.
        auto r = s.run(
            {"INSERT INTO `sort_jobs` (`user_id`,`folder`,`since_day`,`uid_validity`,`uid_set`,`total`,`done`,"
             "`sorted`,`skipped`,`last_uid`,`state`,`message`,`created_at`,`updated_at`) "
             "VALUES (?,?,?,?,?,?,0,0,0,0,'counted','',?,?) "
             "ON CONFLICT (`user_id`) DO UPDATE SET `folder` = excluded.`folder`, `since_day` = excluded.`since_day`, "
             "`uid_validity` = excluded.`uid_validity`, `uid_set` = excluded.`uid_set`, `total` = excluded.`total`, "
             "`done` = 0, `sorted` = 0, `skipped` = 0, `last_uid` = 0, `state` = 'counted', `message` = '', "
             "`created_at` = excluded.`created_at`, `updated_at` = excluded.`updated_at` "
             "WHERE `sort_jobs`.`state` NOT IN ('running','paused')",
             {idArg(job.UserID), SqlArg::of(job.Folder), SqlArg::of(job.Since),
              SqlArg::of(std::int64_t(job.UIDValidity)), SqlArg::of(job.UIDs), SqlArg::of(job.Total), timeArg(now),
              timeArg(now)}});
        if (!r) return fail(r.error());
        // When the conflicting row is running or paused, the WHERE of the upsert is false and no
        // row changes, so written stays false. That is a refusal, not an error.
        written = r->rows == 1;
        return {};
    });
    if (!st) return wrapFail("failed to prepare the sort", st.error());
    if (!written) return false;
    // Read back for the id, which the INSERT leaves to the database; a replaced row keeps its old
    // one, since the update does not set it. The read comes after the write has been committed, so
    // the row can be gone by then, which is reported as a failure.
    auto stored = GetSortJob(job.UserID);
    if (!stored) return fail(stored.error());
    if (!*stored) return fail("failed to prepare the sort: the job is gone", ErrorKind::Storage);
    job = **stored;
    return true;
}

// An empty optional means the user has no job; an error means the read itself failed. The upsert's
// conflict on user_id relies on that column being unique, so at most one row arrives.
Result<std::optional<SortJob>> Database::GetSortJob(std::uint64_t userID) {
    std::optional<SortJob> job;
    auto r = backend_->read({fmt::format("SELECT {} FROM `sort_jobs` WHERE `user_id` = ?", kJobColumns),
                             {idArg(userID)}, Mode::Rows, [&](const Row& row) -> Status {
                                 auto j = readJob(row);
                                 if (!j) return fail(j.error());
                                 job = std::move(*j);
                                 return {};
                             }});
    if (!r) return wrapFail("failed to read the sort", r.error());
    return job;
}

// Gives the jobs of all users in one state, oldest id first. If one row cannot be read, the whole
// call fails and the rows gathered so far are dropped.
Result<std::vector<SortJob>> Database::GetSortJobs(SortJobState state) {
    std::vector<SortJob> jobs;
    auto r = backend_->read({fmt::format("SELECT {} FROM `sort_jobs` WHERE `state` = ? ORDER BY `id`", kJobColumns),
                             {stateArg(state)}, Mode::Rows, [&](const Row& row) -> Status {
                                 auto j = readJob(row);
                                 if (!j) return fail(j.error());
                                 jobs.push_back(std::move(*j));
                                 return {};
                             }});
    if (!r) return wrapFail("failed to read the sorts", r.error());
    return jobs;
}

// A compare-and-set on the state. If two callers both ask for Paused to Running, the first changes
// one row and gets true; the second finds 'running', matches nothing and gets false. False also
// covers an id that is not this user's job, so callers cannot tell these cases apart.
Result<bool> Database::SetSortJobState(std::uint64_t userID, std::uint64_t jobID, SortJobState from, SortJobState to,
                                       const std::string& message) {
    bool changed = false;
    auto st = backend_->write1([&](Session& s) -> Status {
        auto r = s.run({"UPDATE `sort_jobs` SET `state` = ?, `message` = ?, `updated_at` = ? "
                        "WHERE `user_id` = ? AND `id` = ? AND `state` = ?",
                        {stateArg(to), SqlArg::of(message), timeArg(Time::now()), idArg(userID), idArg(jobID),
                         stateArg(from)}});
        if (!r) return fail(r.error());
        changed = r->rows == 1;
        return {};
    });
    if (!st) return wrapFail("failed to change the sort", st.error());
    return changed;
}

Status Database::RecordSortStep(const SortJob& job, std::uint32_t uid, SortStep step, ProcessedEmail* record,
                                std::uint64_t intentID) {
    // Taken before the write is submitted and handed to applyRecord after it, so the order of
    // these two calls around write1 matters.
    ViewWrite view = viewWrite(cache_.get(), job.UserID);
    std::optional<RecordState> before;
    WriteFn recordWrite;
    if (record != nullptr) {
        record->ProcessedAt = Time::now();
        // The insert and the completion of the intent are wrapped into one function, to run inside
        // the transaction below. The record's earlier state is asked for only when there is a
        // cache to correct with it.
        recordWrite = completeIntentWrite(insertProcessedEmailWrite(*record, cache_ ? &before : nullptr), job.UserID,
                                          intentID);
    }
    // Each counted step adds 1 to done, and at most one of these two is 1; a step of another kind
    // moves done alone.
    const std::int64_t sorted = step == SortStep::Sorted ? 1 : 0;
    const std::int64_t skipped = step == SortStep::Skipped ? 1 : 0;
    auto st = backend_->write1([&](Session& s) -> Status {
        if (recordWrite) {
            // Leaving here fails the whole write, so the job's position does not move past a
            // message whose record was not stored.
            if (auto w = recordWrite(s); !w) return w;
        }
        // The test on last_uid makes a step count once and requires ascending UIDs: with last_uid
        // 40, UID 41 raises done and sets 41, while a second 41 or a late 39 matches no row. The
        // state is not tested, so a message in progress when the job is paused still counts.
        auto r = s.run({"UPDATE `sort_jobs` SET `done` = `done` + 1, `sorted` = `sorted` + ?, "
                        "`skipped` = `skipped` + ?, `last_uid` = ?, `updated_at` = ? "
                        "WHERE `id` = ? AND `user_id` = ? AND `last_uid` < ?",
                        {SqlArg::of(sorted), SqlArg::of(skipped), SqlArg::of(std::int64_t(uid)), timeArg(Time::now()),
                         idArg(job.ID), idArg(job.UserID), SqlArg::of(std::int64_t(uid))}});
        if (!r) return fail(r.error());
        return {};
    });
    if (!st) return wrapFail(record != nullptr ? kCreateRecordFailed : "failed to note the sort's progress", st.error());
    // Only after the write has succeeded, so the cache does not show a record that was rolled
    // back.
    if (record != nullptr) applyRecord(view, *record, before);
    return {};
}

}  // namespace quillet::db
