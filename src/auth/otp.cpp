/*
 * Draws a numeric code from a random source, hashes it with libxcrypt's bcrypt and pairs the hash
 * with an expiry; a submitted code is checked later by hashing it again. The short overloads of
 * GenerateOTP and VerifyOTP supply the current time (and the system's random source) and the long
 * ones do the work. Generation reports failure through its Result, while checking answers only
 * true or false. Nothing is kept between calls, so the caller must store the OTP and hand it back.
 */
#include "auth/otp.hpp"

#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace quillet::auth {

bool osRandom(unsigned char* buf, std::size_t len) {
    if (len == 0) return true;
    // RAND_bytes counts in int, so len must fit one; only a return of 1 means the buffer was
    // filled.
    return RAND_bytes(buf, static_cast<int>(len)) == 1;
}

Result<std::string> generateRandomDigits(std::size_t n, const RandomSource& random) {
    std::string digits;
    digits.reserve(n);
    std::vector<unsigned char> bytes(n);
    while (digits.size() < n) {
        // Asks only for the digits still missing: if one of six bytes is dropped, the next round
        // draws one byte.
        bytes.resize(n - digits.size());
        if (!random(bytes.data(), bytes.size())) {
            return fail("secure random source failed");
        }
        // 250 is the largest multiple of 10 below 256: bytes above it are
        // dropped so that every digit is equally likely.
        for (unsigned char b : bytes) {
            // 137 gives '7'; 250 itself is dropped too.
            if (b < 250) digits.push_back(static_cast<char>('0' + b % 10));
        }
    }
    return digits;
}

Result<std::string> bcryptHash(std::string_view secret, int cost) {
    // crypt_r reads a C string and would ignore everything after a NUL.
    if (secret.find('\0') != std::string_view::npos) return fail("secret contains a NUL byte");
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // Without random bytes of our own, libxcrypt reads the OS source.
    if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt) == nullptr) {
        return fail(std::string("bcrypt salt: ") + std::strerror(errno));
    }
    auto data = std::make_unique<crypt_data>();  // ~32 KB: not on the stack
    std::string phrase(secret);
    const char* out = crypt_r(phrase.c_str(), salt, data.get());
    // libxcrypt can report failure as a short string starting with '*' instead of null, hence the
    // checks of prefix and length.
    if (out == nullptr || std::strncmp(out, "$2a$", 4) != 0 || std::strlen(out) != 60) {
        return fail("bcrypt failed");
    }
    // out points into data, so the copy must come before the wipe.
    std::string hash(out);
    OPENSSL_cleanse(data.get(), sizeof(crypt_data));
    return hash;
}

bool bcryptMatches(std::string_view secret, const std::string& hash) {
    if (secret.find('\0') != std::string_view::npos) return false;
    if (hash.size() != 60 || hash.rfind("$2", 0) != 0) return false;
    auto data = std::make_unique<crypt_data>();
    std::string phrase(secret);
    // The stored hash doubles as the setting: crypt_r takes the cost and salt from its start.
    const char* out = crypt_r(phrase.c_str(), hash.c_str(), data.get());
    // Lengths are compared first because CRYPTO_memcmp reads hash.size() bytes from both sides.
    bool ok = out != nullptr && std::strlen(out) == hash.size() &&
              CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
    OPENSSL_cleanse(data.get(), sizeof(crypt_data));
    return ok;
}

Result<GeneratedOTP> GenerateOTP() { return GenerateOTP(osRandom, Time::now()); }

Result<GeneratedOTP> GenerateOTP(const RandomSource& random, const Time& now) {
    auto code = generateRandomDigits(kOTPLength, random);
    if (!code) return fail(std::move(code.error()));
    auto hash = bcryptHash(*code);
    if (!hash) return wrapFail("failed to hash OTP", std::move(hash.error()));
    return GeneratedOTP{std::move(*code), OTP{std::move(*hash), now.addSeconds(kOTPValiditySeconds)}};
}

bool VerifyOTP(std::string_view otp, const std::optional<OTP>& storedOTP) {
    return VerifyOTP(otp, storedOTP, Time::now());
}

bool VerifyOTP(std::string_view otp, const std::optional<OTP>& storedOTP, const Time& now) {
    if (!storedOTP) return false;
    // At the very instant of expiry the code still counts.
    if (now > storedOTP->Expiry) return false;
    return bcryptMatches(otp, storedOTP->Hash);
}

}  // namespace quillet::auth
