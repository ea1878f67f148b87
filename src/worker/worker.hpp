// The background worker: a processing cycle at start, on every tick of a
// fixed 5-minute period and on request; each cycle starts one run per
// auto-start user, which files that user's new INBOX messages.
//
// Thread safety: Start, Stop and ProcessNow may be called from any thread.
// The main loop is one thread waiting on a condition variable. User runs go
// to a pool of at most worker.max_parallel_mailboxes threads and wait there
// in the order they were queued; Stop drops the runs not yet begun and
// joins the rest. A user whose run from an earlier cycle is still queued or
// going is left out of the next cycle, so two runs never work on the same
// mailbox at once. What one run does is a MailboxRun (mailbox_run.hpp);
// the worker only schedules them. A mailbox has one IMAP session: a run
// takes it out of IDLE (or, on a server without IDLE, from the sessions
// kept between runs) and hands it back when it ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/thread_pool.hpp"
#include "config/config.hpp"
#include "db/database.hpp"
#include "imap/imap.hpp"
#include "worker/ai_classifier.hpp"
#include "worker/backoff.hpp"
#include "worker/idle_watcher.hpp"
#include "worker/kept_sessions.hpp"
#include "worker/leases.hpp"
#include "worker/run_pool.hpp"
#include "worker/runs_under_way.hpp"

namespace quillet::worker {

// The seven category folders of the configuration: created at the start of
// a run, and the folders mail of those categories is filed into
// (folders.cpp). Immutable; any thread.
class CategoryFolders {
public:
    explicit CategoryFolders(config::FolderConfig names) : names_(std::move(names)) {}

    // The names in the order Important, Ecommerce, Notifications, Finance,
    // Social, Other, Spam.
    std::vector<std::string> foldersList() const;

    // The folder a classifier's category label is filed into: that
    // category's configured name. Anything else (the fallback classifier's
    // folder, INBOX) as it is.
    std::string folderForLabel(std::string_view label) const;
    // The folder a sender rule files into. Rules store the folder; rows
    // from before hold the label, which maps as in folderForLabel unless it
    // is a configured name itself.
    std::string folderForRule(std::string_view stored) const;
    // The category label of a configured folder name (metrics count by
    // category); any other name as it is.
    std::string categoryOf(std::string_view folder) const;

private:
    config::FolderConfig names_;  // as configured; an empty one means the label
};

// Used for a fetch whenever the configured batch size is zero or negative
// (the database's default batch size), so FetchBatch never sees one.
inline constexpr std::int64_t kFallbackBatchSize = 10;

// The time the schedule is counted in. Production uses the steady clock;
// tests move a clock of their own by hand.
class ScheduleClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~ScheduleClock() = default;
    virtual time_point now() const = 0;
    // Waits on cv (lk held) until it is notified or the clock may have
    // reached deadline; may return early, the caller checks again.
    virtual void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, time_point deadline) = 0;
};

// The steady clock; one instance serves every worker.
ScheduleClock& steadyScheduleClock();

// Knobs that production leaves at their defaults and tests shorten.
struct WorkerOptions {
    // Time between scheduled cycles; fixed, no setting changes it.
    std::chrono::milliseconds period = std::chrono::minutes(5);
    // Counts the period; must outlive the worker.
    ScheduleClock* clock = &steadyScheduleClock();
    // How long a run thread with nothing to do stays before it ends.
    std::chrono::milliseconds idleThreadTimeout = std::chrono::seconds(30);
    // Length of one unit of worker.catch_up_cooldown_seconds.
    std::chrono::milliseconds cooldownUnit = std::chrono::seconds(1);
    // Length of the one second the pauses of failing mailboxes are counted
    // in (worker.login_backoff_seconds and the 1 s of an unreachable server).
    std::chrono::milliseconds backoffUnit = std::chrono::seconds(1);
    // Time limits of the idle sessions.
    imap::Timeouts idleTimeouts{};
    // This instance's id among those sharing the database; empty: the
    // installation's (newInstanceID), logged at start.
    std::string instanceID;
    // Mails one message (headers and body) to one address: the owner's
    // mail when a mailbox stops and works again (owner_notice.hpp). Empty:
    // no such mail. mailFrom is its sender address.
    std::function<Status(const std::string& to, std::string_view message)> sendMail = {};
    std::string mailFrom = {};
    // Builds the unconnected IMAP client of one user run; called once per
    // run. A run that takes over the mailbox's open session (out of IDLE,
    // or kept from its last run) works on that one instead.
    std::function<std::unique_ptr<imap::Client>(imap::Config)> newClient = [](imap::Config c) {
        return imap::NewClient(std::move(c));
    };
};

