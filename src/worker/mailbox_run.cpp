#include "worker/mailbox_run.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "metrics/metrics.hpp"
#include "worker/worker.hpp"

namespace quillet::worker {
namespace {

constexpr std::uint32_t kMaxUID = std::numeric_limits<std::uint32_t>::max();
constexpr const char* kInbox = "INBOX";

// Which of two kinds that failed as many messages the health keeps: the
// one that stops more of the mailbox comes first.
int tellingRank(ErrorKind k) {
    constexpr ErrorKind kOrder[] = {ErrorKind::PasswordUnreadable, ErrorKind::LoginRefused,  ErrorKind::Certificate,
                                    ErrorKind::Unreachable,        ErrorKind::Storage,       ErrorKind::ModelKeyRefused,
                                    ErrorKind::ModelRateLimited,   ErrorKind::ModelUnavailable,
                                    ErrorKind::ModelAnswerUnusable, ErrorKind::AnswerRefused, ErrorKind::MessageGone,
                                    ErrorKind::Unknown};
    for (int i = 0; i < static_cast<int>(std::size(kOrder)); ++i) {
        if (kOrder[i] == k) return i;
    }
    return static_cast<int>(std::size(kOrder));
}

std::int64_t positiveOrFallback(std::int64_t batchSize) {
    return batchSize > 0 ? batchSize : kFallbackBatchSize;
}

}  // namespace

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

MailboxRun::MailboxRun(Worker& worker, const db::MailboxSettings& settings, bool pass)
    : w_(worker), settings_(settings), userID_(settings.UserID), pass_(pass) {}

MailboxRun::~MailboxRun() { finish(); }

bool MailboxRun::mustEnd() const {
    return storageFault_.has_value() || rateLimited_.has_value() || w_.runMustEnd(userID_);
}

void MailboxRun::run() {
    const imap::Config config = imapConfigOf(settings_);
    client_ = w_.options_.newClient(config);
    // The mailbox's own session, when one is open: taken out of IDLE (its
    // DONE answered, so known to work), or kept from the last run (asked
    // with a NOOP, and opened again when the server dropped it).
    bool fromIdle = false;
    std::unique_ptr<imap::Client> open = w_.takeSession(userID_, config, fromIdle);
    Status connected;
    if (open) {
        client_ = std::move(open);
        client_->StartAfresh();
        if (!fromIdle) connected = client_->EnsureConnected();
    } else {
        connected = client_->Connect();
        if (connected) metrics::process().imapSession();
    }
    if (auto st = connected; !st) {
        log::info("Worker [user {}]: IMAP connect failed: {}", userID_, st.error().message());
        noteError("IMAP connect failed: " + st.error().message(), reasonOf(st.error()));
        metrics::process().imapFailure(metrics::IMAPFailure::Connect);
        w_.pauseAfter(userID_, connectFailureKind(st.error()), st.error());
        finish();
        return;
    }
    // However the run goes on, the login worked: a refusal's pause ends,
    // and a connection that breaks during the run begins a short one.
    connected_ = true;

    std::vector<Error> subscribeErrors;
    if (auto st = client_->EnsureFolders(w_.folders_.foldersList(), &subscribeErrors); !st) {
        log::info("Worker [user {}]: ensure folders failed: {}", userID_, st.error().message());
        metrics::process().imapFailure(metrics::IMAPFailure::Folders);
    }
    for (const auto& e : subscribeErrors) log::info("Worker [user {}]: {}", userID_, e.message());

    // What an earlier run left half done comes first: a message it moved
    // must not be taken for one still waiting.
    if (settleIntents()) {
        loadRetries();
        if (!mustEnd()) {
            if (pass_) {
                batches(passPlan());
            } else if (settings_.LastProcessedUID == 0) {
                batches(catchUpPlan(/*rescan=*/false));
            } else {
                batches(steadyPlan());
            }
        }
        // Failed messages below the start UID are not fetched by the
        // batches: their turn comes here, once their pause is over.
        if (!mustEnd()) retryDue();
    }
    finish();
}

void MailboxRun::finish() noexcept {
    if (finished_) return;
    finished_ = true;
    try {
        // The last record in flight settles (and logs) before the run's end is noted.
        settleRecord();
    } catch (...) {
        // Logging failed (out of memory): the record itself was waited for.
    }
    try {
        if (connected_) {
            // A session that broke, or that a failure may have left
            // halfway through a command, is never used again; one fit for
            // use is the mailbox's for its next run (releaseSession).
            if (lost_ || !client_->Reusable()) (void)client_->Close();
            if (storageFault_) {
                w_.pauseAfter(userID_, FailureKind::Unreachable, *storageFault_);
            } else if (rateLimited_) {
                w_.pauseAfter(userID_, FailureKind::RateLimited, *rateLimited_);
            } else if (lost_) {
                w_.pauseAfter(userID_, lostFailureKind(*lost_), *lost_);
            } else {
                w_.backoff_.clear(userID_);
            }
        }
        // The run's outcome becomes the mailbox's health, unless the
        // mailbox was removed meanwhile: nothing of it may be written back.
        if (w_.removed(userID_)) return;
        // The run's outcome becomes the mailbox's health: of its failures,
        // the kind that failed most (one model failure must not hide 33
        // refused moves); on a tie the one that stops more of the mailbox.
        std::string lastError;
        ErrorKind lastKind = ErrorKind::None;
        std::int64_t most = 0;
        for (const auto& [kind, tally] : errors_) {
            if (tally.count > most || (tally.count == most && tellingRank(kind) < tellingRank(lastKind))) {
                most = tally.count;
                lastKind = kind;
                lastError = tally.text;
            }
        }
        // A run that only left failed messages to their pause, or was
        // stopped first, tried nothing: what failed them still stands (the
        // login worked, so a refused or unreachable server does not).
        if (errors_.empty() && sorted_ == 0 && (skippedPaused_ || w_.runMustEnd(userID_))) {
            if (auto before = w_.db_.getMailboxHealth(userID_)) {
                switch (before->LastErrorKind) {
                case ErrorKind::LoginRefused:
                case ErrorKind::Unreachable:
                case ErrorKind::Certificate:
                case ErrorKind::PasswordUnreadable:
                    break;
                default:
                    lastError = before->LastError;
                    lastKind = before->LastErrorKind;
                }
            }
        }
        if (auto st = w_.db_.recordRun(userID_, sorted_, lastError, lastKind); !st) {
            log::info("Worker [user {}]: failed to record the run: {}", userID_, st.error().message());
        } else {
            w_.tellOwner(userID_, lastKind);
        }
    } catch (...) {
        // Out of memory while logging: the run is over all the same.
    }
}

std::unique_ptr<imap::Client> MailboxRun::releaseSession() {
    finish();
    if (!connected_ || !client_ || !client_->Reusable()) return nullptr;
    return std::move(client_);
}

MailboxRun::Plan MailboxRun::steadyPlan() const {
    const auto& c = w_.cfg_.Worker;
    Plan p;
    p.batchSize = positiveOrFallback(settings_.BatchSize > 0 ? settings_.BatchSize : c.SteadyStateBatchSize);
    p.startUID = settings_.LastProcessedUID == kMaxUID ? 1 : settings_.LastProcessedUID + 1;
    // A burst of new mail is sorted in one run, batch after batch with the
    // catch-up pause between them, while messages wait.
    p.cooldown = c.CatchUpCooldownSeconds;
    p.toTheEnd = true;
    p.countWaiting = true;
    p.batchLine = "processing";
    return p;
}

MailboxRun::Plan MailboxRun::catchUpPlan(bool rescan) const {
    const auto& c = w_.cfg_.Worker;
    Plan p;
    p.batchSize = positiveOrFallback(c.CatchUpBatchSize);
    p.cooldown = c.CatchUpCooldownSeconds;
    p.startUID = 1;
    p.toTheEnd = true;
    p.finishBatchOnStop = true;
    p.countWaiting = true;
    p.rescan = rescan;
    p.fetchLogged = p.fetchKept = "catch-up fetch failed";
    return p;
}

MailboxRun::Plan MailboxRun::passPlan() const {
    const auto& c = w_.cfg_.Worker;
    Plan p;
    p.batchSize = positiveOrFallback(settings_.LastProcessedUID == 0
                                         ? c.CatchUpBatchSize
                                         : (settings_.BatchSize > 0 ? settings_.BatchSize : c.SteadyStateBatchSize));
    p.cooldown = c.CatchUpCooldownSeconds;
    p.startUID =
        settings_.LastProcessedUID == 0 || settings_.LastProcessedUID == kMaxUID ? 1 : settings_.LastProcessedUID + 1;
    p.toTheEnd = true;
    p.countWaiting = true;
    p.fetchLogged = "pass fetch failed";
    p.batchLine = "pass: processing";
    return p;
}

void MailboxRun::batches(Plan plan) {
    bool firstBatch = true;
    std::uint32_t uidValidity = 0;
    // A steady-state batch of messages that all wait out a retry pause
    // would hold back the new mail behind them: the run then goes on to
    // the next batch.
    for (std::uint32_t from = plan.startUID;;) {
        if (plan.toTheEnd && mustEnd()) return;
        std::int64_t waiting = -1;  // unknown
        if (plan.countWaiting) {
            if (auto uids = client_->searchUIDs(kInbox, from, kMaxUID)) {
                waiting = static_cast<std::int64_t>(uids->size());
                setWaiting(waiting);
            }
        }
        auto batch = client_->FetchBatch(kInbox, from, kMaxUID, plan.batchSize, &uidValidity);
        uidValidity_ = uidValidity;
        if (!batch) {
            fetchFailed(plan.fetchLogged, plan.fetchKept, batch.error());
            return;
        }
        if (firstBatch && !plan.rescan && numberingChanged(uidValidity)) {
            if (plan.startUID == 1 && plan.finishBatchOnStop) {
                // A catch-up from UID 1 already: this batch is the re-scan's first.
                plan.rescan = true;
            } else {
                // The stored last UID means nothing in a new numbering: this
                // batch may hold old messages and leave new ones out.
                batches(catchUpPlan(/*rescan=*/true));
                if (plan.countWaiting) setWaiting(0);
                return;
            }
        }
        firstBatch = false;
        if (batch->empty()) {
            // The new UIDVALIDITY is kept only once the whole INBOX was seen:
            // a re-scan cut short starts again from the start next time.
            if (plan.rescan) keepUIDValidity(uidValidity);
            if (plan.countWaiting) setWaiting(0);
            return;
        }
        if (plan.batchLine) {
            log::info("Worker [user {}]: {} {} emails from INBOX (UID {}+)", userID_, plan.batchLine, batch->size(),
                      from);
        }

        bool triedAny = false;
        bool cutShort = false;  // by a stop: the pause still follows
        std::uint32_t highest = 0;
        // The messages to sort, asked and moved together.
        std::vector<const imap::EmailSummary*> todo;
        std::set<std::string> todoIDs;
        auto sortTodo = [&] {
            const bool stopped = processBatch(todo);
            todo.clear();
            todoIDs.clear();
            return stopped;
        };
        bool stopped = false;
        // Counted down as the records are written.
        waitingLeft_ = waiting;
        for (const auto& email : *batch) {
            if (mustEnd()) {
                stopped = true;
                break;
            }
            if (!paused_.contains(email.UID)) triedAny = true;
            highest = std::max(highest, email.UID);
            if (plan.rescan) {
                // A copy of the same message may be on its way, or the record in flight.
                if (todoIDs.contains(email.MessageID) && sortTodo()) {
                    stopped = true;
                    break;
                }
                settleRecord();
                auto settled = w_.db_.hasSettledRecord(userID_, email.MessageID);
                if (!settled) {
                    (void)sortTodo();
                    log::info("Worker [user {}]: re-scan stopped at UID {}: {}", userID_, email.UID,
                              settled.error().message());
                    noteError("re-scan stopped: " + settled.error().message(), ErrorKind::Storage);
                    storageFault_ = Error(settled.error().message(), ErrorKind::Storage);
                    return;
                }
                if (*settled) {
                    // Filed before the renumbering: no new record, only the
                    // UID moves past it, once what comes before it is filed.
                    if (sortTodo()) {
                        stopped = true;
                        break;
                    }
                    settleRecord();
                    if (storageFault_) return;
                    if (auto st = w_.db_.UpdateLastProcessedUID(userID_, email.UID); !st) {
                        log::info("Worker [user {}]: {}", userID_, st.error().message());
                    }
                    continue;
                }
            }
            todo.push_back(&email);
            todoIDs.insert(email.MessageID);
        }
        if (sortTodo()) stopped = true;
        waitingLeft_ = -1;
        if (stopped) {
            if (!plan.finishBatchOnStop) return;
            cutShort = true;
        }
        // No next message's read to wait for: the last record goes now.
        releaseRecord();
        // The next batch starts above the highest UID seen, whatever the
        // results; nothing lies above the largest UID.
        for (const auto& email : *batch) highest = std::max(highest, email.UID);
        if (highest < from || highest == kMaxUID) {
            if (plan.rescan && !mustEnd()) keepUIDValidity(uidValidity);
            return;
        }
        if (!plan.toTheEnd && triedAny) return;
        from = highest + 1;
        const std::int64_t left = waiting < 0 ? -1 : waiting - static_cast<std::int64_t>(batch->size());
        if (waiting >= 0) setWaiting(std::max<std::int64_t>(0, left));
        // The pause keeps a long INBOX from being fed to the model at once;
        // it is finished even when a stop arrives meanwhile.
        if (plan.cooldown > 0 && (left != 0 || cutShort)) {
            settleRecord();
            std::this_thread::sleep_for(w_.options_.cooldownUnit * plan.cooldown);
        }
    }
}

bool MailboxRun::numberingChanged(std::uint32_t uidValidity) {
    // A server that sends no UIDVALIDITY gives nothing to compare.
    if (uidValidity == 0 || uidValidity == settings_.InboxUIDValidity) return false;
    if (settings_.InboxUIDValidity == 0) {
        // First seen (or a database from before it was kept): the last UID
        // is taken to count in this numbering.
        keepUIDValidity(uidValidity);
        return false;
    }
    log::info("Worker [user {}]: INBOX UIDVALIDITY changed from {} to {}, re-scanning INBOX from the start", userID_,
              settings_.InboxUIDValidity, uidValidity);
    return true;
}

void MailboxRun::keepUIDValidity(std::uint32_t uidValidity) {
    if (auto st = w_.db_.updateInboxUIDValidity(userID_, uidValidity); !st) {
        log::info("Worker [user {}]: {}", userID_, st.error().message());
    }
}

void MailboxRun::fetchFailed(std::string_view logged, std::string_view kept, const Error& cause) {
    log::info("Worker [user {}]: {}: {}", userID_, logged, cause.message());
    noteError(fmt::format("{}: {}", kept, cause.message()), reasonOf(cause));
    noteLost(cause);
    metrics::process().imapFailure(metrics::IMAPFailure::Fetch);
}

void MailboxRun::processSingleEmail(const imap::EmailSummary& email) { (void)processBatch({&email}); }

struct MailboxRun::Item {
    enum class State {
        Untouched,  // not begun, or not moved after all: no record, taken again
        Asking,     // the model's answer awaited
        Decided,    // to be moved
        Done,       // its outcome known: its record is due
        Recorded,   // recorded (or nothing to record)
    };
    enum class Outcome { None, Skipped, Corrected, ClassifyFailed, Test, KeptByRule, Moved, MoveFailed };
    const imap::EmailSummary* email = nullptr;
    State state = State::Untouched;
    Outcome outcome = Outcome::None;
    db::ProcessedEmail record;
    bool testMode = false;
    std::string failure;         // why the classification failed
    std::uint64_t intentID = 0;  // the move intent written for it
    std::chrono::steady_clock::time_point asked{};
    bool excused = false;  // late once already: the others do not wait for it again
};

namespace {

// The answers of a batch's model calls, handed from the pool's threads to
// the run as they come.
struct Answers {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<std::size_t, Result<Classification>>> arrived;
};

// A call still out this long after the fastest answer took three times
// as much (and at least two seconds) is late: the answered messages are
// filed without it, and it is filed on its own once it comes.
constexpr auto kLateAtLeast = std::chrono::seconds(2);
constexpr int kLateFactor = 3;

}  // namespace

bool MailboxRun::processBatch(const std::vector<const imap::EmailSummary*>& emails) {
    using Clock = std::chrono::steady_clock;
    if (emails.empty()) return false;
    std::vector<Item> items(emails.size());
    for (std::size_t i = 0; i < emails.size(); ++i) items[i].email = emails[i];
    const std::size_t bound =
        static_cast<std::size_t>(std::max<std::int64_t>(w_.cfg_.Worker.MaxParallelClassifications, 1));
    auto answers = std::make_shared<Answers>();
    std::size_t next = 0;      // the first message not begun
    std::size_t asking = 0;    // model calls out
    std::size_t recorded = 0;  // the first message whose record is not written
    bool ended = false;        // a stop or a failed read: no further message is begun
    Clock::duration fastest = Clock::duration::max();

    // Something waits to be filed: a decided message, or a record that is due.
    auto fileable = [&] {
        if (storageFault_) return false;
        if (recorded < items.size() && items[recorded].state == Item::State::Done) return true;
        return std::any_of(items.begin(), items.end(), [](const Item& it) { return it.state == Item::State::Decided; });
    };
    auto lateAfter = [&] {
        auto wait = std::chrono::duration_cast<Clock::duration>(kLateAtLeast);
        if (fastest != Clock::duration::max() && fastest * kLateFactor > wait) wait = fastest * kLateFactor;
        return wait;
    };
    // The calls out that are not late.
    auto awaited = [&] {
        return std::count_if(items.begin(), items.end(),
                             [](const Item& it) { return it.state == Item::State::Asking && !it.excused; });
    };
    // When the oldest call not excused is late.
    auto lateAt = [&]() -> std::optional<Clock::time_point> {
        std::optional<Clock::time_point> first;
        for (const Item& it : items) {
            if (it.state == Item::State::Asking && !it.excused && (!first || it.asked < *first)) first = it.asked;
        }
        if (!first) return std::nullopt;
        return *first + lateAfter();
    };

    for (;;) {
        while (!ended && next < items.size() && asking < bound) {
            if (mustEnd()) {
                ended = true;
                break;
            }
            const std::size_t i = next++;
            Item& item = items[i];
            if (!prepare(item)) {
                ended = true;
                break;
            }
            if (item.state != Item::State::Asking) continue;
            item.asked = Clock::now();
            ++asking;
            auto ask = [answers, i, email = *item.email, &classifier = w_.classifier_] {
                Result<Classification> r = fail("classification failed");
                try {
                    r = classifier.Classify(email);
                } catch (const std::exception& e) {
                    r = fail(std::string("classification failed: ") + e.what());
                }
                std::lock_guard lk(answers->mu);
                answers->arrived.emplace_back(i, std::move(r));
                answers->cv.notify_all();
            };
            // No thread to be had: the run asks itself.
            if (!w_.asks_.submit(ask)) ask();
        }
        // The reads are made: the record held may go to disk now.
        releaseRecord();

        if (asking == 0) {
            fileDecided(items, recorded);
            if (ended || next >= items.size()) break;
            continue;
        }

        // Only late calls are out: what is answered goes now.
        if (awaited() == 0 && fileable()) {
            fileDecided(items, recorded);
            continue;
        }

        std::deque<std::pair<std::size_t, Result<Classification>>> got;
        {
            std::unique_lock lk(answers->mu);
            while (answers->arrived.empty()) {
                const auto late = fileable() ? lateAt() : std::nullopt;
                if (!late) {
                    answers->cv.wait(lk);
                } else if (answers->cv.wait_until(lk, *late) == std::cv_status::timeout && answers->arrived.empty()) {
                    break;
                }
            }
            got.swap(answers->arrived);
        }
        if (got.empty()) {
            // Late calls hold only their own messages.
            const auto now = Clock::now();
            for (Item& it : items) {
                if (it.state == Item::State::Asking && now >= it.asked + lateAfter()) it.excused = true;
            }
            fileDecided(items, recorded);
            continue;
        }
        const auto now = Clock::now();
        for (auto& [i, result] : got) {
            --asking;
            fastest = std::min(fastest, now - items[i].asked);
            decide(items[i], std::move(result), /*byRule=*/false);
        }
        // Everything asked is answered (but late calls): filed before more
        // is asked, so with a bound of 1 one message is done after another.
        if (awaited() == 0) fileDecided(items, recorded);
    }
    return ended && next < items.size();
}

bool MailboxRun::prepare(Item& item) {
    const imap::EmailSummary& email = *item.email;
    // A message that failed before waits out its pause: a failing model or
    // server is not asked again on every run.
    if (!mayTry(email.UID)) {
        item.state = Item::State::Done;
        item.outcome = Item::Outcome::Skipped;
        return true;
    }
    db::ProcessedEmail& record = item.record;
    record.UserID = userID_;
    record.MessageID = email.MessageID;
    record.UID = email.UID;
    record.From = email.From;
    record.SenderName = email.FromName;
    record.Subject = email.Subject;
    record.ReceivedDate = email.Date;
    record.UIDValidity = uidValidity_;

    // A sender rule the user taught by a correction wins over the model,
    // and no model call is made for it.
    auto rule = w_.db_.findSenderRule(userID_, email.From);
    // A message the user put back into INBOX (for it alone, without a
    // rule) comes back under a new UID: it stays, unasked.
    auto corrected = w_.db_.getInboxCorrection(userID_, email.MessageID);
    // Test mode as it is now, not as the run began: switched on meanwhile,
    // it stops the moves of the messages begun after it.
    auto testMode = w_.db_.getTestMode(userID_);
    // Read before the last message's commit takes the file: now it may go.
    releaseRecord();
    if (!testMode) {
        // Not knowing it, a move could go against the user's switch.
        log::info("Worker [user {}]: test mode lookup failed for UID {}: {}", userID_, email.UID,
                  testMode.error().message());
        storageFailed(testMode.error());
        return false;
    }
    if (!rule) {
        // Asking the model instead could file against the user's own rule.
        log::info("Worker [user {}]: sender rule lookup failed for UID {}: {}", userID_, email.UID,
                  rule.error().message());
        storageFailed(rule.error());
        return false;
    }
    if (!corrected) {
        log::info("Worker [user {}]: correction lookup failed for UID {}: {}", userID_, email.UID,
                  corrected.error().message());
        storageFailed(corrected.error());
        return false;
    }
    item.testMode = *testMode;
    if (*corrected) {
        record.ClassifiedFolder = kInbox;
        record.AIResponse = "corrected by you";
        record.CorrectedFrom = **corrected;
        record.Moved = false;
        record.TestMode = false;
        item.state = Item::State::Done;
        item.outcome = Item::Outcome::Corrected;
        return true;
    }
    if (*rule) {
        decide(item, Classification{w_.folders_.folderForRule((*rule)->Folder), 100, "rule"}, /*byRule=*/true);
        return true;
    }
    item.state = Item::State::Asking;
    return true;
}

void MailboxRun::decide(Item& item, Result<Classification> result, bool byRule) {
    db::ProcessedEmail& record = item.record;
    item.state = Item::State::Done;
    // A label is filed into the folder configured for its category.
    if (result && !byRule) result->folder = w_.folders_.folderForLabel(result->folder);
    if (!result) {
        record.ClassifiedFolder = kInbox;
        record.ConfidenceScore = 0;
        record.Moved = false;
        record.TestMode = item.testMode;
        item.failure = result.error().message();
        // At once: a rate limit keeps the run from asking anything more.
        noteClassifyFailure(record, result.error());
        item.outcome = Item::Outcome::ClassifyFailed;
        return;
    }
    record.ClassifiedFolder = result->folder;
    record.ConfidenceScore = result->confidence;
    record.AIResponse = result->reason;
    record.Moved = false;
    record.TestMode = item.testMode;
    if (item.testMode) {
        item.outcome = Item::Outcome::Test;
    } else if (result->folder == kInbox) {
        // A rule that keeps the sender's mail in INBOX files it where it is.
        item.outcome = Item::Outcome::KeptByRule;
    } else {
        item.state = Item::State::Decided;
    }
}

void MailboxRun::fileDecided(std::vector<Item>& items, std::size_t& recorded) {
    // What is known comes first: a record that cannot be written stops the
    // run before anything more moves.
    writeRecords(items, recorded);
    // One move per folder, the folders in the order of their first message.
    std::vector<std::pair<std::string, std::vector<std::size_t>>> groups;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].state != Item::State::Decided) continue;
        const std::string& folder = items[i].record.ClassifiedFolder;
        auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& x) { return x.first == folder; });
        if (g == groups.end()) g = groups.insert(groups.end(), {folder, {}});
        g->second.push_back(i);
    }
    for (auto& [folder, members] : groups) {
        auto untouched = [&] {
            for (std::size_t m : members) {
                items[m].state = Item::State::Untouched;
                items[m].intentID = 0;
            }
        };
        if (storageFault_) {
            untouched();
            continue;
        }
        // No move without a record: what it is about to do is durable
        // first, so a record follows the move even if this process dies
        // right after. The group's intents share one commit.
        std::vector<db::MoveIntent> intents;
        for (std::size_t m : members) {
            const imap::EmailSummary& email = *items[m].email;
            db::MoveIntent& intent = intents.emplace_back();
            intent.UserID = userID_;
            intent.UIDValidity = uidValidity_;
            intent.UID = email.UID;
            intent.MessageID = email.MessageID;
            intent.Folder = folder;
            intent.ConfidenceScore = items[m].record.ConfidenceScore;
            intent.AIResponse = items[m].record.AIResponse;
            intent.From = email.From;
            intent.Subject = email.Subject;
            intent.ReceivedDate = email.Date;
        }
        std::vector<std::size_t> intended;
        if (auto st = w_.db_.WriteMoveIntents(intents); !st) {
            storageFailed(st.error());
        } else {
            for (std::size_t k = 0; k < members.size(); ++k) {
                items[members[k]].intentID = intents[k].ID;
                intended.push_back(members[k]);
            }
        }
        // Committed after the last message's record, whose outcome is known now.
        if (!storageFault_) settleRecord();
        // The lease, right before the move: the classification may have
        // taken long enough for another instance to take the mailbox.
        if (storageFault_ || !leaseConfirmed()) {
            // Never moved: the intents go (a next run settles them if this fails).
            for (std::size_t m : intended) (void)w_.db_.dropMoveIntent(userID_, items[m].intentID);
            untouched();
            continue;
        }
        std::vector<std::uint32_t> uids;
        std::vector<std::string> ids;
        for (std::size_t m : members) {
            uids.push_back(items[m].email->UID);
            ids.push_back(items[m].email->MessageID);
        }
        auto moved = [&](Item& it) {
            metrics::process().messageProcessed(w_.folders_.categoryOf(folder), metrics::MessageOutcome::Moved);
            it.record.Moved = true;
            it.record.TestMode = false;
            it.state = Item::State::Done;
            it.outcome = Item::Outcome::Moved;
        };
        auto notMoved = [&](Item& it, const Error& cause) {
            log::info("Worker [user {}]: failed to move UID {} to {}: {}", userID_, it.email->UID, quote(folder),
                      cause.message());
            metrics::process().imapFailure(metrics::IMAPFailure::Move);
            metrics::process().messageProcessed(w_.folders_.categoryOf(folder), metrics::MessageOutcome::MoveFailed);
            it.record.Moved = false;
            it.record.TestMode = false;
            it.record.Error = "move failed: " + cause.message();
            it.record.Kind = reasonOf(cause);
            noteError(it.record.Error, it.record.Kind);
            it.state = Item::State::Done;
            it.outcome = Item::Outcome::MoveFailed;
        };
        if (auto st = client_->MoveMessages(kInbox, uids, folder, ids); st) {
            for (std::size_t m : members) moved(items[m]);
        } else if (members.size() == 1) {
            notMoved(items[members.front()], st.error());
        } else {
            // One message the server will not move must not fail the others:
            // each is looked for and moved on its own (what the group move
            // did already is not done twice).
            log::info("Worker [user {}]: moving {} messages to {} together failed: {}; moving them one by one",
                      userID_, uids.size(), quote(folder), st.error().message());
            for (std::size_t m : members) {
                Item& it = items[m];
                if (auto one = client_->resumeMove(kInbox, {it.email->UID}, folder, {it.email->MessageID}); one) {
                    moved(it);
                } else {
                    notMoved(it, one.error());
                }
            }
        }
        writeRecords(items, recorded);
    }
}

