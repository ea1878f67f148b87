// Small text helpers shared by every subsystem.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillet {

// Length of the valid UTF-8 sequence at s[i] with its code point in cp, or
// 0 when the byte there does not start one (overlong forms, surrogates and
// values past U+10FFFF count as invalid).
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp);
// Appends the UTF-8 form of a code point.
void appendUtf8(std::string& out, char32_t cp);

// The value of a hexadecimal digit (either case), or -1.
int hexValue(char c);

// ASCII-only case mapping and comparison: protocol names, never user text.
char lowerAscii(char c);
std::string lowerAscii(std::string_view s);
std::string upperAscii(std::string_view s);
bool equalFoldAscii(std::string_view a, std::string_view b);

// s without leading and trailing spaces and tabs (HTTP's optional white
// space, the blanks around a header value or parameter).
std::string_view trimBlanks(std::string_view s);

// Appends s as a JSON string: standard escapes (\b and \f in their short
// forms), <, > and & as \u003c, \u003e and \u0026 so the text is safe to
// embed in a page, U+2028 and U+2029 escaped, each invalid UTF-8 byte as
// \ufffd.
void appendJsonString(std::string& out, std::string_view s);

// s safe as HTML text or a double-quoted attribute value: & < > and " as
// character references.
std::string htmlEscape(std::string_view s);

// Double-quoted form with backslash escapes (the "%q" of log and error
// texts): printable characters as they are, \a \b \f \n \r \t \v \\ \" and
// \xNN / \uNNNN for the rest; invalid UTF-8 bytes as \xNN.
std::string quote(std::string_view s);

// Text from outside (a server's reply, a model's answer) kept in an error
// or a log line: at most this many of its bytes.
inline constexpr std::size_t kOutsideTextLimit = 2048;

// s itself when it has at most limit bytes; otherwise its first bytes up
// to limit, cut where no UTF-8 character is split, followed by
// " [... N more bytes]". Keeps one peer's 20 MB from landing in the log or
// the database.
std::string cutText(std::string_view s, std::size_t limit = kOutsideTextLimit);

// Whether a code point is shown as it is in "%q" texts and log lines: not
// for C0 and C1 controls, DEL, the line and paragraph separators, bidi and
// other format characters, private-use and non-characters.
bool printableCodePoint(char32_t cp);

// Compact duration text: 512ns, 512µs, 1.234567ms, 1.5s, 2h0m0s, 0s.
std::string formatDuration(std::chrono::nanoseconds d);

// A count and its noun as the pages and messages word it: "1 minute",
// "0 minutes", "3 minutes". one is the singular of a noun whose plural
// adds an "s".
std::string countText(std::int64_t n, std::string_view one);

// The SHA-256 of s in lower-case hex, its first `digits` digits (at most 64).
std::string sha256Hex(std::string_view s, std::size_t digits = 64);

}  // namespace quillet
