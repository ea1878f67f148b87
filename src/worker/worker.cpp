#include "worker/worker.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <functional>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "metrics/metrics.hpp"

namespace quillet::worker {
namespace {

imap::Config imapConfigOf(const db::MailboxSettings& settings) {
    const std::string& loginUser = settings.IMAPUsername.empty() ? settings.IMAPUser : settings.IMAPUsername;
    return imap::Config{
        .Host = settings.IMAPHost,
        .Port = settings.IMAPPort,
        .User = loginUser,
        .Password = settings.IMAPPassEncrypted,
        .TLS = settings.IMAPTLS,
        .CertSHA256 = settings.IMAPCertSHA256,
    };
}

constexpr std::uint32_t kMaxUID = std::numeric_limits<std::uint32_t>::max();
constexpr const char* kInbox = "INBOX";
// How far ahead of this clock another instance's may note a try.
constexpr std::int64_t kRetryClockSlackSeconds = 60;

std::int64_t sinceEpochNs(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

FolderConfig copyFolders(const config::FolderConfig& f) {
    return FolderConfig{f.Important, f.Ecommerce, f.Notifications, f.Finance, f.Social, f.Other, f.Spam};
}

std::int64_t positiveOrFallback(std::int64_t batchSize) {
    return batchSize > 0 ? batchSize : kFallbackBatchSize;
}

// One line for whatever escaped a cycle or a run; nothing may end the
// thread that runs them.
template <class F>
void catchAll(F&& body, const std::function<void(const std::string&)>& report) noexcept {
    try {
        try {
            body();
        } catch (const std::exception& e) {
            report(e.what());
        } catch (...) {
            report("unknown exception");
        }
    } catch (...) {
        // The report itself failed (out of memory): nothing more to say.
    }
}

class SteadyScheduleClock final : public ScheduleClock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, time_point deadline) override {
        cv.wait_until(lk, deadline);
    }
};

}  // namespace

std::vector<std::string> FolderConfig::foldersList() const {
    return {Important, Ecommerce, Notifications, Finance, Social, Other, Spam};
}

ScheduleClock& steadyScheduleClock() {
    static SteadyScheduleClock clock;
    return clock;
}

Worker::Worker(db::Database& database, const config::Config& cfg, AIClassifier& classifier,
               WorkerOptions options)
    : db_(database),
      cfg_(cfg),
      folders_(copyFolders(cfg.Folders)),
      classifier_(classifier),
      options_(std::move(options)),
      instanceID_(options_.instanceID.empty() ? newInstanceID(database) : options_.instanceID),
      runsUnderWay_(database, instanceID_),
      backoff_(options_.backoffUnit * std::max<std::int64_t>(cfg.Worker.LoginBackoffSeconds, 1), options_.backoffUnit),
      runs_(static_cast<std::size_t>(std::max<std::int64_t>(cfg.Worker.MaxParallelMailboxes, 1)),
            options_.idleThreadTimeout) {
    MailboxLeases::Options lo;
    lo.owner = instanceID_;
    lo.length = std::chrono::seconds(std::max<std::int64_t>(cfg.Worker.LeaseSeconds, 1));
    // Another instance has the mailbox now: its idle session is that one's.
    lo.onLost = [this](std::uint64_t userID) {
        if (idle_) idle_->Forget(userID);
        leases_->release(userID, MailboxLeases::Idle);
    };
    leases_ = std::make_unique<MailboxLeases>(db_, std::move(lo));
}

Worker::~Worker() { Stop(); }

std::unique_ptr<Worker> NewWorker(db::Database& database, const config::Config& cfg,
                                  AIClassifier& classifier, WorkerOptions options) {
    return std::make_unique<Worker>(database, cfg, classifier, std::move(options));
}

void Worker::Start() {
    {
        std::lock_guard lk(mu_);
        if (stopped_ || started_) return;
        started_ = true;
        // Before the first run: a mailbox that stopped the process is set aside.
        runsUnderWay_.settle();
        startedNs_.store(sinceEpochNs(std::chrono::system_clock::now()), std::memory_order_relaxed);
        if (cfg_.Worker.Idle) {
            IdleOptions io;
            io.renew = std::chrono::seconds(std::max<std::int64_t>(cfg_.Worker.IdleRenewSeconds, 1));
            io.reconnectUnit = options_.backoffUnit;
            io.timeouts = options_.idleTimeouts;
            io.onChange = [this](std::uint64_t userID) { runSoon(userID); };
            io.paused = [this](std::uint64_t userID) { return backoff_.pauseOf(userID).has_value(); };
            idle_ = std::make_unique<IdleWatcher>(std::move(io));
        }
        mainThread_ = std::thread([this] {
            catchAll([this] { mainLoop(); },
                     [](const std::string& what) { log::info("Worker: main loop failed: {}", what); });
        });
    }
    log::info("Worker: started");
    log::info("Worker: instance {}", instanceID_);
    // The others' clicks; this instance's own come back too and are left out.
    auto listening = db_.ListenProcessNow([this](const std::string& request) { processNowFrom(request); });
    if (!listening) log::info("Worker: {}", listening.error().message());
}

