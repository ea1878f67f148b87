#include "db/pg/migrate.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "db/columns.hpp"
#include "db/pg/dialect.hpp"
#include "db/schema.hpp"
#include "db/schema_step.hpp"

namespace quillet::db::pg {
namespace {

// Held by the schema step of every instance: "quillet" in ASCII.
constexpr std::int64_t kSchemaLock = 0x7175696c6c6574;

// The statements below are written in SQLite's dialect, as every query is.

// Foreign keys are left out: SQLite keeps them declared but unenforced, and
// PostgreSQL has no unenforced kind, so records would be refused on one
// engine that the other keeps.
std::string createTableSql(const TableDef& t) {
    std::string sql = fmt::format("CREATE TABLE `{}` (", t.name);
    bool first = true;
    for (const auto& c : t.columns) {
        if (!first) sql += ',';
        first = false;
        sql += fmt::format("`{}` {}", c.name, columnType(c.decl));
    }
    return sql + ')';
}

Status addColumn(Conn& conn, const TableDef& t, const ColumnDef& c) {
    std::string_view d = c.decl;
    std::string type = columnType(d);
    // Old rows need a value for a NOT NULL column without default: given
    // while the column is added, then dropped from its declaration.
    const char* filler = fillerFor(c);
    if (filler != nullptr) type += fmt::format(" DEFAULT {}", filler);
    if (auto r = ddl(conn, fmt::format("ALTER TABLE `{}` ADD COLUMN `{}` {}", t.name, c.name, type)); !r) {
        return fail(r.error());
    }
    if (filler != nullptr) {
        auto r = ddl(conn, fmt::format("ALTER TABLE `{}` ALTER COLUMN `{}` DROP DEFAULT", t.name, c.name));
        if (!r) return fail(r.error());
    }
    return {};
}

Status migrateTable(Conn& conn, const TableDef& t) {
    auto exists = countOf(conn,
                          "SELECT count(*) FROM information_schema.tables WHERE table_schema = current_schema() "
                          "AND table_name = ?",
                          {SqlArg::of(t.name)});
    if (!exists) return fail(exists.error());
    if (*exists == 0) {
        if (auto r = ddl(conn, createTableSql(t)); !r) return fail(r.error());
    } else {
        std::vector<std::string> existing;
        auto cols = runOn(conn, {"SELECT column_name FROM information_schema.columns WHERE table_schema = "
                                 "current_schema() AND table_name = ?",
                                 {SqlArg::of(t.name)}, Mode::Rows, [&](const Row& row) -> Status {
                                     existing.push_back(textCol(row, 0));
                                     return {};
                                 }});
        if (!cols) return fail(cols.error());
        for (const auto& c : t.columns) {
            if (std::find(existing.begin(), existing.end(), c.name) != existing.end()) continue;
            if (auto s = addColumn(conn, t, c); !s) return s;
        }
    }
    for (const auto& idx : t.indexes) {
        auto n = countOf(conn, "SELECT count(*) FROM pg_indexes WHERE schemaname = current_schema() AND indexname = ?",
                         {SqlArg::of(idx.name)});
        if (!n) return fail(n.error());
        if (*n == 0) {
            if (auto r = ddl(conn, createIndexSql(t, idx)); !r) return fail(r.error());
        }
    }
    return {};
}

}  // namespace

Status migrate(Conn& conn) {
    if (auto s = control(conn, "BEGIN"); !s) return s;
    auto step = [&]() -> Status {
        // Released with the transaction.
        if (auto r = ddl(conn, "SELECT pg_advisory_xact_lock(?)", {SqlArg::of(kSchemaLock)}); !r) return fail(r.error());
        for (const auto& t : schema()) {
            if (auto s = migrateTable(conn, t); !s) return s;
        }
        if (auto s = migrateTable(conn, leaseTable()); !s) return s;
        if (auto s = migrateTable(conn, rateLimitTable()); !s) return s;
        if (auto s = migrateTable(conn, runsUnderWayTable()); !s) return s;
        // Rows written before session keys existed (or by an older version).
        // The key only has to differ from row to row: the cookie carrying
        // it is signed.
        if (auto r = ddl(conn, "UPDATE `users` SET `session_key` = md5(random()::text || clock_timestamp()::text || "
                               "`id`::text) WHERE `session_key` IS NULL");
            !r) {
            return fail(r.error());
        }
        return control(conn, "COMMIT");
    }();
    if (!step) {
        (void)control(conn, "ROLLBACK");
        return step;
    }
    return {};
}

}  // namespace quillet::db::pg
