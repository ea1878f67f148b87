// A set of UIDs as IMAP writes one, and back: the form commands send and
// the form a stored list of UIDs keeps.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillet::imap {

// Ascending, each UID once, consecutive ones as one (first, last) run. UID 0
// is left out: a set would send it as "*" (the newest message).
std::vector<std::pair<std::uint32_t, std::uint32_t>> uidRuns(std::span<const std::uint32_t> uids);
// "1:3,7,9:10" for the same runs.
std::string uidSetText(std::span<const std::uint32_t> uids);
// The UIDs such a text names, ascending as written; a part that is no UID
// or range ("x", "5:3", "0") is left out.
std::vector<std::uint32_t> uidsOfSetText(std::string_view text);

}  // namespace quillet::imap
