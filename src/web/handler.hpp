// The web interface: the page handlers, the page templates and the route
// table with its two middlewares.
//
// Thread safety: one Handler serves every request thread at once. It holds
// references to components that guard themselves (auth service, database,
// configuration, worker) and a template map that is read-only after
// NewHandler returns; between requests a handler keeps only the sign-in
// pages as rendered (PageCache, under its own lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth.hpp"
#include "auth/rate_limit.hpp"
#include "common/error.hpp"
#include "common/time.hpp"
#include "config/config.hpp"
#include "db/database.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "imap/imap.hpp"
#include "web/page_cache.hpp"

namespace quillet::worker {
class Worker;
}

namespace quillet::web {

inline constexpr std::string_view kVersion = "2026-04.5";

// A one-off message kind and text for the templates.
struct FlashMessage {
    std::string Type;
    std::string Message;
};

// What every page receives.
struct TemplateData {
    std::string Title = "Quillet";
    std::string CurrentPage;  // "login", "verify", "dashboard", "settings"
    // The session's address; on the verify page the address being verified.
    std::string UserEmail;
    bool ShowNav = true;
    bool ShowFooter = true;
    std::optional<FlashMessage> Flash;  // no handler sets it
    std::string Error;
    std::string Success;
    std::int64_t CurrentYear = 0;
    std::string Version{kVersion};
    // The hidden "csrf_token" every form carries (see securityMiddleware).
    std::string CSRFToken;
    // The latest write to the database failed and none succeeded since.
    bool StoragePaused = false;
    // On the verify page: what became of this browser's code request.
    auth::CodeMailStatus CodeMail;
};

// A user's own pass of the mailbox, as the worker reports it.
struct PassProgress {
    bool running = false;
    std::int64_t waiting = 0;  // INBOX messages not yet processed
    std::int64_t sorted = 0;   // filed by the current or last pass
};
// Starts the signed-in user's own pass; false when one is going already.
using ProcessUserNowFn = std::function<bool(std::uint64_t userID)>;
// Told after a user saved mailbox settings; the worker's mailboxSaved.
using MailboxSavedFn = std::function<void(std::uint64_t userID)>;
// Told after a user's mailbox settings were deleted; returns once the
// worker no longer uses the mailbox (the worker's mailboxRemoved).
using MailboxRemovedFn = std::function<void(std::uint64_t userID)>;
using PassProgressFn = std::function<PassProgress(std::uint64_t userID)>;
// A mailbox left alone after failed runs, as the worker keeps it.
struct MailboxPause {
    bool refused = false;  // the server refused the login (else: it could not be reached)
    std::chrono::system_clock::time_point until;  // the next try, not before
    std::string reason;    // the error that began it, as the worker has it
    ErrorKind kind = ErrorKind::Unknown;  // of that error
};
// The mailbox's latest pause (over or not); nullopt when there is none.
using LastPauseFn = std::function<std::optional<MailboxPause>(std::uint64_t userID)>;

// A sentence with one time in it, in three pieces, so the page can put the
// time in a <time> element that the browser's script shows in its own zone.
struct TimedText {
    std::string before;
    std::optional<Time> at;  // shown in the server's zone (timeText)
    std::string after;
    bool empty() const { return before.empty() && !at && after.empty(); }
    // The sentence as one text, the time as timeText writes it.
    std::string text() const;
    bool operator==(const TimedText&) const = default;
};

// The dashboard's line for a pause lasting until after now: the reason in
// words and when the next try is; empty when the pause is over.
TimedText pauseText(const MailboxPause& p, std::chrono::system_clock::time_point now);

struct DashboardData : TemplateData {
    std::map<std::string, std::int64_t> Stats;  // folder name -> messages filed there (each counted once)
    std::int64_t TotalProcessed = 0;            // messages filed
    bool WorkerRunning = true;
    std::optional<Time> LastProcessed;  // when the last message was filed
    std::string LastFiledSubject;       // that message, and where it went
    std::string LastFiledFolder;
    bool TestMode = false;
    std::int64_t InTestMode = 0;  // classified in test mode, still in INBOX
    std::int64_t Failed = 0;      // failed, waiting for a retry
    // The latest run of the mailbox; absent before the first.
    std::optional<Time> LastRunAt;
    std::int64_t LastRunSorted = 0;
    std::string LastError;        // in words, with what to do; empty once a run succeeded
    std::string LastIssue;        // a failure of a run that still filed mail, in words; shown beside "Working"
    bool NoMailbox = false;       // no settings stored yet: "Connect a mailbox"
    PassProgress Pass;            // the user's own pass, current or last
    TimedText PauseText;          // the mailbox waits out a pause after failures; empty: it does not
    bool APIKeyMissing = false;   // no ai.api_key and no ai.base_url
    bool SignUpOpen = false;      // auth.allowed_emails is empty: anyone may sign up
    std::optional<db::SortJob> SortJob;  // the user's sort of existing mail, as the worker last saw it
};

struct SettingsData : TemplateData {
    // Passwords in it are clear text as read; the page never shows them.
    std::optional<db::MailboxSettings> Settings;
    // A refused save: form field name -> what is wrong with it.
    std::map<std::string, std::string> FieldErrors;
};

// The settings form's checks, made after its numbers are read: an empty
// host or login (user and login name both empty), a port outside 1-65535,
// messages per pass outside 1-1000. Empty when the record may be saved.
std::map<std::string, std::string> settingsFormErrors(const db::MailboxSettings& s);

// One page's template set: its own file and base.html. base.html is the
// entry template "base"; it brings the page in through the partial
// "content", so every page file may use the same partial names.
class CompiledPage;  // the two texts parsed once (templates.cpp)
struct TemplateSet {
    std::string name;  // "login", ...
    std::string page;  // the page file's text
    std::string base;  // base.html's text
    // Built from page and base by parseTemplates, or by the Handler for a
    // set made by hand; rendering parses nothing.
    std::shared_ptr<const CompiledPage> compiled = nullptr;
};
using TemplateMap = std::map<std::string, TemplateSet, std::less<>>;

// Parses each set of the map that has no compiled form yet.
TemplateMap compileTemplates(TemplateMap templates);

// Reads and checks the four page sets from dir (web/templates by default).
Result<TemplateMap> parseTemplates(const std::filesystem::path& dir = "web/templates");

// The message when a form would use the stored password for another server.
inline constexpr std::string_view kRetypePassword =
    "Type the password again: the stored password is only used for the server, port, login name and trusted "
    "certificate it was saved for.";
// True when s holds CR, LF or NUL.
bool hasLineBreakOrNul(std::string_view s);
// The login name of a mailbox: IMAPUsername when set, else IMAPUser.
std::string loginName(const db::MailboxSettings& s);
// True when a and b name one server for a password: the same host, port,
// login name and certificate pin (a pin is part of which server it is, so
// a password kept for one pin never goes to a leaf another pin trusts).
// The one rule for every use of a stored password.
bool sameServer(const db::MailboxSettings& a, const db::MailboxSettings& b);
// Field errors of the credentials of a settings form: line breaks or NUL,
// and a kept (empty) password for another server than stored names
// (sameServer).
std::map<std::string, std::string> credentialErrors(const db::MailboxSettings& s, const std::string& typedPass,
                                                    const db::MailboxSettings* stored);

// The leading, optionally signed decimal integer of s after blanks; def
// for an empty text, no digits, a line break before the number, an
// overflow or an underscore among or right after the digits.
std::int64_t parseInt(std::string_view s, std::int64_t def);

// The connection test's JSON answer: {"error":...,"success":...} and a line
// feed, with <, >, &, U+2028 and U+2029 escaped.
// When a certificate did not verify, a third member "certificate" describes
// the refused leaf (subject, issuer, not_before, not_after, sha256).
std::string connectionTestAnswer(const std::optional<std::string>& error, bool success,
                                 const std::optional<imap::CertificateInfo>& certificate = std::nullopt);
// A fingerprint as people copy it ("AB:CD ...") in the stored form: lower
// case, without colons and blanks; and whether that is 64 hex digits.
std::string normalizeFingerprint(std::string_view text);
bool validFingerprint(std::string_view pin);

// "2026-03-05 14:07 UTC+01:00": minutes and the zone the time is shown in.
std::string timeText(const Time& t);
// "2026-03-05T14:07:09+01:00": the same instant for a <time> element's
// datetime, in the time's own offset (UTC when that offset has seconds,
// which the form cannot hold).
std::string isoTime(const Time& t);

// Where a mailbox's server is, for the words about it.
struct MailServer {
    std::string host;
    std::int64_t port = 0;
};
// A failure in words a person understands, by its kind: the cause ("The
// mail server refused the password") and what to do ("enter it again in
// Settings"; empty when nothing is). Empty for None; an error of no known
// kind (Unknown, or a row stored before kinds were kept) gives its own
// text, cut short.
struct FailureWords {
    std::string cause;
    std::string todo;
};
FailureWords failureWords(ErrorKind kind, std::string_view text, const MailServer& server = {});
// A failed message's next try as its row says it ("Next try after ...").
TimedText nextTryText(const Time& next, ErrorKind kind, const Time& now);
// True for the kinds that stop a whole mailbox (a login refused, no
// server, the model's key refused, the database): the card shows them as
// its state even when the run filed something.
bool stopsTheMailbox(ErrorKind kind);
// "cause: todo", or the cause alone.
std::string failureText(ErrorKind kind, std::string_view text, const MailServer& server = {});

// Where the process-now request goes; the worker's ProcessNow in production.
using ProcessNowFn = std::function<void()>;

// What /healthz reads about the worker's main loop (see Worker::cycleTimes).
struct WorkerCycles {
    std::optional<std::chrono::system_clock::time_point> started;    // nullopt: not started
    std::optional<std::chrono::system_clock::time_point> lastCycle;  // nullopt: none finished yet
    std::chrono::milliseconds period{0};
    // The same two on the steady clock: what "stalled" is decided by, so a
    // step of the wall clock changes nothing.
    std::optional<std::chrono::steady_clock::time_point> startedSteady;
    std::optional<std::chrono::steady_clock::time_point> lastCycleSteady;
};
using WorkerCyclesFn = std::function<WorkerCycles()>;

// /healthz reports the worker stalled when no cycle has finished for this
// many periods.
inline constexpr int kHealthStalledPeriods = 3;

class HealthProbe;
std::shared_ptr<HealthProbe> newHealthProbe(db::Database& database);

// Locations and limits that tests change; production keeps the defaults.

// GET /status: {"running":bool,"waiting":N,"sorted":N,"last_error":"..."}
// and a line feed, with <, >, &, U+2028 and U+2029 escaped.
std::string statusAnswer(const PassProgress& p, std::string_view lastError);

// Sorting the mail already in a folder: the worker's SortableFolders,
// PrepareSort, StartSort, PauseSort, ResumeSort and SortJobOf. Empty: the
// page says it is not offered.
struct SortExistingFns {
    std::function<Result<std::vector<std::string>>(std::uint64_t userID)> folders;
    std::function<Result<db::SortJob>(std::uint64_t userID, const std::string& folder,
                                      std::optional<imap::SearchDate> since)>
        prepare;
    std::function<Status(std::uint64_t userID, std::uint64_t jobID)> start;
    std::function<Status(std::uint64_t userID)> pause;
    std::function<Status(std::uint64_t userID)> resume;
    // Never waits on the database: the dashboard may read it on an I/O thread.
    std::function<std::optional<db::SortJob>(std::uint64_t userID)> job;
};

struct HandlerOptions {
    std::filesystem::path templatesDir = "web/templates";
    std::filesystem::path staticDir = "web/static";
    imap::Timeouts imapTimeouts;  // for the connection test's client
    // How long /healthz waits for the database to answer a read.
    std::chrono::milliseconds healthDatabaseLimit = std::chrono::seconds(1);
    // The worker's cycle times for /healthz; empty: the worker is not checked.
    WorkerCyclesFn workerCycles;
    // The worker's own-mailbox pass; empty: "Process now" falls back to
    // asking for a cycle and /status reports no pass.
    ProcessUserNowFn processUserNow;
    PassProgressFn passProgress;
    // Empty: a save only writes the settings.
    MailboxSavedFn mailboxSaved;
    // Empty: a disconnect or an account deletion only deletes rows.
    MailboxRemovedFn mailboxRemoved;
    // The worker's pauses of failing mailboxes; empty: the dashboard shows none.
    LastPauseFn lastPause;
    // Ends the pauses of the user's failed messages and runs the mailbox
    // (the worker's retryFailedNow); empty: "Try now" only ends the pauses.
    std::function<bool(std::uint64_t userID)> retryFailedNow;
    SortExistingFns sortExisting;
};

// Body bound of the sign-in forms and of every request without a session:
// an address, a code and a form token take a few hundred bytes.
inline constexpr std::size_t kPublicBodyLimit = 16 * 1024;

class Handler {
public:
    // The four components must outlive the handler.
    Handler(auth::AuthService& authService, db::Database& database, const config::Config& cfg,
            ProcessNowFn processNow, TemplateMap templates, HandlerOptions options = {});

