#include "common/log.hpp"

#include <cstdlib>
#include <memory>
#include <string>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace quillet::log {
namespace {

spdlog::logger& logger() {
    static std::shared_ptr<spdlog::logger> instance = [] {
        auto l = std::make_shared<spdlog::logger>("quillet", std::make_shared<spdlog::sinks::stderr_sink_mt>());
        l->set_pattern("%Y/%m/%d %H:%M:%S %v");
        l->set_level(spdlog::level::trace);
        l->flush_on(spdlog::level::trace);
        return l;
    }();
    return *instance;
}

// One event, one line: control characters in the text (a request path, a
// model's answer, an address) are written as escapes, so that nothing from
// outside can start a line of its own.
std::string oneLine(std::string_view line) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(line.size());
    for (unsigned char c : line) {
        if (c >= 0x20 && c != 0x7f) {
            out.push_back(static_cast<char>(c));
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

}  // namespace

namespace detail {
std::atomic<int> threshold{static_cast<int>(Level::Info)};
}

void setLevel(Level level) { detail::threshold.store(static_cast<int>(level), std::memory_order_relaxed); }

std::optional<Level> parseLevel(std::string_view name) {
    auto is = [name](std::string_view want) {
        if (name.size() != want.size()) return false;
        for (std::size_t i = 0; i < name.size(); ++i) {
            char c = name[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != want[i]) return false;
        }
        return true;
    };
    if (is("debug")) return Level::Debug;
    if (is("info")) return Level::Info;
    if (is("warn")) return Level::Warn;
    if (is("error")) return Level::Error;
    return std::nullopt;
}

void write(std::string_view line) { writeAt(Level::Info, line); }

// The level only selects; the sink's pattern never prints it.
void writeAt(Level level, std::string_view line) {
    if (!detail::enabled(level)) return;
    logger().info("{}", oneLine(line));
}

void fatalLine(std::string_view line) {
    logger().info("{}", oneLine(line));
    logger().flush();
    std::_Exit(1);
}

}  // namespace quillet::log
