// The SQLite file on disk before it is opened: created only on the first
// start, and kept private to the service's user.
//
// The evidence that the installation has run before is a marker file beside
// the database, "<path>.installed", written once a database was opened
// there. A missing database file with its marker present is a lost file
// (deleted, a wrong path, an unmounted disk), not a first start: it is
// refused rather than replaced by an empty one. To start over, remove the
// marker.
#pragma once

#include <string>

#include "common/error.hpp"

namespace quillet::db::sqlite {

// The marker's path for a database path.
std::string installedMarker(const std::string& path);

// Paths SQLite does not treat as a file of that name (":memory:", "file:"
// URIs, empty) are left alone. A missing file is created with mode 0600,
// unless its marker exists (then the error says what to do). An existing
// file, and its -wal, -shm and -journal beside it, open to group or others
// are set to 0600, with one line in the process log.
Status prepareFile(const std::string& path);

// Writes the marker if it is not there; a failure is logged, not returned
// (the database itself opened fine).
void markInstalled(const std::string& path);

}  // namespace quillet::db::sqlite