    // The routes, in their matching order.
    void RegisterRoutes(http::Router& router);
    // The largest body a request may carry, decided from its header for the
    // server (http::ServerOptions::bodyLimitFor): kPublicBodyLimit for the
    // sign-in forms and for anyone without a valid session cookie, the
    // settings form's bound for a signed-in browser. Does not block.
    std::size_t requestBodyLimit(const http::Request& r) const;

    void LoginHandler(const http::Request& r, http::Response& w);
    void VerifyHandler(const http::Request& r, http::Response& w);
    void ResendOTPHandler(const http::Request& r, http::Response& w);
    void LogoutHandler(const http::Request& r, http::Response& w);
    void DashboardHandler(const http::Request& r, http::Response& w);
    void SettingsHandler(const http::Request& r, http::Response& w);
    void ToggleTestModeHandler(const http::Request& r, http::Response& w);
    void ProcessNowHandler(const http::Request& r, http::Response& w);
    // POST /retry-failed: "Try the N failed messages now".
    void retryFailedHandler(const http::Request& r, http::Response& w);
    // "/sort-existing" and the paths below it (existing_mail.cpp).
    void SortExistingHandler(const http::Request& r, http::Response& w);
    void TestConnectionHandler(const http::Request& r, http::Response& w);
    void activityHandler(const http::Request& r, http::Response& w);
    void moveMessageHandler(const http::Request& r, http::Response& w);
    void rulesHandler(const http::Request& r, http::Response& w);
    void deleteRuleHandler(const http::Request& r, http::Response& w);
    void editRuleHandler(const http::Request& r, http::Response& w);
    void restoreRuleHandler(const http::Request& r, http::Response& w);
    void applyTestResultsHandler(const http::Request& r, http::Response& w);
    void statusHandler(const http::Request& r, http::Response& w);
    // GET /export.csv and /export.json: every record of the signed-in user,
    // as an attachment.
    void exportHandler(const http::Request& r, http::Response& w);
    // GET shows what goes and asks; POST deletes (/settings/disconnect: the
    // mailbox settings, optionally the records; /account/delete: everything,
    // once the address is typed again).
    void disconnectHandler(const http::Request& r, http::Response& w);
    void deleteAccountHandler(const http::Request& r, http::Response& w);
    // GET /verify/status?email=...: {"state":"sending"|"sent"|"failed"|"unknown","final":bool},
    // the outcome of this browser's own latest code request for the address.
    void codeMailStatusHandler(const http::Request& r, http::Response& w);
    // GET /healthz, public: 200 or 503 with the state of database and worker.
    void healthHandler(const http::Request& r, http::Response& w);

