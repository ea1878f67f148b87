// The one SQLite database of the service: users with their pending login
// code, one mailbox-settings row per user, and one record per processed
// message. Mailbox passwords are stored encrypted (AES-256-GCM).
//
// Thread safety: one Database serves every HTTP request and worker thread
// at once. It keeps no state besides its storage engine (backend.hpp) and
// the key; nothing outside src/db knows which engine that is.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/time.hpp"

namespace quillet::db {

class Backend;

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
    Time CreatedAt;
    Time UpdatedAt;
    std::optional<Time> DeletedAt;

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

    static constexpr std::string_view TableName() { return "processed_emails"; }
};

struct FolderCount {
    std::string Folder;
    std::int64_t Count = 0;
};

// The outcomes of CreateProcessedEmailAndUpdateUID, each with the error text
// its own operation gives.
struct RecordAndUID {
    Status Record;  // as CreateProcessedEmail
    Status UID;     // as UpdateLastProcessedUID
};

// What the storage has done since it opened.
struct StorageStats {
    std::uint64_t Commits = 0;          // transactions made durable
    std::uint64_t Writes = 0;           // writes applied in them (or refused)
    std::uint64_t ReaderBusyWaits = 0;  // times a reader slept on a lock held by someone else
    std::uint64_t WriterBusyWaits = 0;  // the same for the writer
};

class Database {
public:
    // Opens (creating if needed) the file and brings the schema up to date.
    // The first 32 bytes of secretKey are the password key; a shorter secret
    // is refused ("session secret must be at least 32 bytes (got N)").
    static Result<std::unique_ptr<Database>> NewDatabase(const std::string& dsn, const std::string& secretKey);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    Status Close();

    Result<User> CreateUser(const std::string& email);
    Result<User> GetUserByEmail(const std::string& email);
    Status UpdateUserOTP(const std::string& email, const std::string& hashedOTP, const Time& expiry);
    Status ClearUserOTP(const std::string& email);
    // The session generation of the user with that address (NotFound when
    // there is none), and raising it by one, which ends all its sessions.
    Result<std::int64_t> GetSessionGeneration(const std::string& email);
    Status BumpSessionGeneration(const std::string& email);

    Result<std::vector<MailboxSettings>> GetUsersWithAutoStart();
    Result<MailboxSettings> GetMailboxSettings(std::uint64_t userID);
    Status SaveMailboxSettings(MailboxSettings& settings);
    Status UpdateLastProcessedUID(std::uint64_t userID, std::uint32_t uid);
    Status ToggleTestMode(std::uint64_t userID, bool testMode);

    Status CreateProcessedEmail(ProcessedEmail& email);
    // The record of a message and the user's new last processed UID, durable
    // in one commit; one refused leaves the other be.
    RecordAndUID CreateProcessedEmailAndUpdateUID(ProcessedEmail& email, std::uint64_t userID, std::uint32_t uid);
    Result<std::vector<FolderCount>> GetFolderCounts(std::uint64_t userID);
    Result<std::int64_t> GetTotalProcessed(std::uint64_t userID);
    Result<std::optional<Time>> GetLastProcessedTime(std::uint64_t userID);

    StorageStats Stats() const;

    // Stored form of a password and back (empty stays empty).
    Result<std::string> encrypt(std::string_view plaintext) const;
    Result<std::string> decrypt(std::string_view ciphertext) const;

private:
    Database(std::unique_ptr<Backend> backend, std::string key);

    std::unique_ptr<Backend> backend_;  // the storage engine and its connections
    const std::string key_;             // the AES-256 key: the secret's first 32 bytes
};

inline Result<std::unique_ptr<Database>> NewDatabase(const std::string& dsn, const std::string& secretKey) {
    return Database::NewDatabase(dsn, secretKey);
}

}  // namespace quillet::db
