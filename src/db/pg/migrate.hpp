// The schema step on PostgreSQL: creates the missing tables, adds the
// missing columns and indexes (found in the catalogue), and once converts a
// database of the version that kept times as text and booleans as integers
// to the types of the columns' kinds; all in one transaction under an
// advisory lock, so instances that start together take turns and the later
// ones find the work done.
#pragma once

#include "common/error.hpp"
#include "db/pg/connection.hpp"

namespace quillet::db::pg {

Status migrate(Conn& conn);

}  // namespace quillet::db::pg
