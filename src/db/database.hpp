// The one database of the service (an SQLite file, or PostgreSQL): users with their pending login
// code, one mailbox-settings row per user, and one record per processed
// message. Mailbox passwords are stored encrypted (AES-256-GCM).
//
// Thread safety: one Database serves every HTTP request and worker thread
// at once. Besides its storage engine (backend.hpp) and the key it keeps:
// the outcome of the latest write (writeFailure), the other spellings of
// addresses read at open, the time of the next prune of the sign-in
// limits' expired hits (rows on PostgreSQL), and on SQLite, whose file only
// this process writes, those hits themselves and the kept reads
// (read_cache.hpp). Nothing outside src/db knows which engine it is.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/rate_limit.hpp"
#include "common/time.hpp"
#include "db/lease_expiries.hpp"

namespace quillet::db {

class Backend;
class PendingWrites;
class WriteWatch;
struct KeptViewUpdate;
struct SqlArg;

// How the storage is opened; the defaults are a first start's.
struct OpenOptions {
    // PostgreSQL: refuse a database without the service's tables instead of
    // creating them (database.expect_schema).
    bool expectSchema = false;
};

struct MailboxSettings {
    std::uint64_t ID = 0;
    std::uint64_t UserID = 0;
    std::string IMAPHost;
    std::int64_t IMAPPort = 0;
    std::string IMAPUser;
    std::string IMAPUsername;
    std::string IMAPPassEncrypted;  // clear text in records returned by reads
    bool IMAPTLS = false;
    std::string SMTPHost;
    std::int64_t SMTPPort = 0;
    std::string SMTPUser;
    std::string SMTPPassEncrypted;  // clear text in records returned by reads
    std::int64_t BatchSize = 0;
    std::int64_t PollInterval = 0;
    bool AutoStart = false;
    bool TestMode = false;
    std::uint32_t LastProcessedUID = 0;
    // The pinned leaf certificate of the IMAP server (64 lower-case hex
    // digits of its SHA-256), accepted besides a verified chain; empty: none.
    std::string IMAPCertSHA256;
    Time CreatedAt;
    Time UpdatedAt;
    std::optional<Time> DeletedAt;
    // The INBOX UIDVALIDITY LastProcessedUID belongs to; 0 while unknown.
    std::uint32_t InboxUIDValidity = 0;

    static constexpr std::string_view TableName() { return "mailbox_settings"; }
};

struct User {
    std::uint64_t ID = 0;
    std::string Email;
    std::string HashedOTP;
    std::optional<Time> OTPExpiry;
    Time CreatedAt;
    Time UpdatedAt;
    std::optional<Time> DeletedAt;
    MailboxSettings Settings;  // never loaded or saved by the database

    static constexpr std::string_view TableName() { return "users"; }
};

struct ProcessedEmail {
    std::uint64_t ID = 0;
    std::uint64_t UserID = 0;
    std::string MessageID;
    std::uint32_t UID = 0;
    std::string From;
    std::string Subject;
    Time ReceivedDate;
    std::string ClassifiedFolder;
    std::int64_t ConfidenceScore = 0;
    std::string AIResponse;
    bool Moved = false;
    bool TestMode = false;
    std::string Error;
    Time ProcessedAt;
    // Where the message was before the user corrected it; empty on every
    // record the worker writes.
    std::string CorrectedFrom;
    // What kind of failure Error is: None without an error, Unknown for a
    // record stored before kinds were kept.
    ErrorKind Kind = ErrorKind::None;
    // The model service's fingerprint (address and key, hashed) of a model
    // failure; empty otherwise.
    std::string AIFingerprint;
    // A failed message is not tried before this (the service's Retry-After).
    std::optional<Time> RetryAt;
    // The INBOX UIDVALIDITY the UID counts in, when the writer knows it (0:
    // unknown); kept with the message's state, not in processed_emails.
    std::uint32_t UIDValidity = 0;
    // The sender's display name as the message gave it, for people to read;
    // empty when it had none (and on rows stored before names were kept).
    // Rules and corrections go by From alone.
    std::string SenderName;

