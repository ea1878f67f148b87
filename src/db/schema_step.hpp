// The schema step's skeleton, the same on both engines: each table of
// schema.hpp created when missing, else completed with its missing columns,
// then its missing indexes created. The engine says how its catalogue is
// read and how a table is created or completed. Also the two statement
// shapes both engines' steps run, on either engine's connection.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <vector>

#include "db/backend.hpp"
#include "db/columns.hpp"
#include "db/schema.hpp"
#include "db/pg/connection.hpp"
#include "db/sqlite/statement.hpp"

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

// One engine's catalogue and DDL, on the connection of its schema step.
class SchemaSteps {
public:
    virtual ~SchemaSteps() = default;
    virtual Result<bool> hasTable(const TableDef& t) = 0;
    virtual Status createTable(const TableDef& t) = 0;
    // The names of t's columns as the table has them.
    virtual Result<std::vector<std::string>> columnsOf(const TableDef& t) = 0;
    // Brings the existing table t up to its declaration: missing (in
    // declaration order) are the columns it lacks, maybe none.
    virtual Status complete(const TableDef& t, const std::vector<std::string>& existing,
                            const std::vector<const ColumnDef*>& missing) = 0;
    virtual Result<bool> hasIndex(const IndexDef& i) = 0;
    // A statement of the step (CREATE INDEX), which must succeed.
    virtual Status run(std::string sql) = 0;
};

// Creates or completes one table and its indexes.
Status migrateTable(SchemaSteps& steps, const TableDef& t);

}  // namespace quillet::db
