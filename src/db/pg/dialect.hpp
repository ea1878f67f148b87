// The queries are written once, in SQLite's dialect; this is where they
// become PostgreSQL's: `name` quoting becomes "name", each ? becomes $1, $2,
// …, LIKE (case-blind for ASCII in SQLite) becomes ILIKE, and an INSERT
// returns its new id. The schema's columns get PostgreSQL types by kind.
#pragma once

#include <string>
#include <string_view>

#include "db/schema.hpp"

namespace quillet::db::pg {

struct Translated {
    std::string sql;
    int params = 0;  // the number of $n placeholders
};

Translated translate(std::string_view sqliteSql);

// A column of schema.hpp in PostgreSQL's types, by its kind, with the
// declaration's constraints and default: integers bigint (UIDs reach
// 2^32-1), AUTOINCREMENT keys identity columns, booleans boolean, times
// timestamptz (to the microsecond), text compared byte by byte
// (COLLATE "C") as SQLite does.
std::string columnType(const ColumnDef& c);
// The bare type of a kind, as a column is declared or changed to it.
const char* sqlType(ColumnKind kind);
// The type of a kind as information_schema.columns.data_type names it.
const char* catalogueType(ColumnKind kind);
// The declaration's default value ("true", "0"), empty without one.
std::string_view defaultOf(const ColumnDef& c);

}  // namespace quillet::db::pg