    static constexpr std::string_view TableName() { return "processed_emails"; }
};

struct FolderCount {
    std::string Folder;
    std::int64_t Count = 0;
};

// The outcomes of createProcessedEmailAndUpdateUID, each with the error text
// its own operation gives.
struct RecordAndUID {
    Status record;  // as CreateProcessedEmail
    Status uid;     // as UpdateLastProcessedUID
};

// A message's record and the user's new last processed UID on their way to
// disk together (startProcessedEmailAndUpdateUID). wait() gives what
// createProcessedEmailAndUpdateUID would have; dropping it unwaited still
// waits for the commit. Must not outlive the Database.
class PendingRecord {
public:
    PendingRecord();
    PendingRecord(PendingRecord&&) noexcept;
    // The record this one held is waited for first.
    PendingRecord& operator=(PendingRecord&& other) noexcept;
    ~PendingRecord();

    // Only the first call has the outcomes.
    RecordAndUID wait();

private:
    friend class Database;
    std::unique_ptr<ProcessedEmail> email_;    // referred to by the writes until they settle
    std::unique_ptr<KeptViewUpdate> kept_;     // what the commit changes in the kept dashboard view
    std::unique_ptr<PendingWrites> writes_;    // destroyed first: waits for the commit
};

// What the storage has done since it opened.
struct StorageStats {
    std::uint64_t commits = 0;          // transactions made durable
    std::uint64_t writes = 0;           // writes applied in them (or refused)
    std::uint64_t readerBusyWaits = 0;  // times a reader slept on a lock held by someone else
    std::uint64_t writerBusyWaits = 0;  // the same for the writer
};

// An auto-start row left out because its stored password cannot be read.
struct UnreadableMailbox {
    std::uint64_t userID = 0;
    quillet::Error cause;
};

// What became of a message, by its latest record: filed into a folder (by
// the model, a sender rule or the user), classified in test mode (still in
// INBOX), failed (to be tried again), or gone (moved away or deleted by the
// user before it was filed). A message in INBOX without any record is
// waiting; it has no state row yet.
enum class MessageState { Moved, Test, Failed, Gone };

// Which records the activity page lists; empty fields do not filter.
struct ActivityFilter {
    std::string folder;                // classified_folder, exactly
    std::optional<MessageState> state;
    std::string query;                 // a substring of sender or subject, any case (ASCII)
};

// One row per message: its latest record, with all its records beside it.
struct ActivityPage {
    std::vector<ProcessedEmail> records;  // each message's latest record, newest first
    // Attempts[i]: every record of Records[i]'s message, newest first (the
    // latest included).
    std::vector<std::vector<ProcessedEmail>> attempts;
    // Tries[i]: failed tries in a row of Records[i]'s message (0 unless failed).
    std::vector<std::int64_t> tries;
    std::int64_t total = 0;               // messages matching the filter, all pages
};

// Each message counted once, by its latest record.
struct MessageCounts {
    std::vector<FolderCount> movedByFolder;
    std::int64_t moved = 0;
    std::int64_t testMode = 0;
    std::int64_t failed = 0;
    std::int64_t gone = 0;
};

// The message filed last, for the dashboard's "Last message sorted".
struct FiledMessage {
    Time At;              // when its filing was recorded
    std::string Subject;
    std::string Folder;
    bool operator==(const FiledMessage&) const = default;
};

// What a rule matches: one sender's address, or every address of a domain
// and of its subdomains.
enum class RuleKind { Sender, Domain };

// Where one user's mail from one sender, or from one domain, goes: learnt
// from a correction or written on the rules page. A domain rule's row
// holds "@" and the domain in `sender`; no address begins with "@", so the
// rows written before domain rules read as sender rules.
struct SenderRule {
    std::uint64_t ID = 0;
    std::uint64_t UserID = 0;
    RuleKind Kind = RuleKind::Sender;
    std::string Sender;  // the address, or the domain of a domain rule; lower case
    std::string Folder;  // a category folder, or "INBOX" to leave the mail there
    Time CreatedAt;
    Time UpdatedAt;