class Worker {
public:
    // database, cfg and classifier must outlive the worker.
    Worker(db::Database& database, const config::Config& cfg, AIClassifier& classifier,
           WorkerOptions options = {});
    // Stops the worker if that has not happened yet.
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Starts the main loop, whose first cycle begins at once. Does nothing
    // after Stop or when already started.
    void Start();
    // Requests the stop and returns once the main loop and every user run
    // have ended. Only the first call does anything.
    void Stop();
    // Asks for a cycle now; never waits. A request made while one is
    // already pending is dropped. The other instances on the database are
    // asked too (by the main loop, before its cycle): they hold the leases
    // of the mailboxes this one leaves out.
    void ProcessNow();
    // This instance's id, the owner of its mailbox leases.
    const std::string& instanceID() const { return instanceID_; }

    // The progress of a user's current or last run, whatever started it
    // (new mail, the cycle, a click).
    struct PassStatus {
        bool running = false;
        std::int64_t waiting = 0;  // INBOX messages not yet processed, as last counted
        std::int64_t sorted = 0;   // messages the current or last run filed
        std::string lastError;     // the run's latest failure, empty if none
    };
    // Starts a pass of that user's mailbox now, whether or not its auto
    // start is on: batch after batch, with the catch-up pause between
    // them, until INBOX is caught up. A run of that user already going
    // sorts to the end of INBOX too: true then, and one more run follows
    // it. False, and nothing started, when the settings cannot be read or
    // the worker is stopping. When another instance holds
    // the mailbox's lease, that one is asked to make the pass instead (it
    // does, unless a run of its own is going) and this one returns false.
    bool processUserNow(std::uint64_t userID);
    // The user saved new mailbox settings: a pause after failures ends,
    // the idle session ends or restarts with the new settings, and an
    // auto-start mailbox gets a run at once (unless one is going). When
    // another instance holds the mailbox's lease, that one does so; every
    // instance's pause of it ends.
    void mailboxSaved(std::uint64_t userID);
    // A person asked to try the failed messages now: their pauses end and
    // the mailbox gets a pass (or, when a run is going, one right after
    // it). The mailbox's own pause after a refused login or a rate limit
    // still holds: false then, and when no pass could be had.
    bool retryFailedNow(std::uint64_t userID);
    // The user disconnected the mailbox or deleted the account (its
    // settings are deleted already): its idle session ends, a run of it
    // going stops before its next message or move and notes no health, no
    // run of it starts until its settings are saved again, and the other
    // instances are told. Returns once no instance works on it any more
    // (true: no run going here, and no other instance holds its lease), or
    // false when one still does after wait.
    bool mailboxRemoved(std::uint64_t userID, std::chrono::milliseconds wait);
    // The mailbox's latest pause after failures, over or not; nullopt once
    // a run succeeded or the settings were saved.
    std::optional<Pause> lastPause(std::uint64_t userID) const { return backoff_.lastPause(userID); }
    // Mailboxes whose session waits in IDLE right now.
    std::size_t idling() const { return idle_ ? idle_->idling() : 0; }
    std::uint64_t idleRenewals() const { return idle_ ? idle_->renewals() : 0; }
    // True while the mailbox waits out a pause: no run of any kind starts.
    bool paused(std::uint64_t userID) const { return backoff_.pauseOf(userID).has_value(); }
    // The current or last pass of that user (all zero before the first).
    PassStatus passStatusOf(std::uint64_t userID) const;

    // What a health check reads: when Start launched the main loop and when
    // it last finished a cycle (nullopt before either), and the period.
    struct CycleTimes {
        std::optional<std::chrono::system_clock::time_point> started;
        std::optional<std::chrono::system_clock::time_point> lastCycle;
        std::chrono::milliseconds period;
        // The same two on the steady clock, for deciding by elapsed time.
        std::optional<std::chrono::steady_clock::time_point> startedSteady;
        std::optional<std::chrono::steady_clock::time_point> lastCycleSteady;
    };
    CycleTimes cycleTimes() const;