void MailboxRun::writeRecords(std::vector<Item>& items, std::size_t& recorded) {
    // After a storage fault nothing more is written; the messages not
    // recorded are taken again (a moved one is settled from its intent).
    while (recorded < items.size() && !storageFault_) {
        Item& item = items[recorded];
        if (item.state != Item::State::Done && item.state != Item::State::Recorded) return;
        if (item.state == Item::State::Done) recordOutcome(item);
        item.state = Item::State::Recorded;
        ++recorded;
        if (waitingLeft_ > 0) setWaiting(--waitingLeft_);
    }
}

void MailboxRun::recordOutcome(Item& item) {
    const std::uint32_t uid = item.email->UID;
    db::ProcessedEmail& record = item.record;
    switch (item.outcome) {
    case Item::Outcome::None:
    case Item::Outcome::Skipped:
        return;
    case Item::Outcome::Corrected:
        log::info("Worker [user {}]: kept UID {} in INBOX, where the user put it", userID_, uid);
        holdRecord({std::move(record), uid, "success", std::nullopt});
        return;
    case Item::Outcome::ClassifyFailed:
        log::info("Worker [user {}]: classification failed for UID {}: {}", userID_, uid, item.failure);
        metrics::process().messageProcessed("", metrics::MessageOutcome::ClassifyFailed);
        settleRecord();
        if (storageFault_) return;
        if (auto st = w_.db_.CreateProcessedEmail(record); !st) {
            log::info("Worker [user {}]: failed to record error for UID {}: {}", userID_, uid, st.error().message());
            storageFailed(st.error());
        }
        return;
    case Item::Outcome::Test:
        log::info("Worker [user {}] [TEST] classified UID {} -> {} (confidence: {}%)", userID_, uid,
                  record.ClassifiedFolder, record.ConfidenceScore);
        metrics::process().messageProcessed(w_.folders_.categoryOf(record.ClassifiedFolder),
                                            metrics::MessageOutcome::TestMode);
        // The record and the new UID go to disk in one commit, while the run
        // goes on; a failed UID update stays silent.
        holdRecord({std::move(record), uid, "test result", std::nullopt});
        return;
    case Item::Outcome::KeptByRule:
        log::info("Worker [user {}]: kept UID {} in INBOX by rule", userID_, uid);
        holdRecord({std::move(record), uid, "success", std::nullopt});
        noteFiled();
        return;
    case Item::Outcome::Moved: {
        // The "moved" line follows the record's outcome, once that is known.
        auto moved = std::make_pair(record.ClassifiedFolder, record.ConfidenceScore);
        RecordInFlight held{std::move(record), uid, "success", std::move(moved)};
        held.intentID = item.intentID;
        holdRecord(std::move(held));
        noteFiled();
        return;
    }
    case Item::Outcome::MoveFailed:
        settleRecord();
        if (storageFault_) return;
        if (auto rs = w_.db_.completeMoveIntent(record, item.intentID, std::nullopt); !rs) {
            log::info("Worker [user {}]: failed to record move error for UID {}: {}", userID_, uid,
                      rs.error().message());
            storageFailed(rs.error());
        }
        return;
    }
}

