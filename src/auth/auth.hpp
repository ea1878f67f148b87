// The login service: issues login codes, mails them, checks typed codes,
// and hands out the session manager.
//
// Thread safety: one service serves every request thread. Besides its
// three collaborators it keeps only the count of wrong attempts per
// pending code, under its own lock; the store, the mailer and bcrypt are
// called without it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "auth/otp.hpp"
#include "auth/otp_store.hpp"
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
};

class AuthService {
public:
    AuthService(std::shared_ptr<SMTPSender> smtpSender, std::shared_ptr<SessionManager> sessionManager,
                std::shared_ptr<OTPStore> otpStore, AuthOptions options = {});

    // Issues a new code for email (replacing any earlier one) and mails it.
    // A mail that fails is only logged: the stored code stays valid.
    Status RequestOTP(const std::string& email);
    // true for the right, unexpired code, which is then used up; false
    // without error for a wrong or expired one; an error when the address
    // has no pending code.
    Result<bool> VerifyOTP(const std::string& email, const std::string& userOTP);
    SessionManager& GetSessionManager() const { return *sessionManager_; }

private:
    Time now() const { return options_.clock ? options_.clock() : Time::now(); }
    // Removes the pending code unless a newer one has replaced it meanwhile.
    void dropCode(const std::string& email, const std::string& hash);

    // Wrong attempts against one pending code, identified by its hash so a
    // new code starts from zero.
    struct Attempts {
        std::string hash;
        int count = 0;  // checks started against this code, right ones included
        Time expiry;    // after this the entry is useless and pruned
    };

    std::shared_ptr<SMTPSender> smtpSender_;          // mails the codes
    std::shared_ptr<SessionManager> sessionManager_;  // only handed out
    std::shared_ptr<OTPStore> otpStore_;              // keeps the hashed codes
    AuthOptions options_;                             // fixed at construction
    std::mutex mu_;                                   // guards attempts_
    std::unordered_map<std::string, Attempts> attempts_;  // by address
};

std::shared_ptr<AuthService> NewAuthService(std::shared_ptr<SMTPSender> smtpSender,
                                            std::shared_ptr<SessionManager> sessionManager,
                                            std::shared_ptr<OTPStore> otpStore, AuthOptions options = {});

}  // namespace quillet::auth
