#include "auth/auth.hpp"

#include <utility>

#include "common/log.hpp"
#include "common/text.hpp"

namespace quillet::auth {
namespace {

// Text for a log line: as it is, or quoted when it holds control
// characters, so that an address cannot forge log lines.
std::string forLog(std::string_view s) {
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) return quote(s);
    }
    return std::string(s);
}

}  // namespace

AuthService::AuthService(std::shared_ptr<SMTPSender> smtpSender, std::shared_ptr<SessionManager> sessionManager,
                         std::shared_ptr<OTPStore> otpStore, AuthOptions options)
    : smtpSender_(std::move(smtpSender)),
      sessionManager_(std::move(sessionManager)),
      otpStore_(std::move(otpStore)),
      options_(std::move(options)) {}

std::shared_ptr<AuthService> NewAuthService(std::shared_ptr<SMTPSender> smtpSender,
                                            std::shared_ptr<SessionManager> sessionManager,
                                            std::shared_ptr<OTPStore> otpStore, AuthOptions options) {
    return std::make_shared<AuthService>(std::move(smtpSender), std::move(sessionManager), std::move(otpStore),
                                         std::move(options));
}

Status AuthService::RequestOTP(const std::string& email) {
    auto generated = GenerateOTP(options_.random ? options_.random : RandomSource(osRandom), now());
    if (!generated) return wrapFail("failed to generate OTP", std::move(generated.error()));

    if (auto st = otpStore_->StoreOTP(email, generated->otp.Hash, generated->otp.Expiry); !st) {
        return wrapFail("failed to store OTP", std::move(st.error()));
    }
    {
        std::lock_guard lock(mu_);
        attempts_.erase(email);
    }

    if (auto st = smtpSender_->SendOTP(email, generated->code); !st) {
        log::info("Failed to send OTP email to {}: {}", forLog(email), forLog(st.error().message()));
    } else {
        log::info("OTP sent to {}", email);
    }
    return {};
}

Result<bool> AuthService::VerifyOTP(const std::string& email, const std::string& userOTP) {
    auto stored = otpStore_->GetOTP(email);
    if (!stored) return wrapFail("OTP not found or expired", std::move(stored.error()));

    const Time t = now();
    bool exhausted = false;
    {
        std::lock_guard lock(mu_);
        std::erase_if(attempts_, [&](const auto& kv) { return kv.first != email && kv.second.expiry < t; });
        Attempts& a = attempts_[email];
        if (a.hash != stored->Hash) a = Attempts{stored->Hash, 0, stored->Expiry};
        // The attempt is counted before the check, so that parallel requests
        // cannot run more than maxAttempts checks against one code.
        if (a.count >= options_.maxAttempts) exhausted = true;
        else ++a.count;
    }
    if (exhausted) {
        dropCode(email, stored->Hash);
        return false;
    }

    if (auth::VerifyOTP(userOTP, *stored, t)) {
        // A failed delete leaves the code usable until it expires.
        (void)otpStore_->DeleteOTP(email);
        std::lock_guard lock(mu_);
        if (auto it = attempts_.find(email); it != attempts_.end() && it->second.hash == stored->Hash) {
            attempts_.erase(it);
        }
        return true;
    }

    {
        std::lock_guard lock(mu_);
        auto it = attempts_.find(email);
        exhausted = it != attempts_.end() && it->second.hash == stored->Hash &&
                    it->second.count >= options_.maxAttempts;
    }
    if (exhausted) dropCode(email, stored->Hash);
    return false;
}

void AuthService::dropCode(const std::string& email, const std::string& hash) {
    auto current = otpStore_->GetOTP(email);
    if (!current || current->Hash != hash) return;
    if (auto st = otpStore_->DeleteOTP(email); !st) {
        // The attempt count still refuses every further check of this code.
        log::info("Failed to drop login code of {} after too many attempts: {}", forLog(email), st.error().message());
    }
}

}  // namespace quillet::auth
