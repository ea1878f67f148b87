// The tables of the database as data: columns with their declarations,
// foreign keys and indexes, in the order they are created. The schema step
// of each engine creates what is missing from this description.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillet::db {

// What a column holds. Each engine stores a kind in its own type: on
// SQLite the declaration's type word as written (so a file keeps the
// declarations it always had), on PostgreSQL bigint, boolean, timestamptz
// and text (pg/dialect.hpp). Values pass between our code and either
// engine alike (columns.hpp): integers, booleans as 1 and 0, times as
// local-time text.
enum class ColumnKind { Integer, Boolean, Time, Text, Unknown };

// The kind a declaration's type word names: integer, numeric or boolean
// (true/false), datetime, text; Unknown for any other word, which the
// schema step refuses.
ColumnKind kindOfDecl(std::string_view decl);

struct ColumnDef {
    const char* name;
    // The declaration in SQLite's words, as written after the name
    // ("datetime", "integer NOT NULL DEFAULT 0").
    const char* decl;
    // Read from decl's type word; a new column declared the usual way has
    // the right type on both engines without saying more.
    ColumnKind kind = kindOfDecl(decl);
};

struct IndexColumn {
    const char* name;
    bool descending = false;
};

struct IndexDef {
    const char* name;
    bool unique;
    std::vector<IndexColumn> columns;
};

struct ForeignKeyDef {
    const char* name;
    const char* column;
    const char* refTable;
    const char* refColumn;
};

struct TableDef {
    const char* name;
    std::vector<ColumnDef> columns;
    std::vector<ForeignKeyDef> foreignKeys;
    std::vector<IndexDef> indexes;
};

// users, mailbox_settings, processed_emails, in this order.
const std::vector<TableDef>& schema();

// mailbox_leases: which instance works on a mailbox, until when. Kept on
// PostgreSQL only, where several instances share the database; an SQLite
// file has one process, whose leases live in its memory.
const TableDef& leaseTable();

// rate_limit_hits: one row per hit of a sign-in rate limit, until it leaves
// the limit's window. Kept on PostgreSQL only, where the instances sharing
// the database count into it; a process alone on an SQLite file counts in
// its memory.
const TableDef& rateLimitTable();

// runs_under_way: the mailboxes whose run is going, noted before it
// begins and forgotten when it ends, so that a row found at start is a run
// the process stopped in the middle of. Kept on both engines.
const TableDef& runsUnderWayTable();

// CREATE [UNIQUE] INDEX of one of t's indexes, in the dialect every query is
// written in.
std::string createIndexSql(const TableDef& t, const IndexDef& i);
// The value old rows take when c is added to a table that has rows: '',
// 0, false or the zero time for a NOT NULL column without default, else
// null (none is needed).
const char* fillerFor(const ColumnDef& c);

}  // namespace quillet::db
