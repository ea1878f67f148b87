// The configuration record, read once from config.yaml at start-up and
// shared read-only by the worker and the web handlers afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace quillet::config {

// More I/O threads than this is a typing mistake, not a machine: each one
// is an event loop of its own, and a handful already fill a network card.
inline constexpr std::int64_t kMaxIOThreads = 256;

struct ServerConfig {
    std::int64_t Port = 0;
    std::string Host;
    std::string SessionSecret;
    // Open web connections in all and from one client address; at either
    // bound the longest-idle kept-alive connection is closed to make room.
    std::int64_t MaxConnections = 10000;
    std::int64_t MaxConnectionsPerClient = 256;
    // HTTP I/O threads (server.io_threads); 0: the server's default, one per
    // core up to four. At most kMaxIOThreads.
    std::int64_t IOThreads = 0;
    // Addresses of reverse proxies in front of the server (IPv4 or IPv6, as
    // written): every visitor arrives from them, so the per-client bound does
    // not apply to them.
    std::vector<std::string> TrustedProxies;
    // The address people use ("https://mail.example.com"); when set, a form
    // post must come from exactly this origin (server.public_url).
    std::string PublicURL;
};

struct DatabaseConfig {
    std::string Path;
    std::string URL;  // a PostgreSQL connection string or URI; empty: the SQLite file at Path
    bool AutoMigrate = false;  // accepted; the schema is always brought up to date
    // PostgreSQL: the database holds the service's tables already, so an
    // empty one (a wrong or recreated database) stops the start instead of
    // getting a new, empty schema.
    bool ExpectSchema = false;
};

struct SMTPSettings {
    std::string Host;
    std::int64_t Port = 0;
    std::string Username;
    std::string Password;
};

struct IMAPConfig {
    std::string Host;
    std::int64_t Port = 0;
    bool TLS = false;
    std::int64_t BatchSize = 0;
    std::int64_t PollIntervalMinutes = 0;
};

struct AIConfig {
    std::string Model;
    std::int64_t MaxTokens = 0;
    double Temperature = 0;
    std::string PromptFile;
    std::string APIKey;
    std::string BaseURL;  // empty: the vendor's HTTPS address
    // Chat-completion requests in flight at once; more wait their turn.
    std::int64_t MaxParallelRequests = 200;
};

struct WorkerConfig {
    std::int64_t SteadyStateBatchSize = 0;
    std::int64_t SteadyStateIntervalMinutes = 0;  // accepted; the period is fixed
    std::int64_t CatchUpBatchSize = 0;
    std::int64_t CatchUpCooldownSeconds = 0;
    // First pause before a failed message is tried again; each further
    // failure triples it, up to a day.
    std::int64_t RetryPauseSeconds = 300;
    // Mailbox runs at once; the runs of further mailboxes wait their turn.
    std::int64_t MaxParallelMailboxes = 100;
    // Model calls of one mailbox's batch in flight at once (within
    // ai.max_parallel_requests).
    std::int64_t MaxParallelClassifications = 10;
    // First pause of a mailbox whose server refused the login (or its
    // certificate did not verify); each further refusal triples it, up to 6 h.
    std::int64_t LoginBackoffSeconds = 300;
    // Whether auto-start mailboxes whose server offers IDLE are watched.
    bool Idle = true;
    // Longest time one IDLE command stays open before it is renewed.
    std::int64_t IdleRenewSeconds = 1740;
    // Length of a mailbox lease when instances share a database: renewed
    // every third of it while the instance works on the mailbox, and taken
    // by another instance once it runs out.
    std::int64_t LeaseSeconds = 60;
};

struct FolderConfig {
    std::string Important;
    std::string Ecommerce;
    std::string Notifications;
    std::string Finance;
    std::string Social;
    std::string Other;
    std::string Spam;
};

struct LoggingConfig {  // accepted; the log always goes to standard error
    std::string Level;
    std::string File;
    std::int64_t MaxSizeMB = 0;
    std::int64_t MaxBackups = 0;
    std::int64_t MaxAgeDays = 0;
};

// Who may sign in and how often codes may be asked for and tried. Unlike
// the other sections these keys have defaults; 0 means no limit.
struct AuthConfig {
    std::vector<std::string> AllowedEmails;  // addresses and "@domain"; empty: anyone
    std::int64_t CodeMailIntervalSeconds = 60;
    std::int64_t CodeMailsPerAddressHour = 5;
    std::int64_t CodeMailsPerClientHour = 20;
    std::int64_t WrongCodesPerClient = 10;  // per 15 minutes
};

// The owner's mail when a mailbox stops working (a refused password, an
// unreachable server...) and once more when it works again.
struct NotifyConfig {
    bool Enabled = true;
    // How long the mailbox stays stopped before the mail goes; it leaves
    // with the first run after that. 0: with the first run that fails.
    std::int64_t AfterMinutes = 60;
};

struct MetricsConfig {
    std::string Listen;  // "host:port" of the metrics listener; empty: off
};

struct Config {
    ServerConfig Server;
    DatabaseConfig Database;
    SMTPSettings SMTP;
    IMAPConfig IMAPDefaults;
    AIConfig AI;
    WorkerConfig Worker;
    FolderConfig Folders;
    LoggingConfig Logging;
    AuthConfig Auth;
    MetricsConfig Metrics;
    NotifyConfig Notify;
};

// Where an installed service keeps its configuration (the package writes it).
inline constexpr std::string_view kSystemConfigPath = "/etc/quillet/config.yaml";

// config.yaml beside the running executable; "bin/config.yaml" when the
// executable's path cannot be found. An executable in the installed layout
// (<root><install prefix>/bin) reads <root>/etc/quillet/config.yaml first
// when that file exists, so a checkout never picks up an installed
// service's file, and a tree unpacked below another root reads its own.
std::string GetDefaultConfigPath();

// Every key the file sets, "section.key" to its value as written: what a
// reload compares to tell which keys changed.
using KeyValues = std::map<std::string, std::string>;

Result<Config> LoadConfig(const std::string& configPath);
// The same, also filling written with the keys the file sets.
Result<Config> LoadConfig(const std::string& configPath, KeyValues& written);

// Keys whose value differs between two readings (set, changed or removed),
// in key order.
std::vector<std::string> changedKeys(const KeyValues& before, const KeyValues& after);

namespace detail {
// <root>/etc/quillet/config.yaml when exeDir is <root><prefix>/bin (root
// possibly empty) for an absolute prefix; nullopt otherwise.
std::optional<std::string> installedConfigPath(std::string_view exeDir, std::string_view prefix);
}  // namespace detail

// The session secret that config.example.yaml ships: public, so it signs
// nothing and encrypts nothing.
inline constexpr std::string_view kExampleSessionSecret = "change-me-to-a-random-string-of-at-least-32-bytes";
// Fewest distinct characters of a usable session secret.
inline constexpr std::size_t kMinSecretDistinctChars = 16;

// Why server.session_secret must not be used, as a sentence for the
// operator: its first 32 bytes (the key of stored passwords) are the
// example's, or it is written with fewer than kMinSecretDistinctChars
// distinct characters ("aaaa...", a word repeated). A secret shorter than
// 32 bytes passes here: the database refuses it with its own reason.
Status checkSessionSecret(std::string_view secret);

// Why the configuration file (which holds the session secret and the API
// key) is not safe to start from: other users may read it, or change it.
// A file that cannot be looked at passes; it was just read.
Status checkConfigFileMode(const std::string& path);

}  // namespace quillet::config