    TemplateData NewTemplateData(const http::Request& r) const;
    // The same for a request whose session address is already known.
    TemplateData NewTemplateData(const http::Request& r, std::string userEmail) const;
    // Renders the page into a buffer and sends it whole, or a 500 text.
    void renderTemplate(http::Response& w, std::string_view page, const TemplateData& data) const;
    void renderTemplate(http::Response& w, std::string_view page, const DashboardData& data) const;
    void renderTemplate(http::Response& w, std::string_view page, const SettingsData& data) const;

private:
    db::MailboxSettings defaultSettings(std::uint64_t userID) const;
    // The request's signed-in user, or nullopt with w already holding the
    // redirect to "/login"; endStaleSession also ends a session whose user
    // no longer exists.
    std::optional<db::User> signedInUser(const http::Request& r, http::Response& w, bool endStaleSession);
    auth::SessionManager& sessions() const { return authService_.GetSessionManager(); }
    // Whether the request's session check needs no database read: 0 when it
    // carries no session to look up, the user's id when that user's key is
    // kept in memory, nullopt when the check would read the storage.
    std::optional<std::uint64_t> sessionCheckInMemory(const http::Request& r) const;
    // Whose requests the per-client limits count together: the client address
    // behind trusted proxies, an IPv6 one by its /64.
    std::string client(const http::Request& r) const;

