// The two statement shapes both engines' schema steps run, on either
// engine's connection.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <vector>

#include "db/backend.hpp"
#include "db/columns.hpp"
#include "db/pg_connection.hpp"
#include "db/sqlite_statement.hpp"

namespace quillet::db {

using pg::runOn;
using sqlite::runOn;

// A statement that must succeed for the schema step to go on.
template <class Conn>
Result<Outcome> ddl(Conn& conn, std::string sql, std::vector<SqlArg> args = {},
                    std::source_location where = std::source_location::current()) {
    return runOn(conn, {std::move(sql), std::move(args), Mode::Exec, {}, where});
}

// The one integer a single-row query answers.
template <class Conn>
Result<std::int64_t> countOf(Conn& conn, std::string sql, std::vector<SqlArg> args,
                             std::source_location where = std::source_location::current()) {
    std::int64_t n = 0;
    auto r = runOn(conn, {std::move(sql), std::move(args), Mode::SingleRow,
                          [&](const Row& row) -> Status {
                              n = intCol(row, 0);
                              return {};
                          },
                          where});
    if (!r) return fail(r.error());
    return n;
}

}  // namespace quillet::db
