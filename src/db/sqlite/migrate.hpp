// The schema step on SQLite: brings a file up to the tables of schema.hpp at
// every start. Missing tables are created, missing columns added (or the
// table rebuilt when ALTER TABLE cannot add them), missing foreign keys and
// indexes created; a complete schema is left byte for byte as it is.
#pragma once

#include "common/error.hpp"
#include "db/sqlite/statement.hpp"

namespace quillet::db::sqlite {

// All tables in one transaction, so a failed start leaves the file as it was.
Status migrate(Conn& conn);

}  // namespace quillet::db::sqlite
