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
#include "worker/announcement.hpp"
#include "worker/catch_all.hpp"
#include "worker/mailbox_run.hpp"

namespace quillet::worker {
namespace {

// Periods a kept session may go unused before it is closed: a mailbox run
// every cycle keeps its own; one left out for a while gives it up.
constexpr int kKeptCycles = 3;

std::int64_t sinceEpochNs(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class SteadyScheduleClock final : public ScheduleClock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, time_point deadline) override {
        cv.wait_until(lk, deadline);
    }
};

}  // namespace

ScheduleClock& steadyScheduleClock() {
    static SteadyScheduleClock clock;
    return clock;
}

namespace {

// More threads than calls the model service takes at once would only wait
// for their turn there.
std::size_t classifyThreads(const config::Config& cfg) {
    const std::int64_t perRun = std::max<std::int64_t>(cfg.Worker.MaxParallelClassifications, 1);
    const std::int64_t runs = std::max<std::int64_t>(cfg.Worker.MaxParallelMailboxes, 1);
    constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
    const std::int64_t wanted = runs > kMost / perRun ? kMost : runs * perRun;
    return static_cast<std::size_t>(std::min(std::max<std::int64_t>(cfg.AI.MaxParallelRequests, 1), wanted));
}

}  // namespace

Worker::Worker(db::Database& database, const config::Config& cfg, AIClassifier& classifier,
               WorkerOptions options)
    : db_(database),
      cfg_(cfg),
      folders_(cfg.Folders),
      classifier_(classifier),
      options_(std::move(options)),
      aiFingerprint_(aiFingerprint(cfg.AI)),
      instanceID_(options_.instanceID.empty() ? newInstanceID(database) : options_.instanceID),
      runsUnderWay_(database, instanceID_),
      backoff_(options_.backoffUnit * std::max<std::int64_t>(cfg.Worker.LoginBackoffSeconds, 1), options_.backoffUnit),
      kept_(static_cast<std::size_t>(std::max<std::int64_t>(cfg.Worker.MaxParallelMailboxes, 1))),
      runs_(static_cast<std::size_t>(std::max<std::int64_t>(cfg.Worker.MaxParallelMailboxes, 1)),
            options_.idleThreadTimeout),
      asks_({.maxThreads = classifyThreads(cfg), .keptThreads = 0, .idleTimeout = options_.idleThreadTimeout}) {
    MailboxLeases::Options lo;
    lo.owner = instanceID_;
    lo.length = std::chrono::seconds(std::max<std::int64_t>(cfg.Worker.LeaseSeconds, 1));
    // Another instance has the mailbox now: its idle session is that one's.
    lo.onLost = [this](std::uint64_t userID) {
        if (idle_) idle_->forget(userID);
        dropKeptSession(userID);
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
        startedSteadyNs_.store(steadyNs(), std::memory_order_relaxed);
        if (cfg_.Worker.Idle) {
            IdleOptions io;
            io.renew = std::chrono::seconds(std::max<std::int64_t>(cfg_.Worker.IdleRenewSeconds, 1));
            io.reconnectUnit = options_.backoffUnit;
            io.timeouts = options_.idleTimeouts;
            io.onChange = [this](std::uint64_t userID) { runSoon(userID); };
            io.paused = [this](std::uint64_t userID) { return backoff_.pauseOf(userID).has_value(); };
            io.refused = [this](std::uint64_t userID, const Error& cause) {
                // The same pause as a run's refused login; the session
                // comes back with the first run after it.
                if (!backoff_.pauseOf(userID)) pauseAfter(userID, connectFailureKind(cause), cause);
                // The card tells the refusal, as a run's would.
                if (auto st = db_.recordRun(userID, 0, "idle session refused: " + cause.message(), reasonOf(cause)); !st) {
                    log::info("Worker [user {}]: failed to record the run: {}", userID, st.error().message());
                } else {
                    tellOwner(userID, reasonOf(cause));
                }
            };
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
    auto listening = db_.listenProcessNow([this](const std::string& request) { processNowFrom(request); });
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
        stopFlag_.store(true);
    }
    loopCv_.notify_all();
    // The main loop first: once it has ended no new user run can be queued.
    if (mainThread_.joinable()) mainThread_.join();
    if (idle_) idle_->stop();
    // Runs not yet begun are dropped, as a stop leaves users unstarted;
    // the ones under way finish their current step and are joined.
    const auto dropped = static_cast<std::int64_t>(runs_.shutdown());
    metrics::process().mailboxes(metrics::MailboxState::Waiting).add(-dropped);
    {
        // The kept sessions log out side by side: a stalled server holds
        // up its own LOGOUT only.
        auto sessions = std::make_shared<std::vector<std::unique_ptr<imap::Client>>>(kept_.clear());
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> closers;
        for (std::size_t i = 0; i < std::min<std::size_t>(sessions->size(), 8); ++i) {
            closers.emplace_back([&] {
                for (std::size_t j; (j = next.fetch_add(1)) < sessions->size();) (*sessions)[j].reset();
            });
        }
        for (auto& t : closers) t.join();
    }
    (void)db_.listenProcessNow({});
    // Every run has ended: the other instances may take the mailboxes at once.
    leases_->stop();
    log::info("Worker: stopped");
}

void Worker::ProcessNow() { requestCycle(/*announce=*/true); }

void Worker::processNowFrom(const std::string& request) {
    auto said = Announcement::decode(request);
    if (!said) {
        log::info("Worker: an announcement not understood: {}", quote(cutText(request, 200)));
        return;
    }
    // This instance's own announcements come back too.
    if (said->sender == instanceID_) return;
    const std::uint64_t userID = said->userID;
    switch (said->kind) {
    case Announcement::Kind::Cycle:
        requestCycle(/*announce=*/false);
        return;
    case Announcement::Kind::Removed:
        forgetMailbox(userID);
        return;
    case Announcement::Kind::Saved:
        // Every instance's pause of the mailbox ends; the one holding it
        // (idling on it, or running it) acts on the save as the saving
        // instance would have, had it held it.
        backoff_.clear(userID);
        if (leases_->held(userID)) settingsSaved(userID);
        return;
    case Announcement::Kind::Pass:
        // Only the holder of the mailbox's lease starts the pass; the others
        // could not claim it anyway.
        if (leases_->held(userID)) (void)processUserNow(userID);
        return;
    }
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
            const Announcement told{Announcement::Kind::Cycle, instanceID_};
            if (auto st = db_.announceProcessNow(told.encode()); !st) log::info("Worker: {}", st.error().message());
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
    lastCycleSteadyNs_.store(steadyNs(), std::memory_order_relaxed);
}

Worker::CycleTimes Worker::cycleTimes() const {
    auto point = [](std::int64_t ns) -> std::optional<std::chrono::system_clock::time_point> {
        if (ns == 0) return std::nullopt;
        return std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
    };
    auto steady = [](std::int64_t ns) -> std::optional<std::chrono::steady_clock::time_point> {
        if (ns == 0) return std::nullopt;
        return std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ns)));
    };
    return {point(startedNs_.load(std::memory_order_relaxed)), point(lastCycleNs_.load(std::memory_order_relaxed)),
            options_.period, steady(startedSteadyNs_.load(std::memory_order_relaxed)),
            steady(lastCycleSteadyNs_.load(std::memory_order_relaxed))};
}