    static constexpr std::string_view TableName() { return "sender_rules"; }
};

// The outcome of a user's latest worker run.
struct MailboxHealth {
    std::uint64_t UserID = 0;
    std::optional<Time> LastRunAt;     // when the latest run ended
    std::int64_t LastRunSorted = 0;    // messages it filed
    std::string LastError;             // empty once a run went without error
    std::optional<Time> LastErrorAt;
    // The kind of LastError: None without one, Unknown for a row from
    // before kinds were kept.
    ErrorKind LastErrorKind = ErrorKind::None;

    static constexpr std::string_view TableName() { return "mailbox_health"; }
};

// Where a mailbox stands with its owner's mail about it: the stretch of
// runs that stop it, and whether the owner was told.
struct OwnerNoticeState {
    std::string Email;                  // the owner's address
    std::optional<Time> TroubleSince;   // null while the mailbox works
    std::optional<Time> ToldAt;         // null: the owner was not told
    ErrorKind ToldKind = ErrorKind::None;
};

// A message about to be moved, with what its record will say: written
// before the move, removed in the commit of the record of its outcome.
struct MoveIntent {
    std::uint64_t ID = 0;
    std::uint64_t UserID = 0;
    std::uint32_t UIDValidity = 0;  // of INBOX when the message was fetched; 0 unknown
    std::uint32_t UID = 0;          // in INBOX
    std::string MessageID;
    std::string Folder;             // the move's target
    std::int64_t ConfidenceScore = 0;
    std::string AIResponse;
    std::string From;
    std::string Subject;
    Time ReceivedDate;
    Time CreatedAt;

    static constexpr std::string_view TableName() { return "move_intents"; }
};

MessageState stateOf(const ProcessedEmail& e);
// The text stored in message_states.state: "filed", "test", "failed", "gone".
const char* stateName(MessageState s);
// Who filed a message whose latest record is e: "user" (a correction),
// "rule" (a sender rule), "model"; empty when e did not file it.
const char* filedBy(const ProcessedEmail& e);
// The message a record belongs to: its Message-ID, or "uid:N" without one.
std::string messageKey(const ProcessedEmail& e);

// A message whose latest record is a failure: when it was last tried and
// how often it failed.
struct RetryItem {
    std::uint32_t UID = 0;  // its INBOX UID
    std::string MessageID;
    std::int64_t Tries = 0;
    Time LastTry;
    // Of the latest failure: its kind, the model service's fingerprint then
    // and the earliest next try it asked for.
    ErrorKind Kind = ErrorKind::Unknown;
    std::string AIFingerprint;
    std::optional<Time> RetryAt;
};

// What a signed-in request needs of its user: the row's id, its session
// generation (GetUserByEmail's row, getSessionGeneration's number), the
// row's random session key and when the row was made (Unix seconds).
struct UserKey {
    std::uint64_t ID = 0;
    std::int64_t SessionGeneration = 0;
    std::string SessionKey;
    std::int64_t CreatedAt = 0;
};

// Whether the user's mailbox settings could be read, as the dashboard tells it.
enum class SettingsState {
    Readable,       // TestMode holds the stored mode
    Missing,        // never saved
    Undecryptable,  // stored, but a password no longer decrypts
    Unreadable,     // any other failure
};

// Everything the dashboard shows from the database, each part as its own
// read gives it (getMessageCounts, getLastFiled, getMailboxHealth,
// GetMailboxSettings); a part whose read failed is empty.
struct DashboardView {
    std::optional<MessageCounts> counts;
    std::optional<FiledMessage> lastFiled;  // empty also before the first filing
    std::optional<MailboxHealth> health;  // also empty before the first run
    SettingsState settings = SettingsState::Missing;
    bool testMode = false;
    // Where the mailbox's server is (Readable only), for the words about it.
    std::string imapHost;
    std::int64_t imapPort = 0;
};

// A mailbox whose run was under way when the service stopped without
// finishing it, and how many such stops came in a row.
// A user's sort of the mail already in one folder (table sort_jobs, one
// row per user): the UIDs counted when the user asked, then sorted one by
// one in UID order, its position kept in the commit of each record.
enum class SortJobState { Counted, Running, Paused, Done, Failed };
std::string_view sortJobStateName(SortJobState s);

struct SortJob {
    std::uint64_t ID = 0;
    std::uint64_t UserID = 0;
    std::string Folder;
    std::string Since;              // "YYYY-MM-DD": mail that arrived that day or later; empty: all
    std::uint32_t UIDValidity = 0;  // of Folder when counted
    std::string UIDs;               // the counted UIDs as an IMAP set ("1:40,42")
    std::int64_t Total = 0;         // how many UIDs
    std::int64_t Done = 0;          // handled so far: sorted, failed or gone
    std::int64_t Sorted = 0;        // filed (moved, or classified in test mode)
    std::int64_t Skipped = 0;       // no longer in Folder at their turn
    std::uint32_t LastUID = 0;      // the last UID handled; the next starts above
    SortJobState State = SortJobState::Counted;
    std::string Message;            // why it stopped (failed), in words
    Time CreatedAt;
    Time UpdatedAt;
    bool operator==(const SortJob&) const = default;
};

// What became of one message of a sort job.
enum class SortStep { Sorted, Failed, Skipped };

struct UncleanStop {
    std::uint64_t userID = 0;
    std::int64_t stops = 0;
};

struct ReadCache;

// The address inside a From text ("Ann <Ann@X.org>" -> "ann@x.org"), lower
// case (ASCII); the whole text trimmed and lowered when it has no <...>.
std::string senderAddress(std::string_view from);
// The domain of the address inside a From text ("Ann <a@Mail.X.org>" ->
// "mail.x.org"); empty when it has none that a domain rule could name.
std::string senderDomain(std::string_view from);
// A domain as a person types it ("@Example.COM" -> "example.com"); empty
// when it is no domain name (a space, an empty label, an "@" inside).
std::string ruleDomain(std::string_view text);

class Database {
public:
    // Opens (creating if needed) the file and brings the schema up to date.
    // The first 32 bytes of secretKey are the password key; a shorter secret
    // is refused ("session secret must be at least 32 bytes (got N)").
    static Result<std::unique_ptr<Database>> NewDatabase(const std::string& dsn, const std::string& secretKey);
    // The same on the configured storage: a PostgreSQL database when url (a
    // libpq connection string or URI) is set, else the SQLite file at path.
    //
    // A missing file is created (private to the service's user) only on the
    // first start: once a database was opened there, "<path>.installed"
    // beside it says so, and a missing file is refused instead of starting
    // empty. An existing file (and its journal files) open to others is set
    // to 0600.
    static Result<std::unique_ptr<Database>> open(const std::string& path, const std::string& url,
                                                  const std::string& secretKey, OpenOptions options = {});
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    Status Close();

