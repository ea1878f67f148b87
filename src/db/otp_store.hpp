// The auth side's stores on the Database. Pending login codes are kept in
// the users table: the hash, expiry and attempt count live in the user's
// own row, which the first request for an address creates. The hits of the
// sign-in rate limits go where the Database keeps them (rows on
// PostgreSQL, shared by the instances; memory on SQLite).
//
// Thread safety: as safe as the Database they use; they keep no state of
// their own.
#pragma once

#include <memory>
#include <string>

#include "auth/limit_store.hpp"
#include "auth/otp_store.hpp"
#include "db/database.hpp"

namespace quillet::db {

class DatabaseOTPStore : public auth::OTPStore {
public:
    // The database must outlive the store.
    explicit DatabaseOTPStore(Database& database) : db_(&database) {}

    Status StoreOTP(const std::string& email, const std::string& otpHash, const Time& expiry) override;
    Result<auth::OTP> GetOTP(const std::string& email) override;
    Status DeleteOTP(const std::string& email) override;
    Status deleteOTPIf(const std::string& email, const std::string& otpHash) override;
    Result<int> countAttempt(const std::string& email, const std::string& otpHash, int maxAttempts) override;

private:
    Database* db_;  // the shared database, owned by start-up
};

std::shared_ptr<DatabaseOTPStore> NewDatabaseOTPStore(Database& database);

class DatabaseLimitStore : public auth::LimitStore {
public:
    // The database must outlive the store.
    explicit DatabaseLimitStore(Database& database) : db_(&database) {}

    Result<std::int64_t> retryAfter(const std::vector<RateLimitHit>& hits, const Time& now) override {
        return db_->rateLimitWait(hits, now);
    }
    Status add(const std::vector<RateLimitHit>& hits, const Time& now) override {
        return db_->countRateLimitHits(hits, now);
    }
    Result<std::int64_t> take(const std::vector<RateLimitHit>& hits, const Time& now) override {
        return db_->takeRateLimit(hits, now);
    }

private:
    Database* db_;  // the shared database, owned by start-up
};

std::shared_ptr<DatabaseLimitStore> newDatabaseLimitStore(Database& database);

}  // namespace quillet::db