void Worker::processAllUsers() {
    std::vector<db::UnreadableMailbox> unreadable;
    auto users = db_.GetUsersWithAutoStart(&unreadable);
    if (!users) {
        log::info("Worker: failed to get auto-start users: {}", users.error().message());
        return;
    }
    for (const auto& u : unreadable) {
        log::info("Worker [user {}]: skipped, the stored password can no longer be read: {}", u.userID,
                  u.cause.message());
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
        idle_->sync(watched);
    }
    // A session unused for a few periods is closed before the server
    // drops it on its own.
    closeSessions(kept_.expire(KeptSessions::Clock::now() - kKeptCycles * options_.period));
    for (auto& settings : *users) {
        if (stopRequested()) return;
        const std::uint64_t userID = settings.UserID;
        if (backoff_.pauseOf(userID)) continue;  // waits out its pause
        {
            std::lock_guard lk(runningMu_);
            // Two runs on one mailbox would classify and move the same messages.
            if (!running_.insert(userID).second) {
                // A sort's slice holds it: the usual run follows that slice.
                if (sortWanted_.contains(userID)) again_.insert(userID);
                continue;
            }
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
            leaveRunning(userID);
        }
    }
    resumeSorts();
}

void Worker::runUser(const db::MailboxSettings& settings) {
    metrics::process().mailboxes(metrics::MailboxState::Waiting).add(-1);
    // Queued before a stop and reached after it: left unstarted. A mailbox
    // another instance holds is that one's to run.
    if (!stopRequested() && !removed(settings.UserID) && claimForRun(settings)) {
        metrics::Gauge& running = metrics::process().mailboxes(metrics::MailboxState::Running);
        running.add(1);
        std::unique_ptr<imap::Client> session;
        catchAll([&] { session = processUser(settings); },
                 [&](const std::string& what) { log::info("Worker [user {}]: run failed: {}", settings.UserID, what); });
        running.add(-1);
        if (!stopRequested() && !leases_->held(settings.UserID)) {
            log::info("Worker [user {}]: run stopped: the mailbox lease was lost", settings.UserID);
        }
        endRun(settings, std::move(session));
    }
    leaveRunning(settings.UserID);
}