    // Every call below that takes a user's address takes it in any
    // spelling: case and the blanks around it do not matter (see
    // canonicalEmail). New rows hold the canonical form. A file from before
    // may hold one address in several spellings: its oldest row (lowest id)
    // among them is the account, and the others are left as they are.
    Result<User> CreateUser(const std::string& email);
    Result<User> GetUserByEmail(const std::string& email);
    Status UpdateUserOTP(const std::string& email, const std::string& hashedOTP, const Time& expiry);
    Status ClearUserOTP(const std::string& email);
    // Clears the user's pending code only while its hash is still
    // hashedOTP, in one statement: a code stored meanwhile (by another
    // instance) stays. True when a code was cleared.
    Result<bool> clearUserOTPIf(const std::string& email, const std::string& hashedOTP);
    // Counts one check against the user's pending code if its hash is still
    // hashedOTP and fewer than maxAttempts checks have been counted against
    // it: the count with this one, or 0 when none was counted (too many
    // already, or the code is gone or replaced). Storing a code starts its
    // count from 0.
    Result<std::int64_t> countOTPAttempt(const std::string& email, const std::string& hashedOTP,
                                         std::int64_t maxAttempts);
    // The session generation of the user with that address (NotFound when
    // there is none), and raising it by one, which ends all its sessions.
    Result<std::int64_t> getSessionGeneration(const std::string& email);
    // The id and session generation of the user with that address, with
    // GetUserByEmail's error when there is none. Answered from memory on
    // SQLite once read (see read_cache.hpp), like getSessionGeneration.
    Result<UserKey> getUserKey(const std::string& email);
    // The dashboard's figures of one user; from memory on SQLite once read.
    DashboardView getDashboardView(std::uint64_t userID);
    // What getUserKey and getDashboardView would answer from memory right
    // now, reading nothing (nullopt / false: they would read the storage).
    std::optional<UserKey> keptUserKey(const std::string& email);
    bool dashboardViewKept(std::uint64_t userID);
    Status bumpSessionGeneration(const std::string& email);

