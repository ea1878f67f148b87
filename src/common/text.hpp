// Small text helpers shared by every subsystem.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace quillet {

// Double-quoted form with backslash escapes (the "%q" of log and error
// texts): printable characters as they are, \a \b \f \n \r \t \v \\ \" and
// \xNN / \uNNNN for the rest; invalid UTF-8 bytes as \xNN.
std::string quote(std::string_view s);

// Compact duration text: 512ns, 512µs, 1.234567ms, 1.5s, 2h0m0s, 0s.
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace quillet