void Worker::Stop() {
    {
        std::lock_guard lk(mu_);
        if (stopped_) return;
        stopped_ = true;
    }
    {
        // Set under the loop's lock so the main loop cannot miss the wake-up.
        std::lock_guard lk(loopMu_);
        stopFlag_.store(true, std::memory_order_release);
    }
    loopCv_.notify_all();
    // The main loop first: once it has ended no new user run can be queued.
    if (mainThread_.joinable()) mainThread_.join();
    if (idle_) idle_->Stop();
    // Runs not yet begun are dropped, as a stop leaves users unstarted;
    // the ones under way finish their current step and are joined.
    const auto dropped = static_cast<std::int64_t>(runs_.shutdown());
    metrics::process().mailboxes(metrics::MailboxState::Waiting).add(-dropped);
    (void)db_.ListenProcessNow({});
    // Every run has ended: the other instances may take the mailboxes at once.
    leases_->stop();
    log::info("Worker: stopped");
}

void Worker::ProcessNow() { requestCycle(/*announce=*/true); }

namespace {
// A request names its sender and, for one user, the user and what happened:
// "<instance>" (a cycle), "<instance> user=<id>" (the user's pass) or
// "<instance> saved=<id>" (the user saved the mailbox's settings).
constexpr std::string_view kUserMark = " user=";
constexpr std::string_view kSavedMark = " saved=";
}  // namespace

void Worker::processNowFrom(const std::string& request) {
    auto mark = request.find(kUserMark);
    const bool saved = mark == std::string::npos && (mark = request.find(kSavedMark)) != std::string::npos;
    if (request.substr(0, mark) == instanceID_) return;
    if (mark == std::string::npos) {
        requestCycle(/*announce=*/false);
        return;
    }
    const std::size_t at = mark + (saved ? kSavedMark : kUserMark).size();
    const std::uint64_t userID = std::strtoull(request.c_str() + at, nullptr, 10);
    if (userID == 0) return;
    if (saved) {
        // Every instance's pause of the mailbox ends; the one holding it
        // (idling on it, or running it) acts on the save as the saving
        // instance would have, had it held it.
        backoff_.clear(userID);
        if (leases_->held(userID)) settingsSaved(userID);
        return;
    }
    // Only the holder of the mailbox's lease starts the pass; the others
    // could not claim it anyway.
    if (leases_->held(userID)) (void)ProcessUserNow(userID);
}

void Worker::requestCycle(bool announce) {
    {
        std::lock_guard lk(loopMu_);
        // A click here is passed on even when another instance's request
        // already fills the slot.
        announce_ = announce_ || announce;
        if (processNow_) return;
        processNow_ = true;
    }
    loopCv_.notify_all();
}

void Worker::mainLoop() {
    ScheduleClock& clock = *options_.clock;
    // The schedule is counted from here and a process-now cycle does not move it.
    auto nextTick = clock.now() + options_.period;
    cycle();
    // Also woken when another instance's lease runs out, to take it then.
    auto leaseCheck = clock.now() + leases_->others().lookAgainIn;
    for (;;) {
        bool announce = false;
        {
            std::unique_lock lk(loopMu_);
            while (!stopRequested() && !processNow_ && clock.now() < std::min(nextTick, leaseCheck)) {
                clock.waitUntil(loopCv_, lk, std::min(nextTick, leaseCheck));
            }
            if (stopRequested()) break;
            if (!processNow_ && clock.now() < nextTick) {
                lk.unlock();
                leaseCheck = takeOverExpiredLeases();
                continue;
            }
            if (processNow_) {
                processNow_ = false;
                announce = std::exchange(announce_, false);
            } else {
                // A tick; ticks missed while a cycle was starting are dropped.
                auto now = clock.now();
                while (nextTick <= now) nextTick += options_.period;
            }
        }
        if (announce) {
            if (auto st = db_.AnnounceProcessNow(instanceID_); !st) log::info("Worker: {}", st.error().message());
        }
        cycle();
        leaseCheck = clock.now() + leases_->others().lookAgainIn;
    }
}

ScheduleClock::time_point Worker::takeOverExpiredLeases() {
    auto others = leases_->others();
    for (auto id : others.expired) {
        bool going = false;
        {
            std::lock_guard lk(runningMu_);
            going = running_.contains(id);
        }
        if (!going) runSoon(id);
    }
    return options_.clock->now() + others.lookAgainIn;
}

void Worker::cycle() {
    const auto began = std::chrono::steady_clock::now();
    catchAll([this] { processAllUsers(); },
             [](const std::string& what) { log::info("Worker: cycle failed: {}", what); });
    metrics::process().cycle(std::chrono::steady_clock::now() - began);
    lastCycleNs_.store(sinceEpochNs(std::chrono::system_clock::now()), std::memory_order_relaxed);
}

Worker::CycleTimes Worker::cycleTimes() const {
    auto point = [](std::int64_t ns) -> std::optional<std::chrono::system_clock::time_point> {
        if (ns == 0) return std::nullopt;
        return std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
    };
    return {point(startedNs_.load(std::memory_order_relaxed)), point(lastCycleNs_.load(std::memory_order_relaxed)),
            options_.period};
}

