#include "db/pg/migrate.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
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
        sql += fmt::format("`{}` {}", c.name, columnType(c));
    }
    return sql + ')';
}

Status addColumn(Conn& conn, const TableDef& t, const ColumnDef& c) {
    std::string type = columnType(c);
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

// The schema's version on PostgreSQL, kept as the comment of table
// `installation` ("quillet schema 2"), where no copy or count of rows sees
// it: 2 has every column in the type of its kind. A database without it
// (written before) had times as text and booleans as integers, and is
// converted once.
constexpr const char* kVersionPrefix = "quillet schema ";
constexpr int kTypedSchema = 2;

Result<int> schemaVersion(Conn& conn) {
    std::string comment;
    auto r = runOn(conn, {"SELECT COALESCE(obj_description(to_regclass('installation'), 'pg_class'), '')", {},
                          Mode::SingleRow, [&](const Row& row) -> Status {
                              comment = textCol(row, 0);
                              return {};
                          }});
    if (!r) return fail(r.error());
    if (!comment.starts_with(kVersionPrefix)) return 0;
    return std::atoi(comment.c_str() + std::strlen(kVersionPrefix));
}

// The expression that turns an old value of c (of type from) into c's type.
std::string convertedValue(const ColumnDef& c, std::string_view from) {
    const std::string col = fmt::format("`{}`", c.name);
    switch (c.kind) {
    case ColumnKind::Time:
        // Our own text ("2024-03-05 14:07:09.5+01:00"), which PostgreSQL
        // reads as it is; an empty one was never a time.
        if (from == "text") return fmt::format("CAST(NULLIF(btrim({}), '') AS timestamptz)", col);
        return fmt::format("CAST({} AS timestamptz)", col);
    case ColumnKind::Boolean:
        if (from == "integer" || from == "bigint" || from == "smallint" || from == "numeric") {
            return fmt::format("({} <> 0)", col);
        }
        return fmt::format("CAST(CAST({} AS text) AS boolean)", col);
    case ColumnKind::Integer: return fmt::format("CAST({} AS bigint)", col);
    case ColumnKind::Text:
    case ColumnKind::Unknown: break;
    }
    return fmt::format("CAST({} AS text)", col);
}

// Each column of t whose type is not its kind's, changed in place with its
// values (and its indexes, which PostgreSQL rebuilds).
Status convertTypes(Conn& conn, const TableDef& t) {
    std::vector<std::pair<std::string, std::string>> types;  // column, data_type
    auto r = runOn(conn, {"SELECT column_name, data_type FROM information_schema.columns WHERE table_schema = "
                          "current_schema() AND table_name = ?",
                          {SqlArg::of(t.name)}, Mode::Rows, [&](const Row& row) -> Status {
                              types.emplace_back(textCol(row, 0), textCol(row, 1));
                              return {};
                          }});
    if (!r) return fail(r.error());
    for (const auto& c : t.columns) {
        auto it = std::find_if(types.begin(), types.end(), [&](const auto& p) { return p.first == c.name; });
        if (it == types.end() || it->second == catalogueType(c.kind)) continue;
        const std::string_view def = defaultOf(c);
        // An old default (1 for true) would not cast to the new type.
        if (!def.empty()) {
            auto d = ddl(conn, fmt::format("ALTER TABLE `{}` ALTER COLUMN `{}` DROP DEFAULT", t.name, c.name));
            if (!d) return fail(d.error());
        }
        auto a = ddl(conn, fmt::format("ALTER TABLE `{}` ALTER COLUMN `{}` TYPE {} USING {}", t.name, c.name,
                                       sqlType(c.kind), convertedValue(c, it->second)));
        if (!a) return fail(a.error());
        if (!def.empty()) {
            auto d = ddl(conn, fmt::format("ALTER TABLE `{}` ALTER COLUMN `{}` SET DEFAULT {}", t.name, c.name, def));
            if (!d) return fail(d.error());
        }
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
    // Once, in this transaction: a second instance waits for the lock above
    // and then finds the version written.
    auto version = schemaVersion(conn);
    if (!version) return fail(version.error());
    if (*version < kTypedSchema) {
        for (const TableDef* t : std::initializer_list<const TableDef*>{&leaseTable(), &rateLimitTable(),
                                                                         &runsUnderWayTable()}) {
            if (auto s = convertTypes(conn, *t); !s) return s;
        }
        for (const auto& t : schema()) {
            if (auto s = convertTypes(conn, t); !s) return s;
        }
        auto w = ddl(conn, fmt::format("COMMENT ON TABLE `installation` IS '{}{}'", kVersionPrefix, kTypedSchema));
        if (!w) return fail(w.error());
    }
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
