// Where pending login codes are kept: the one interface between the auth
// service and its storage. Pulls in nothing but common, so the storage
// layer can implement it without depending on the rest of auth.
#pragma once

#include <string>

#include "common/error.hpp"
#include "common/time.hpp"

namespace quillet::auth {

// A pending login code as stored: never the code itself, only its bcrypt text.
struct OTP {
    std::string Hash;  // bcrypt text, version 2a, cost 10
    Time Expiry;       // last instant at which the code is accepted
};

// Keeps at most one pending code per address. Implementations must be safe
// to call from any number of request threads at once.
class OTPStore {
public:
    virtual ~OTPStore() = default;

    // Replaces any code the address had.
    virtual Status StoreOTP(const std::string& email, const std::string& otpHash, const Time& expiry) = 0;
    // The pending code, or an error when the address has none.
    virtual Result<OTP> GetOTP(const std::string& email) = 0;
    virtual Status DeleteOTP(const std::string& email) = 0;
    // Deletes the address's pending code only if its hash is still
    // otpHash, as one step: a code stored meanwhile, by this process or
    // another sharing the store, stays.
    virtual Status deleteOTPIf(const std::string& email, const std::string& otpHash) = 0;
    // Counts one check against the address's pending code, if its hash is
    // still otpHash and fewer than maxAttempts checks have been counted
    // against it: the count with this one, or 0 when none was counted. The
    // count lives beside the code, so that every process sharing the store
    // counts into one number; a stored code starts from 0.
    virtual Result<int> countAttempt(const std::string& email, const std::string& otpHash, int maxAttempts) = 0;
};

}  // namespace quillet::auth