void Worker::processAllUsers() {
    std::vector<db::UnreadableMailbox> unreadable;
    auto users = db_.GetUsersWithAutoStart(&unreadable);
    if (!users) {
        log::info("Worker: failed to get auto-start users: {}", users.error().message());
        return;
    }
    for (const auto& u : unreadable) {
        log::info("Worker [user {}]: skipped, the stored password can no longer be read: {}", u.UserID,
                  u.Cause.message());
    }
    metrics::process().autoStartMailboxes(static_cast<std::int64_t>(users->size()));
    if (idle_) {
        // Only the mailboxes whose lease this instance holds: an idle
        // session is a session too. Leases of mailboxes that left auto
        // start are let go.
        std::map<std::uint64_t, imap::Config> watched;
        for (const auto& s : *users) {
            if (leases_->holds(s.UserID, MailboxLeases::Idle)) watched.emplace(s.UserID, imapConfigOf(s));
        }
        for (auto id : leases_->heldBy(MailboxLeases::Idle)) {
            if (!watched.contains(id)) leases_->release(id, MailboxLeases::Idle);
        }
        idle_->Sync(watched);
    }
    for (auto& settings : *users) {
        if (stopRequested()) return;
        const std::uint64_t userID = settings.UserID;
        if (backoff_.pauseOf(userID)) continue;  // waits out its pause
        {
            std::lock_guard lk(runningMu_);
            // Two runs on one mailbox would classify and move the same messages.
            if (!running_.insert(userID).second) continue;
        }
        // Counted before the run can begin and take itself off.
        metrics::Gauge& waiting = metrics::process().mailboxes(metrics::MailboxState::Waiting);
        waiting.add(1);
        std::string refused = "no thread could be started";
        bool queued = false;
        catchAll([&] { queued = runs_.submit([this, settings = std::move(settings)] { runUser(settings); }); },
                 [&](const std::string& what) { refused = what; });
        if (!queued) {
            waiting.add(-1);
            log::info("Worker [user {}]: failed to start run: {}", userID, refused);
            release(userID);
        }
    }
}

void Worker::runUser(const db::MailboxSettings& settings) {
    metrics::process().mailboxes(metrics::MailboxState::Waiting).add(-1);
    // Queued before a stop and reached after it: left unstarted. A mailbox
    // another instance holds is that one's to run.
    if (!stopRequested() && claimForRun(settings)) {
        metrics::Gauge& running = metrics::process().mailboxes(metrics::MailboxState::Running);
        running.add(1);
        catchAll([&] { processUser(settings); },
                 [&](const std::string& what) { log::info("Worker [user {}]: run failed: {}", settings.UserID, what); });
        running.add(-1);
        if (!stopRequested() && !leases_->held(settings.UserID)) {
            log::info("Worker [user {}]: run stopped: the mailbox lease was lost", settings.UserID);
        }
        endRun(settings);
    }
    release(settings.UserID);
}

bool Worker::claimForRun(const db::MailboxSettings& settings) {
    if (!leases_->acquire(settings.UserID, MailboxLeases::Run)) return false;
    // Noted before the run touches the mailbox, forgotten by endRun.
    if (runsUnderWay_.begin(settings.UserID)) return true;
    leases_->release(settings.UserID, MailboxLeases::Run);
    return false;
}

void Worker::endRun(const db::MailboxSettings& settings) {
    const std::uint64_t userID = settings.UserID;
    runsUnderWay_.end(userID);
    // Opened once the run is over rather than beside it: a session opened
    // while the run moved messages was seen to miss later mail.
    if (idle_ && settings.AutoStart && !stopRequested() && leases_->held(userID) &&
        !leases_->holds(userID, MailboxLeases::Idle) && leases_->acquire(userID, MailboxLeases::Idle)) {
        idle_->Watch(userID, imapConfigOf(settings));
    }
    leases_->release(userID, MailboxLeases::Run);
}

void Worker::release(std::uint64_t userID) {
    bool again = false;
    {
        std::lock_guard lk(runningMu_);
        running_.erase(userID);
        again = again_.erase(userID) > 0;
    }
    if (again) runSoon(userID);
}

void Worker::runSoon(std::uint64_t userID) {
    if (stopRequested() || backoff_.pauseOf(userID)) return;
    {
        std::lock_guard lk(runningMu_);
        // The run going may have fetched before the new mail came.
        if (!running_.insert(userID).second) {
            again_.insert(userID);
            return;
        }
    }
    bool queued = false;
    catchAll([&] {
        queued = runs_.submit([this, userID] {
            auto s = db_.GetMailboxSettings(userID);
            if (s && s->AutoStart) {
                runUser(*s);
            } else {
                release(userID);
            }
        });
    }, [](const std::string&) {});
    if (!queued) release(userID);
}

