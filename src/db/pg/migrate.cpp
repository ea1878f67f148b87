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

class PgSchemaSteps final : public SchemaSteps {
public:
    explicit PgSchemaSteps(Conn& conn) : conn_(conn) {}

    Result<bool> hasTable(const TableDef& t) override {
        auto n = countOf(conn_,
                         "SELECT count(*) FROM information_schema.tables WHERE table_schema = current_schema() "
                         "AND table_name = ?",
                         {SqlArg::of(t.name)});
        if (!n) return fail(n.error());
        return *n != 0;
    }
    Status createTable(const TableDef& t) override { return run(createTableSql(t)); }
    Result<std::vector<std::string>> columnsOf(const TableDef& t) override {
        std::vector<std::string> existing;
        auto cols = runOn(conn_, {"SELECT column_name FROM information_schema.columns WHERE table_schema = "
                                  "current_schema() AND table_name = ?",
                                  {SqlArg::of(t.name)}, Mode::Rows, [&](const Row& row) -> Status {
                                      existing.push_back(textCol(row, 0));
                                      return {};
                                  }});
        if (!cols) return fail(cols.error());
        return existing;
    }
    Status complete(const TableDef& t, const std::vector<std::string>&,
                    const std::vector<const ColumnDef*>& missing) override {
        for (const ColumnDef* c : missing) {
            if (auto s = addColumn(conn_, t, *c); !s) return s;
        }
        return {};
    }
    Result<bool> hasIndex(const IndexDef& i) override {
        auto n = countOf(conn_, "SELECT count(*) FROM pg_indexes WHERE schemaname = current_schema() AND indexname = ?",
                         {SqlArg::of(i.name)});
        if (!n) return fail(n.error());
        return *n != 0;
    }
    Status run(std::string sql) override {
        if (auto r = ddl(conn_, std::move(sql)); !r) return fail(r.error());
        return {};
    }

private:
    Conn& conn_;
};

}  // namespace

Status migrate(Conn& conn) {
    auto tx = Transaction::begin(conn);
    if (!tx) return fail(tx.error());
    // Released with the transaction.
    if (auto r = ddl(conn, "SELECT pg_advisory_xact_lock(?)", {SqlArg::of(kSchemaLock)}); !r) return fail(r.error());
    PgSchemaSteps steps(conn);
    for (const auto& t : schema()) {
        if (auto s = migrateTable(steps, t); !s) return s;
    }
    if (auto s = migrateTable(steps, leaseTable()); !s) return s;
    if (auto s = migrateTable(steps, rateLimitTable()); !s) return s;
    if (auto s = migrateTable(steps, runsUnderWayTable()); !s) return s;
    // Rows written before session keys existed (or by an older version).
    // The key only has to differ from row to row: the cookie carrying
    // it is signed.
    if (auto r = ddl(conn, "UPDATE `users` SET `session_key` = md5(random()::text || clock_timestamp()::text || "
                           "`id`::text) WHERE `session_key` IS NULL");
        !r) {
        return fail(r.error());
    }
    return tx->commit();
}

}  // namespace quillet::db::pg
