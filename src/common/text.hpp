// Small text helpers shared by every subsystem.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace quillet {

// Length of the valid UTF-8 sequence at s[i] with its code point in cp, or
// 0 when the byte there does not start one (overlong forms, surrogates and
// values past U+10FFFF count as invalid).
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp);
// Appends the UTF-8 form of a code point.
void appendUtf8(std::string& out, char32_t cp);

// Double-quoted form with backslash escapes (the "%q" of log and error
// texts): printable characters as they are, \a \b \f \n \r \t \v \\ \" and
// \xNN / \uNNNN for the rest; invalid UTF-8 bytes as \xNN.
std::string quote(std::string_view s);

// Compact duration text: 512ns, 512µs, 1.234567ms, 1.5s, 2h0m0s, 0s.
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace quillet
