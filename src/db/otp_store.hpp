// Pending login codes kept in the users table: the hash and expiry live in
// the user's own row, which the first request for an address creates.
//
// Thread safety: as safe as the Database it uses; keeps no state of its own.
#pragma once

#include <memory>
#include <string>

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
    Result<int> CountAttempt(const std::string& email, const std::string& otpHash, int maxAttempts) override;

private:
    Database* db_;  // the shared database, owned by start-up
};

std::shared_ptr<DatabaseOTPStore> NewDatabaseOTPStore(Database& database);

}  // namespace quillet::db
