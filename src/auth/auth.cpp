#include "auth/auth.hpp"

#include <algorithm>
#include <future>
#include <utility>

#include <fmt/format.h>

#include "common/address.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "metrics/metrics.hpp"

namespace quillet::auth {
namespace {

// Text for a log line: as it is, or quoted when it holds control
// characters, so that an address cannot forge log lines.
std::string forLog(std::string_view s) {
    // A huge address is not worth its size in the log.
    constexpr std::size_t kMaxLogged = 300;
    std::string suffix;
    if (s.size() > kMaxLogged) {
        suffix = fmt::format("... ({} bytes)", s.size());
        s = s.substr(0, kMaxLogged);
    }
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) return quote(s) + suffix;
    }
    return std::string(s) + suffix;
}

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kWrongCodeWindow = 15 * 60;

// A bcrypt text of the service's cost that no code matches, checked where
// there is no stored code so that the answer takes as long as with one.
const std::string& dummyHash() {
    static const std::string hash = bcryptHash("dummy-code-never-mailed").value_or(std::string());
    return hash;
}

}  // namespace

Status checkEmailAddress(std::string_view email) {
    auto invalid = [] { return fail("Please enter a valid e-mail address", ErrorKind::Invalid); };
    if (email.empty() || email.size() > kMaxEmailLength) return invalid();
    auto at = email.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == email.size() ||
        email.find('@', at + 1) != std::string_view::npos) {
        return invalid();
    }
    for (unsigned char c : email) {
        if (c <= 0x20 || c == 0x7f || c == '<' || c == '>') return invalid();
    }
    // C1 controls and the Unicode blanks in UTF-8 form.
    for (std::size_t i = 0; i + 1 < email.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(email[i]), d = static_cast<unsigned char>(email[i + 1]);
        if (c == 0xc2 && (d <= 0x9f || d == 0xa0)) return invalid();
        if (c == 0xe2 && d == 0x80 && i + 2 < email.size()) {
            unsigned char e = static_cast<unsigned char>(email[i + 2]);
            if (e <= 0x8f || e == 0xa8 || e == 0xa9 || e == 0xaf) return invalid();
        }
        if (c == 0xe3 && d == 0x80 && i + 2 < email.size() && static_cast<unsigned char>(email[i + 2]) == 0x80) {
            return invalid();
        }
    }
    return {};
}

bool emailAllowed(const std::vector<std::string>& allowed, std::string_view email) {
    if (allowed.empty()) return true;
    auto at = email.rfind('@');
    std::string_view domain = at == std::string_view::npos ? std::string_view() : email.substr(at);
    for (const std::string& entry : allowed) {
        if (entry.starts_with('@') ? equalFoldAscii(entry, domain) : equalFoldAscii(entry, email)) return true;
    }
    return false;
}

AuthService::AuthService(std::shared_ptr<SMTPSender> smtpSender, std::shared_ptr<SessionManager> sessionManager,
                         std::shared_ptr<OTPStore> otpStore, AuthOptions options)
    : smtpSender_(std::move(smtpSender)),
      sessionManager_(std::move(sessionManager)),
      otpStore_(std::move(otpStore)),
      options_(std::move(options)),
      limits_(options_.limits ? options_.limits : std::make_shared<MemoryLimitStore>()) {
    if (options_.mailInBackground) mailThread_ = std::thread([this] { mailLoop(); });
}

AuthService::~AuthService() {
    {
        std::lock_guard lock(mailMu_);
        mailStop_ = true;
    }
    mailCv_.notify_all();
    if (mailThread_.joinable()) mailThread_.join();
}

void AuthService::mailLoop() {
    std::unique_lock lock(mailMu_);
    while (true) {
        mailCv_.wait(lock, [this] { return mailStop_ || !mailQueue_.empty(); });
        // Codes already promised are still sent at shutdown.
        if (mailQueue_.empty()) return;
        MailJob job = std::move(mailQueue_.front());
        mailQueue_.pop_front();
        ++mailBusy_;
        lock.unlock();
        if (auto st = storeAndMail(job); !st) {
            log::info("Login code for {} not stored: {}", forLog(job.email), forLog(st.error().message()));
        }
        lock.lock();
        --mailBusy_;
        mailCv_.notify_all();
    }
}

void AuthService::flushMail() {
    std::unique_lock lock(mailMu_);
    mailCv_.wait(lock, [this] { return mailQueue_.empty() && mailBusy_ == 0; });
}

