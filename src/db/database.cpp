#include "db/database.hpp"

#include <fmt/format.h>

#include "db/backend.hpp"
#include "db/columns.hpp"
#include "db/crypto.hpp"
#include "db/pg/backend.hpp"
#include "db/read_cache.hpp"
#include "db/sqlite/backend.hpp"
#include "db/write_watch.hpp"

namespace quillet::db {

Database::Database(std::unique_ptr<Backend> backend, std::string key)
    : writeWatch_(std::make_unique<WriteWatch>()),
      backend_(std::make_unique<WatchedBackend>(std::move(backend), *writeWatch_)),
      key_(std::move(key)) {}

Database::~Database() { backend_->close(); }

Result<std::unique_ptr<Database>> Database::NewDatabase(const std::string& dsn, const std::string& secretKey) {
    return open(dsn, "", secretKey);
}

Result<std::unique_ptr<Database>> Database::open(const std::string& path, const std::string& url,
                                                 const std::string& secretKey, OpenOptions options) {
    // Refused here rather than failing later on every stored password.
    if (secretKey.size() < crypto::kKeySize) {
        return fail(fmt::format("session secret must be at least {} bytes (got {})", crypto::kKeySize,
                                secretKey.size()));
    }
    auto backend = url.empty() ? sqlite::openBackend(path) : pg::openBackend(url, options.expectSchema);
    if (!backend) return fail(backend.error());
    std::unique_ptr<Database> db(new Database(std::move(*backend), secretKey.substr(0, crypto::kKeySize)));
    if (url.empty()) db->memoryLimits_ = std::make_unique<RateLimits>();
    if (auto st = db->loadEmailSpellings(); !st) return fail(st.error());
    if (auto st = db->deriveMessageStates(); !st) return fail(st.error());
    // On SQLite this process is the file's only writer, so what it wrote is
    // what a read would find; PostgreSQL may have other instances writing.
    if (url.empty()) db->cache_ = std::make_unique<ReadCache>();
    return db;
}

Status Database::Close() {
    if (cache_) cache_->closed = true;
    backend_->close();
    return {};
}

StorageStats Database::stats() const {
    auto c = backend_->counters();
    return {c.commits, c.writes, c.readerBusyWaits, c.writerBusyWaits};
}

std::optional<quillet::Error> Database::writeFailure() const { return writeWatch_->failure(); }

Status Database::probeWrite() {
    return backend_->write1([](Session& s) -> Status {
        auto r = s.run({"INSERT INTO `installation` (`name`, `value`) VALUES ('write_check', ?) "
                        "ON CONFLICT (`name`) DO UPDATE SET `value` = excluded.`value`",
                        {timeArg(Time::now())}});
        if (!r) return fail(r.error());
        return {};
    });
}

Result<std::string> Database::encrypt(std::string_view plaintext) const { return crypto::seal(key_, plaintext); }

Result<std::string> Database::decrypt(std::string_view ciphertext) const { return crypto::open(key_, ciphertext); }

}  // namespace quillet::db