void MailboxRun::holdRecord(RecordInFlight record) {
    settleRecord();
    inFlight_.emplace(std::move(record));
}

void MailboxRun::releaseRecord() {
    // After a storage fault the UID must not move past what went unrecorded.
    if (!inFlight_ || inFlight_->handedOver || storageFault_) return;
    RecordInFlight& r = *inFlight_;
    r.pending = w_.db_.startProcessedEmailAndUpdateUID(std::move(r.email), userID_, r.uid, r.intentID);
    r.handedOver = true;
}

void MailboxRun::settleRecord() {
    if (!inFlight_) return;
    RecordInFlight r = std::move(*inFlight_);
    inFlight_.reset();
    // After a storage fault nothing more is written: a moved message's
    // intent stays, and the next run settles it; the others are taken again.
    if (storageFault_ && !r.handedOver) return;
    if (!r.handedOver) {
        r.pending = w_.db_.startProcessedEmailAndUpdateUID(std::move(r.email), userID_, r.uid, r.intentID);
    }
    // Only the record's failure is reported; a refused UID update is silent.
    std::optional<Error> refused;
    if (auto out = r.pending.wait(); !out.record) {
        log::info("Worker [user {}]: failed to record {} for UID {}: {}", userID_, r.what, r.uid,
                  out.record.error().message());
        refused = out.record.error();
    }
    if (r.moved) {
        log::info("Worker [user {}]: moved UID {} -> {} (confidence: {}%)", userID_, r.uid, r.moved->first,
                  r.moved->second);
    }
    // A moved message's intent stays until a next run settles it.
    if (refused) storageFailed(*refused);
}