Status AuthService::storeAndMail(const MailJob& job) {
    if (auto st = otpStore_->StoreOTP(job.email, job.generated.otp.Hash, job.generated.otp.Expiry); !st) {
        metrics::process().loginCodeMailFailed(metrics::CodeMailFailure::Storage);
        noteFailure(job);
        return wrapFail("failed to store OTP", std::move(st.error()));
    }
    if (auto st = smtpSender_->SendOTP(job.email, job.generated.code); !st) {
        log::info("Failed to send OTP email to {}: {}", forLog(job.email), forLog(st.error().message()));
        const Error& e = st.error();
        const bool unreachable =
            e.is(ErrorKind::Unreachable) || e.is(ErrorKind::Timeout) || e.is(ErrorKind::Closed);
        metrics::process().loginCodeMailFailed(unreachable ? metrics::CodeMailFailure::Unreachable
                                                           : metrics::CodeMailFailure::Rejected);
        noteFailure(job);
    } else {
        log::info("OTP sent to {}", forLog(job.email));
        metrics::process().loginCodeSent();
    }
    return {};
}

std::uint64_t AuthService::noteRequest(const std::string& ticket, const std::string& email) {
    if (ticket.empty()) return 0;
    const auto t = std::chrono::steady_clock::now();
    std::lock_guard lock(ticketsMu_);
    // Requests past their watch are of no more use to anyone's page.
    while (!ticketOrder_.empty()) {
        auto it = tickets_.find(ticketOrder_.front().second);
        const bool stale = it == tickets_.end() || it->second.seq != ticketOrder_.front().first;
        if (!stale && t - it->second.at < options_.codeMailWatch && tickets_.size() < kMaxCodeMailTickets &&
            ticketOrder_.size() < 2 * kMaxCodeMailTickets) {
            break;
        }
        if (!stale) tickets_.erase(it);
        ticketOrder_.pop_front();
    }
    const std::uint64_t seq = nextSeq_++;
    tickets_.insert_or_assign(ticket, TicketEntry{email, t, seq, false});
    ticketOrder_.emplace_back(seq, ticket);
    return seq;
}

void AuthService::noteFailure(const MailJob& job) {
    if (job.ticket.empty()) return;
    std::lock_guard lock(ticketsMu_);
    if (auto it = tickets_.find(job.ticket); it != tickets_.end() && it->second.seq == job.seq) it->second.failed = true;
}

CodeMailStatus AuthService::codeMailOutcome(const std::string& ticket, const std::string& emailAsTyped) const {
    if (ticket.empty()) return {};
    const std::string email = canonicalEmail(emailAsTyped);
    const auto t = std::chrono::steady_clock::now();
    std::lock_guard lock(ticketsMu_);
    auto it = tickets_.find(ticket);
    if (it == tickets_.end() || it->second.email != email) return {};
    const TicketEntry& e = it->second;
    const auto since = t - e.at;
    if (since >= options_.codeMailWatch) return {e.failed ? CodeMail::Failed : CodeMail::Sent, true};
    if (e.failed) return {CodeMail::Failed, true};
    // Whether the mail is still on its way or went out already is not
    // told: that would show which addresses get mail at all.
    if (since < options_.codeMailSettle) return {CodeMail::Sending, false};
    return {CodeMail::Sent, false};
}

std::shared_ptr<AuthService> NewAuthService(std::shared_ptr<SMTPSender> smtpSender,
                                            std::shared_ptr<SessionManager> sessionManager,
                                            std::shared_ptr<OTPStore> otpStore, AuthOptions options) {
    return std::make_shared<AuthService>(std::move(smtpSender), std::move(sessionManager), std::move(otpStore),
                                         std::move(options));
}

// The names tell the limits' hits apart where they are stored.
std::vector<RateLimitHit> AuthService::codeMailHits(const std::string& email, const std::string& client,
                                                    bool listed) const {
    std::vector<RateLimitHit> hits;
    auto limit = [&](const char* name, const std::string& key, std::int64_t max, std::int64_t window) {
        if (max > 0) hits.push_back({name, key, max, window});
    };
    limit(listed ? "code_mail_interval" : "code_mail_interval_unlisted", email,
          options_.codeMailIntervalSeconds > 0 ? 1 : 0, options_.codeMailIntervalSeconds);
    limit(listed ? "code_mails_per_address" : "code_mails_per_address_unlisted", email,
          options_.codeMailsPerAddressHour, kHour);
    if (!client.empty()) limit("code_mails_per_client", client, options_.codeMailsPerClientHour, kHour);
    return hits;
}

std::vector<RateLimitHit> AuthService::wrongCodeHits(const std::string& client) const {
    if (client.empty() || options_.wrongCodesPerClient <= 0) return {};
    return {{"wrong_codes_per_client", client, options_.wrongCodesPerClient, kWrongCodeWindow}};
}

