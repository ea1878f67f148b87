// AES-256-GCM sealing of stored mailbox passwords and the strict standard
// Base64 (with padding) of their stored form. Stateless; safe from any
// thread. Key bytes never appear in an error text.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quillet::db::crypto {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// Base64 of nonce || ciphertext || tag under a fresh random nonce; the empty
// text stays empty. key must be exactly kKeySize bytes.
Result<std::string> seal(std::string_view key, std::string_view plaintext);
// The reverse: decoding errors, "ciphertext too short" (< nonce size) and
// authentication failures are returned unwrapped.
Result<std::string> open(std::string_view key, std::string_view stored);

// n bytes from the secure random source as 2n lower-case hex digits.
Result<std::string> randomHex(std::size_t n);

}  // namespace quillet::db::crypto
