// The tables of the database as data: columns with their declarations,
// foreign keys and indexes, in the order they are created. The schema step
// of each engine creates what is missing from this description.
#pragma once

#include <string_view>
#include <vector>

namespace quillet::db {

struct ColumnDef {
    const char* name;
    const char* decl;  // the declaration as written after the name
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

}  // namespace quillet::db