Status AuthService::RequestOTP(const std::string& emailAsTyped, const std::string& client,
                               const std::string& ticket) {
    const std::string email = canonicalEmail(emailAsTyped);
    if (auto ok = checkEmailAddress(email); !ok) {
        log::info("Login code refused for a malformed address {}", forLog(emailAsTyped));
        return ok;
    }
    const bool listed = emailAllowed(options_.allowedEmails, email);
    // Checked and counted in one step: a refused request uses up nothing,
    // and requests at the same moment cannot all slip under a limit.
    const Time t = now();
    auto wait = limits_->take(codeMailHits(email, client, listed), t);
    if (!wait) return wrapFail("failed to count code request", std::move(wait.error()));
    if (*wait > 0) {
        log::info("Login code not sent to {} (client {}): too many requests", forLog(email), forLog(client));
        metrics::process().rateLimitRefused(metrics::RateLimit::CodeMail);
        return fail(fmt::format("Too many code requests. Please try again in {}.", waitText(*wait)),
                    ErrorKind::RateLimited);
    }

    // From here the request goes through: the browser's code page follows it.
    const std::uint64_t seq = noteRequest(ticket, email);
    if (!listed) {
        // The same answer as a sent code, after the same bcrypt work: the
        // page does not tell who may sign up, not even by its time.
        (void)bcryptHash("000000");
        log::info("Login code not sent to {}: the address is not in auth.allowed_emails", forLog(email));
        return {};
    }

    auto generated = GenerateOTP(options_.random ? options_.random : RandomSource(osRandom), now());
    MailJob job{email, {}, ticket, seq};
    if (!generated) {
        noteFailure(job);
        return wrapFail("failed to generate OTP", std::move(generated.error()));
    }
    job.generated = std::move(*generated);
    if (options_.mailInBackground) {
        std::unique_lock lock(mailMu_);
        if (mailQueue_.size() < kMaxQueuedMails) {
            mailQueue_.push_back(std::move(job));
            lock.unlock();
            mailCv_.notify_all();
            return {};
        }
    }
    return storeAndMail(job);
}

Result<bool> AuthService::VerifyOTP(const std::string& emailAsTyped, const std::string& userOTP,
                                    const std::string& client) {
    const std::string email = canonicalEmail(emailAsTyped);
    const Time t = now();
    const std::vector<RateLimitHit> wrong = wrongCodeHits(client);
    if (!wrong.empty()) {
        // Checked and counted in one step, before the code is looked at:
        // parallel guesses from one client cannot all pass a check made
        // before any of them is counted. A right code is one check too.
        auto wait = limits_->take(wrong, t);
        if (!wait) return wrapFail("failed to check wrong code limit", std::move(wait.error()));
        if (*wait > 0) {
            log::info("Login code check refused for {} (client {}): too many wrong codes", forLog(email),
                      forLog(client));
            metrics::process().rateLimitRefused(metrics::RateLimit::WrongCode);
            return fail(fmt::format("Too many wrong codes. Please try again in {}.", waitText(*wait)),
                        ErrorKind::RateLimited);
        }
    }
    // A malformed address cannot have a code; it goes no further (not even
    // into the storage's statement log).
    Result<bool> result = false;
    if (checkEmailAddress(email)) {
        result = checkCode(email, userOTP, t);
    } else {
        (void)bcryptMatches(userOTP, dummyHash());
        result = wrapFail("OTP not found or expired", Error("malformed address"));
    }
    if (!result || !*result) metrics::process().loginCodeRefused();
    return result;
}

Result<bool> AuthService::checkCode(const std::string& email, const std::string& userOTP, const Time& t) {
    auto stored = otpStore_->GetOTP(email);
    if (!stored) {
        // As long as a wrong code against a stored one takes.
        (void)bcryptMatches(userOTP, dummyHash());
        return wrapFail("OTP not found or expired", std::move(stored.error()));
    }

    // The bcrypt check runs beside the attempt's count, so that the count's
    // write does not show in the answer's time (a check without a code has
    // no write). Its result is used only when the attempt was counted, in
    // the store beside the code: parallel requests, on this instance or
    // another, cannot learn more than maxAttempts checks of one code.
    auto check = std::async(std::launch::async, [&] { return auth::VerifyOTP(userOTP, *stored, t); });
    auto counted = otpStore_->countAttempt(email, stored->Hash, options_.maxAttempts);
    const bool matches = check.get();
    if (!counted) return fail(std::move(counted.error()));
    if (*counted == 0) {
        dropCode(email, stored->Hash);
        return false;
    }

    if (matches) {
        // A failed delete leaves the code usable until it expires. Only this
        // code goes: one requested meanwhile (here or on another instance)
        // stays.
        (void)otpStore_->deleteOTPIf(email, stored->Hash);
        return true;
    }
    if (*counted >= options_.maxAttempts) dropCode(email, stored->Hash);
    return false;
}

void AuthService::dropCode(const std::string& email, const std::string& hash) {
    // Conditional on the hash in the store itself: a code requested since
    // (here or on another instance) is not the one that ran out of tries.
    if (auto st = otpStore_->deleteOTPIf(email, hash); !st) {
        // The attempt count still refuses every further check of this code.
        log::info("Failed to drop login code of {} after too many attempts: {}", forLog(email), st.error().message());
    }
}

}  // namespace quillet::auth
