#include "worker/worker.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <system_error>
#include <utility>

#include "common/log.hpp"
#include "common/text.hpp"

namespace quillet::worker {
namespace {

constexpr std::uint32_t kMaxUID = std::numeric_limits<std::uint32_t>::max();
constexpr const char* kInbox = "INBOX";

std::int64_t sinceEpochNs(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

FolderConfig copyFolders(const config::FolderConfig& f) {
    return FolderConfig{f.Important, f.Ecommerce, f.Notifications, f.Finance, f.Social, f.Other, f.Spam};
}

std::int64_t positiveOrFallback(std::int64_t batchSize) {
    return batchSize > 0 ? batchSize : kFallbackBatchSize;
}

}  // namespace

std::vector<std::string> FolderConfig::foldersList() const {
    return {Important, Ecommerce, Notifications, Finance, Social, Other, Spam};
}

void Worker::WaitGroup::add() {
    std::lock_guard lk(mu_);
    ++count_;
}

void Worker::WaitGroup::done() {
    // Notify under the lock: once the count reaches zero the waiter may
    // destroy the worker, so nothing here may run after the unlock.
    std::lock_guard lk(mu_);
    if (--count_ == 0) cv_.notify_all();
}

void Worker::WaitGroup::wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return count_ == 0; });
}

Worker::Worker(db::Database& database, const config::Config& cfg, AIClassifier& classifier,
               WorkerOptions options)
    : db_(database),
      cfg_(cfg),
      folders_(copyFolders(cfg.Folders)),
      classifier_(classifier),
      options_(std::move(options)) {}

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
        startedNs_.store(sinceEpochNs(std::chrono::system_clock::now()), std::memory_order_relaxed);
        mainThread_ = std::thread([this] { mainLoop(); });
    }
    log::info("Worker: started");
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
    // The main loop first: once it has ended no new user run can start.
    if (mainThread_.joinable()) mainThread_.join();
    userWorkers_.wait();
    log::info("Worker: stopped");
}

void Worker::ProcessNow() {
    {
        std::lock_guard lk(loopMu_);
        if (processNow_) return;
        processNow_ = true;
    }
    loopCv_.notify_all();
}

void Worker::mainLoop() {
    // The schedule is counted from here and a process-now cycle does not move it.
    auto nextTick = std::chrono::steady_clock::now() + options_.period;
    cycle();
    for (;;) {
        {
            std::unique_lock lk(loopMu_);
            loopCv_.wait_until(lk, nextTick, [&] { return stopRequested() || processNow_; });
            if (stopRequested()) break;
            if (processNow_) {
                processNow_ = false;
            } else {
                // A tick; ticks missed while a cycle was starting are dropped.
                auto now = std::chrono::steady_clock::now();
                while (nextTick <= now) nextTick += options_.period;
            }
        }
        cycle();
    }
}

void Worker::cycle() {
    processAllUsers();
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
    auto users = db_.GetUsersWithAutoStart();
    if (!users) {
        log::info("Worker: failed to get auto-start users: {}", users.error().message());
        return;
    }
    for (auto& settings : *users) {
        if (stopRequested()) return;
        {
            std::lock_guard lk(runningMu_);
            // Two runs on one mailbox would classify and move the same messages.
            if (!running_.insert(settings.UserID).second) continue;
        }
        userWorkers_.add();
        const std::uint64_t userID = settings.UserID;
        try {
            std::thread([this, settings = std::move(settings)] {
                try {
                    processUser(settings);
                } catch (const std::exception& e) {
                    log::info("Worker [user {}]: run failed: {}", settings.UserID, e.what());
                }
                {
                    std::lock_guard lk(runningMu_);
                    running_.erase(settings.UserID);
                }
                userWorkers_.done();  // last use of this worker
            }).detach();
        } catch (const std::system_error& e) {
            log::info("Worker [user {}]: failed to start run: {}", userID, e.what());
            {
                std::lock_guard lk(runningMu_);
                running_.erase(userID);
            }
            userWorkers_.done();
        }
    }
}

void Worker::processUser(const db::MailboxSettings& settings) {
    const std::string& loginUser = settings.IMAPUsername.empty() ? settings.IMAPUser : settings.IMAPUsername;
    imap::Config imapConfig{
        .Host = settings.IMAPHost,
        .Port = settings.IMAPPort,
        .User = loginUser,
        .Password = settings.IMAPPassEncrypted,
        .TLS = settings.IMAPTLS,
    };
    std::unique_ptr<imap::Client> client = options_.newClient(std::move(imapConfig));

    if (auto st = client->Connect(); !st) {
        log::info("Worker [user {}]: IMAP connect failed: {}", settings.UserID, st.error().message());
        return;
    }
    struct CloseGuard {
        imap::Client& c;
        ~CloseGuard() { (void)c.Close(); }
    } closeGuard{*client};

    if (auto st = client->EnsureFolders(folders_.foldersList()); !st) {
        log::info("Worker [user {}]: ensure folders failed: {}", settings.UserID, st.error().message());
    }

    if (settings.LastProcessedUID == 0) {
        runCatchUp(*client, settings);
    } else {
        runSteadyState(*client, settings);
    }
}