    // Rows whose IMAP password cannot be decrypted are left out of the list
    // and, when unreadable is given, reported there.
    Result<std::vector<MailboxSettings>> GetUsersWithAutoStart(std::vector<UnreadableMailbox>* unreadable = nullptr);
    Result<MailboxSettings> GetMailboxSettings(std::uint64_t userID);
    Status SaveMailboxSettings(MailboxSettings& settings);
    Status UpdateLastProcessedUID(std::uint64_t userID, std::uint32_t uid);
    Status ToggleTestMode(std::uint64_t userID, bool testMode);
    // The stored test mode alone (false without a row): one indexed read,
    // made by a run before each message.
    Result<bool> getTestMode(std::uint64_t userID);
    Status updateInboxUIDValidity(std::uint64_t userID, std::uint32_t uidValidity);
    // True when the user has a record of a message with that Message-ID
    // that was moved or classified (not one that only failed). An empty id
    // never matches.
    Result<bool> hasSettledRecord(std::uint64_t userID, const std::string& messageID);

    Status CreateProcessedEmail(ProcessedEmail& email);
    // The record of a message and the user's new last processed UID, durable
    // in one commit; one refused leaves the other be.
    RecordAndUID createProcessedEmailAndUpdateUID(ProcessedEmail& email, std::uint64_t userID, std::uint32_t uid);
    // The same writes in the same commit, handed over without waiting for
    // it: the caller goes on while they are committed, and takes the
    // outcomes from wait. Writes made after it are committed after it.
    // intentID (not 0): the move intent the record completes is removed
    // in the record's own write.
    PendingRecord startProcessedEmailAndUpdateUID(ProcessedEmail email, std::uint64_t userID, std::uint32_t uid,
                                                  std::uint64_t intentID = 0);
    // Durable when it returns (ID and CreatedAt filled in).
    Status writeMoveIntent(MoveIntent& intent);
    // The same for several, in one commit: all of them, or none.
    Status WriteMoveIntents(std::vector<MoveIntent>& intents);
    // The user's intents without an outcome, oldest first.
    Result<std::vector<MoveIntent>> getMoveIntents(std::uint64_t userID);
    Status dropMoveIntent(std::uint64_t userID, std::uint64_t intentID);
    // The record of the intent's outcome, with the new last processed UID
    // when given, and the intent removed: all in one write, or none.
    Status completeMoveIntent(ProcessedEmail& record, std::uint64_t intentID, std::optional<std::uint32_t> uid);
    Result<std::vector<FolderCount>> GetFolderCounts(std::uint64_t userID);
    Result<std::int64_t> GetTotalProcessed(std::uint64_t userID);
    Result<std::optional<Time>> GetLastProcessedTime(std::uint64_t userID);

    StorageStats stats() const;

    // The storage's failure of the latest write while no write has
    // succeeded since; nullopt while writes go through. A write refused for
    // its values (a unique index) does not count.
    std::optional<quillet::Error> writeFailure() const;
    // One small write that nothing reads, to learn whether writes go
    // through again; its outcome counts like any write's.
    Status probeWrite();

