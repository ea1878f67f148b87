// The login service: issues login codes, mails them, checks typed codes,
// and hands out the session manager.
//
// Thread safety: one service serves every request thread. It keeps no
// state of its own but the codes waiting to be mailed and what became of
// each browser's latest request (for its code page): the count of
// attempts per pending code lives in the store beside the code, the hits
// of the rate limits in the limit store.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "auth/limit_store.hpp"
#include "auth/otp.hpp"
#include "auth/otp_store.hpp"
#include "auth/rate_limit.hpp"
#include "auth/session.hpp"
#include "auth/smtp.hpp"
#include "common/error.hpp"
#include "common/time.hpp"

namespace quillet::auth {

struct AuthOptions {
    // After this many wrong codes for one pending code, the code is dropped
    // so that it cannot be found by trying.
    int maxAttempts = 5;
    std::function<Time()> clock;  // empty: the current time
    RandomSource random;          // empty: the operating system's source

    // Addresses ("a@b.example") and whole domains ("@b.example") that may
    // receive a code, compared without regard to case; empty: anyone.
    std::vector<std::string> allowedEmails;
    // Limits on code mails and wrong codes; 0 means no limit.
    std::int64_t codeMailIntervalSeconds = 0;  // one mail per address per this many seconds
    std::int64_t codeMailsPerAddressHour = 0;
    std::int64_t codeMailsPerClientHour = 0;
    // Code checks per client per 15 minutes, across addresses: each wrong
    // code, and the right one that ends them, counts.
    std::int64_t wrongCodesPerClient = 0;
    // Where the limits above count; empty: this process's memory.
    std::shared_ptr<LimitStore> limits;
    // Codes for allowed addresses are stored and mailed on a thread of the
    // service's own, so that a code request takes as long whether or not
    // the address gets a mail (the page must not tell who may sign in). A
    // store failure is then only logged. Off: both on the request's thread.
    bool mailInBackground = false;
    // What a browser's code page tells of its latest request (see
    // CodeMailStatus): "being sent" for codeMailSettle after the request,
    // then "sent" unless the hand-over failed; a failure is still told
    // until codeMailWatch after the request. The same times for every
    // address, so the page's answers do not tell who may sign in.
    std::chrono::milliseconds codeMailSettle = std::chrono::seconds(2);
    std::chrono::milliseconds codeMailWatch = std::chrono::minutes(2);
};

// What became of a browser's latest code request, as its code page may
// tell it.
enum class CodeMail {
    Unknown,  // this browser asked for no code for the address lately
    Sending,  // asked moments ago, and no failure is known yet
    Sent,     // no failure is known (an address outside the allow-list, which gets no mail, too)
    Failed,   // the code could not be handed to the SMTP server (or not stored)
};
struct CodeMailStatus {
    CodeMail state = CodeMail::Unknown;
    bool final = true;  // the state will not change any more
    bool operator==(const CodeMailStatus&) const = default;
};

// How many codes may wait for the mail thread; past it the request stores
// and mails its code itself.
inline constexpr std::size_t kMaxQueuedMails = 256;
// Browsers whose latest code request is remembered for their code page;
// past it the oldest is forgotten (its page then says what it always said).
inline constexpr std::size_t kMaxCodeMailTickets = 10000;

// The longest address that is accepted (the limit of a forward path).
inline constexpr std::size_t kMaxEmailLength = 254;
// Refuses an address without exactly one "@" with text on both sides, or
// with white space, control characters, "<" or ">", or longer than 254
// bytes. The error is of kind Invalid.
Status checkEmailAddress(std::string_view email);
// True when the list is empty or names the address or its domain.
bool emailAllowed(const std::vector<std::string>& allowed, std::string_view email);

class AuthService {
public:
    AuthService(std::shared_ptr<SMTPSender> smtpSender, std::shared_ptr<SessionManager> sessionManager,
                std::shared_ptr<OTPStore> otpStore, AuthOptions options = {});
    // Stores and mails the codes still waiting first.
    ~AuthService();
    AuthService(const AuthService&) = delete;
    AuthService& operator=(const AuthService&) = delete;

