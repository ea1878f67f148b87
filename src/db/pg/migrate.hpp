// The schema step on PostgreSQL: creates the missing tables, adds the
// missing columns and indexes (found in the catalogue), in one transaction
// under an advisory lock, so instances that start together take turns.
#pragma once

#include "common/error.hpp"
#include "db/pg/connection.hpp"

namespace quillet::db::pg {

Status migrate(Conn& conn);

}  // namespace quillet::db::pg
