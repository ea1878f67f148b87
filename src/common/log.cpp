#include "common/log.hpp"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include "common/text.hpp"

namespace quillet::log {
namespace {

// Standard error, each line in one write(2) as it is logged. The I/O
// threads log a line per request, and a lock held across the write made
// them wait for each other: a write of at most PIPE_BUF bytes is never
// interleaved with another one (pipe, file, terminal), so lines that
// short share the lock; a longer one, which may be split, takes it alone.
// Each thread formats with its own copy of the formatter (it keeps the
// date and time text of the current second).
class StderrLineSink final : public spdlog::sinks::sink {
public:
    void log(const spdlog::details::log_msg& msg) override {
        struct PerThread {
            std::uint64_t generation = 0;  // of the formatter copied
            std::unique_ptr<spdlog::formatter> formatter;
            spdlog::memory_buf_t line;
        };
        thread_local PerThread t;
        if (!t.formatter || t.generation != generation_.load(std::memory_order_acquire)) {
            std::lock_guard lock(formatterMu_);
            t.formatter = formatter_->clone();
            t.generation = generation_.load(std::memory_order_relaxed);
        }
        t.line.clear();
        t.formatter->format(msg, t.line);
        if (t.line.size() <= PIPE_BUF) {
            ::pthread_rwlock_rdlock(&writeMu_);
        } else {
            ::pthread_rwlock_wrlock(&writeMu_);
        }
        writeAll(t.line.data(), t.line.size());
        ::pthread_rwlock_unlock(&writeMu_);
        // A long line does not keep its memory in every thread that wrote one.
        if (t.line.capacity() > 16384) t.line = spdlog::memory_buf_t();
    }
    void flush() override {}  // nothing is buffered
    void set_pattern(const std::string& pattern) override {
        set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
    }
    void set_formatter(std::unique_ptr<spdlog::formatter> f) override {
        std::lock_guard lock(formatterMu_);
        formatter_ = std::move(f);
        generation_.fetch_add(1, std::memory_order_release);
    }

private:
    static void writeAll(const char* p, std::size_t n) {
        while (n > 0) {
            ssize_t w = ::write(STDERR_FILENO, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return;  // nowhere to report that the log is lost
            p += w;
            n -= static_cast<std::size_t>(w);
        }
    }

    std::mutex formatterMu_;
    std::unique_ptr<spdlog::formatter> formatter_ = std::make_unique<spdlog::pattern_formatter>();  // (under formatterMu_)
    std::atomic<std::uint64_t> generation_{1};  // bumped with each new formatter
    // Shared for a line of at most PIPE_BUF bytes; a waiting long line goes
    // first, so a steady stream of short ones cannot hold it off.
    pthread_rwlock_t writeMu_ = [] {
        pthread_rwlockattr_t a;
        ::pthread_rwlockattr_init(&a);
        ::pthread_rwlockattr_setkind_np(&a, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_t l;
        ::pthread_rwlock_init(&l, &a);
        ::pthread_rwlockattr_destroy(&a);
        return l;
    }();
};

spdlog::logger& logger() {
    static std::shared_ptr<spdlog::logger> instance = [] {
        auto l = std::make_shared<spdlog::logger>("quillet", std::make_shared<StderrLineSink>());
        l->set_pattern("%Y/%m/%d %H:%M:%S %v");
        l->set_level(spdlog::level::trace);
        return l;
    }();
    return *instance;
}

// Longest text of one line, whatever it carries: the callers cut a peer's
// text to kOutsideTextLimit, and this holds for the lines they missed (a
// 60 KB request path, say).
constexpr std::size_t kMaxLineBytes = 8 * 1024;

// One event, one line: control characters in the text (a request path, a
// model's answer, an address) are written as escapes, so that nothing from
// outside can start a line of its own or move a terminal's cursor. That
// covers C0 and C1 controls and DEL, the Unicode line and paragraph
// separators, NEL, bidi and other format characters (the characters
// quote() escapes), and bytes that are not UTF-8.
std::string oneLine(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string cut;
    if (text.size() > kMaxLineBytes) {
        cut = cutText(text, kMaxLineBytes);
        text = cut;
    }
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        char32_t cp = 0;
        std::size_t n = decodeUtf8(text, i, cp);
        if (n > 1 && printableCodePoint(cp)) {
            out.append(text.substr(i, n));
        } else if (n == 1 && c == '\n') {
            out += "\\n";
        } else if (n == 1 && c == '\r') {
            out += "\\r";
        } else if (n == 1 && c == '\t') {
            out += "\\t";
        } else if (n <= 1) {
            // A control byte, or a byte that starts no UTF-8 character.
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        } else {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        }
        i += n == 0 ? 1 : n;
    }
    return out;
}

}  // namespace

namespace detail {
std::atomic<int> threshold{static_cast<int>(Level::Info)};
}

void setLevel(Level level) { detail::threshold.store(static_cast<int>(level), std::memory_order_relaxed); }

std::optional<Level> parseLevel(std::string_view name) {
    auto is = [name](std::string_view want) { return equalFoldAscii(name, want); };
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