    // Sorting the mail already in a folder (existing_mail.cpp), one job per
    // user at a time, run in slices that take the mailbox as a run does, so
    // it never works beside the user's usual run. Refusals are errors of
    // kind Invalid whose text is for the user; a failed read or write is
    // of kind Storage, a mail server's failure of its own kind.
    //
    // The folders of the user's mailbox a sort may take: INBOX and every
    // other one but the seven category folders.
    Result<std::vector<std::string>> SortableFolders(std::uint64_t userID);
    // Counts what a sort of that folder would take (a UID SEARCH, since the
    // day when given) and keeps it as the user's counted job, to be
    // started by StartSort: those UIDs and no others are sorted. In INBOX
    // only what the usual runs have passed (up to the last processed UID):
    // newer mail is theirs.
    Result<db::SortJob> PrepareSort(std::uint64_t userID, const std::string& folder,
                                    std::optional<imap::SearchDate> since);
    // Starts the user's counted job jobID; PauseSort and ResumeSort stop and
    // continue the user's job, which keeps its position in the database.
    Status StartSort(std::uint64_t userID, std::uint64_t jobID);
    Status PauseSort(std::uint64_t userID);
    Status ResumeSort(std::uint64_t userID);
    // The user's latest job as this instance last wrote or read it; never
    // waits on the database.
    std::optional<db::SortJob> SortJobOf(std::uint64_t userID) const;

private:
    friend class ExistingMailRun;
    // The user's job is to go on: a slice of it is queued unless a run of
    // the mailbox is queued or going, after which it follows.
    void wantSort(std::uint64_t userID);
    // One slice of the user's running job on this thread, the mailbox
    // claimed as for a run; true when the job goes on after it.
    bool sortSlice(std::uint64_t userID);
    // Wants every running job (each cycle; the first one resumes what a
    // stop left running).
    void resumeSorts();
    void keepSortJob(const db::SortJob& job);
    void mainLoop();
    // One cycle: processAllUsers, then the time it finished is noted.
    void cycle();
    void processAllUsers();
    // The body of one queued run: processUser unless a stop came first,
    // every failure caught, then leaveRunning so the next cycle may run it.
    void runUser(const db::MailboxSettings& settings);
    // The mailbox's run, queued or going, is over: it leaves running_, and
    // what was asked of it meanwhile (a pass, one more run) starts now.
    void leaveRunning(std::uint64_t userID);
    // One run of the mailbox on this thread; toTheEnd: a user's own pass to
    // the end of INBOX instead of one scheduled run.
    // Returns the run's session when it is fit for the next run.
    std::unique_ptr<imap::Client> processUser(const db::MailboxSettings& settings, bool toTheEnd = false);
    // The mailbox's open session for a run with these settings: taken out
    // of IDLE (fromIdle), or kept from its last run; null when there is
    // none (the run logs in).
    std::unique_ptr<imap::Client> takeSession(std::uint64_t userID, const imap::Config& config, bool& fromIdle);
    // Closes sessions on a run thread (LOGOUT waits on their servers), or
    // here when none can be had.
    void closeSessions(std::vector<std::unique_ptr<imap::Client>> sessions);
    // Ends the mailbox's kept session (its settings changed, it left).
    void dropKeptSession(std::uint64_t userID);
    friend class MailboxRun;
    // The health just recorded (its kind) may be news for the mailbox's
    // owner: mails them when it stopped the mailbox for long enough, and
    // when it works again (owner_notice.cpp). Never throws.
    void tellOwner(std::uint64_t userID, ErrorKind kind) noexcept;
    // True once Stop has begun; never waits.
    bool stopRequested() const { return stopFlag_.load(std::memory_order_acquire); }
    // A run of that user must end before touching more mail: the stop, or
    // the mailbox's lease no longer this instance's.
    bool runMustEnd(std::uint64_t userID) const {
        return stopRequested() || (leases_ && !leases_->held(userID)) || removed(userID);
    }
    // The mailbox was removed (mailboxRemoved) and not saved again since.
    bool removed(std::uint64_t userID) const {
        std::lock_guard lk(removedMu_);
        return removed_.contains(userID);
    }
    // mailboxRemoved's work on this instance, without telling the others.
    void forgetMailbox(std::uint64_t userID);
    // The mailbox's lease for a run, and its end: with idle sessions on,
    // an auto-start mailbox's session watches it from then on, keeping the
    // lease.
    bool claimForRun(const db::MailboxSettings& settings);
    // session: the run's, when fit for another run: it goes into IDLE, or
    // is kept for the next run when the server offers no IDLE.
    void endRun(const db::MailboxSettings& settings, std::unique_ptr<imap::Client> session = nullptr);
    void requestCycle(bool announce);
    // Runs the mailboxes whose lease another instance let run out (unless
    // queued or going here); returns when to look again.
    ScheduleClock::time_point takeOverExpiredLeases();
    // A request announced by another instance on the database.
    void processNowFrom(const std::string& request);
    // mailboxSaved's work on this instance, without telling the others.
    void settingsSaved(std::uint64_t userID);