    // The address is taken in any spelling: it is trimmed and lower-cased
    // (canonicalEmail) before anything else, so every spelling is one
    // account with one set of limits.
    //
    // Issues a new code for email (replacing any earlier one) and mails it.
    // A mail that fails is only logged: the stored code stays valid. client
    // is the requesting client's address for the per-client limit. Fails
    // with kind Invalid for a malformed address and RateLimited over a
    // limit (nothing stored or mailed then); an address that is not
    // allowed succeeds without a code, so the two cannot be told apart.
    //
    // ticket, when given, names the asking browser (a value only it holds):
    // codeMailOutcome then tells that browser what became of the request.
    Status RequestOTP(const std::string& email, const std::string& client = {}, const std::string& ticket = {});
    // The outcome of the latest request of ticket, when it was for email.
    // Depends only on the request's time and on whether the hand-over
    // failed: a success and an address outside the allow-list read alike.
    CodeMailStatus codeMailOutcome(const std::string& ticket, const std::string& email) const;
    // true for the right, unexpired code, which is then used up; false
    // without error for a wrong or expired one; an error when the address
    // has no pending code, or of kind RateLimited when the client has typed
    // too many wrong codes.
    Result<bool> VerifyOTP(const std::string& email, const std::string& userOTP, const std::string& client = {});
    SessionManager& GetSessionManager() const { return *sessionManager_; }
    // Returns once every code handed to the mail thread so far has been
    // stored and mailed (or failed to).
    void flushMail();

private:
    struct MailJob {
        std::string email;
        GeneratedOTP generated;
        std::string ticket;      // the asking browser's, or empty
        std::uint64_t seq = 0;   // its request's number in tickets_
    };
    // A browser's latest code request.
    struct TicketEntry {
        std::string email;                         // canonical, as requested
        std::chrono::steady_clock::time_point at;  // when the request went through
        std::uint64_t seq = 0;                     // the request's number
        bool failed = false;                       // the code was not handed over (or not stored)
    };
    Time now() const { return options_.clock ? options_.clock() : Time::now(); }
    Result<bool> checkCode(const std::string& email, const std::string& userOTP, const Time& t);
    // Removes the pending code unless a newer one has replaced it meanwhile.
    void dropCode(const std::string& email, const std::string& hash);
    // Stores the code and mails it; a failed mail is only logged.
    Status storeAndMail(const MailJob& job);
    void mailLoop();
    // Notes a new request of ticket and returns its number (0 without ticket).
    std::uint64_t noteRequest(const std::string& ticket, const std::string& email);
    // Marks the job's request failed, unless a newer one of its ticket came since.
    void noteFailure(const MailJob& job);
    // The hits a code mail counts against, and a wrong code; limits that
    // are off are left out. Addresses that get no mail (listed false)
    // count in limits of their own, so that a flood of them cannot crowd
    // out the counts of the addresses that do.
    std::vector<RateLimitHit> codeMailHits(const std::string& email, const std::string& client, bool listed) const;
    std::vector<RateLimitHit> wrongCodeHits(const std::string& client) const;

    std::shared_ptr<SMTPSender> smtpSender_;          // mails the codes
    std::shared_ptr<SessionManager> sessionManager_;  // only handed out
    std::shared_ptr<OTPStore> otpStore_;              // keeps the hashed codes
    AuthOptions options_;                             // fixed at construction
    std::shared_ptr<LimitStore> limits_;              // counts the hits of the limits

    std::mutex mailMu_;                // guards the three below
    std::condition_variable mailCv_;   // a job queued, one done, or stop
    std::deque<MailJob> mailQueue_;    // codes waiting for the mail thread
    std::size_t mailBusy_ = 0;         // jobs taken and not yet done
    bool mailStop_ = false;            // set by the destructor
    std::thread mailThread_;           // runs mailLoop when mailInBackground

    mutable std::mutex ticketsMu_;                            // guards the three below
    std::unordered_map<std::string, TicketEntry> tickets_;    // by ticket
    std::deque<std::pair<std::uint64_t, std::string>> ticketOrder_;  // (seq, ticket), oldest first
    std::uint64_t nextSeq_ = 1;                               // the next request's number
};

std::shared_ptr<AuthService> NewAuthService(std::shared_ptr<SMTPSender> smtpSender,
                                            std::shared_ptr<SessionManager> sessionManager,
                                            std::shared_ptr<OTPStore> otpStore, AuthOptions options = {});

}  // namespace quillet::auth