namespace {
// How far ahead of this clock another instance's may note a try.
constexpr std::int64_t kRetryClockSlackSeconds = 60;
}  // namespace

void MailboxRun::loadRetries() {
    auto failed = w_.db_.getFailedMessages(userID_);
    if (!failed) {
        log::info("Worker [user {}]: failed to read the messages waiting for a retry: {}", userID_,
                  failed.error().message());
        storageFailed(failed.error());
        return;
    }
    std::optional<Time> reset;
    if (auto r = w_.db_.getRetryReset(userID_)) reset = *r;
    const Time now = Time::now();
    for (auto& item : *failed) {
        const Time next = nextTryOf(item, w_.cfg_.Worker.RetryPauseSeconds, reset, w_.aiFingerprint_);
        // A try noted ahead of now (the wall clock stepped back since) would
        // hold the message for the whole step: its pause counts as over.
        const bool clockStepped = item.LastTry.unixSeconds() > now.unixSeconds() + kRetryClockSlackSeconds;
        if (clockStepped || now.unixSeconds() >= next.unixSeconds()) {
            due_.push_back(std::move(item));
        } else {
            paused_.insert(item.UID);
        }
    }
}

bool MailboxRun::mayTry(std::uint32_t uid) {
    seen_.insert(uid);
    if (!paused_.contains(uid)) return true;
    skippedPaused_ = true;
    return false;
}

