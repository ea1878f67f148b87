// Sorting the mail already in a folder: a user's sort job (db::SortJob),
// run in slices of one batch each. A slice holds the mailbox as a run does
// (the worker's per-user exclusion and the mailbox lease), so it never
// works beside the user's usual run, and the usual run gets its turn
// between slices. Each message goes the way a run's does (the sender rule,
// the classifier, test mode, the move intent in INBOX, the record), from
// the job's folder and without touching the last processed UID, which
// belongs to the usual runs.
//
// Thread safety: an ExistingMailRun is used by the one pool thread that
// runs its slice.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "imap/imap.hpp"

namespace quillet::worker {

class Worker;

class ExistingMailRun {
public:
    ExistingMailRun(Worker& worker, const db::MailboxSettings& settings, db::SortJob job);
    ExistingMailRun(const ExistingMailRun&) = delete;
    ExistingMailRun& operator=(const ExistingMailRun&) = delete;

    // Connects and sorts the job's next batch; true when the job runs on
    // after it and messages remain.
    bool run();

private:
    // Why the slice ended early: the job stays as it is and goes on later.
    enum class Step { Next, Stop };
    Step sortOne(const imap::EmailSummary& email);
    Step noteStep(std::uint32_t uid, db::SortStep step, db::ProcessedEmail* record, std::uint64_t intentID = 0);
    // The job's state in the database is still running (a pause ends the slice).
    bool stillRunning();
    void finishJob(db::SortJobState state, const std::string& message);

    Worker& w_;
    const db::MailboxSettings settings_;
    const std::uint64_t userID_;
    db::SortJob job_;  // as read when the slice began, position advanced by it
    const bool inbox_;  // the job's folder is INBOX: a move there has an intent, as a run's
    std::unique_ptr<imap::Client> client_;
    std::uint32_t uidValidity_ = 0;  // of the folder, as fetched
};

}  // namespace quillet::worker