    db::Database& db_;
    const config::Config& cfg_;
    const CategoryFolders folders_;  // copied from cfg's folders section
    AIClassifier& classifier_;
    const WorkerOptions options_;
    const std::string aiFingerprint_;  // of cfg's ai section: stored with model failures

    std::atomic<bool> stopFlag_{false};  // the stop signal: set once, by Stop
    // System-clock nanoseconds since the epoch; 0 = not yet.
    std::atomic<std::int64_t> startedNs_{0};    // set by Start
    std::atomic<std::int64_t> lastCycleNs_{0};  // end of the last finished cycle
    // The same two as steady-clock nanoseconds; 0 = not yet.
    std::atomic<std::int64_t> startedSteadyNs_{0};
    std::atomic<std::int64_t> lastCycleSteadyNs_{0};

    std::mutex loopMu_;               // guards processNow_ and announce_, wakes the main loop
    std::condition_variable loopCv_;  // signalled on stop and on a process-now request
    bool processNow_ = false;         // the one process-now slot
    bool announce_ = false;           // the request came from here: pass it on to the other instances

    const std::string instanceID_;           // owner of this instance's leases
    std::unique_ptr<MailboxLeases> leases_;  // set by Start; stopped by Stop after the runs
    RunsUnderWay runsUnderWay_;              // notes each run before it begins, settled by Start

    std::mutex mu_;          // guards stopped_ and started_
    bool stopped_ = false;   // true from the moment Stop begins
    bool started_ = false;   // Start has launched the main loop
    std::thread mainThread_; // the main loop

    // A run's progress, the part of a run the web reads: changed by the
    // run only while it is running.
    template <class F>
    void updatePass(std::uint64_t userID, F&& change) {
        std::lock_guard lk(tallyMu_);
        if (auto it = passes_.find(userID); it != passes_.end() && it->second.running) change(it->second);
    }
    mutable std::mutex tallyMu_;                  // guards passes_
    std::map<std::uint64_t, PassStatus> passes_;   // by user: the current or last run

    std::mutex runningMu_;                 // guards running_
    std::set<std::uint64_t> running_;      // user IDs whose run is queued or going
    std::condition_variable runningCv_;    // a user left running_
    mutable std::mutex removedMu_;         // guards removed_
    std::set<std::uint64_t> removed_;      // mailboxes disconnected and not saved again

    // Notes a failed run and logs the pause it begins.
    void pauseAfter(std::uint64_t userID, FailureKind kind, const Error& cause);
    Backoff backoff_;  // pauses of failing mailboxes
    // Starts the usual run of the mailbox now; when one is going, once more
    // after it.
    void runSoon(std::uint64_t userID);
    std::set<std::uint64_t> again_;  // guarded by runningMu_: run once more when it leaves running_
    std::set<std::uint64_t> passAgain_;  // guarded by runningMu_: a pass when it leaves running_ (a click during a run)
    std::set<std::uint64_t> sortWanted_;  // guarded by runningMu_: a sort job's slice when it leaves running_
    std::map<std::uint64_t, db::SortJob> sortJobs_;  // guarded by tallyMu_: the users' jobs as last seen here
    std::unique_ptr<IdleWatcher> idle_;  // set by Start when worker.idle is on
    // Sessions of mailboxes that do not idle, between their runs; closed
    // after kKeptCycles periods without use, at most
    // worker.max_parallel_mailboxes of them.
    KeptSessions kept_;

    RunPool runs_;  // the user runs; shut down by Stop
    // The model calls of the runs' batches, each run keeping at most
    // worker.max_parallel_classifications of its own in it.
    ThreadPool asks_;
};

// The pause before the next try of a message that failed `tries` times:
// firstPause, tripled for each failure after the first, at most a day.
std::chrono::seconds retryPause(std::int64_t firstPauseSeconds, std::int64_t tries);

// A short hash of where the model service is and the key it is asked with
// (the key itself is never stored): a failure because the key was refused
// is tried again once it differs.
std::string aiFingerprint(const config::AIConfig& ai);

// When a failed message may be tried next: its retry pause after its last
// try, or, after a rate limit, the time the service asked for. The pause
// ends early when a person ended the mailbox's pauses since the last try
// (reset: a save of the settings, a click; the service's Retry-After still
// holds), or when the model refused the key and the model service's
// fingerprint is no longer the one of that try.
Time nextTryOf(const db::RetryItem& item, std::int64_t firstPauseSeconds, const std::optional<Time>& reset,
               std::string_view currentAIFingerprint);

// database, cfg and classifier must outlive the worker.
std::unique_ptr<Worker> NewWorker(db::Database& database, const config::Config& cfg,
                                  AIClassifier& classifier, WorkerOptions options = {});

}  // namespace quillet::worker