void MailboxRun::retryDue() {
    std::vector<db::RetryItem> due;
    for (const auto& item : due_) {
        if (!seen_.contains(item.UID)) due.push_back(item);
    }
    for (const auto& item : due) {
        if (mustEnd()) return;
        auto batch = client_->FetchBatch(kInbox, item.UID, item.UID, 1, &uidValidity_);
        if (!batch) {
            log::info("Worker [user {}]: retry fetch of UID {} failed: {}", userID_, item.UID,
                      batch.error().message());
            noteError("fetch batch failed: " + batch.error().message(), reasonOf(batch.error()));
            noteLost(batch.error());
            continue;
        }
        // Another message under that UID (a renumbered INBOX, or a UID of
        // another folder's sort) is not the one that failed.
        const bool other = !batch->empty() && !item.MessageID.empty() && batch->front().MessageID != item.MessageID;
        if (batch->empty() || other) {
            // Moved or deleted by the user: nothing left to try.
            settleRecord();
            db::ProcessedEmail key;
            key.UserID = userID_;
            key.MessageID = item.MessageID;
            key.UID = item.UID;
            auto latest = w_.db_.getLatestRecordOf(key);
            db::ProcessedEmail gone = latest ? *latest : key;
            gone.ClassifiedFolder.clear();
            gone.ConfidenceScore = 0;
            gone.AIResponse = "no longer in INBOX";
            gone.Moved = false;
            gone.TestMode = false;
            gone.Error.clear();
            if (auto st = w_.db_.CreateProcessedEmail(gone); !st) {
                log::info("Worker [user {}]: failed to record that UID {} left INBOX: {}", userID_, item.UID,
                          st.error().message());
                storageFailed(st.error());
            }
            continue;
        }
        log::info("Worker [user {}]: retrying UID {} (failed {} times)", userID_, item.UID, item.Tries);
        processSingleEmail(batch->front());
    }
}