    // The activity page: the user's records matching filter, newest first.
    Result<ActivityPage> getActivity(std::uint64_t userID, const ActivityFilter& filter, std::int64_t limit,
                                     std::int64_t offset);
    // One record of this user; "record not found" for another user's.
    Result<ProcessedEmail> getProcessedEmail(std::uint64_t userID, std::uint64_t recordID);
    // Inserts the record of a user's correction (CorrectedFrom set).
    Status recordCorrection(ProcessedEmail& email);
    // The newest record of the message that record belongs to.
    Result<ProcessedEmail> getLatestRecordOf(const ProcessedEmail& record);
    Result<MessageCounts> getMessageCounts(std::uint64_t userID);
    // The message filed most recently (nullopt: none yet).
    Result<std::optional<FiledMessage>> getLastFiled(std::uint64_t userID);
    // The user's messages waiting for another try, and when the mailbox's
    // pauses were last ended (a save of its settings; absent: never).
    Result<std::vector<RetryItem>> getFailedMessages(std::uint64_t userID);
    Result<std::optional<Time>> getRetryReset(std::uint64_t userID);
    // Where the user's correction that put the message of this Message-ID
    // back into INBOX took it from, while that correction is still what
    // became of it (nullopt: none, or no Message-ID).
    Result<std::optional<std::string>> getInboxCorrection(std::uint64_t userID, const std::string& messageID);
    // Latest records of messages classified in test mode and left in INBOX.
    Result<std::vector<ProcessedEmail>> getTestModeResults(std::uint64_t userID);

    // Creates or replaces the user's rule for the sender's address.
    Result<SenderRule> saveSenderRule(std::uint64_t userID, std::string_view sender, const std::string& folder);
    // Creates or replaces the user's rule for a domain (ruleDomain's form),
    // which also covers its subdomains.
    Result<SenderRule> saveDomainRule(std::uint64_t userID, std::string_view domain, const std::string& folder);
    // The user's rule for a From text, if any: the rule for its exact
    // address, else the domain rule of the longest domain it lies in.
    Result<std::optional<SenderRule>> findSenderRule(std::uint64_t userID, std::string_view from);
    Result<std::vector<SenderRule>> getSenderRules(std::uint64_t userID);
    // Sets the folder of one of the user's rules; false when the user has
    // no rule of that id.
    Result<bool> updateSenderRuleFolder(std::uint64_t userID, std::uint64_t ruleID, const std::string& folder);
    // False when the user has no rule of that id. The row is kept, applying
    // to no mail, until restoreSenderRule brings it back or the user's next
    // delete removes it.
    Result<bool> deleteSenderRule(std::uint64_t userID, std::uint64_t ruleID);
    // The user's deleted rule of that id, while it can be restored.
    Result<std::optional<SenderRule>> getDeletedSenderRule(std::uint64_t userID, std::uint64_t ruleID);
    // Undoes the delete: the rule as it was; false when the user has no
    // deleted rule of that id (never deleted, restored, or taken up again).
    Result<bool> restoreSenderRule(std::uint64_t userID, std::uint64_t ruleID);
    // Removes the user's rule for this exact address, if there is one, for good.
    Status deleteSenderRuleFor(std::uint64_t userID, std::string_view sender);

    // Notes the end of a run: its time, how many it filed, its last error
    // (empty: the run went without one, and the earlier error is cleared).
    Status recordRun(std::uint64_t userID, std::int64_t sorted, const std::string& lastError,
                     ErrorKind lastErrorKind = ErrorKind::Unknown);
    // Ends the pauses of the user's failed messages now (a person asked to
    // try them again), as a save of the settings does.
    Status endRetryPauses(std::uint64_t userID);
    // "record not found" before the first run.
    Result<MailboxHealth> getMailboxHealth(std::uint64_t userID);
    // The owner's mail about a stopped mailbox (owner_notices.cpp), kept on
    // its health row so a restart neither repeats nor forgets it. Each call
    // is one write; of several instances only one wins a claim.
    // Starts the stretch of trouble unless one runs already; the state after.
    Result<OwnerNoticeState> noteMailboxTrouble(std::uint64_t userID);
    // True for the one caller that marks the owner told of kind.
    Result<bool> claimTroubleNotice(std::uint64_t userID, ErrorKind kind);
    // Takes the claim back (its mail could not be sent).
    Status releaseTroubleNotice(std::uint64_t userID);
    // Ends the stretch; the state before it, with ToldAt only for the one
    // caller that cleared a told owner (who is to hear that it works again).
    Result<OwnerNoticeState> endMailboxTrouble(std::uint64_t userID);
    // The settings form's save: like SaveMailboxSettings, except that an
    // existing row keeps its test mode, last processed UID and creation
    // time (the form carries none of them, and the worker may have moved
    // the UID since the page was read). Also ends the mailbox's retry pauses.
    Status saveMailboxForm(MailboxSettings& settings);

