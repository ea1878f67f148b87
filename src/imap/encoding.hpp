// Text forms of the IMAP wire: modified UTF-7 mailbox names and RFC 2047
// encoded words in envelope fields. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quillet::imap {

// UTF-8 mailbox name to IMAP's modified UTF-7. Fails on invalid UTF-8.
Result<std::string> encodeMailboxName(std::string_view utf8);
// Modified UTF-7 to UTF-8; nullopt when the name is not valid modified
// UTF-7, or not in its one canonical form: printable ASCII or NUL in base64
// are refused (callers then keep the name as the server sent it).
std::optional<std::string> decodeMailboxName(std::string_view utf7);

// Decodes the RFC 2047 encoded words (B and Q) of a header value whose
// charset is UTF-8, ISO-8859-1 or US-ASCII. When any word names another
// charset the whole value is returned exactly as given. Malformed words stay
// as they are.
std::string decodeEncodedWords(std::string_view value);

// A sender's display name as the page shows it: the phrase of an address
// (already unquoted by the server) with its encoded words decoded, on one
// line (controls, line breaks, bidi and other format characters become
// spaces, runs of blanks one space, none at either end), invalid UTF-8 as
// U+FFFD, at most kDisplayNameLimit bytes, cut between characters.
inline constexpr std::size_t kDisplayNameLimit = 200;
std::string displayName(std::string_view phrase);

}  // namespace quillet::imap
