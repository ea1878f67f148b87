// One run over one user's mailbox: its IMAP session, its tally, its record
// in flight and the failed messages it may try again, used only by the
// thread that runs it. The Worker schedules runs; a run does the work and,
// when it ends on whatever path, leaves the mailbox's health and pause
// behind.
//
// Thread safety: none needed; the only state others read (a pass's
// progress) goes through the Worker's shared status. A batch's model calls
// run on the Worker's pool and hand back only their answers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/database.hpp"
#include "imap/imap.hpp"
#include "worker/ai_classifier.hpp"

namespace quillet::worker {

class Worker;

// Where and how to log in to the user's mailbox.
imap::Config imapConfigOf(const db::MailboxSettings& settings);

class MailboxRun {
public:
    // pass: a user's own pass to the end of INBOX instead of one scheduled run.
    MailboxRun(Worker& worker, const db::MailboxSettings& settings, bool pass);
    // finish(), if the run did not.
    ~MailboxRun();
    MailboxRun(const MailboxRun&) = delete;
    MailboxRun& operator=(const MailboxRun&) = delete;

    // Connects, files what waits, then finish().
    void run();
    // Settles the record in flight, closes the session unless it is fit
    // for another run, then writes the run's pause (or ends the
    // mailbox's) and its health. Once.
    void finish() noexcept;
    // After finish: the run's session when it is fit for another run
    // (logged in, between commands), owned by the calling thread; null
    // when it was closed.
    std::unique_ptr<imap::Client> releaseSession();

private:
    // What differs between a steady-state batch, a catch-up and a pass.
    struct Plan {
        std::uint32_t startUID = 1;
        std::int64_t batchSize = 1;
        std::int64_t cooldown = 0;       // units of the catch-up pause after a batch; <= 0: none
        bool toTheEnd = false;           // batch after batch until INBOX is done
        bool finishBatchOnStop = false;  // a stop ends the batch, the pause still follows
        bool countWaiting = false;       // a pass shows how many wait
        bool rescan = false;             // a renumbered INBOX: skip what was filed before
        const char* fetchLogged = "fetch batch failed";
        const char* fetchKept = "fetch batch failed";
        const char* batchLine = nullptr;  // "<batchLine> {} emails from INBOX (UID {}+)"; none when null
    };
    Plan steadyPlan() const;
    Plan catchUpPlan(bool rescan) const;
    Plan passPlan() const;
    void batches(Plan plan);

    // The stop, the lease lost: the run must not touch more mail.
    bool mustEnd() const;
    // True when uidValidity is not the stored one (logged then); stores the
    // first one seen.
    bool numberingChanged(std::uint32_t uidValidity);
    void keepUIDValidity(std::uint32_t uidValidity);
    void fetchFailed(std::string_view logged, std::string_view kept, const Error& cause);
    void processSingleEmail(const imap::EmailSummary& email);
    // A batch's messages, in UID order: each one's sender rule, correction
    // and test mode read, the model asked for up to
    // worker.max_parallel_classifications of them at once, the answered
    // ones moved with one command per folder, and the records written in
    // UID order. True when a stop left some of them untouched.
    bool processBatch(const std::vector<const imap::EmailSummary*>& emails);

    // One message of a batch on its way (mailbox_run.cpp).
    struct Item;
    // Reads what decides the message without the model; false when a
    // read failed (the run stops).
    bool prepare(Item& item);
    // The message's outcome once its classification is known.
    void decide(Item& item, Result<Classification> result, bool byRule);
    // Moves the decided messages, one command per folder, and writes the
    // records that are due.
    void fileDecided(std::vector<Item>& items, std::size_t& recorded);
    // Writes, in UID order from `recorded`, the records of the messages
    // whose outcome is known, up to the first one still on its way.
    void writeRecords(std::vector<Item>& items, std::size_t& recorded);
    void recordOutcome(Item& item);

    // A filed message's record and last UID, held until the next message's
    // sender rule has been read (a read would wait for the commit), then
    // committed while the run goes on with that message: at most one per
    // run, so a run is never more than one message ahead of its last commit.
    struct RecordInFlight {
        db::ProcessedEmail email;
        std::uint32_t uid = 0;
        const char* what = "";  // "failed to record <what> for UID ..." when storing fails
        std::optional<std::pair<std::string, std::int64_t>> moved;  // folder, confidence: the "moved" line
        bool handedOver = false;
        db::PendingRecord pending{};  // once handed over
        std::uint64_t intentID = 0;   // the move intent the record completes, if any
    };
    // Settles the record in flight first, then holds this one.
    void holdRecord(RecordInFlight record);
    // Hands the held record over to the storage, without waiting.
    void releaseRecord();
    // Waits for the record in flight, if any, and logs as a write that had
    // waited would have: the failure, then the "moved" line.
    void settleRecord();

    // Reads the failed messages and sorts them into paused and due.
    void loadRetries();
    // False for a message in its pause; notes the UID as seen.
    bool mayTry(std::uint32_t uid);
    // Tries the due messages this run did not reach (below its start UID).
    void retryDue();

    // Moves that a run before this one intended and never recorded: the
    // record is completed as what really happened. False when the mailbox
    // could not be looked at (the run ends).
    bool settleIntents();
    // A write or read the run depends on failed: the run stops before it
    // moves anything more, and the mailbox pauses.
    void storageFailed(const Error& cause);
    // The lease confirmed right before a move; false (the run ends) when
    // it cannot be.
    bool leaseConfirmed();

    void noteFiled();
    // A failure of the run, counted by its kind (a message's, or the run's
    // own); the health keeps the kind that failed most.
    void noteError(std::string error, ErrorKind kind);
    // The failure of a message's classification, its record's fields set.
    void noteClassifyFailure(db::ProcessedEmail& record, const Error& cause);
    void noteLost(const Error& cause);
    void setWaiting(std::int64_t waiting);

    Worker& w_;
    const db::MailboxSettings settings_;
    const std::uint64_t userID_;
    const bool pass_;
    std::unique_ptr<imap::Client> client_;
    bool connected_ = false;  // the login worked: the pause is decided by lost_
    bool finished_ = false;
    std::optional<Error> storageFault_;  // set once: the run stops
    std::uint32_t uidValidity_ = 0;      // of INBOX, as last fetched

    std::optional<RecordInFlight> inFlight_;
    std::int64_t waitingLeft_ = -1;    // the countdown a pass shows, one down per record; < 0: none
    std::int64_t sorted_ = 0;          // messages filed
    // The run's failures by kind: how many, and the latest text of each.
    struct Tally {
        std::int64_t count = 0;
        std::string text;
    };
    std::map<ErrorKind, Tally> errors_;
    std::optional<Error> rateLimited_;  // the model service asked to wait: the run asks it nothing more
    std::optional<Error> lost_;        // the connection broke during the run
    std::set<std::uint32_t> paused_;   // failed messages still in their pause: not tried
    bool skippedPaused_ = false;       // a message was left alone for its pause
    std::vector<db::RetryItem> due_;   // failed messages whose pause is over
    std::set<std::uint32_t> seen_;     // UIDs this run handled or skipped
};

}  // namespace quillet::worker