    // Sort jobs (sort_jobs.cpp). Writes a counted job for job.UserID (ID,
    // times and state filled in) in place of an earlier one, unless one is
    // running or paused: false then, and nothing written.
    Result<bool> PrepareSortJob(SortJob& job);
    Result<std::optional<SortJob>> GetSortJob(std::uint64_t userID);
    // Every job in that state, oldest first.
    Result<std::vector<SortJob>> GetSortJobs(SortJobState state);
    // Moves the user's job jobID from `from` to `to` (message set with it);
    // false when that job is not in `from`.
    Result<bool> SetSortJobState(std::uint64_t userID, std::uint64_t jobID, SortJobState from, SortJobState to,
                                 const std::string& message = {});
    // One message of a running job handled: its record (when given, with
    // the move intent it completes) and the job's new position, in one
    // commit. A position at or past uid already is left as it is.
    Status RecordSortStep(const SortJob& job, std::uint32_t uid, SortStep step, ProcessedEmail* record,
                          std::uint64_t intentID = 0);

    // Disconnecting a mailbox: the user's settings row, and so the stored
    // passwords, deleted (not marked), with what the worker kept of the
    // mailbox (health, move intents, runs under way, leases); the records and
    // message states too when deleteRecords. Sender rules stay. True when
    // a settings row was there. leases false: the mailbox's lease stays,
    // while the instances may still be letting go of it (see the worker's
    // mailboxRemoved), for a second call to delete.
    Result<bool> deleteMailbox(std::uint64_t userID, bool deleteRecords, bool leases = true);
    // Deleting an account: every row of the user in every table (the users
    // row last, all in one write), so its sessions end; on PostgreSQL also
    // the sign-in limits' hits counted under the address. leases as above.
    Status deleteAccount(std::uint64_t userID, const std::string& email, bool leases = true);
    // Every record of the user, oldest first (for an export).
    Result<std::vector<ProcessedEmail>> getAllProcessedEmails(std::uint64_t userID);

    // Mailbox leases, so that instances sharing one database never work on
    // one mailbox at once. owner is the instance's id; a lease lasts ttl
    // from its claim or renewal. On PostgreSQL they are rows
    // (mailbox_leases, the server's clock); on SQLite, whose file one
    // process uses, they live in that process's memory and write nothing.
    //
    // True when the mailbox is now owner's; false when another holds it.
    Result<bool> claimMailbox(std::uint64_t userID, const std::string& owner, std::chrono::milliseconds ttl);
    // The mailboxes of userIDs still owner's, their leases renewed.
    Result<std::vector<std::uint64_t>> renewMailboxes(const std::string& owner,
                                                      const std::vector<std::uint64_t>& userIDs,
                                                      std::chrono::milliseconds ttl);
    Status releaseMailbox(std::uint64_t userID, const std::string& owner);
    // The leases held by owners other than owner: those run out (the
    // holder stopped renewing: it died or lost the database) and the time
    // until the next one does. On SQLite only this process's other owners.
    Result<LeaseExpiries> othersLeaseExpiries(const std::string& owner);
    // This instance's id among those sharing the database, the same from
    // one start of an installation to the next (base names it: host and
    // executable) so that it takes its own earlier leases at once, and never
    // the id of an instance that is running: the first of base#0, base#1 ...
    // no running process holds. Held until Close.
    Result<std::string> claimInstanceID(const std::string& base);
    // True while this process still holds id: on PostgreSQL the hold ends
    // with its connection (the server restarted, say) and is taken again
    // here; false when another process took the id in between, which then
    // is that one's alone. An id not claimed here counts as held.
    Result<bool> keepInstanceID(const std::string& id);