bool Worker::ProcessUserNow(std::uint64_t userID) {
    if (stopRequested()) return false;
    // A click does not cut a pause short: the server refused or was away.
    if (auto p = backoff_.pauseOf(userID)) {
        log::info("Worker [user {}]: no pass during the pause after: {}", userID, p->reason);
        return false;
    }
    auto settings = db_.GetMailboxSettings(userID);
    if (!settings) {
        log::info("Worker [user {}]: cannot start a pass: {}", userID, settings.error().message());
        return false;
    }
    {
        std::lock_guard lk(runningMu_);
        // One pass or run per mailbox: a second click starts nothing.
        if (!running_.insert(userID).second) return false;
    }
    // Nor while another instance works on the mailbox or idles on it: that
    // one is asked to make the pass, unless a run of its own is going.
    if (!claimForRun(*settings)) {
        release(userID);
        if (auto st = db_.AnnounceProcessNow(fmt::format("{}{}{}", instanceID_, kUserMark, userID)); !st) {
            log::info("Worker [user {}]: {}", userID, st.error().message());
        } else {
            log::info("Worker [user {}]: pass asked of the instance that holds the mailbox", userID);
        }
        return false;
    }
    {
        std::lock_guard lk(tallyMu_);
        passes_[userID] = PassStatus{};
        passes_[userID].running = true;
    }
    bool queued = false;
    catchAll([&] {
        queued = runs_.submit([this, s = std::move(*settings)] {
            if (!stopRequested()) {
                catchAll([&] { processUser(s, /*toTheEnd=*/true); },
                         [&](const std::string& what) { log::info("Worker [user {}]: pass failed: {}", s.UserID, what); });
            }
            runsUnderWay_.end(s.UserID);  // before the pass shows as over
            {
                std::lock_guard lk(tallyMu_);
                passes_[s.UserID].running = false;
            }
            endRun(s);
            release(s.UserID);
        });
    }, [](const std::string&) {});
    if (!queued) {
        {
            std::lock_guard lk(tallyMu_);
            passes_[userID].running = false;
        }
        runsUnderWay_.end(userID);
        leases_->release(userID, MailboxLeases::Run);
        release(userID);
        return false;
    }
    log::info("Worker [user {}]: pass started", userID);
    return true;
}

Worker::PassStatus Worker::PassStatusOf(std::uint64_t userID) const {
    std::lock_guard lk(tallyMu_);
    auto it = passes_.find(userID);
    return it == passes_.end() ? PassStatus{} : it->second;
}

void Worker::setWaiting(std::uint64_t userID, std::int64_t waiting) {
    std::lock_guard lk(tallyMu_);
    if (auto it = passes_.find(userID); it != passes_.end() && it->second.running) it->second.waiting = waiting;
}

void Worker::processUser(const db::MailboxSettings& settings, bool toTheEnd) {
    std::unique_ptr<imap::Client> client = options_.newClient(imapConfigOf(settings));
    // The run's outcome becomes the mailbox's health when the run ends.
    beginTally(settings.UserID);
    struct RunEnd {
        Worker& w;
        std::uint64_t userID;
        ~RunEnd() { w.finishTally(userID); }
    } runEnd{*this, settings.UserID};

    if (auto st = client->Connect(); !st) {
        log::info("Worker [user {}]: IMAP connect failed: {}", settings.UserID, st.error().message());
        noteError(settings.UserID, "IMAP connect failed: " + st.error().message());
        metrics::process().imapFailure(metrics::IMAPFailure::Connect);
        pauseAfter(settings.UserID, connectFailureKind(st.error()), st.error());
        return;
    }
    // However the run goes on, the login worked: a refusal's pause ends,
    // and a connection that breaks during the run begins a short one.
    struct PauseEnd {
        Worker& w;
        std::uint64_t userID;
        ~PauseEnd() {
            std::optional<Error> lost;
            {
                std::lock_guard lk(w.tallyMu_);
                if (auto it = w.tallies_.find(userID); it != w.tallies_.end()) lost = it->second.lost;
            }
            if (lost) {
                w.pauseAfter(userID, FailureKind::Unreachable, *lost);
            } else {
                w.backoff_.clear(userID);
            }
        }
    } pauseEnd{*this, settings.UserID};
    metrics::process().imapSession();
    struct CloseGuard {
        imap::Client& c;
        ~CloseGuard() { (void)c.Close(); }
    } closeGuard{*client};
    // The last record in flight settles (and logs) before the run's end is noted.
    struct SettleGuard {
        Worker& w;
        std::uint64_t userID;
        ~SettleGuard() {
            try {
                w.settleRecord(userID);
            } catch (...) {
                // Logging failed (out of memory): the record itself was waited for.
            }
        }
    } settleGuard{*this, settings.UserID};

    std::vector<Error> subscribeErrors;
    if (auto st = client->EnsureFolders(folders_.foldersList(), &subscribeErrors); !st) {
        log::info("Worker [user {}]: ensure folders failed: {}", settings.UserID, st.error().message());
        metrics::process().imapFailure(metrics::IMAPFailure::Folders);
    }
    for (const auto& e : subscribeErrors) log::info("Worker [user {}]: {}", settings.UserID, e.message());

    loadRetries(settings.UserID);
    if (toTheEnd) {
        runToTheEnd(*client, settings);
    } else if (settings.LastProcessedUID == 0) {
        runCatchUp(*client, settings, /*rescan=*/false);
    } else {
        runSteadyState(*client, settings);
    }
    // Failed messages below the start UID are not fetched by the runs:
    // their turn comes here, once their pause is over.
    if (!runMustEnd(settings.UserID)) retryDue(*client, settings);
}

bool Worker::numberingChanged(const db::MailboxSettings& settings, std::uint32_t uidValidity) {
    // A server that sends no UIDVALIDITY gives nothing to compare.
    if (uidValidity == 0 || uidValidity == settings.InboxUIDValidity) return false;
    if (settings.InboxUIDValidity == 0) {
        // First seen (or a database from before it was kept): the last UID
        // is taken to count in this numbering.
        keepUIDValidity(settings.UserID, uidValidity);
        return false;
    }
    log::info("Worker [user {}]: INBOX UIDVALIDITY changed from {} to {}, re-scanning INBOX from the start",
              settings.UserID, settings.InboxUIDValidity, uidValidity);
    return true;
}

