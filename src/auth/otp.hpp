// Login codes: six random digits, kept only as a bcrypt hash with an expiry.
//
// Every function here is thread-safe; the bcrypt work (about 60 ms at cost
// 10) runs on the calling thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "auth/otp_store.hpp"
#include "common/error.hpp"
#include "common/time.hpp"

namespace quillet::auth {

inline constexpr std::size_t kOTPLength = 6;
inline constexpr std::int64_t kOTPValiditySeconds = 10 * 60;
inline constexpr int kBcryptCost = 10;

// Fills buf with len bytes from a secure random source; false when it fails.
using RandomSource = std::function<bool(unsigned char* buf, std::size_t len)>;
// The operating system's source (OpenSSL's RAND_bytes).
bool osRandom(unsigned char* buf, std::size_t len);

// n decimal digits, each uniformly distributed. Fails when the random source
// does: a code guessed from the clock would be no secret at all.
Result<std::string> generateRandomDigits(std::size_t n, const RandomSource& random = osRandom);

struct GeneratedOTP {
    std::string code;  // the six digits to mail; never stored or logged
    OTP otp;           // what the store keeps
};

Result<GeneratedOTP> GenerateOTP();
// With the random source and the current time given (tests).
Result<GeneratedOTP> GenerateOTP(const RandomSource& random, const Time& now);

// True when storedOTP is present, now is not after its expiry, and the code
// matches its hash. A malformed hash is a mismatch.
bool VerifyOTP(std::string_view otp, const std::optional<OTP>& storedOTP);
bool VerifyOTP(std::string_view otp, const std::optional<OTP>& storedOTP, const Time& now);

// bcrypt text of version 2a ("$2a$10$..."), 60 characters.
Result<std::string> bcryptHash(std::string_view secret, int cost = kBcryptCost);
// Constant-time comparison of the recomputed hash; false for any malformed hash.
bool bcryptMatches(std::string_view secret, const std::string& hash);

}  // namespace quillet::auth
