// The queries are written once, in SQLite's dialect; this is where they
// become PostgreSQL's: `name` quoting becomes "name", each ? becomes $1, $2,
// …, LIKE (case-blind for ASCII in SQLite) becomes ILIKE, and an INSERT
// returns its new id. Declarations of the schema map to PostgreSQL types.
#pragma once

#include <string>
#include <string_view>

namespace quillet::db::pg {

struct Translated {
    std::string sql;
    int params = 0;  // the number of $n placeholders
};

Translated translate(std::string_view sqliteSql);

// A column declaration of schema.hpp in PostgreSQL's types: integers are
// bigint (UIDs reach 2^32-1), AUTOINCREMENT keys identity columns, booleans
// (numeric true/false) integer 1/0 as SQLite stores them, and times stay
// the text SQLite holds, all text compared byte by byte (COLLATE "C") as
// SQLite does.
std::string columnType(std::string_view sqliteDecl);

}  // namespace quillet::db::pg