namespace {

// Whether folder holds a message whose Message-ID is exactly that one
// (two such messages there still mean the move was made).
Result<bool> foundInFolder(imap::Client& cl, const std::string& folder, const std::string& messageID) {
    if (trimBlanks(messageID).empty()) return false;
    auto lookup = cl.findByMessageID(folder, messageID);
    if (!lookup) return fail(lookup.error());
    return lookup->found != imap::MessageLookup::Found::None;
}

// Whether INBOX holds no message between the last processed UID and uid:
// one there may never have been recorded (a batch moves its messages
// before a slower one is classified), and the UID must not pass it.
bool nothingWaitsBelow(imap::Client& cl, std::uint32_t last, std::uint32_t uid) {
    if (uid <= last + 1) return true;
    auto waiting = cl.searchUIDs(kInbox, last + 1, uid - 1);
    if (!waiting) return false;
    return std::none_of(waiting->begin(), waiting->end(), [&](std::uint32_t u) { return u > last && u < uid; });
}

// The record of a message as an intent describes it.
db::ProcessedEmail recordOf(const db::MoveIntent& i) {
    db::ProcessedEmail r;
    r.UserID = i.UserID;
    r.MessageID = i.MessageID;
    r.UID = i.UID;
    r.From = i.From;
    r.Subject = i.Subject;
    r.ReceivedDate = i.ReceivedDate;
    return r;
}

}  // namespace