bool Worker::claimForRun(const db::MailboxSettings& settings) {
    if (!leases_->acquire(settings.UserID, MailboxLeases::Run)) return false;
    // Noted before the run touches the mailbox, forgotten by endRun.
    if (runsUnderWay_.begin(settings.UserID)) return true;
    leases_->release(settings.UserID, MailboxLeases::Run);
    return false;
}

void Worker::endRun(const db::MailboxSettings& settings, std::unique_ptr<imap::Client> session) {
    const std::uint64_t userID = settings.UserID;
    runsUnderWay_.end(userID);
    // The session goes into IDLE once the run is over rather than beside
    // it: a session opened while the run moved messages was seen to miss
    // later mail. None is opened during the mailbox's pause (it would log
    // in again), nor when another run follows at once (its settings may be
    // newer): that run takes the session kept for it.
    bool again = false;
    {
        std::lock_guard lk(runningMu_);
        again = again_.contains(userID);
    }
    const bool mayKeep = settings.AutoStart && !stopRequested() && !removed(userID) && leases_->held(userID);
    const imap::Config config = imapConfigOf(settings);
    auto keep = [&](std::unique_ptr<imap::Client> s) {
        s->HandOver();
        closeSessions(kept_.keep(userID, config, std::move(s)));
    };
    if (mayKeep && again) {
        if (session) keep(std::move(session));
    } else if (idle_ && mayKeep &&
               // The lease is kept during a pause all the same: another
               // instance would try the refused password at once.
               (leases_->holds(userID, MailboxLeases::Idle) || leases_->acquire(userID, MailboxLeases::Idle))) {
        session = idle_->give(userID, config, std::move(session), backoff_.pauseOf(userID).has_value());
        if (session) keep(std::move(session));  // the server offers no IDLE
    } else if (!idle_ && mayKeep && session) {
        keep(std::move(session));
    }
    session.reset();  // LOGOUT, when it was not kept
    leases_->release(userID, MailboxLeases::Run);
}

std::unique_ptr<imap::Client> Worker::takeSession(std::uint64_t userID, const imap::Config& config, bool& fromIdle) {
    fromIdle = false;
    if (idle_) {
        if (auto s = idle_->take(userID, config)) {
            fromIdle = true;
            return s;
        }
    }
    std::vector<std::unique_ptr<imap::Client>> stale;  // other settings: closed here
    return kept_.take(userID, config, stale);
}

void Worker::closeSessions(std::vector<std::unique_ptr<imap::Client>> sessions) {
    if (sessions.empty()) return;
    auto held = std::make_shared<std::vector<std::unique_ptr<imap::Client>>>(std::move(sessions));
    bool queued = false;
    catchAll([&] { queued = runs_.submit([held] { held->clear(); }); }, [](const std::string&) {});
    if (!queued) held->clear();
}

void Worker::dropKeptSession(std::uint64_t userID) {
    std::vector<std::unique_ptr<imap::Client>> gone;
    if (auto s = kept_.forget(userID)) gone.push_back(std::move(s));
    closeSessions(std::move(gone));
}