void Worker::keepUIDValidity(std::uint64_t userID, std::uint32_t uidValidity) {
    if (auto st = db_.UpdateInboxUIDValidity(userID, uidValidity); !st) {
        log::info("Worker [user {}]: {}", userID, st.error().message());
    }
}

void Worker::fetchFailed(std::uint64_t userID, std::string_view logged, std::string_view kept, const Error& cause) {
    log::info("Worker [user {}]: {}: {}", userID, logged, cause.message());
    noteError(userID, fmt::format("{}: {}", kept, cause.message()));
    noteLost(userID, cause);
    metrics::process().imapFailure(metrics::IMAPFailure::Fetch);
}

void Worker::runSteadyState(imap::Client& cl, const db::MailboxSettings& settings) {
    const std::int64_t batchSize =
        positiveOrFallback(settings.BatchSize > 0 ? settings.BatchSize : cfg_.Worker.SteadyStateBatchSize);
    const std::uint32_t startUID = settings.LastProcessedUID == kMaxUID ? 1 : settings.LastProcessedUID + 1;

    // A batch of messages that all wait out a retry pause would hold back
    // the new mail behind them: the run then goes on to the next batch.
    for (std::uint32_t from = startUID;;) {
        std::uint32_t uidValidity = 0;
        auto batch = cl.FetchBatch(kInbox, from, kMaxUID, batchSize, &uidValidity);
        if (!batch) {
            fetchFailed(settings.UserID, "fetch batch failed", "fetch batch failed", batch.error());
            return;
        }
        // The stored last UID means nothing in a new numbering: this batch may
        // hold old messages and leave new ones out.
        if (numberingChanged(settings, uidValidity)) {
            runCatchUp(cl, settings, /*rescan=*/true);
            return;
        }
        if (batch->empty()) return;

        log::info("Worker [user {}]: processing {} emails from INBOX (UID {}+)", settings.UserID, batch->size(), from);
        bool triedAny = false;
        std::uint32_t highest = 0;
        for (const auto& email : *batch) {
            if (runMustEnd(settings.UserID)) return;
            if (!isPaused(settings.UserID, email.UID)) triedAny = true;
            highest = std::max(highest, email.UID);
            processSingleEmail(cl, settings, email);
        }
        releaseRecord(settings.UserID);  // no next message's read to wait for
        if (triedAny || highest < from || highest == kMaxUID) return;
        from = highest + 1;
    }
}

void Worker::runCatchUp(imap::Client& cl, const db::MailboxSettings& settings, bool rescan) {
    const std::int64_t batchSize = positiveOrFallback(cfg_.Worker.CatchUpBatchSize);
    const std::int64_t cooldown = cfg_.Worker.CatchUpCooldownSeconds;
    std::uint32_t startUID = 1;
    bool first = true;
    std::uint32_t uidValidity = 0;

    for (;;) {
        if (runMustEnd(settings.UserID)) return;
        auto batch = cl.FetchBatch(kInbox, startUID, kMaxUID, batchSize, &uidValidity);
        if (!batch) {
            fetchFailed(settings.UserID, "catch-up fetch failed", "catch-up fetch failed", batch.error());
            return;
        }
        if (first && !rescan) rescan = numberingChanged(settings, uidValidity);
        first = false;
        // The new UIDVALIDITY is kept only once the whole INBOX was seen: a
        // re-scan cut short starts again from the start next time.
        if (batch->empty()) {
            if (rescan) keepUIDValidity(settings.UserID, uidValidity);
            return;
        }

        for (const auto& email : *batch) {
            if (runMustEnd(settings.UserID)) break;
            if (rescan) {
                // A copy of the same message may be the record in flight.
                settleRecord(settings.UserID);
                auto settled = db_.HasSettledRecord(settings.UserID, email.MessageID);
                if (!settled) {
                    log::info("Worker [user {}]: re-scan stopped at UID {}: {}", settings.UserID, email.UID,
                              settled.error().message());
                    noteError(settings.UserID, "re-scan stopped: " + settled.error().message());
                    return;
                }
                if (*settled) {
                    // Filed before the renumbering: no new record, only the
                    // UID moves past it.
                    if (auto st = db_.UpdateLastProcessedUID(settings.UserID, email.UID); !st) {
                        log::info("Worker [user {}]: {}", settings.UserID, st.error().message());
                    }
                    continue;
                }
            }
            processSingleEmail(cl, settings, email);
        }

        // No next message's read to wait for: the last record goes now.
        releaseRecord(settings.UserID);
        // The next batch starts above the highest UID seen, whatever the
        // results; nothing lies above the largest UID.
        std::uint32_t highest = 0;
        for (const auto& email : *batch) highest = std::max(highest, email.UID);
        if (highest < startUID || highest == kMaxUID) {
            if (rescan && !runMustEnd(settings.UserID)) keepUIDValidity(settings.UserID, uidValidity);
            return;
        }
        startUID = highest + 1;

        // The pause is finished even when a stop arrives meanwhile.
        if (cooldown > 0) {
            settleRecord(settings.UserID);
            std::this_thread::sleep_for(options_.cooldownUnit * cooldown);
        }
    }
}