bool MailboxRun::settleIntents() {
    auto intents = w_.db_.getMoveIntents(userID_);
    if (!intents) {
        log::info("Worker [user {}]: {}", userID_, intents.error().message());
        storageFailed(intents.error());
        return false;
    }
    for (const auto& i : *intents) {
        std::uint32_t validity = 0;
        auto inbox = client_->FetchBatch(kInbox, i.UID, i.UID, 1, &validity);
        if (!inbox) {
            log::info("Worker [user {}]: cannot settle the move of UID {}: {}", userID_, i.UID,
                      inbox.error().message());
            noteLost(inbox.error());
            return false;
        }
        const bool sameNumbering = i.UIDValidity == 0 || validity == 0 || validity == i.UIDValidity;
        const bool inInbox = sameNumbering && !inbox->empty() && inbox->front().MessageID == i.MessageID;
        auto found = foundInFolder(*client_, i.Folder, i.MessageID);
        if (inInbox && found && *found) {
            // Stopped between the copy and its removal from INBOX (a server
            // without MOVE): the move is finished, nothing is copied twice.
            if (!leaseConfirmed()) return false;
            if (auto st = client_->resumeMove(kInbox, {i.UID}, i.Folder, {i.MessageID}); !st) {
                log::info("Worker [user {}]: cannot settle the move of UID {}: {}", userID_, i.UID,
                          st.error().message());
                noteLost(st.error());
                return false;
            }
            log::info("Worker [user {}]: UID {} was copied to {} before the run stopped: its move is finished now",
                      userID_, i.UID, i.Folder);
        } else if (inInbox) {
            // Never moved: this run takes it as any other waiting message.
            log::info("Worker [user {}]: UID {} is still in INBOX, its move was not made", userID_, i.UID);
            if (auto st = w_.db_.dropMoveIntent(userID_, i.ID); !st) {
                storageFailed(st.error());
                return false;
            }
            continue;
        }
        if (!found) {
            // Not in INBOX, so no move of it can follow: the intent waits
            // for a run that can look.
            log::info("Worker [user {}]: cannot settle the move of UID {}: {}", userID_, i.UID,
                      found.error().message());
            continue;
        }
        db::ProcessedEmail record = recordOf(i);
        std::optional<std::uint32_t> uid;
        if (*found) {
            if (!inInbox) {
                log::info("Worker [user {}]: UID {} was moved to {} before its record was written: recorded now",
                          userID_, i.UID, i.Folder);
            }
            record.ClassifiedFolder = i.Folder;
            record.ConfidenceScore = i.ConfidenceScore;
            record.AIResponse = i.AIResponse;
            record.Moved = true;
            if (sameNumbering && i.UID > settings_.LastProcessedUID &&
                nothingWaitsBelow(*client_, settings_.LastProcessedUID, i.UID)) {
                uid = i.UID;
            }
        } else {
            log::info("Worker [user {}]: UID {} left INBOX before its move was recorded", userID_, i.UID);
            record.AIResponse = "no longer in INBOX";
        }
        if (auto st = w_.db_.completeMoveIntent(record, i.ID, uid); !st) {
            log::info("Worker [user {}]: {}", userID_, st.error().message());
            storageFailed(st.error());
            return false;
        }
    }
    return true;
}