void Worker::leaveRunning(std::uint64_t userID) {
    bool again = false;
    bool pass = false;
    bool sort = false;
    {
        std::lock_guard lk(runningMu_);
        running_.erase(userID);
        runningCv_.notify_all();
        again = again_.erase(userID) > 0;
        pass = passAgain_.erase(userID) > 0;
        sort = sortWanted_.contains(userID);
        // Under runningMu_: while the run counts as going, its status says so.
        std::lock_guard tk(tallyMu_);
        if (auto it = passes_.find(userID); it != passes_.end()) it->second.running = false;
    }
    if (pass) {
        (void)processUserNow(userID);
    } else if (again) {
        runSoon(userID);
    } else if (sort) {
        wantSort(userID);  // the run first, then the sort's next slice
    }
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
                leaveRunning(userID);
            }
        });
    }, [](const std::string&) {});
    if (!queued) leaveRunning(userID);
}

bool Worker::processUserNow(std::uint64_t userID) {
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
        if (!running_.insert(userID).second) {
            // A run of the mailbox is going: it sorts to the end of INBOX
            // already. Mail it may have missed by then (a click as it
            // ended) is taken by a pass right after it.
            passAgain_.insert(userID);
            log::info("Worker [user {}]: the run going sorts to the end of INBOX", userID);
            return true;
        }
    }
    // Nor while another instance works on the mailbox or idles on it: that
    // one is asked to make the pass, unless a run of its own is going.
    if (!claimForRun(*settings)) {
        leaveRunning(userID);
        const Announcement told{Announcement::Kind::Pass, instanceID_, userID};
        if (auto st = db_.announceProcessNow(told.encode()); !st) {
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
            std::unique_ptr<imap::Client> session;
            if (!stopRequested()) {
                catchAll([&] { session = processUser(s, /*toTheEnd=*/true); },
                         [&](const std::string& what) { log::info("Worker [user {}]: pass failed: {}", s.UserID, what); });
            }
            runsUnderWay_.end(s.UserID);  // before the pass shows as over
            endRun(s, std::move(session));
            leaveRunning(s.UserID);
        });
    }, [](const std::string&) {});
    if (!queued) {
        {
            std::lock_guard lk(tallyMu_);
            passes_[userID].running = false;
        }
        runsUnderWay_.end(userID);
        leases_->release(userID, MailboxLeases::Run);
        leaveRunning(userID);
        return false;
    }
    log::info("Worker [user {}]: pass started", userID);
    return true;
}

Worker::PassStatus Worker::passStatusOf(std::uint64_t userID) const {
    std::lock_guard lk(tallyMu_);
    auto it = passes_.find(userID);
    return it == passes_.end() ? PassStatus{} : it->second;
}

std::unique_ptr<imap::Client> Worker::processUser(const db::MailboxSettings& settings, bool toTheEnd) {
    // Every run shows its progress, whatever started it, until leaveRunning().
    {
        std::lock_guard lk(tallyMu_);
        passes_[settings.UserID] = PassStatus{};
        passes_[settings.UserID].running = true;
    }
    MailboxRun run(*this, settings, toTheEnd);
    run.run();
    return run.releaseSession();
}

std::chrono::seconds retryPause(std::int64_t firstPauseSeconds, std::int64_t tries) {
    constexpr std::int64_t kDay = 24 * 60 * 60;
    if (firstPauseSeconds <= 0) return std::chrono::seconds(0);
    std::int64_t pause = std::min(firstPauseSeconds, kDay);
    for (std::int64_t i = 1; i < tries && pause < kDay; ++i) pause = std::min(pause * 3, kDay);
    return std::chrono::seconds(pause);
}

std::string aiFingerprint(const config::AIConfig& ai) {
    std::string base = ai.BaseURL.empty() ? std::string("https://api.deepseek.com") : ai.BaseURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    // 64 bits: enough to tell settings apart, too few to test guesses of a key against.
    return sha256Hex(fmt::format("quillet ai settings\n{}\n{}", base, ai.APIKey), 16);
}

Time nextTryOf(const db::RetryItem& item, std::int64_t firstPauseSeconds, const std::optional<Time>& reset,
               std::string_view currentAIFingerprint) {
    const std::int64_t last = item.LastTry.unixSeconds();
    std::int64_t next = last + retryPause(firstPauseSeconds, item.Tries).count();
    if (item.RetryAt) next = item.RetryAt->unixSeconds();
    const bool ended = (reset && *reset > item.LastTry) ||
                       (item.Kind == ErrorKind::ModelKeyRefused && !item.AIFingerprint.empty() &&
                        item.AIFingerprint != currentAIFingerprint);
    if (ended) next = item.RetryAt ? std::max(last, item.RetryAt->unixSeconds()) : last;
    return Time::fromUnix(next);
}

