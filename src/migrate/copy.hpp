// Moving an installation from its SQLite file to PostgreSQL: every row of
// the service's tables copied in one transaction into a database that holds
// none, ids, times and stored (encrypted) passwords as they are (times as
// the instants they are, to the microsecond, in timestamptz columns), and
// each table's id sequence moved past the ids copied.
//
// The SQLite file is only read. The target's tables are created or
// completed by the service's own schema step first; a target with any row
// in any of them is refused before anything is changed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace quillet::migrate {

struct TableCopy {
    std::string table;
    std::int64_t rows = 0;      // rows copied
    bool inSource = true;       // false: the file predates the table
    bool copied = true;         // false: its rows are not carried over (see why)
    std::string why;            // why not, for the report
    std::int64_t nextID = 0;    // the id the next new row gets; 0: no id column
};

struct Report {
    // The service's tables in the order of the schema, then the target's
    // others (PostgreSQL's own, such as the mailbox leases: not copied).
    std::vector<TableCopy> tables;
};

// Fails with ErrorKind::Invalid when the input is refused (no such file,
// tables or columns this version does not know, a non-empty target, a
// value PostgreSQL cannot hold). A non-empty target is left as it was; on
// any other failure the target holds no row.
Result<Report> copyToPostgres(const std::string& sqliteFile, const std::string& databaseURL);

}  // namespace quillet::migrate
