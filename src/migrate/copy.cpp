#include "migrate/copy.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "common/text.hpp"
#include "common/time.hpp"
#include "db/columns.hpp"
#include "db/pg/connection.hpp"
#include "db/pg/migrate.hpp"
#include "db/schema.hpp"
#include "db/sqlite/statement.hpp"

namespace quillet::migrate {
namespace {

namespace pg = db::pg;
namespace sqlite = db::sqlite;
using db::ColumnDef;
using db::Mode;
using db::Row;
using db::SqlArg;
using db::Statement;
using db::TableDef;

// Rows of the tables PostgreSQL alone has (mailbox leases, rate-limit
// hits) describe running instances; an SQLite file's lived in its one
// process's memory and ended with it. Nothing of them is copied.
constexpr const char* kPostgresOnly = "PostgreSQL only: rows of running instances";

// A table name as PostgreSQL quotes it (the catalogue's names are not ours).
std::string quoteIdent(std::string_view name) {
    std::string out = "\"";
    for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + '"';
}

Error refused(std::string text) { return Error(std::move(text), ErrorKind::Invalid); }

// One table of the schema as the SQLite file has it.
struct SourceTable {
    const TableDef* def = nullptr;
    bool present = false;
    std::vector<const ColumnDef*> columns;  // the schema's columns the file has, in schema order
    std::int64_t sequence = 0;              // AUTOINCREMENT's highest id ever handed out
};

bool hasColumn(const TableDef& t, std::string_view name) {
    return std::any_of(t.columns.begin(), t.columns.end(), [&](const ColumnDef& c) { return name == c.name; });
}

Result<std::vector<std::string>> names(sqlite::Conn& conn, std::string sql, std::vector<SqlArg> args = {}) {
    std::vector<std::string> out;
    auto r = sqlite::runOn(conn, {std::move(sql), std::move(args), Mode::Rows, [&](const Row& row) -> Status {
                                      out.push_back(row.text(0));
                                      return {};
                                  }});
    if (!r) return fail(r.error());
    return out;
}

// What the file holds, checked against the schema: a table or column this
// version does not know would be lost, so it stops the copy.
Result<std::vector<SourceTable>> inspect(sqlite::Conn& src) {
    const auto& schema = db::schema();
    auto tables = names(src, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
                             "ESCAPE '\\' ORDER BY name");
    if (!tables) return wrapFail("failed to read the SQLite file", tables.error());
    for (const auto& name : *tables) {
        // Runs that were under way on the old engine are not carried over.
        if (name == db::runsUnderWayTable().name) continue;
        bool known = std::any_of(schema.begin(), schema.end(), [&](const TableDef& t) { return name == t.name; });
        if (!known) {
            return fail(
                refused(fmt::format("the SQLite file has a table this version does not know: {}", quote(name))));
        }
    }
    // AUTOINCREMENT's counters; a file that never had such a table has none.
    std::map<std::string, std::int64_t> sequences;
    auto counters = names(src, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'sqlite_sequence'");
    if (!counters) return wrapFail("failed to read the SQLite file", counters.error());
    if (!counters->empty()) {
        auto seq = sqlite::runOn(src, {"SELECT name, seq FROM sqlite_sequence", {}, Mode::Rows,
                                       [&](const Row& row) -> Status {
                                           sequences[row.text(0)] = row.integer(1);
                                           return {};
                                       }});
        if (!seq) return wrapFail("failed to read the SQLite file", seq.error());
    }

    std::vector<SourceTable> out;
    bool any = false;
    for (const auto& t : schema) {
        SourceTable s;
        s.def = &t;
        s.present = std::find(tables->begin(), tables->end(), t.name) != tables->end();
        if (s.present) {
            any = true;
            auto cols = names(src, "SELECT name FROM pragma_table_info(?)", {SqlArg::of(t.name)});
            if (!cols) return wrapFail("failed to read the SQLite file", cols.error());
            for (const auto& c : *cols) {
                if (!hasColumn(t, c)) {
                    return fail(refused(fmt::format(
                        "the SQLite file's table {} has a column this version does not know: {}", t.name, quote(c))));
                }
            }
            for (const auto& c : t.columns) {
                if (std::find(cols->begin(), cols->end(), c.name) != cols->end()) s.columns.push_back(&c);
            }
            if (auto it = sequences.find(t.name); it != sequences.end()) s.sequence = it->second;
        }
        out.push_back(std::move(s));
    }
    if (!any) return fail(refused("the SQLite file holds none of the service's tables"));
    return out;
}

Result<std::int64_t> single(pg::Conn& conn, std::string sql, std::vector<SqlArg> args = {}) {
    std::int64_t v = 0;
    auto r = pg::runOn(conn, {std::move(sql), std::move(args), Mode::SingleRow, [&](const Row& row) -> Status {
                                  v = row.integer(0);
                                  return {};
                              }});
    if (!r) return fail(r.error());
    return v;
}

// The tables of the target, in the order of the catalogue.
Result<std::vector<std::string>> targetTables(pg::Conn& conn) {
    std::vector<std::string> out;
    auto r = pg::runOn(conn, {"SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema() "
                              "AND table_type = 'BASE TABLE' ORDER BY table_name",
                              {}, Mode::Rows, [&](const Row& row) -> Status {
                                  out.push_back(row.text(0));
                                  return {};
                              }});
    if (!r) return fail(r.error());
    return out;
}

// The target's tables that hold a row: any table at all, the service's or
// not, so that no table added later is overlooked.
Result<std::vector<std::string>> tablesWithRows(pg::Conn& conn) {
    auto tables = targetTables(conn);
    if (!tables) return fail(tables.error());
    std::vector<std::string> out;
    for (const auto& t : *tables) {
        auto rows = single(conn, fmt::format("SELECT EXISTS (SELECT 1 FROM {})", quoteIdent(t)));
        if (!rows) return fail(rows.error());
        if (*rows != 0) out.push_back(t);
    }
    return out;
}

std::unexpected<Error> refuseRows(const std::vector<std::string>& tables) {
    std::string list;
    for (const auto& t : tables) list += (list.empty() ? "" : ", ") + t;
    return fail(refused(fmt::format("the target database is not empty (rows in {}); it must hold no row in any of "
                                    "the service's tables",
                                    list)));
}

// Why PostgreSQL would refuse a text (it holds UTF-8 only, and no NUL;
// libpq would cut the value at a NUL without a word), or nothing.
const char* unfitText(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] == '\0') return "holds a NUL byte";
        char32_t cp = 0;
        std::size_t len = decodeUtf8(s, i, cp);
        if (len == 0) return "is not valid UTF-8";
        i += len;
    }
    return nullptr;
}