bool Worker::retryFailedNow(std::uint64_t userID) {
    if (auto st = db_.endRetryPauses(userID); !st) {
        log::info("Worker [user {}]: {}", userID, st.error().message());
        return false;
    }
    if (processUserNow(userID)) return true;
    // A run going read its retries before the click: one more follows it.
    std::lock_guard lk(runningMu_);
    if (running_.contains(userID)) {
        again_.insert(userID);
        return true;
    }
    return false;
}

void Worker::pauseAfter(std::uint64_t userID, FailureKind kind, const Error& cause) {
    Pause p = backoff_.failed(userID, kind, cause);
    const auto ms = p.length.count();
    if (ms == 0) return;  // pauses switched off
    const char* what = p.cause == ErrorKind::Storage       ? "database failed"
                       : kind == FailureKind::Refused     ? "refused"
                       : kind == FailureKind::RateLimited ? "rate limited"
                                                          : "unreachable";
    log::info("Worker [user {}]: {}, next try in {}.{:03d} s", userID, what, ms / 1000, static_cast<int>(ms % 1000));
}

void Worker::mailboxSaved(std::uint64_t userID) {
    // Another instance may hold the mailbox (idling on it, in a pause
    // after a refused login): it is told, as are the others' pauses.
    const Announcement told{Announcement::Kind::Saved, instanceID_, userID};
    if (auto st = db_.announceProcessNow(told.encode()); !st) {
        log::info("Worker [user {}]: {}", userID, st.error().message());
    }
    runsUnderWay_.saved(userID);
    settingsSaved(userID);
}

void Worker::settingsSaved(std::uint64_t userID) {
    {
        std::lock_guard lk(removedMu_);
        removed_.erase(userID);  // connected again
    }
    backoff_.clear(userID);
    // Whatever the new settings, the next run logs in with them.
    dropKeptSession(userID);
    if (stopRequested()) return;
    auto settings = db_.GetMailboxSettings(userID);
    if (!settings) {
        log::info("Worker [user {}]: cannot start a run: {}", userID, settings.error().message());
        return;
    }
    if (idle_) {
        // The session ends and comes back after the run that follows, with
        // the new settings: a new password is tried by that run alone, so
        // a wrong one is tried once before its pause, not twice.
        if (settings->AutoStart && leases_->holds(userID, MailboxLeases::Idle)) {
            idle_->watchAfterRun(userID, imapConfigOf(*settings));
        } else {
            idle_->forget(userID);
            if (!settings->AutoStart) leases_->release(userID, MailboxLeases::Idle);
        }
    }
    if (settings->AutoStart) runSoon(userID);
}

bool Worker::mailboxRemoved(std::uint64_t userID, std::chrono::milliseconds wait) {
    forgetMailbox(userID);
    const Announcement told{Announcement::Kind::Removed, instanceID_, userID};
    if (auto st = db_.announceProcessNow(told.encode()); !st) {
        log::info("Worker [user {}]: {}", userID, st.error().message());
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    {
        std::unique_lock lk(runningMu_);
        // Nothing runs it again once the run going ends.
        again_.erase(userID);
        passAgain_.erase(userID);
        if (!runningCv_.wait_until(lk, deadline, [&] { return !running_.contains(userID); })) return false;
    }
    // Another instance working on the mailbox lets its lease go once its
    // run has stopped on the notice: a claim of our own that succeeds says
    // no instance uses the mailbox any more.
    const std::string probe = instanceID_ + "/removing";
    for (;;) {
        auto free = db_.claimMailbox(userID, probe, std::chrono::seconds(5));
        if (free && *free) {
            (void)db_.releaseMailbox(userID, probe);
            return true;
        }
        if (!free) log::info("Worker [user {}]: {}", userID, free.error().message());
        if (!free || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void Worker::forgetMailbox(std::uint64_t userID) {
    {
        std::lock_guard lk(removedMu_);
        removed_.insert(userID);
    }
    backoff_.clear(userID);
    {
        std::lock_guard lk(tallyMu_);
        sortJobs_.erase(userID);  // deleted with the settings
    }
    if (idle_) idle_->forget(userID);
    dropKeptSession(userID);
    leases_->release(userID, MailboxLeases::Idle);
    log::info("Worker [user {}]: mailbox removed", userID);
}

}  // namespace quillet::worker