void MailboxRun::storageFailed(const Error& cause) {
    if (storageFault_) return;
    log::info("Worker [user {}]: run stopped: the database failed: {}", userID_, cause.message());
    noteError("database failed: " + cause.message(), ErrorKind::Storage);
    storageFault_ = cause.is(ErrorKind::Storage) ? cause : Error(cause.message(), ErrorKind::Storage);
}

bool MailboxRun::leaseConfirmed() {
    // Removed while the message was classified: no move.
    if (w_.removed(userID_)) return false;
    auto ours = w_.leases_->confirm(userID_);
    if (!ours) {
        storageFailed(ours.error());
        return false;
    }
    // Lost: the run's end says so.
    return *ours;
}

void MailboxRun::noteFiled() {
    ++sorted_;
    w_.updatePass(userID_, [](Worker::PassStatus& p) { ++p.sorted; });
}

void MailboxRun::noteError(std::string error, ErrorKind kind) {
    w_.updatePass(userID_, [&](Worker::PassStatus& p) { p.lastError = error; });
    metrics::process().runError(kind);
    Tally& t = errors_[kind == ErrorKind::None ? ErrorKind::Unknown : kind];
    ++t.count;
    t.text = std::move(error);
}

void MailboxRun::noteClassifyFailure(db::ProcessedEmail& record, const Error& cause) {
    record.Error = "classification failed: " + cause.message();
    record.Kind = reasonOf(cause);
    switch (record.Kind) {
    case ErrorKind::ModelKeyRefused:
    case ErrorKind::ModelRateLimited:
    case ErrorKind::ModelUnavailable:
    case ErrorKind::ModelAnswerUnusable:
        // A refused key is tried again as soon as the ai settings differ.
        record.AIFingerprint = w_.aiFingerprint_;
        break;
    default:
        break;
    }
    if (record.Kind == ErrorKind::ModelRateLimited) {
        // The service asked to wait: no further message of this run asks it
        // anything, and this one is tried when the wait is over.
        if (auto after = cause.retryAfter()) {
            // Whole seconds, rounded up: never before the time asked for.
            const Time now = Time::now();
            record.RetryAt = Time::fromUnix(now.unixSeconds() + after->count() + (now.nanos() > 0 ? 1 : 0));
        }
        rateLimited_ = cause;
    }
    noteError(record.Error, record.Kind);
}

void MailboxRun::noteLost(const Error& cause) {
    if (connectionLost(cause)) lost_ = cause;
}

void MailboxRun::setWaiting(std::int64_t waiting) {
    w_.updatePass(userID_, [&](Worker::PassStatus& p) { p.waiting = waiting; });
}

}  // namespace quillet::worker
