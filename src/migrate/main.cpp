// quillet-migrate SQLITE_FILE DATABASE_URL: moves an installation from its
// SQLite file to an empty PostgreSQL database (migrate/copy.hpp). Run it
// with the service stopped; the instances then start with database.url set.
//
// Exit status 0 when everything was copied, 1 when nothing was, 2 for a
// wrong command line. The connection string may hold a password: it is
// never printed.

#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/text.hpp"
#include "migrate/copy.hpp"

namespace {

constexpr const char* kUsage =
    "usage: quillet-migrate SQLITE_FILE DATABASE_URL\n"
    "\n"
    "Copies the service's SQLite database file into an empty PostgreSQL database\n"
    "(a libpq connection string or URI, as database.url takes it) in one\n"
    "transaction: ids, times and the encrypted mailbox passwords as they are.\n"
    "The tables are created or completed first, as the service does at start.\n"
    "A database that holds any row of the service's tables is refused.\n"
    "The SQLite file is only read. Stop the service before running it.\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc != 3 || std::string_view(argv[1]).empty() || std::string_view(argv[2]).empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    auto report = quillet::migrate::copyToPostgres(argv[1], argv[2]);
    if (!report) {
        std::fflush(stdout);
        fmt::print(stderr, "quillet-migrate: {}\n", report.error().message());
        return 1;
    }
    fmt::print("quillet-migrate: copied in one transaction:\n");
    for (const auto& t : report->tables) {
        std::string what;
        if (!t.copied) {
            what = fmt::format("not copied ({})", t.why);
        } else if (!t.inSource) {
            what = "not in the SQLite file (created empty)";
        } else {
            what = quillet::countText(t.rows, "row");
        }
        if (t.nextID > 0 && t.copied) what += fmt::format(", next id {}", t.nextID);
        fmt::print("  {:<18} {}\n", t.table, what);
    }
    return 0;
}