// Rows read from the file at a time.
constexpr std::size_t kChunk = 1000;

// Copies the rows of one table, values as the file holds them; a column
// the file lacks takes its default, or the filler the schema step gives old
// rows. Returns the highest id copied.
Result<std::int64_t> copyRows(sqlite::Conn& src, pg::Conn& dst, const SourceTable& t, std::int64_t& rows) {
    std::string select, into, values;
    int idAt = -1;
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
        const char* name = t.columns[i]->name;
        if (std::string_view(name) == "id") idAt = static_cast<int>(i);
        select += fmt::format("{}`{}`", i ? "," : "", name);
        into += fmt::format("{}`{}`", i ? "," : "", name);
        values += i ? ",?" : "?";
    }
    for (const auto& c : t.def->columns) {
        const char* filler = db::fillerFor(c);
        if (filler == nullptr || std::find(t.columns.begin(), t.columns.end(), &c) != t.columns.end()) continue;
        into += fmt::format(",`{}`", c.name);
        values += fmt::format(",{}", filler);
    }
    const std::string insert = fmt::format("INSERT INTO `{}` ({}) VALUES ({})", t.def->name, into, values);
    const char* table = t.def->name;

    // Read in chunks and inserted after each: a read waiting on the inserts
    // would hold its statement open (and show as slow in the log).
    struct Pending {
        std::string label;
        std::vector<SqlArg> args;
    };
    std::vector<Pending> chunk;
    std::int64_t maxID = 0;
    rows = 0;
    for (bool more = true; more;) {
        chunk.clear();
        auto read = sqlite::runOn(
            src,
            {idAt >= 0 ? fmt::format("SELECT {} FROM `{}` WHERE `id` > ? ORDER BY `id` LIMIT {}", select, table, kChunk)
                       : fmt::format("SELECT {} FROM `{}`", select, table),
             idAt >= 0 ? std::vector<SqlArg>{SqlArg::of(maxID)} : std::vector<SqlArg>{}, Mode::Rows,
             [&](const Row& row) -> Status {
                 Pending p;
                 p.label = idAt >= 0 ? fmt::format("row id {}", row.text(idAt))
                                     : fmt::format("row {}", rows + static_cast<std::int64_t>(chunk.size()) + 1);
                 for (std::size_t i = 0; i < t.columns.size(); ++i) {
                     const int col = static_cast<int>(i);
                     if (row.isNull(col)) {
                         p.args.push_back(SqlArg::null());
                         continue;
                     }
                     std::string v = row.text(col);
                     const char* why = unfitText(v);
                     // PostgreSQL would take words such as 'now' for a time,
                     // which the service cannot read back.
                     if (why == nullptr && t.columns[i]->kind == db::ColumnKind::Time && !parseDbTime(v)) {
                         why = "is not a time";
                     }
                     if (why != nullptr) {
                         return fail(refused(fmt::format("{} {}: the value of {} {}, which PostgreSQL cannot hold",
                                                         table, p.label, t.columns[i]->name, why)));
                     }
                     // Every value as text: PostgreSQL parses it into the
                     // column's type, so a value that does not fit is refused
                     // rather than turned into another. Only the id is shown
                     // in the statement log.
                     p.args.push_back(col == idAt ? SqlArg::of(v) : SqlArg::hidden(v));
                 }
                 if (idAt >= 0) maxID = std::max(maxID, row.integer(idAt));
                 chunk.push_back(std::move(p));
                 return {};
             }});
        if (!read) return fail(read.error());
        for (auto& p : chunk) {
            auto r = pg::runOn(dst, {insert, std::move(p.args), Mode::Exec, {}});
            if (!r) return wrapFail(fmt::format("failed to copy {} {}", table, p.label), r.error());
        }
        rows += static_cast<std::int64_t>(chunk.size());
        more = idAt >= 0 && chunk.size() == kChunk;
    }
    return maxID;
}