void Worker::runToTheEnd(imap::Client& cl, const db::MailboxSettings& settings) {
    const std::int64_t batchSize = positiveOrFallback(
        settings.LastProcessedUID == 0 ? cfg_.Worker.CatchUpBatchSize
                                       : (settings.BatchSize > 0 ? settings.BatchSize : cfg_.Worker.SteadyStateBatchSize));
    const std::int64_t cooldown = cfg_.Worker.CatchUpCooldownSeconds;
    std::uint32_t startUID =
        settings.LastProcessedUID == 0 || settings.LastProcessedUID == kMaxUID ? 1 : settings.LastProcessedUID + 1;
    bool firstBatch = true;

    for (;;) {
        if (runMustEnd(settings.UserID)) return;
        std::int64_t waiting = -1;
        if (auto uids = cl.SearchUIDs(kInbox, startUID, kMaxUID)) {
            waiting = static_cast<std::int64_t>(uids->size());
            setWaiting(settings.UserID, waiting);
        }
        std::uint32_t uidValidity = 0;
        auto batch = cl.FetchBatch(kInbox, startUID, kMaxUID, batchSize, &uidValidity);
        if (!batch) {
            fetchFailed(settings.UserID, "pass fetch failed", "fetch batch failed", batch.error());
            return;
        }
        // A renumbered INBOX: the stored last UID says nothing any more.
        if (firstBatch && numberingChanged(settings, uidValidity)) {
            runCatchUp(cl, settings, /*rescan=*/true);
            setWaiting(settings.UserID, 0);
            return;
        }
        firstBatch = false;
        if (batch->empty()) {
            setWaiting(settings.UserID, 0);
            return;
        }
        log::info("Worker [user {}]: pass: processing {} emails from INBOX (UID {}+)", settings.UserID, batch->size(),
                  startUID);
        for (const auto& email : *batch) {
            if (runMustEnd(settings.UserID)) return;
            processSingleEmail(cl, settings, email);
        }
        releaseRecord(settings.UserID);  // no next message's read to wait for
        std::uint32_t highest = 0;
        for (const auto& email : *batch) highest = std::max(highest, email.UID);
        if (highest < startUID || highest == kMaxUID) return;
        startUID = highest + 1;
        const std::int64_t left = waiting - static_cast<std::int64_t>(batch->size());
        if (waiting >= 0) setWaiting(settings.UserID, std::max<std::int64_t>(0, left));
        // The pause keeps a long INBOX from being fed to the model at once.
        if (cooldown > 0 && left != 0) {
            settleRecord(settings.UserID);
            std::this_thread::sleep_for(options_.cooldownUnit * cooldown);
        }
    }
}

void Worker::processSingleEmail(imap::Client& cl, const db::MailboxSettings& settings,
                                const imap::EmailSummary& email) {
    if (runMustEnd(settings.UserID)) return;
    // A message that failed before waits out its pause: a failing model or
    // server is not asked again on every run.
    if (!mayTry(settings.UserID, email.UID)) {
        releaseRecord(settings.UserID);
        return;
    }

    db::ProcessedEmail record;
    record.UserID = settings.UserID;
    record.MessageID = email.MessageID;
    record.UID = email.UID;
    record.From = email.From;
    record.Subject = email.Subject;
    record.ReceivedDate = email.Date;

    // A sender rule the user taught by a correction wins over the model,
    // and no model call is made for it.
    Result<Classification> result = fail("no classification");
    auto rule = db_.FindSenderRule(settings.UserID, email.From);
    // Read before the last message's commit takes the file: now it may go.
    releaseRecord(settings.UserID);
    if (rule && *rule) {
        result = Classification{(*rule)->Folder, 100, "rule"};
    } else {
        if (!rule) {
            log::info("Worker [user {}]: sender rule lookup failed for UID {}: {}", settings.UserID, email.UID,
                      rule.error().message());
        }
        result = classifier_.Classify(email);
    }
    if (!result) {
        log::info("Worker [user {}]: classification failed for UID {}: {}", settings.UserID, email.UID,
                  result.error().message());
        metrics::process().messageProcessed("", metrics::MessageOutcome::ClassifyFailed);
        record.ClassifiedFolder = kInbox;
        record.ConfidenceScore = 0;
        record.Moved = false;
        record.TestMode = settings.TestMode;
        record.Error = "classification failed: " + result.error().message();
        noteError(settings.UserID, record.Error);
        settleRecord(settings.UserID);
        if (auto st = db_.CreateProcessedEmail(record); !st) {
            log::info("Worker [user {}]: failed to record error for UID {}: {}", settings.UserID, email.UID,
                      st.error().message());
        }
        return;
    }
    const std::string& folder = result->folder;
    const std::int64_t confidence = result->confidence;
    record.ClassifiedFolder = folder;
    record.ConfidenceScore = confidence;
    record.AIResponse = result->reason;

    if (settings.TestMode) {
        log::info("Worker [user {}] [TEST] classified UID {} -> {} (confidence: {}%)", settings.UserID, email.UID,
                  folder, confidence);
        metrics::process().messageProcessed(folder, metrics::MessageOutcome::TestMode);
        record.Moved = false;
        record.TestMode = true;
        // The record and the new UID go to disk in one commit, while the run
        // goes on; a failed UID update stays silent.
        holdRecord(settings.UserID, {std::move(record), email.UID, "test result", std::nullopt});
        return;
    }

    // A rule that keeps the sender's mail in INBOX files it where it is.
    if (folder == kInbox) {
        log::info("Worker [user {}]: kept UID {} in INBOX by rule", settings.UserID, email.UID);
        record.Moved = false;
        record.TestMode = false;
        holdRecord(settings.UserID, {std::move(record), email.UID, "success", std::nullopt});
        noteFiled(settings.UserID);
        return;
    }

    if (auto st = cl.MoveMessages(kInbox, {email.UID}, folder); !st) {
        log::info("Worker [user {}]: failed to move UID {} to {}: {}", settings.UserID, email.UID, quote(folder),
                  st.error().message());
        metrics::process().imapFailure(metrics::IMAPFailure::Move);
        metrics::process().messageProcessed(folder, metrics::MessageOutcome::MoveFailed);
        record.Moved = false;
        record.TestMode = false;
        record.Error = "move failed: " + st.error().message();
        noteError(settings.UserID, record.Error);
        settleRecord(settings.UserID);
        if (auto rs = db_.CreateProcessedEmail(record); !rs) {
            log::info("Worker [user {}]: failed to record move error for UID {}: {}", settings.UserID, email.UID,
                      rs.error().message());
        }
        return;
    }

    metrics::process().messageProcessed(folder, metrics::MessageOutcome::Moved);
    record.Moved = true;
    record.TestMode = false;
    // The "moved" line follows the record's outcome, once that is known.
    holdRecord(settings.UserID, {std::move(record), email.UID, "success", std::make_pair(folder, confidence)});
    noteFiled(settings.UserID);
}