void Worker::runSteadyState(imap::Client& cl, const db::MailboxSettings& settings) {
    const std::int64_t batchSize =
        positiveOrFallback(settings.BatchSize > 0 ? settings.BatchSize : cfg_.Worker.SteadyStateBatchSize);
    const std::uint32_t startUID = settings.LastProcessedUID == kMaxUID ? 1 : settings.LastProcessedUID + 1;

    auto batch = cl.FetchBatch(kInbox, startUID, kMaxUID, batchSize);
    if (!batch) {
        log::info("Worker [user {}]: fetch batch failed: {}", settings.UserID, batch.error().message());
        return;
    }
    if (batch->empty()) return;

    log::info("Worker [user {}]: processing {} emails from INBOX (UID {}+)", settings.UserID, batch->size(),
              startUID);
    for (const auto& email : *batch) {
        if (stopRequested()) return;
        processSingleEmail(cl, settings, email);
    }
}

void Worker::runCatchUp(imap::Client& cl, const db::MailboxSettings& settings) {
    const std::int64_t batchSize = positiveOrFallback(cfg_.Worker.CatchUpBatchSize);
    const std::int64_t cooldown = cfg_.Worker.CatchUpCooldownSeconds;
    std::uint32_t startUID = 1;

    for (;;) {
        if (stopRequested()) return;
        auto batch = cl.FetchBatch(kInbox, startUID, kMaxUID, batchSize);
        if (!batch) {
            log::info("Worker [user {}]: catch-up fetch failed: {}", settings.UserID, batch.error().message());
            return;
        }
        if (batch->empty()) return;

        for (const auto& email : *batch) {
            if (stopRequested()) break;
            processSingleEmail(cl, settings, email);
        }

        // The next batch starts above the highest UID seen, whatever the
        // results; nothing lies above the largest UID.
        std::uint32_t highest = 0;
        for (const auto& email : *batch) highest = std::max(highest, email.UID);
        if (highest < startUID || highest == kMaxUID) return;
        startUID = highest + 1;

        // The pause is finished even when a stop arrives meanwhile.
        if (cooldown > 0) std::this_thread::sleep_for(options_.cooldownUnit * cooldown);
    }
}

void Worker::processSingleEmail(imap::Client& cl, const db::MailboxSettings& settings,
                                const imap::EmailSummary& email) {
    if (stopRequested()) return;

    db::ProcessedEmail record;
    record.UserID = settings.UserID;
    record.MessageID = email.MessageID;
    record.UID = email.UID;
    record.From = email.From;
    record.Subject = email.Subject;
    record.ReceivedDate = email.Date;

    auto result = classifier_.Classify(email);
    if (!result) {
        log::info("Worker [user {}]: classification failed for UID {}: {}", settings.UserID, email.UID,
                  result.error().message());
        record.ClassifiedFolder = kInbox;
        record.ConfidenceScore = 0;
        record.Moved = false;
        record.TestMode = settings.TestMode;
        record.Error = "classification failed: " + result.error().message();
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

    if (settings.TestMode) {
        log::info("Worker [user {}] [TEST] classified UID {} -> {} (confidence: {}%)", settings.UserID, email.UID,
                  folder, confidence);
        record.Moved = false;
        record.TestMode = true;
        if (auto st = db_.CreateProcessedEmail(record); !st) {
            log::info("Worker [user {}]: failed to record test result for UID {}: {}", settings.UserID, email.UID,
                      st.error().message());
        }
        (void)db_.UpdateLastProcessedUID(settings.UserID, email.UID);
        return;
    }

    if (auto st = cl.MoveMessages(kInbox, {email.UID}, folder); !st) {
        log::info("Worker [user {}]: failed to move UID {} to {}: {}", settings.UserID, email.UID, quote(folder),
                  st.error().message());
        record.Moved = false;
        record.TestMode = false;
        record.Error = "move failed: " + st.error().message();
        if (auto rs = db_.CreateProcessedEmail(record); !rs) {
            log::info("Worker [user {}]: failed to record move error for UID {}: {}", settings.UserID, email.UID,
                      rs.error().message());
        }
        return;
    }

    record.Moved = true;
    record.TestMode = false;
    if (auto st = db_.CreateProcessedEmail(record); !st) {
        log::info("Worker [user {}]: failed to record success for UID {}: {}", settings.UserID, email.UID,
                  st.error().message());
    }
    (void)db_.UpdateLastProcessedUID(settings.UserID, email.UID);
    log::info("Worker [user {}]: moved UID {} -> {} (confidence: {}%)", settings.UserID, email.UID, folder,
              confidence);
}

}  // namespace quillet::worker
