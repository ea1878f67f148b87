// The one place where SQLite's calls and errors meet our code: opening a
// connection with the service's settings, and running one statement on it
// with its values bound, its rows read and its entry in the statement log.
//
// Thread safety: a connection is used by one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/error.hpp"
#include "db/backend.hpp"

namespace quillet::db::sqlite {

using Conn = SQLite::Database;

inline constexpr int kBusyTimeoutMs = 5000;

// Opens (creating) the file: busy timeout 5000 ms, synchronous NORMAL, the
// default rollback journal, foreign keys not enforced. Each sleep in the
// busy handler is counted in busyWaits, which must outlive the connection.
Result<std::unique_ptr<Conn>> openConnection(const std::string& path, std::atomic<std::uint64_t>& busyWaits);

// SQLite's exception as our error: of the storage kind, except a statement
// refused by a constraint.
quillet::Error storageError(const std::exception& e);

// Runs one statement; a failed or slow one is written to the statement log.
Result<Outcome> runOn(Conn& conn, const Statement& st);

// Runs a statement that carries no values and whose failure is reported by
// the caller (transaction control), logging it when it fails.
Status execOn(Conn& conn, const char* sql, std::source_location where = std::source_location::current());

}  // namespace quillet::db::sqlite