    // Runs under way (runs_under_way), so that a mailbox whose run stops
    // the process is not run again and again. beginRun notes the run of
    // owner's before it touches the mailbox and returns the stops in a row
    // the mailbox's runs were under way during (a row still under way, left
    // by another owner, counts as one more); endRun forgets it once the run
    // is over. settleRunsUnderWay counts, at start, owner's runs that were
    // under way when it stopped, and returns them. mailboxesSetAside: those
    // with at least minStops; forgetRunsUnderWay: the settings were saved.
    Result<std::int64_t> beginRun(std::uint64_t userID, const std::string& owner);
    Status endRun(std::uint64_t userID, const std::string& owner);
    Result<std::vector<UncleanStop>> settleRunsUnderWay(const std::string& owner);
    Result<std::vector<std::uint64_t>> mailboxesSetAside(std::int64_t minStops);
    Status forgetRunsUnderWay(std::uint64_t userID);
    // A process-now request for the other instances (from: the sender's id),
    // and the calls that receive them, on a thread of the storage's own,
    // until Close or the next call (an empty onRequest ends them; once it
    // returns, no earlier onRequest runs). On SQLite there is no other instance.
    Status announceProcessNow(const std::string& from);
    Status listenProcessNow(std::function<void(const std::string& from)> onRequest);

    // The hits of the sign-in side's rate limits. On PostgreSQL they are
    // rows (rate_limit_hits) that every instance counts into, one INSERT
    // for the hits of one request; on SQLite, whose file one process uses,
    // they are counted in this object's memory and write nothing. Hits of a
    // limit with max 0 or less are ignored.
    //
    // The longest wait in seconds until one more hit of each would be
    // within its limit; 0 when every one would be. Counts nothing.
    Result<std::int64_t> rateLimitWait(const std::vector<RateLimitHit>& hits, const Time& now);
    // Counts one hit of each, together.
    Status countRateLimitHits(const std::vector<RateLimitHit>& hits, const Time& now);
    // rateLimitWait, and when that is 0 also countRateLimitHits, as one
    // step: on PostgreSQL one statement in one serializable write, so that
    // of requests at the same moment on any instance exactly as many pass
    // as the limits allow. The wait, 0 when the hits were counted.
    Result<std::int64_t> takeRateLimit(const std::vector<RateLimitHit>& hits, const Time& now);

    // Stored form of a password and back (empty stays empty).
    Result<std::string> encrypt(std::string_view plaintext) const;
    Result<std::string> decrypt(std::string_view ciphertext) const;

private:
    Database(std::unique_ptr<Backend> backend, std::string key);
    // Both passwords of a row about to be saved, in their stored form.
    Status sealPasswords(MailboxSettings& settings) const;

    // The reads of getDashboardView, straight from the engine: the view and
    // whether every part was read (only then may it be kept).
    std::pair<DashboardView, bool> readDashboardView(std::uint64_t userID);
    Result<UserKey> readUserKey(const std::string& email);
    // Reads which addresses rows hold in a spelling other than the
    // canonical one (rows written before addresses were folded).
    Status loadEmailSpellings();
    // Fills message_states from the records of a database written before
    // it existed; once (an installation row remembers it).
    Status deriveMessageStates();
    // The condition that finds the user row of email (as the class comment
    // says), its values appended to args.
    std::string userRow(const std::string& email, std::vector<SqlArg>& args) const;

    std::unique_ptr<WriteWatch> writeWatch_;  // sees every write's outcome; outlives backend_
    std::unique_ptr<Backend> backend_;  // the storage engine and its connections, watched
    // By canonical address, the other spellings rows held at open; read
    // once, then only read. Empty for every file written since.
    std::unordered_map<std::string, std::vector<std::string>> otherSpellings_;
    const std::string key_;             // the AES-256 key: the secret's first 32 bytes
    // The rate limits' hits on SQLite; null on PostgreSQL, where they are rows.
    std::unique_ptr<RateLimits> memoryLimits_;
    // Unix seconds after which the next count also deletes expired rows.
    std::atomic<std::int64_t> nextRateLimitPrune_{0};
    // Kept reads, on SQLite only: there every write passes through this
    // object. Null on PostgreSQL, where other instances write too.
    std::unique_ptr<ReadCache> cache_;
};

inline Result<std::unique_ptr<Database>> NewDatabase(const std::string& dsn, const std::string& secretKey) {
    return Database::NewDatabase(dsn, secretKey);
}

}  // namespace quillet::db