void Worker::holdRecord(std::uint64_t userID, RecordInFlight record) {
    settleRecord(userID);
    std::lock_guard lk(inFlightMu_);
    inFlight_.insert_or_assign(userID, std::move(record));
}

void Worker::releaseRecord(std::uint64_t userID) {
    std::lock_guard lk(inFlightMu_);
    auto it = inFlight_.find(userID);
    if (it == inFlight_.end() || it->second.handedOver) return;
    RecordInFlight& r = it->second;
    r.pending = db_.StartProcessedEmailAndUpdateUID(std::move(r.email), userID, r.uid);
    r.handedOver = true;
}

void Worker::settleRecord(std::uint64_t userID) {
    std::optional<RecordInFlight> r;
    {
        std::lock_guard lk(inFlightMu_);
        auto it = inFlight_.find(userID);
        if (it == inFlight_.end()) return;
        r.emplace(std::move(it->second));
        inFlight_.erase(it);
    }
    if (!r->handedOver) r->pending = db_.StartProcessedEmailAndUpdateUID(std::move(r->email), userID, r->uid);
    // Only the record's failure is reported; a refused UID update is silent.
    if (auto out = r->pending.Wait(); !out.Record) {
        log::info("Worker [user {}]: failed to record {} for UID {}: {}", userID, r->what, r->uid,
                  out.Record.error().message());
    }
    if (r->moved) {
        log::info("Worker [user {}]: moved UID {} -> {} (confidence: {}%)", userID, r->uid, r->moved->first,
                  r->moved->second);
    }
}

std::chrono::seconds retryPause(std::int64_t firstPauseSeconds, std::int64_t tries) {
    constexpr std::int64_t kDay = 24 * 60 * 60;
    if (firstPauseSeconds <= 0) return std::chrono::seconds(0);
    std::int64_t pause = std::min(firstPauseSeconds, kDay);
    for (std::int64_t i = 1; i < tries && pause < kDay; ++i) pause = std::min(pause * 3, kDay);
    return std::chrono::seconds(pause);
}

void Worker::loadRetries(std::uint64_t userID) {
    auto failed = db_.GetFailedMessages(userID);
    if (!failed) {
        log::info("Worker [user {}]: failed to read the messages waiting for a retry: {}", userID,
                  failed.error().message());
        return;
    }
    std::optional<Time> reset;
    if (auto r = db_.GetRetryReset(userID)) reset = *r;
    const Time now = Time::now();
    std::lock_guard lk(tallyMu_);
    auto it = tallies_.find(userID);
    if (it == tallies_.end()) return;
    for (auto& item : *failed) {
        const auto pause = retryPause(cfg_.Worker.RetryPauseSeconds, item.Tries);
        // A try noted ahead of now (the wall clock stepped back since) would
        // hold the message for the whole step: its pause counts as over.
        const bool pauseEnded = (reset && *reset > item.LastTry) ||
                                item.LastTry.unixSeconds() > now.unixSeconds() + kRetryClockSlackSeconds;
        if (pauseEnded || now.unixSeconds() >= item.LastTry.unixSeconds() + pause.count()) {
            it->second.due.push_back(std::move(item));
        } else {
            it->second.paused.insert(item.UID);
        }
    }
}

bool Worker::isPaused(std::uint64_t userID, std::uint32_t uid) const {
    std::lock_guard lk(tallyMu_);
    auto it = tallies_.find(userID);
    return it != tallies_.end() && it->second.paused.contains(uid);
}

bool Worker::mayTry(std::uint64_t userID, std::uint32_t uid) {
    std::lock_guard lk(tallyMu_);
    auto it = tallies_.find(userID);
    if (it == tallies_.end()) return true;
    it->second.seen.insert(uid);
    return !it->second.paused.contains(uid);
}

