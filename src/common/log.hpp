// The process log: one line per event on standard error, prefixed with the
// local date and time ("2026/12/20 05:14:36 "), without levels. Thread-safe.
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace quillet::log {

void write(std::string_view line);

template <class... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
    write(fmt::format(f, std::forward<Args>(args)...));
}

// Logs the line and ends the process with status 1 without any clean-up.
[[noreturn]] void fatalLine(std::string_view line);

template <class... Args>
[[noreturn]] void fatal(fmt::format_string<Args...> f, Args&&... args) {
    fatalLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace quillet::log
