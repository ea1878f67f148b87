/*
 * Guards the database file around its opening: prepareFile runs before SQLite touches the path,
 * and markInstalled once the database is open and migrated. The two are tied by the marker, which
 * the second writes and the first consults when the file is missing. Writing it any earlier would
 * let a first start that failed to create the file block the next one.
 */
#include "db/sqlite/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/time.hpp"

namespace quillet::db::sqlite {
namespace {

bool plainPath(const std::string& path) {
    return !path.empty() && path != ":memory:" && !path.starts_with("file:");
}

// Uses lstat, so a symbolic link counts as present even when its target is gone. Any failure, not
// just a missing name, reads as absent.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string installedMarker(const std::string& path) { return path + ".installed"; }

Status prepareFile(const std::string& path) {
    if (!plainPath(path)) return {};
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Other failures (a folder that is not there) are the open's to report.
        if (errno != ENOENT) return {};
        const std::string marker = installedMarker(path);
        if (exists(marker)) {
            return fail(fmt::format("database file {} is missing, but this installation has run before ({} "
                                    "exists): restore the file from a backup or correct database.path; to start "
                                    "over with an empty database, remove {}",
                                    path, marker, marker),
                        ErrorKind::Storage);
        }
        // Made here first, private to the service's user: the file holds
        // the encrypted passwords and code hashes, and its journal files
        // take its mode.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);  // a failure here: the open reports what matters
        return {};
    }
    // A file left readable by an older version (or a copy made by hand).
    std::vector<std::string> tightened;
    std::string was;
    for (const std::string& f : {path, path + "-wal", path + "-shm", path + "-journal"}) {
        struct stat fs {};
        // A side file that is not there is passed over, as is one already private. The mask keeps
        // the group and other bits: 0644 leaves 044 and is tightened, 0600 leaves 0 and is
        // skipped.
        if (::stat(f.c_str(), &fs) != 0 || !S_ISREG(fs.st_mode) || (fs.st_mode & 077) == 0) continue;
        if (::chmod(f.c_str(), 0600) != 0) {
            log::warn("Warning: database file {} is open to other users (mode {:04o}) and could not be made "
                      "private: {}",
                      f, fs.st_mode & 07777, std::strerror(errno));
            // A mode that cannot be changed is only logged; the start goes on with the file as it
            // is.
            continue;
        }
        // Keeps the mode of the first file changed, which the single log line gives for the whole
        // list.
        if (was.empty()) was = fmt::format("{:04o}", fs.st_mode & 07777);
        tightened.push_back(f);
    }
    if (!tightened.empty()) {
        std::string list;
        for (const auto& f : tightened) list += (list.empty() ? "" : ", ") + f;
        log::warn("Database file {} was open to other users (mode {}): set to 0600", list, was);
    }
    return {};
}

void markInstalled(const std::string& path) {
    if (!plainPath(path)) return;
    const std::string marker = installedMarker(path);
    if (exists(marker)) return;
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Another process may have made the marker since the check above; then it exists, which is
        // all that is wanted.
        if (errno != EEXIST) {
            log::warn("Warning: cannot write {}: {}; a missing database file would not be noticed", marker,
                      std::strerror(errno));
        }
        return;
    }
    const std::string text = fmt::format(
        "The database {} was first opened here at {}.\n"
        "While this file exists, a missing database file stops the start instead of being created empty.\n"
        "Remove this file to start over with an empty database.\n",
        path, formatDbTime(Time::now()));
    // The result is ignored because prepareFile tests only that the marker exists; the text is for
    // people, and a short write does no harm.
    [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
    ::close(fd);
}

}  // namespace quillet::db::sqlite