// Inside the open transaction: everything copied and the id sequences moved
// past the copied ids, or an error.
Status copyAll(sqlite::Conn& src, pg::Conn& dst, std::vector<SourceTable>& tables, Report& report) {
    // No instance may write while the copy runs: a row written now would
    // collide with a copied id, or make the target not empty after all.
    std::string list;
    for (const auto& t : db::schema()) list += fmt::format("{}`{}`", list.empty() ? "" : ",", t.name);
    if (auto r = pg::runOn(dst, {fmt::format("LOCK TABLE {} IN EXCLUSIVE MODE", list), {}}); !r) return fail(r.error());
    auto busy = tablesWithRows(dst);
    if (!busy) return fail(busy.error());
    if (!busy->empty()) return refuseRows(*busy);

    for (auto& t : tables) {
        TableCopy c;
        c.table = t.def->name;
        c.inSource = t.present;
        if (t.present) {
            auto maxID = copyRows(src, dst, t, c.rows);
            if (!maxID) return fail(maxID.error());
            if (hasColumn(*t.def, "id")) {
                // AUTOINCREMENT never hands out an id again, even of a deleted
                // row: the sequence goes past the highest it gave.
                const std::int64_t last = std::max(*maxID, t.sequence);
                c.nextID = last + 1;
                if (last > 0) {
                    auto r = single(dst, "SELECT setval(pg_get_serial_sequence(?, 'id'), ?)",
                                    {SqlArg::of(fmt::format("\"{}\"", c.table)), SqlArg::of(last)});
                    if (!r) return wrapFail(fmt::format("failed to move the id sequence of {}", c.table), r.error());
                }
            }
        }
        if (c.nextID == 0 && hasColumn(*t.def, "id")) c.nextID = 1;
        report.tables.push_back(std::move(c));
    }
    auto all = targetTables(dst);
    if (!all) return fail(all.error());
    for (const auto& name : *all) {
        bool ours = std::any_of(tables.begin(), tables.end(), [&](const SourceTable& t) { return name == t.def->name; });
        if (!ours) report.tables.push_back({name, 0, false, false, kPostgresOnly, 0});
    }
    return {};
}

}  // namespace

Result<Report> copyToPostgres(const std::string& sqliteFile, const std::string& databaseURL) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(sqliteFile, ec)) {
        return fail(refused(fmt::format("no SQLite file at {}", quote(sqliteFile))));
    }
    std::unique_ptr<sqlite::Conn> src;
    try {
        src = std::make_unique<sqlite::Conn>(sqliteFile, SQLite::OPEN_READONLY, sqlite::kBusyTimeoutMs);
    } catch (const std::exception& e) {
        return wrapFail("failed to open the SQLite file", Error(e.what()));
    }
    // One read transaction: every table from the same moment.
    if (auto s = sqlite::execOn(*src, "BEGIN"); !s) return wrapFail("failed to read the SQLite file", s.error());
    auto tables = inspect(*src);
    if (!tables) return fail(tables.error());

    auto dst = pg::openConnection(databaseURL);
    if (!dst) return wrapFail("failed to connect to database", dst.error());
    // Refused before the schema step, so a target with rows is not even
    // given a column.
    auto busy = tablesWithRows(**dst);
    if (!busy) return wrapFail("failed to read the target database", busy.error());
    if (!busy->empty()) return refuseRows(*busy);
    if (auto s = pg::migrate(**dst); !s) return wrapFail("failed to migrate database", s.error());

    Report report;
    auto tx = pg::Transaction::begin(**dst);
    if (!tx) return wrapFail("failed to begin the copy", tx.error());
    Status copied = copyAll(*src, **dst, *tables, report);
    if (copied) copied = tx->commit();
    if (!copied) return wrapFail("nothing was copied", copied.error());
    return report;
}

}  // namespace quillet::migrate
