/*
 * Turns the outcome of a statement into a text entry and writes it to a stream. The caller fills
 * in the arguments with expandSql beforehand; logStatement then lets formatStatementEntry decide
 * whether an entry is due, and writeWhole puts it out under the one mutex. Formatting happens
 * before the lock is taken, so threads wait for each other only during the write.
 */
#include "db/statement_log.hpp"

#include <ctime>
#include <mutex>

#include <fmt/format.h>

namespace quillet::db {
namespace {

std::mutex gWriteMutex;

// localtime_r fills a local struct, so threads can format stamps at the same time.
std::string localStamp() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The compiler gives an absolute path; from "src/" on is what a reader needs.
std::string location(const std::source_location& where) {
    // The last "/src/" counts, and p + 1 keeps "src/" itself: /home/src/app/src/db/users.cpp
    // becomes src/db/users.cpp.
    std::string_view file = where.file_name();
    if (auto p = file.rfind("/src/"); p != std::string_view::npos) file.remove_prefix(p + 1);
    return fmt::format("{}:{}", file, where.line());
}

void appendLiteral(std::string& out, const SqlArg& a) {
    // Tested before the kind, so a secret shows neither its type nor its length.
    if (a.secret) {
        out += "'***'";
        return;
    }
    switch (a.kind) {
    case SqlArg::Kind::Null:
        out += "NULL";
        break;
    case SqlArg::Kind::Integer:
        out += std::to_string(a.integer);
        break;
    case SqlArg::Kind::Text:
        out += '\'';
        for (char c : a.text) {
            // Doubling the quote keeps the literal valid SQL: O'Brien prints as 'O''Brien'.
            if (c == '\'') out += '\'';
            out += c;
        }
        out += '\'';
        break;
    }
}

void writeWhole(std::FILE* out, const std::string& text) {
    std::lock_guard lock(gWriteMutex);
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
}

}  // namespace

std::string expandSql(std::string_view sql, const std::vector<SqlArg>& args) {
    std::string out;
    out.reserve(sql.size() + args.size() * 8);
    std::size_t next = 0;
    char quote = 0;  // the quote character we are inside, if any
    for (char c : sql) {
        if (quote != 0) {
            // A doubled quote inside a literal closes and reopens it at once, so 'a''?' still
            // hides its question mark.
            if (c == quote) quote = 0;
            out += c;
        } else if (c == '\'' || c == '"' || c == '`') {
            quote = c;
            out += c;
        } else if (c == '?' && next < args.size()) {
            // Arguments are used in order, and their text is not scanned again, so a "?" within a
            // value stays. Placeholders beyond the last argument remain as "?".
            appendLiteral(out, args[next++]);
        } else {
            out += c;
        }
    }
    return out;
}

std::string formatStatementEntry(const StatementOutcome& o) {
    std::string marker;
    // An error takes precedence over slowness: a statement that is both shows only the error as
    // its marker.
    if (!o.error.empty()) {
        marker = o.error;
    } else if (o.elapsed > kSlowThreshold) {
        marker = fmt::format("SLOW SQL >= {}ms", kSlowThreshold.count());
    } else {
        return {};
    }
    double ms = std::chrono::duration<double, std::milli>(o.elapsed).count();
    return fmt::format("{} {} {}\n[{:.3f}ms] [rows:{}] {}\n", localStamp(), location(o.where), marker, ms, o.rows,
                       o.sql);
}

void logStatement(const StatementOutcome& o, std::FILE* out) {
    std::string entry = formatStatementEntry(o);
    if (!entry.empty()) writeWhole(out, entry);
}

void logStorageMessage(std::source_location where, std::string_view text, std::FILE* out) {
    writeWhole(out, fmt::format("{} {} {}\n", localStamp(), location(where), text));
}

}  // namespace quillet::db
