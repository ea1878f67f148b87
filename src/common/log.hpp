// The process log: one line per event on standard error, prefixed with the
// local date and time ("2026/12/20 05:14:36 "). Each line is written at a
// level that decides whether it is shown (setLevel) and never appears in
// its text. Thread-safe.
#pragma once

#include <atomic>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace quillet::log {

enum class Level { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// Lines below this level are dropped; Info until changed. Fatal lines are
// always written.
void setLevel(Level level);
// "debug", "info", "warn" or "error" (any case); nullopt otherwise.
std::optional<Level> parseLevel(std::string_view name);

namespace detail {
extern std::atomic<int> threshold;
inline bool enabled(Level l) { return static_cast<int>(l) >= threshold.load(std::memory_order_relaxed); }
}  // namespace detail

void write(std::string_view line);  // at Info
void writeAt(Level level, std::string_view line);

template <class... Args>
void debug(fmt::format_string<Args...> f, Args&&... args) {
    if (detail::enabled(Level::Debug)) writeAt(Level::Debug, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
    if (detail::enabled(Level::Info)) writeAt(Level::Info, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void warn(fmt::format_string<Args...> f, Args&&... args) {
    if (detail::enabled(Level::Warn)) writeAt(Level::Warn, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void error(fmt::format_string<Args...> f, Args&&... args) {
    if (detail::enabled(Level::Error)) writeAt(Level::Error, fmt::format(f, std::forward<Args>(args)...));
}

// Logs the line and ends the process with status 1 without any clean-up.
[[noreturn]] void fatalLine(std::string_view line);

template <class... Args>
[[noreturn]] void fatal(fmt::format_string<Args...> f, Args&&... args) {
    fatalLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace quillet::log
