/*
 * Brings an SQLite file up to the declared tables inside a single transaction. migrate opens it,
 * hands each table to migrateTable together with a SQLiteSchemaSteps object, fills in missing
 * session keys and commits; a return before the commit lets the transaction's destructor undo the
 * work. The steps object finds out from SQLite's own catalogue what the file already has and runs
 * the DDL for the rest. Where ALTER TABLE is not enough it rebuilds the table and copies the rows,
 * so everything must run on the connection that holds the transaction.
 */
#include "db/sqlite/migrate.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "db/columns.hpp"
#include "db/schema.hpp"
#include "db/schema_step.hpp"

namespace quillet::db::sqlite {
namespace {

// Columns come before constraints, as SQLite's grammar demands. Each foreign key writes its own
// leading comma, so the table needs at least one column: columns a and b with one key give (`a`
// ..,`b` ..,CONSTRAINT ..).
std::string createTableSql(const TableDef& t) {
    std::string sql = fmt::format("CREATE TABLE `{}` (", t.name);
    bool first = true;
    for (const auto& c : t.columns) {
        if (!first) sql += ',';
        first = false;
        sql += fmt::format("`{}` {}", c.name, c.decl);
    }
    for (const auto& fk : t.foreignKeys) {
        sql += fmt::format(",CONSTRAINT `{}` FOREIGN KEY (`{}`) REFERENCES `{}`(`{}`)", fk.name, fk.column,
                           fk.refTable, fk.refColumn);
    }
    sql += ')';
    return sql;
}

// ALTER TABLE ADD COLUMN refuses a key column, and a NOT NULL column without
// a default once the table has rows; such columns need a rebuilt table.
bool addableByAlter(const ColumnDef& c, bool hasRows) {
    // The checks are case-sensitive searches of the declaration text, so declarations must spell
    // these keywords in upper case to be recognised.
    std::string_view d = c.decl;
    if (d.contains("PRIMARY KEY") || d.contains("UNIQUE")) return false;
    if (d.contains("NOT NULL") && !d.contains("DEFAULT") && hasRows) return false;
    return true;
}

// Recreates a table with its full declaration and copies the rows over, for
// changes that ALTER TABLE cannot make (a key column, a NOT NULL column in a
// table with rows, a foreign-key constraint).
Status rebuildTable(Conn& conn, const TableDef& t, const std::vector<std::string>& existing) {
    std::string old = fmt::format("{}__rebuild", t.name);
    // Without legacy renaming, SQLite would also repoint other tables'
    // REFERENCES at the renamed copy.
    if (auto r = ddl(conn, "PRAGMA legacy_alter_table = ON"); !r) return fail(r.error());
    // The rename comes first because the new table needs the old name; the rows of `users`, say,
    // wait in `users__rebuild` until they are copied.
    if (auto r = ddl(conn, fmt::format("ALTER TABLE `{}` RENAME TO `{}`", t.name, old)); !r) return fail(r.error());
    if (auto r = ddl(conn, createTableSql(t)); !r) return fail(r.error());
    std::string into, from;
    for (const auto& c : t.columns) {
        const char* value = nullptr;
        std::string quoted = fmt::format("`{}`", c.name);
        if (std::find(existing.begin(), existing.end(), c.name) != existing.end()) {
            // value now points into quoted, so quoted must stay unchanged until value has been
            // appended below.
            value = quoted.c_str();
        } else {
            value = fillerFor(c);
        }
        // A null filler leaves the column out of both lists, and the INSERT then gives it its
        // declared default or NULL. With a present, b filled with 0 and c without a filler, the
        // lists become `a`,`b` and `a`,0.
        if (value == nullptr) continue;
        if (!into.empty()) {
            into += ',';
            from += ',';
        }
        into += quoted;
        from += value;
    }
    if (auto r = ddl(conn, fmt::format("INSERT INTO `{}` ({}) SELECT {} FROM `{}`", t.name, into, from, old)); !r) {
        return fail(r.error());
    }
    // Dropping the old table also drops its indexes, which followed it through the rename, so
    // indexes have to be checked after a rebuild, not before.
    if (auto r = ddl(conn, fmt::format("DROP TABLE `{}`", old)); !r) return fail(r.error());
    if (auto r = ddl(conn, "PRAGMA legacy_alter_table = OFF"); !r) return fail(r.error());
    return {};
}

class SQLiteSchemaSteps final : public SchemaSteps {
public:
    explicit SQLiteSchemaSteps(Conn& conn) : conn_(conn) {}

