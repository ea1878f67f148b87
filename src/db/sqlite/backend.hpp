// The SQLite engine behind Database: one file, a pool of reading
// connections, and one writing connection whose commits the writes of all
// threads share (group_commit.hpp).
#pragma once

#include <memory>
#include <string>

#include "common/error.hpp"
#include "db/backend.hpp"

namespace quillet::db::sqlite {

// Opens (creating it on the first start, see file.hpp) the file and
// brings its schema up to date. Fails with "failed to connect to database:
// <cause>" or "failed to migrate database: <cause>", or with the missing file's error.
Result<std::unique_ptr<Backend>> openBackend(const std::string& path);

}  // namespace quillet::db::sqlite
