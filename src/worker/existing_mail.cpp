/*
 * Sorts mail already lying in a mailbox, as one job per user kept in the database and worked off
 * in batches on the worker's pool. PrepareSort fixes the list of UIDs; StartSort and ResumeSort
 * mark the job running and call wantSort; a slice then takes the UIDs after LastUID over a session
 * of its own and records each finished message before the next. Pausing just changes the stored
 * state, which the slice reads between messages. sortJobs_, under tallyMu_, is a copy for display,
 * while running_ and sortWanted_, under runningMu_, keep a user to one run or slice at a time.
 */
#include "worker/existing_mail.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "imap/uid_set.hpp"
#include "metrics/metrics.hpp"
#include "worker/catch_all.hpp"
#include "worker/mailbox_run.hpp"
#include "worker/worker.hpp"

namespace quillet::worker {
namespace {

constexpr const char* kInbox = "INBOX";
// Serves as the open upper end of a search; as a stored LastProcessedUID it is treated as no
// progress at all.
constexpr std::uint32_t kMaxUID = std::numeric_limits<std::uint32_t>::max();

// IMAP takes INBOX in any mix of case; other folder names are compared exactly.
bool isInboxName(std::string_view name) { return equalFoldAscii(name, kInbox); }

// The kind Invalid marks a request that cannot be met as asked, apart from failures of the
// database or the mail server, which are passed on with their own kind.
Error refused(std::string words) { return Error(std::move(words), ErrorKind::Invalid); }

}  // namespace

// ---------------------------------------------------------------------------
// The worker's side: choosing, counting, starting, pausing and scheduling.

namespace {

// INBOX and the listed folders but the category ones, on a session open already.
Result<std::vector<std::string>> sortableOn(imap::Client& client, const std::vector<std::string>& categories) {
    auto names = client.ListFolders();
    if (!names) return fail(names.error());
    // INBOX is put in by hand and the server's own entry skipped below, so it comes first, once,
    // and in one spelling.
    std::vector<std::string> out = {kInbox};
    for (auto& n : *names) {
        if (isInboxName(n)) continue;
        if (std::find(categories.begin(), categories.end(), n) != categories.end()) continue;
        out.push_back(std::move(n));
    }
    return out;
}

constexpr const char* kUnderWay = "A sort of your existing mail is under way already: pause it or let it finish first.";

}  // namespace

// Opens a session just for the listing, so the call lasts as long as the mail server takes to
// answer.
Result<std::vector<std::string>> Worker::SortableFolders(std::uint64_t userID) {
    auto settings = db_.GetMailboxSettings(userID);
    if (!settings) return fail(settings.error());
    auto client = options_.newClient(imapConfigOf(*settings));
    if (auto st = client->Connect(); !st) return fail(st.error());
    auto out = sortableOn(*client, folders_.foldersList());
    (void)client->Close();
    return out;
}

// Counts what a sort would cover and stores it as a job in the counted state; no message is moved
// until StartSort. Checks that need no mail server come first, so most refusals cost no
// connection.
Result<db::SortJob> Worker::PrepareSort(std::uint64_t userID, const std::string& folder,
                                        std::optional<imap::SearchDate> since) {
    // Only a running or paused job stands in the way: a counted or finished one may be replaced by
    // a new count.
    if (auto running = db_.GetSortJob(userID); !running) {
        return fail(running.error());
    } else if (*running && ((*running)->State == db::SortJobState::Running ||
                            (*running)->State == db::SortJobState::Paused)) {
        return fail(refused(kUnderWay));
    }
    const std::vector<std::string> categories = folders_.foldersList();
    if (std::find(categories.begin(), categories.end(), folder) != categories.end()) {
        return fail(refused("That is one of the folders mail is sorted into: choose INBOX or another folder."));
    }
    auto settings = db_.GetMailboxSettings(userID);
    if (!settings) return fail(settings.error());
    const bool inbox = isInboxName(folder);
    // INBOX above the last processed UID is the usual runs' mail: sorting
    // it here too would file it twice.
    std::uint32_t last = kMaxUID;
    if (inbox) {
        // With 500 as the last processed UID the search covers 1 to 500, and 501 onwards stays
        // with the usual runs.
        last = settings->LastProcessedUID == kMaxUID ? 0 : settings->LastProcessedUID;
        if (last == 0) {
            return fail(refused("Nothing in INBOX is left for this: the usual sorting of INBOX has not begun yet and "
                                "will take all of it."));
        }
    }
    auto client = options_.newClient(imapConfigOf(*settings));
    if (auto st = client->Connect(); !st) return fail(st.error());
    // Just a starting value, since a Result must hold something: the search below replaces it on
    // every path that gets that far.
    Result<imap::FolderUIDs> found = fail("not searched");
    if (!inbox) {
        // Only a folder the mailbox lists: the name goes into IMAP commands.
        auto sortable = sortableOn(*client, categories);
        if (!sortable) {
            (void)client->Close();
            return fail(sortable.error());
        }
        if (std::find(sortable->begin(), sortable->end(), folder) == sortable->end()) {
            (void)client->Close();
            return fail(refused("There is no such folder in your mailbox."));
        }
    }
    found = client->SearchFolder(inbox ? std::string(kInbox) : folder, 1, last, since);
    (void)client->Close();
    if (!found) return fail(found.error());
    // The last processed UID means something only under the numbering it was noted in; under a new
    // one the range would pick other messages. A value of 0 on either side is unknown and is not
    // compared.
    if (inbox && settings->InboxUIDValidity != 0 && found->uidValidity != 0 &&
        found->uidValidity != settings->InboxUIDValidity) {
        return fail(refused("INBOX was renumbered by the mail server since it was last sorted: try again after the "
                            "next run."));
    }
    db::SortJob job;
    job.UserID = userID;
    // INBOX is stored in its one spelling whatever case was asked for, so later comparisons and
    // log lines agree.
    job.Folder = inbox ? std::string(kInbox) : folder;
    if (since) job.Since = fmt::format("{:04}-{:02}-{:02}", since->year, since->month, since->day);
    job.UIDValidity = found->uidValidity;
    job.Total = static_cast<std::int64_t>(found->uids.size());
    // The set is fixed here: mail that reaches the folder after the count is not part of the job.
    job.UIDs = imap::uidSetText(found->uids);
    auto written = db_.PrepareSortJob(job);
    if (!written) return fail(written.error());
    // The check at the top was made before the slow talk with the mail server; a job begun in the
    // meantime is caught by this write.
    if (!*written) return fail(refused(kUnderWay));
    keepSortJob(job);
    return job;
}

// The caller names the job it saw counted. If a newer count has replaced it, the id no longer
// matches and nothing starts, so nobody sets off a sort of another folder or size than the one
// shown.
Status Worker::StartSort(std::uint64_t userID, std::uint64_t jobID) {
    auto job = db_.GetSortJob(userID);
    if (!job) return fail(job.error());
    if (!*job || (*job)->ID != jobID) return fail(refused("That sort is no longer there: count again."));
    if ((*job)->State == db::SortJobState::Running || (*job)->State == db::SortJobState::Paused) {
        return fail(refused("This sort is under way already."));
    }
    if ((*job)->State != db::SortJobState::Counted) return fail(refused("That sort is over: count again."));
    // Nothing was found, so the job goes straight from counted to done and no slice is queued.
    if ((*job)->Total == 0) {
        (void)db_.SetSortJobState(userID, jobID, db::SortJobState::Counted, db::SortJobState::Done);
        if (auto again = db_.GetSortJob(userID); again && *again) keepSortJob(**again);
        return {};
    }
    // The change is made from Counted only, so of two starts at the same moment one gets true and
    // the other is refused here, although both passed the checks above.
    auto started = db_.SetSortJobState(userID, jobID, db::SortJobState::Counted, db::SortJobState::Running);
    if (!started) return fail(started.error());
    if (!*started) return fail(refused("This sort was started already."));
    (*job)->State = db::SortJobState::Running;
    keepSortJob(**job);
    log::info("Worker [user {}]: sorting {} messages of {}", userID, (*job)->Total, quote((*job)->Folder));
    // After the state is stored, because the slice reads the job from the database and gives up
    // unless it is running.
    wantSort(userID);
    return {};
}

// Changes the stored state and does not wait for the slice to end. The message in hand is finished
// and recorded first.
Status Worker::PauseSort(std::uint64_t userID) {
    auto job = db_.GetSortJob(userID);
    if (!job) return fail(job.error());
    if (!*job) return fail(refused("There is no sort to pause."));
    auto paused = db_.SetSortJobState(userID, (*job)->ID, db::SortJobState::Running, db::SortJobState::Paused);
    if (!paused) return fail(paused.error());
    if (!*paused) return fail(refused("The sort is not running."));
    // The slice going ends before its next message.
    if (auto now = db_.GetSortJob(userID); now && *now) keepSortJob(**now);
    return {};
}

// The job goes on where it stopped, since its UID list and LastUID are untouched by a pause: run()
// leaves out everything up to LastUID.
Status Worker::ResumeSort(std::uint64_t userID) {
    auto job = db_.GetSortJob(userID);
    if (!job) return fail(job.error());
    if (!*job) return fail(refused("There is no sort to resume."));
    auto resumed = db_.SetSortJobState(userID, (*job)->ID, db::SortJobState::Paused, db::SortJobState::Running);
    if (!resumed) return fail(resumed.error());
    if (!*resumed) return fail(refused("The sort is not paused."));
    if (auto now = db_.GetSortJob(userID); now && *now) keepSortJob(**now);
    wantSort(userID);
    return {};
}

// Answers from memory without asking the database; empty until something in this process has kept
// a job of the user.
std::optional<db::SortJob> Worker::SortJobOf(std::uint64_t userID) const {
    std::lock_guard lk(tallyMu_);
    auto it = sortJobs_.find(userID);
    if (it == sortJobs_.end()) return std::nullopt;
    return it->second;
}

void Worker::keepSortJob(const db::SortJob& job) {
    std::lock_guard lk(tallyMu_);
    sortJobs_[job.UserID] = job;
}

// Brings jobs left in the database back into this process: paused ones for display alone, running
// ones with a slice queued.
void Worker::resumeSorts() {
    // Paused ones too, for the dashboard of a process started since.
    if (auto paused = db_.GetSortJobs(db::SortJobState::Paused)) {
        for (const auto& job : *paused) keepSortJob(job);
    }
    auto jobs = db_.GetSortJobs(db::SortJobState::Running);
    if (!jobs) {
        log::info("Worker: {}", jobs.error().message());
        return;
    }
    for (const auto& job : *jobs) {
        keepSortJob(job);
        if (stopRequested()) return;
        // A mailbox in a pause is passed over, but its job stays running in the database, so a
        // later call finds it again.
        if (!removed(job.UserID) && !backoff_.pauseOf(job.UserID)) wantSort(job.UserID);
    }
}

// Asks for a slice and returns at once. sortWanted_ says that one is due, running_ that the user's
// mailbox is busy; both change under one lock, so a request made during a run is either seen by
// leaveRunning() or finds the mailbox free.
void Worker::wantSort(std::uint64_t userID) {
    if (stopRequested()) return;
    {
        std::lock_guard lk(runningMu_);
        sortWanted_.insert(userID);
        // A run or slice going: leaveRunning() queues the slice after it.
        if (!running_.insert(userID).second) return;
    }
    bool queued = false;
    // If submit() throws, queued stays false and the claim is given back below, just as when the
    // pool declines the task.
    catchAll([&] {
        queued = runs_.submit([this, userID] {
            bool more = false;
            catchAll([&] { more = sortSlice(userID); },
                     [&](const std::string& what) { log::info("Worker [user {}]: sort failed: {}", userID, what); });
            // With more to do, the mark is left in place and leaveRunning() queues the next slice.
            // It must be erased before that call, or a finished job would be queued again.
            if (!more) {
                std::lock_guard lk(runningMu_);
                sortWanted_.erase(userID);
            }
            leaveRunning(userID);
        });
    }, [](const std::string&) {});
    // No task exists that would release the user, so it is done here; otherwise running_ would
    // keep the user and block later runs.
    if (!queued) {
        {
            std::lock_guard lk(runningMu_);
            sortWanted_.erase(userID);
        }
        leaveRunning(userID);  // the next cycle wants it again
    }
}

// Runs one batch if the mailbox is free to be used, and returns whether another should follow.
// False does not mean the job is over: after a pause, a stop or a failed claim it is still running
// in the database.
bool Worker::sortSlice(std::uint64_t userID) {
    if (stopRequested() || removed(userID) || backoff_.pauseOf(userID)) return false;
    // Read afresh, since the job may have been paused, finished or replaced between queueing and
    // now.
    auto job = db_.GetSortJob(userID);
    if (!job) {
        log::info("Worker [user {}]: {}", userID, job.error().message());
        return false;
    }
    if (!*job || (*job)->State != db::SortJobState::Running) {
        if (*job) keepSortJob(**job);
        return false;
    }
    auto settings = db_.GetMailboxSettings(userID);
    if (!settings) {
        log::info("Worker [user {}]: cannot go on sorting: {}", userID, settings.error().message());
        return false;
    }
    // Another instance holding the mailbox takes the job with its cycle.
    if (!claimForRun(*settings)) return false;
    bool more = false;
    {
        // The inner block ends the run object's life before endRun() gives up what claimForRun()
        // took.
        ExistingMailRun run(*this, *settings, **job);
        more = run.run();
    }
    endRun(*settings);
    return more && !stopRequested();
}

// ---------------------------------------------------------------------------
// One slice.

ExistingMailRun::ExistingMailRun(Worker& worker, const db::MailboxSettings& settings, db::SortJob job)
    : w_(worker),
      settings_(settings),
      userID_(settings.UserID),
      job_(std::move(job)),
      inbox_(isInboxName(job_.Folder)) {}

// Asks the database, not the copy in memory, because a pause may come from elsewhere. A read error
// or a job with another id also counts as no: the slice then ends and the stored job is left as it
// is.
bool ExistingMailRun::stillRunning() {
    auto job = w_.db_.GetSortJob(userID_);
    if (!job || !*job || (*job)->ID != job_.ID) return false;
    if ((*job)->State != db::SortJobState::Running) {
        w_.keepSortJob(**job);
        return false;
    }
    return true;
}

// Only a job still running is closed, so a pause that came just before is not overwritten. Reading
// the job back then shows whichever state won.
void ExistingMailRun::finishJob(db::SortJobState state, const std::string& message) {
    if (auto st = w_.db_.SetSortJobState(userID_, job_.ID, db::SortJobState::Running, state, message); !st) {
        log::info("Worker [user {}]: {}", userID_, st.error().message());
    }
    if (auto now = w_.db_.GetSortJob(userID_); now && *now) w_.keepSortJob(**now);
}

// Works off one batch and returns true only when all of it was handled and UIDs remain. Failures
// split in two: those that time may mend begin a pause and leave the job running, those of the
// folder itself end it as failed.
bool ExistingMailRun::run() {
    std::vector<std::uint32_t> left = imap::uidsOfSetText(job_.UIDs);
    // LastUID is the mark of progress: of 3, 5 and 9 with LastUID 5, only 9 is left. It works
    // because the UIDs are taken in rising order.
    std::erase_if(left, [&](std::uint32_t u) { return u <= job_.LastUID; });
    // Reached when an earlier slice recorded the last message but ended before it could close the
    // job.
    if (left.empty()) {
        log::info("Worker [user {}]: sort of {} finished: {} sorted, {} no longer there", userID_, quote(job_.Folder),
                  job_.Sorted, job_.Skipped);
        finishJob(db::SortJobState::Done, "");
        return false;
    }
    const auto& c = w_.cfg_.Worker;
    const std::int64_t batchSize = c.CatchUpBatchSize > 0 ? c.CatchUpBatchSize : kFallbackBatchSize;
    // The smaller of the two sizes keeps the end within the list: 120 UIDs at 50 a batch make
    // slices of 50, 50 and 20.
    std::vector<std::uint32_t> batch(left.begin(),
                                     left.begin() + std::min<std::size_t>(left.size(), static_cast<std::size_t>(batchSize)));

    client_ = w_.options_.newClient(imapConfigOf(settings_));
    if (auto st = client_->Connect(); !st) {
        log::info("Worker [user {}]: IMAP connect failed: {}", userID_, st.error().message());
        metrics::process().imapFailure(metrics::IMAPFailure::Connect);
        w_.pauseAfter(userID_, connectFailureKind(st.error()), st.error());
        return false;  // the job stays running; it goes on after the pause
    }
    metrics::process().imapSession();
    // Also fills in uidValidity_, which the check below and the records of INBOX messages need.
    auto fetched = client_->FetchUIDs(job_.Folder, batch, &uidValidity_);
    if (!fetched) {
        log::info("Worker [user {}]: sort fetch failed: {}", userID_, fetched.error().message());
        metrics::process().imapFailure(metrics::IMAPFailure::Fetch);
        (void)client_->Close();
        if (fetched.error().is(ErrorKind::NotFound) || !connectionLost(fetched.error())) {
            // The folder itself is gone or refused: nothing more can be sorted.
            finishJob(db::SortJobState::Failed,
                      fmt::format("The folder {} could not be opened: {}", job_.Folder, fetched.error().message()));
            return false;
        }
        w_.pauseAfter(userID_, lostFailureKind(fetched.error()), fetched.error());
        return false;
    }
    // Checked before any message is touched: after a renumbering the same UIDs name other
    // messages, and those would be moved. A 0 on either side is unknown and passes.
    if (job_.UIDValidity != 0 && uidValidity_ != 0 && uidValidity_ != job_.UIDValidity) {
        log::info("Worker [user {}]: sort of {} ended: UIDVALIDITY changed from {} to {}", userID_,
                  quote(job_.Folder), job_.UIDValidity, uidValidity_);
        (void)client_->Close();
        finishJob(db::SortJobState::Failed,
                  fmt::format("The mail server renumbered the folder {} (its UIDVALIDITY changed), so the counted "
                              "messages can no longer be told apart. Nothing more was sorted; count again to sort "
                              "what is there now.",
                              job_.Folder));
        return false;
    }

    bool stopped = false;
    // Walks the batch rather than what was fetched, so a UID the server did not return is recorded
    // too and LastUID moves past it.
    for (std::uint32_t uid : batch) {
        if (w_.runMustEnd(userID_) || !stillRunning()) {
            stopped = true;
            break;
        }
        auto it = std::find_if(fetched->begin(), fetched->end(),
                               [&](const imap::EmailSummary& e) { return e.UID == uid; });
        // Moved or deleted by the user since the count: not an error.
        Step s = it == fetched->end() ? noteStep(uid, db::SortStep::Skipped, nullptr) : sortOne(*it);
        if (s == Step::Stop) {
            stopped = true;
            break;
        }
    }
    (void)client_->Close();
    if (auto now = w_.db_.GetSortJob(userID_); now && *now) w_.keepSortJob(**now);
    // Whoever stopped the slice has settled what comes next: a pause, a changed job or a mailbox
    // given up.
    if (stopped) return false;
    // The batch took all that was left, so the job is closed now instead of by one more slice that
    // would find nothing.
    if (left.size() == batch.size()) {
        log::info("Worker [user {}]: sort of {} finished: {} sorted, {} no longer there", userID_, quote(job_.Folder),
                  job_.Sorted, job_.Skipped);
        finishJob(db::SortJobState::Done, "");
        return false;
    }
    // The catch-up pause: a large folder is not fed to the model at once.
    if (c.CatchUpCooldownSeconds > 0) std::this_thread::sleep_for(w_.options_.cooldownUnit * c.CatchUpCooldownSeconds);
    // The session is closed by now; the next slice opens its own and reads the job and settings
    // again.
    return true;
}

// Writes the outcome and the job's progress in one call, then brings the counts in memory into
// line. Nothing in memory moves if the write fails, so LastUID still points before this message
// and the next slice takes it again.
ExistingMailRun::Step ExistingMailRun::noteStep(std::uint32_t uid, db::SortStep step, db::ProcessedEmail* record,
                                                std::uint64_t intentID) {
    if (auto st = w_.db_.RecordSortStep(job_, uid, step, record, intentID); !st) {
        log::info("Worker [user {}]: sort stopped at UID {}: {}", userID_, uid, st.error().message());
        // Counted as unreachable to get the short growing pause, with the kind set to Storage so
        // that people read about the database and not the mail server.
        w_.pauseAfter(userID_, FailureKind::Unreachable, Error(st.error().message(), ErrorKind::Storage));
        return Step::Stop;
    }
    job_.LastUID = uid;
    // Done rises for each outcome, a failed one included, which raises neither of the counts
    // below.
    ++job_.Done;
    if (step == db::SortStep::Sorted) ++job_.Sorted;
    if (step == db::SortStep::Skipped) ++job_.Skipped;
    w_.keepSortJob(job_);
    return Step::Next;
}

// Decides where one message belongs and moves it there. A correction by the user comes first, then
// a sender rule, then the model; test mode and a message already in place end before the move.
// Next means the message is recorded and the batch goes on, Stop that the slice must end.
ExistingMailRun::Step ExistingMailRun::sortOne(const imap::EmailSummary& email) {
    // A record is found again by its Message-ID, or by its UID as an INBOX
    // one: another folder's message without one would be taken for the
    // INBOX message of its UID (by a retry, or by applying test results).
    if (!inbox_ && trimBlanks(email.MessageID).empty()) {
        log::info("Worker [user {}]: UID {} in {} left alone: it has no Message-ID", userID_, email.UID,
                  quote(job_.Folder));
        return noteStep(email.UID, db::SortStep::Skipped, nullptr);
    }
    db::ProcessedEmail record;
    record.UserID = userID_;
    record.MessageID = email.MessageID;
    record.UID = email.UID;
    record.From = email.From;
    record.Subject = email.Subject;
    record.ReceivedDate = email.Date;
    // The state's UID is an INBOX one: another folder's UID must not be
    // taken for it.
    record.UIDValidity = inbox_ ? uidValidity_ : 0;

    // A failed read or write of the database leaves the message unrecorded, so it is tried again
    // after the pause.
    auto storage = [&](const Error& cause) {
        log::info("Worker [user {}]: sort stopped at UID {}: {}", userID_, email.UID, cause.message());
        w_.pauseAfter(userID_, FailureKind::Unreachable, Error(cause.message(), ErrorKind::Storage));
        return Step::Stop;
    };
    // Test mode as it is now, and the user's own rule first, as in a run.
    auto testMode = w_.db_.getTestMode(userID_);
    if (!testMode) return storage(testMode.error());
    auto rule = w_.db_.findSenderRule(userID_, email.From);
    if (!rule) return storage(rule.error());
    // A message the user put back into INBOX stays there, even against a sender rule, and the
    // model is not asked.
    if (inbox_) {
        auto corrected = w_.db_.getInboxCorrection(userID_, email.MessageID);
        if (!corrected) return storage(corrected.error());
        if (*corrected) {
            record.ClassifiedFolder = kInbox;
            record.AIResponse = "corrected by you";
            record.CorrectedFrom = **corrected;
            return noteStep(email.UID, db::SortStep::Sorted, &record);
        }
    }
    Result<Classification> result = fail("no classification");
    if (*rule) {
        // A rule is certain, hence 100, and spares the call to the model. Its folder and the
        // model's label are mapped by different functions, since one names a folder and the other
        // a label.
        result = Classification{w_.folders_.folderForRule((*rule)->Folder), 100, "rule"};
    } else {
        result = w_.classifier_.Classify(email);
        if (result) result->folder = w_.folders_.folderForLabel(result->folder);
    }
    if (!result) {
        const ErrorKind kind = reasonOf(result.error());
        if (kind == ErrorKind::ModelRateLimited) {
            // The service asked to wait: this message is taken again when
            // the mailbox's pause is over, nothing is recorded as failed.
            log::info("Worker [user {}]: sort waits: {}", userID_, result.error().message());
            w_.pauseAfter(userID_, FailureKind::RateLimited, result.error());
            return Step::Stop;
        }
        log::info("Worker [user {}]: classification failed for UID {} in {}: {}", userID_, email.UID,
                  quote(job_.Folder), result.error().message());
        metrics::process().messageProcessed("", metrics::MessageOutcome::ClassifyFailed);
        record.ClassifiedFolder = job_.Folder;  // where it stays
        record.TestMode = *testMode;
        record.Error = "classification failed: " + result.error().message();
        record.Kind = kind;
        record.AIFingerprint = w_.aiFingerprint_;
        // Recorded as failed, the message is passed by, so one the model cannot handle does not
        // hold up the rest of the job.
        return noteStep(email.UID, db::SortStep::Failed, &record);
    }
    const std::string folder = result->folder;
    record.ClassifiedFolder = folder;
    record.ConfidenceScore = result->confidence;
    record.AIResponse = result->reason;

    // The message counts as sorted though it stays where it is; the record's TestMode tells the
    // two apart.
    if (*testMode) {
        log::info("Worker [user {}] [TEST] classified UID {} in {} -> {} (confidence: {}%)", userID_, email.UID,
                  quote(job_.Folder), folder, result->confidence);
        metrics::process().messageProcessed(w_.folders_.categoryOf(folder), metrics::MessageOutcome::TestMode);
        record.TestMode = true;
        return noteStep(email.UID, db::SortStep::Sorted, &record);
    }
    // A move to the folder it is in already would be pointless, so it is just recorded. INBOX is
    // compared without regard to case.
    if (folder == job_.Folder || (inbox_ && isInboxName(folder))) {
        return noteStep(email.UID, db::SortStep::Sorted, &record);  // filed where it is
    }

    // In INBOX the move is made durable first, as a run's is, so a run
    // settles it if this process stops between the move and its record.
    // Another folder's UID would be looked for in INBOX: no intent there.
    db::MoveIntent intent;
    if (inbox_) {
        intent.UserID = userID_;
        intent.UIDValidity = uidValidity_;
        intent.UID = email.UID;
        intent.MessageID = email.MessageID;
        intent.Folder = folder;
        intent.ConfidenceScore = result->confidence;
        intent.AIResponse = record.AIResponse;
        intent.From = email.From;
        intent.Subject = email.Subject;
        intent.ReceivedDate = email.Date;
        // Must succeed before the move: without it a stop right after the move would leave no
        // trace of where the message went.
        if (auto st = w_.db_.writeMoveIntent(intent); !st) return storage(st.error());
    }
    auto dropIntent = [&] {
        // An ID of 0 means that no intent was written, as for folders other than INBOX.
        if (intent.ID != 0) (void)w_.db_.dropMoveIntent(userID_, intent.ID);
    };
    // The lease, right before the move, as in a run.
    if (w_.removed(userID_)) {
        dropIntent();
        return Step::Stop;
    }
    // An error counts like a lost lease: unless the lease is confirmed, another instance may hold
    // the mailbox and be moving the same message.
    if (auto ours = w_.leases_->confirm(userID_); !ours || !*ours) {
        dropIntent();
        return Step::Stop;
    }
    if (auto st = client_->MoveMessages(job_.Folder, {email.UID}, folder, {email.MessageID}); !st) {
        if (st.error().is(ErrorKind::MessageGone)) {
            // Moved by the user between the fetch and the move.
            dropIntent();
            return noteStep(email.UID, db::SortStep::Skipped, nullptr);
        }
        log::info("Worker [user {}]: failed to move UID {} from {} to {}: {}", userID_, email.UID,
                  quote(job_.Folder), quote(folder), st.error().message());
        metrics::process().imapFailure(metrics::IMAPFailure::Move);
        metrics::process().messageProcessed(w_.folders_.categoryOf(folder), metrics::MessageOutcome::MoveFailed);
        record.Error = "move failed: " + st.error().message();
        record.Kind = reasonOf(st.error());
        // Recorded before looking at the connection, so the failure is kept even when the slice
        // ends here.
        Step s = noteStep(email.UID, db::SortStep::Failed, &record, intent.ID);
        // Over a lost connection the remaining moves would fail too, each being recorded as a
        // failure; ending the slice leaves them for a new session.
        if (connectionLost(st.error())) {
            w_.pauseAfter(userID_, lostFailureKind(st.error()), st.error());
            return Step::Stop;
        }
        return s;
    }
    metrics::process().messageProcessed(w_.folders_.categoryOf(folder), metrics::MessageOutcome::Moved);
    record.Moved = true;
    // If this write fails the message is moved all the same and the slice stops; in INBOX the
    // intent written earlier still tells a later run about it.
    Step s = noteStep(email.UID, db::SortStep::Sorted, &record, intent.ID);
    log::info("Worker [user {}]: moved UID {} from {} -> {} (confidence: {}%)", userID_, email.UID, quote(job_.Folder),
              folder, result->confidence);
    return s;
}

}  // namespace quillet::worker
