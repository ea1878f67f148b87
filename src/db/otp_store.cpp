/*
 * Carries the sign-in side's code operations over to Database calls and builds the two stores.
 * StoreOTP makes sure the address has a user row, and the other operations then work on the code
 * kept there.
 */
#include "db/otp_store.hpp"

namespace quillet::db {

std::shared_ptr<DatabaseOTPStore> NewDatabaseOTPStore(Database& database) {
    return std::make_shared<DatabaseOTPStore>(database);
}

std::shared_ptr<DatabaseLimitStore> newDatabaseLimitStore(Database& database) {
    return std::make_shared<DatabaseLimitStore>(database);
}

Status DatabaseOTPStore::StoreOTP(const std::string& email, const std::string& otpHash, const Time& expiry) {
    // The code is stored by an update, which needs a row, so an address without a user gets one
    // first.
    if (!db_->GetUserByEmail(email)) {
        if (auto created = db_->CreateUser(email); !created) {
            return wrapFail("failed to create user", std::move(created.error()));
        }
    }
    if (auto st = db_->UpdateUserOTP(email, otpHash, expiry); !st) {
        return wrapFail("failed to store OTP", std::move(st.error()));
    }
    return {};
}

Result<auth::OTP> DatabaseOTPStore::GetOTP(const std::string& email) {
    auto user = db_->GetUserByEmail(email);
    if (!user) return wrapFail("user not found", std::move(user.error()));
    // An empty hash or a missing expiry both mean that no code is pending. The expiry is returned
    // without being compared to the clock.
    if (user->HashedOTP.empty() || !user->OTPExpiry) return fail("OTP not found for email: " + email);
    return auth::OTP{user->HashedOTP, *user->OTPExpiry};
}

Status DatabaseOTPStore::DeleteOTP(const std::string& email) {
    if (auto st = db_->ClearUserOTP(email); !st) return wrapFail("failed to delete OTP", std::move(st.error()));
    return {};
}

Status DatabaseOTPStore::deleteOTPIf(const std::string& email, const std::string& otpHash) {
    // Only an error is passed on; the value of a successful call is dropped, so the caller is not
    // told whether a code was cleared.
    if (auto r = db_->clearUserOTPIf(email, otpHash); !r) return wrapFail("failed to delete OTP", std::move(r.error()));
    return {};
}

Result<int> DatabaseOTPStore::countAttempt(const std::string& email, const std::string& otpHash, int maxAttempts) {
    auto n = db_->countOTPAttempt(email, otpHash, maxAttempts);
    if (!n) return fail(std::move(n.error()));
    return static_cast<int>(*n);
}

}  // namespace quillet::db
