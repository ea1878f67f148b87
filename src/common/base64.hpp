// Base64 in its three forms on our wires: the padded standard form (stored
// secrets, SMTP AUTH), the unpadded URL-safe form (session cookies) and the
// tolerant form of mail headers. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quillet {

enum class Base64Padding {
    Required,  // "=" fills the last quantum; the length is a multiple of 4
    None,      // no "=" at all; a last quantum of 2 or 3 characters
    Tolerated, // a run of "=" may end the text; a partial quantum is read
};

// One form: the two characters after the 62 letters and digits, the
// padding rule, and whether the unused bits of the last character must be
// zero (so each byte string has exactly one text).
struct Base64Form {
    char c62 = '+';
    char c63 = '/';
    Base64Padding padding = Base64Padding::Required;
    bool canonicalTail = false;
};

inline constexpr Base64Form kBase64Std{};
inline constexpr Base64Form kBase64Url{'-', '_', Base64Padding::None, true};
inline constexpr Base64Form kBase64Mime{'+', '/', Base64Padding::Tolerated, false};

// The value of one base64 character (0-63) in the form's alphabet, or -1.
int base64Digit(char c, char c62 = '+', char c63 = '/');

std::string base64Encode(std::string_view bytes, const Base64Form& form = kBase64Std);

// Refuses any character outside the alphabet and misplaced padding with
// "illegal base64 data at input byte N" (N the first offending offset, or
// the length when the text ends inside a quantum).
Result<std::string> base64Decode(std::string_view text, const Base64Form& form = kBase64Std);

}  // namespace quillet
