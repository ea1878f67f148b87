// The storage's own statement log on standard output, apart from the
// process log: every failed statement (a single-row lookup that finds
// nothing included) and every statement slower than kSlowThreshold, with
// the operation's source location, the duration, the rows and the
// statement with its arguments filled in. Secret arguments print as '***'.
// Thread-safe: each entry is written whole under one lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::db {

// One bound parameter of a statement, with the form it shows in the log.
struct SqlArg {
    enum class Kind { Null, Integer, Text };
    Kind kind = Kind::Null;
    std::int64_t integer = 0;
    std::string text;
    bool secret = false;  // shown as '***' in the log

    static SqlArg null() { return {}; }
    static SqlArg of(std::int64_t v) { return {Kind::Integer, v, {}, false}; }
    static SqlArg of(std::string_view v) { return {Kind::Text, 0, std::string(v), false}; }
    static SqlArg hidden(std::string_view v) { return {Kind::Text, 0, std::string(v), true}; }
};

inline constexpr std::chrono::milliseconds kSlowThreshold{200};

// The statement text with each "?" outside quotes replaced by its argument
// as an SQL literal.
std::string expandSql(std::string_view sql, const std::vector<SqlArg>& args);

struct StatementOutcome {
    std::source_location where;
    std::string error;  // empty when the statement succeeded
    std::chrono::nanoseconds elapsed{};
    std::int64_t rows = 0;
    std::string sql;  // already expanded
};

// The entry for a failed or slow statement, or an empty text when the
// statement needs no entry.
std::string formatStatementEntry(const StatementOutcome& o);
// Writes the entry, if any, to out (standard output by default).
void logStatement(const StatementOutcome& o, std::FILE* out = stdout);
// A free-standing entry such as the failure to open the file.
void logStorageMessage(std::source_location where, std::string_view text, std::FILE* out = stdout);

}  // namespace quillet::db
