// The PostgreSQL engine behind Database: a bounded pool of connections to
// one database, shared by reads and writes. Each write() is one
// serializable transaction, each of its writes in a savepoint of its own;
// a transaction that loses to a concurrent one is run again.
#pragma once

#include <memory>
#include <string>

#include "common/error.hpp"
#include "db/backend.hpp"

namespace quillet::db::pg {

// Connects (a libpq connection string or URI) and brings the schema up to
// date. Fails with "failed to connect to database: <cause>" or "failed to
// migrate database: <cause>"; with expectSchema, a database without the
// service's tables is refused rather than given them.
Result<std::unique_ptr<Backend>> openBackend(const std::string& url, bool expectSchema = false);

}  // namespace quillet::db::pg