    Result<bool> hasTable(const TableDef& t) override {
        auto n = countOf(conn_, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                         {SqlArg::of(t.name)});
        if (!n) return fail(n.error());
        return *n != 0;
    }
    Status createTable(const TableDef& t) override { return run(createTableSql(t)); }
    Result<std::vector<std::string>> columnsOf(const TableDef& t) override {
        std::vector<std::string> existing;
        auto cols = runOn(conn_, {"SELECT name FROM pragma_table_info(?)", {SqlArg::of(t.name)}, Mode::Rows,
                                  [&](const Row& row) -> Status {
                                      existing.push_back(textCol(row, 0));
                                      return {};
                                  }});
        if (!cols) return fail(cols.error());
        return existing;
    }
    // One column that ALTER TABLE cannot add, or one missing foreign key, is enough to rebuild the
    // table; the rebuild brings in the missing columns at once, so the ALTER loop is skipped. With
    // nothing missing, no statement changes the table.
    Status complete(const TableDef& t, const std::vector<std::string>& existing,
                    const std::vector<const ColumnDef*>& missing) override {
        auto rows = countOf(conn_, fmt::format("SELECT EXISTS (SELECT 1 FROM `{}`)", t.name), {});
        if (!rows) return fail(rows.error());
        bool rebuild = false;
        for (const ColumnDef* c : missing) {
            if (!addableByAlter(*c, *rows != 0)) rebuild = true;
        }
        for (const auto& fk : t.foreignKeys) {
            auto n = countOf(conn_,
                             "SELECT count(*) FROM pragma_foreign_key_list(?) WHERE \"table\" = ? AND \"from\" = ?",
                             {SqlArg::of(t.name), SqlArg::of(fk.refTable), SqlArg::of(fk.column)});
            if (!n) return fail(n.error());
            if (*n == 0) rebuild = true;
        }
        if (rebuild) return rebuildTable(conn_, t, existing);
        for (const ColumnDef* c : missing) {
            if (auto s = run(fmt::format("ALTER TABLE `{}` ADD COLUMN `{}` {}", t.name, c->name, c->decl)); !s) {
                return s;
            }
        }
        return {};
    }
    // Looks at the name alone, so an index whose definition changes needs a new name to be
    // noticed.
    Result<bool> hasIndex(const IndexDef& i) override {
        auto n = countOf(conn_, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = ?",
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
    // Optional, so that a throwing BEGIN can be caught while the transaction outlives the try
    // block.
    std::optional<SQLite::Transaction> tx;
    try {
        // IMMEDIATE takes the write lock before the first look at the schema, so a second process
        // starting at the same time cannot act on the same findings; it waits or fails here.
        tx.emplace(conn, SQLite::TransactionBehavior::IMMEDIATE);
    } catch (const std::exception& e) {
        logStatement({std::source_location::current(), e.what(), {}, 0, "BEGIN IMMEDIATE"});
        return fail(e.what());
    }
    SQLiteSchemaSteps steps(conn);
    for (const auto& t : schema()) {
        // Leaving the scope rolls the whole step back.
        if (auto s = migrateTable(steps, t); !s) return s;
    }
    if (auto s = migrateTable(steps, runsUnderWayTable()); !s) return s;
    // Rows written before session keys existed (or by an older version).
    if (auto r = ddl(conn, "UPDATE `users` SET `session_key` = lower(hex(randomblob(16))) WHERE `session_key` IS NULL");
        !r) {
        return fail(r.error());
    }
    try {
        // If COMMIT throws, the transaction still counts as uncommitted and tx rolls it back on
        // return.
        tx->commit();
    } catch (const std::exception& e) {
        logStatement({std::source_location::current(), e.what(), {}, 0, "COMMIT"});
        return fail(e.what());
    }
    return {};
}

}  // namespace quillet::db::sqlite