    auth::AuthService& authService_;  // login codes and the session manager
    db::Database& db_;                 // users, settings, statistics
    const config::Config& config_;     // defaults of new settings, server host
    const TemplateMap templates_;      // read-only after construction
    const ProcessNowFn processNow_;    // offers a process-now request, never blocks
    const HandlerOptions options_;
    const std::shared_ptr<HealthProbe> health_;  // the one database read of /healthz

    const PageCache signInPages_;  // the sign-in pages, each rendered once
};

// Parses the templates and builds the handler; "failed to parse
// templates: ..." when a template file cannot be read or parsed.
Result<std::unique_ptr<Handler>> NewHandler(auth::AuthService& authService, db::Database& database,
                                            const config::Config& cfg, worker::Worker& bgWorker);
Result<std::unique_ptr<Handler>> NewHandler(auth::AuthService& authService, db::Database& database,
                                            const config::Config& cfg, ProcessNowFn processNow,
                                            HandlerOptions options = {});

// The IP address of the peer of "ip:port" or "[ipv6]:port".
std::string peerIP(std::string_view remoteAddress);
// The client's IP address: the peer's, or, when the peer is one of the
// trusted proxies, the rightmost X-Forwarded-For entry that is not one.
std::string clientAddress(const http::Request& r, const std::vector<std::string>& trustedProxies);

// The form token that the security middleware left for this request's page.
std::string formToken(const http::Request& r);
// What names this browser to the auth service's code-mail outcomes: derived
// from its pre-session cookie (or, signed in, its session cookie), so only
// the browser that asked for a code can read what became of it; empty
// without either.
std::string codeMailTicket(auth::SessionManager& sessions, const http::Request& r);
// Content-Security-Policy (own scripts and styles only, no framing) and
// Referrer-Policy: same-origin.
void setSecurityHeaders(http::Response& w);
// Sets the security headers on every routed answer. Refuses (403) a
// request other than GET or HEAD whose Origin is null or another origin
// than the request's Host (or than server.public_url when that is set),
// or, without Origin, whose Sec-Fetch-Site is cross-site or same-site; and
// one whose "csrf_token" field is missing or wrong. The token is bound to
// the session cookie, or, before sign-in, to a short-lived pre-session
// cookie that this middleware hands out. Installed inside the login check,
// so a post to a protected path without a session still gets its redirect.
http::Middleware securityMiddleware(auth::AuthService& authService, const config::Config& cfg);

// One log line per routed request: "GET /dashboard 1.234567ms".
http::Handler loggingMiddleware(http::Handler next);

// Sends requests without a login for the six protected paths, any method,
// to "/login" with 303. The service must outlive the middleware.
http::Middleware authMiddleware(auth::AuthService& authService);
// 503: the session's user could not be checked for the storage's sake.
void storageUnavailable(http::Response& w);

}  // namespace quillet::web