void Worker::retryDue(imap::Client& cl, const db::MailboxSettings& settings) {
    std::vector<db::RetryItem> due;
    {
        std::lock_guard lk(tallyMu_);
        auto it = tallies_.find(settings.UserID);
        if (it == tallies_.end()) return;
        for (const auto& item : it->second.due) {
            if (!it->second.seen.contains(item.UID)) due.push_back(item);
        }
    }
    for (const auto& item : due) {
        if (runMustEnd(settings.UserID)) return;
        auto batch = cl.FetchBatch(kInbox, item.UID, item.UID, 1);
        if (!batch) {
            log::info("Worker [user {}]: retry fetch of UID {} failed: {}", settings.UserID, item.UID,
                      batch.error().message());
            noteError(settings.UserID, "fetch batch failed: " + batch.error().message());
        noteLost(settings.UserID, batch.error());
            continue;
        }
        if (batch->empty()) {
            // Moved or deleted by the user: nothing left to try.
            settleRecord(settings.UserID);
            db::ProcessedEmail key;
            key.UserID = settings.UserID;
            key.MessageID = item.MessageID;
            key.UID = item.UID;
            auto latest = db_.GetLatestRecordOf(key);
            db::ProcessedEmail gone = latest ? *latest : key;
            gone.ClassifiedFolder.clear();
            gone.ConfidenceScore = 0;
            gone.AIResponse = "no longer in INBOX";
            gone.Moved = false;
            gone.TestMode = false;
            gone.Error.clear();
            if (auto st = db_.CreateProcessedEmail(gone); !st) {
                log::info("Worker [user {}]: failed to record that UID {} left INBOX: {}", settings.UserID, item.UID,
                          st.error().message());
            }
            continue;
        }
        log::info("Worker [user {}]: retrying UID {} (failed {} times)", settings.UserID, item.UID, item.Tries);
        processSingleEmail(cl, settings, batch->front());
    }
}

void Worker::pauseAfter(std::uint64_t userID, FailureKind kind, const Error& cause) {
    Pause p = backoff_.failed(userID, kind, cause.message());
    const auto ms = p.length.count();
    if (ms == 0) return;  // pauses switched off
    log::info("Worker [user {}]: {}, next try in {}.{:03d} s", userID,
              kind == FailureKind::Refused ? "refused" : "unreachable", ms / 1000, static_cast<int>(ms % 1000));
}

void Worker::noteLost(std::uint64_t userID, const Error& cause) {
    if (!connectionLost(cause)) return;
    std::lock_guard lk(tallyMu_);
    if (auto it = tallies_.find(userID); it != tallies_.end()) it->second.lost = cause;
}

void Worker::MailboxSaved(std::uint64_t userID) {
    // Another instance may hold the mailbox (idling on it, in a pause
    // after a refused login): it is told, as are the others' pauses.
    if (auto st = db_.AnnounceProcessNow(fmt::format("{}{}{}", instanceID_, kSavedMark, userID)); !st) {
        log::info("Worker [user {}]: {}", userID, st.error().message());
    }
    runsUnderWay_.saved(userID);
    settingsSaved(userID);
}

void Worker::settingsSaved(std::uint64_t userID) {
    backoff_.clear(userID);
    if (stopRequested()) return;
    auto settings = db_.GetMailboxSettings(userID);
    if (!settings) {
        log::info("Worker [user {}]: cannot start a run: {}", userID, settings.error().message());
        return;
    }
    if (idle_) {
        // A mailbox this instance does not hold gets its session with its
        // next run here, if it gets one.
        if (settings->AutoStart && leases_->holds(userID, MailboxLeases::Idle)) {
            idle_->Watch(userID, imapConfigOf(*settings));
        } else if (!settings->AutoStart) {
            idle_->Forget(userID);
            leases_->release(userID, MailboxLeases::Idle);
        }
    }
    if (settings->AutoStart) runSoon(userID);
}

void Worker::beginTally(std::uint64_t userID) {
    std::lock_guard lk(tallyMu_);
    tallies_[userID] = RunTally{};
}

void Worker::noteFiled(std::uint64_t userID) {
    std::lock_guard lk(tallyMu_);
    if (auto it = tallies_.find(userID); it != tallies_.end()) ++it->second.sorted;
    if (auto it = passes_.find(userID); it != passes_.end() && it->second.running) ++it->second.sorted;
}

void Worker::noteError(std::uint64_t userID, std::string error) {
    std::lock_guard lk(tallyMu_);
    if (auto it = passes_.find(userID); it != passes_.end() && it->second.running) it->second.lastError = error;
    if (auto it = tallies_.find(userID); it != tallies_.end()) it->second.lastError = std::move(error);
}

void Worker::finishTally(std::uint64_t userID) {
    RunTally tally;
    {
        std::lock_guard lk(tallyMu_);
        auto it = tallies_.find(userID);
        if (it == tallies_.end()) return;
        tally = std::move(it->second);
        tallies_.erase(it);
    }
    if (auto st = db_.RecordRun(userID, tally.sorted, tally.lastError); !st) {
        log::info("Worker [user {}]: failed to record the run: {}", userID, st.error().message());
    }
}

}  // namespace quillet::worker
