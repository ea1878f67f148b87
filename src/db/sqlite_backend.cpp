#include "db/sqlite_backend.hpp"

#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <sqlite3.h>

#include "db/connection_pool.hpp"
#include "db/sqlite_migrate.hpp"
#include "db/sqlite_statement.hpp"

namespace quillet::db::sqlite {
namespace {

// SQLite serialises writers on the file anyway; a handful of connections
// lets readers proceed while one writer waits for its lock.
constexpr std::size_t kMaxConnections = 8;

class ConnSession final : public Session {
public:
    explicit ConnSession(Conn& conn) : conn_(conn) {}
    Result<Outcome> run(const Statement& st) override { return runOn(conn_, st); }

private:
    Conn& conn_;  // inside the write's transaction
};

// Applies the writes in one transaction, each in a savepoint of its own, and
// commits once. A write that fails is rolled back to its savepoint and the
// others go on; one whose failure ended the whole transaction (RAISE
// ROLLBACK, a full disk) is set aside and the rest run again in a new one.
std::vector<Status> applyTogether(Conn& conn, const std::vector<WriteFn>& writes) {
    const std::size_t n = writes.size();
    std::vector<std::optional<Status>> settled(n);
    auto settleRest = [&](const quillet::Error& e) {
        for (auto& s : settled) {
            if (!s) s = fail(e);
        }
    };
    ConnSession session(conn);
    for (;;) {
        std::optional<SQLite::Transaction> tx;
        try {
            tx.emplace(conn, SQLite::TransactionBehavior::IMMEDIATE);
        } catch (const std::exception& e) {
            logStatement({std::source_location::current(), e.what(), {}, 0, "BEGIN IMMEDIATE"});
            settleRest(quillet::Error(e.what()));
            break;
        }
        bool restart = false;
        std::optional<quillet::Error> broken;  // the transaction cannot go on
        for (std::size_t i = 0; i < n && !restart && !broken; ++i) {
            if (settled[i]) continue;
            if (auto s = execOn(conn, "SAVEPOINT write"); !s) {
                broken = s.error();
                break;
            }
            Status st = writes[i](session);
            if (st) {
                if (auto s = execOn(conn, "RELEASE write"); !s) broken = s.error();
                continue;
            }
            settled[i] = std::move(st);
            if (conn.getHandle() != nullptr && sqlite3_get_autocommit(conn.getHandle()) != 0) {
                restart = true;  // the failure rolled back everything so far
                break;
            }
            if (auto s = execOn(conn, "ROLLBACK TO write"); !s) {
                restart = true;
                break;
            }
            if (auto s = execOn(conn, "RELEASE write"); !s) restart = true;
        }
        if (broken) {
            settleRest(*broken);
            break;
        }
        if (restart) continue;  // tx rolls back as it leaves the scope
        try {
            tx->commit();
        } catch (const std::exception& e) {
            logStatement({std::source_location::current(), e.what(), {}, 0, "COMMIT"});
            settleRest(quillet::Error(e.what()));
            break;
        }
        for (auto& s : settled) {
            if (!s) s = Status{};
        }
        break;
    }
    std::vector<Status> out;
    out.reserve(n);
    for (auto& s : settled) out.push_back(std::move(*s));
    return out;
}

class SQLiteBackend final : public Backend {
public:
    explicit SQLiteBackend(std::string path) : pool_(std::move(path), kMaxConnections) {}

    void adopt(std::unique_ptr<Conn> conn) { pool_.adopt(std::move(conn)); }

    Result<Outcome> read(const Statement& st) override {
        auto lease = pool_.acquire();
        if (!lease) {
            logStatement({st.where, lease.error().message(), {}, 0, expandSql(st.sql, st.args)});
            return fail(lease.error());
        }
        return runOn(**lease, st);
    }

    std::vector<Status> write(std::vector<WriteFn> writes) override {
        // Writers queue here rather than in SQLite's busy handler, whose
        // sleeps are unfair: with many worker runs committing at once some
        // writers lost every race for 5 s and their records were dropped.
        std::lock_guard writing(writeMu_);
        auto lease = pool_.acquire();
        if (!lease) {
            logStorageMessage(std::source_location::current(), lease.error().message());
            return std::vector<Status>(writes.size(), fail(lease.error()));
        }
        return applyTogether(**lease, writes);
    }

    void close() override { pool_.close(); }

private:
    ConnectionPool pool_;
    std::mutex writeMu_;  // one write at a time in this process
};

}  // namespace

Result<std::unique_ptr<Backend>> openBackend(const std::string& path) {
    auto conn = openConnection(path);
    if (!conn) {
        logStorageMessage(std::source_location::current(),
                          fmt::format("failed to initialize database, got error {}", conn.error().message()));
        return wrapFail("failed to connect to database", conn.error());
    }
    if (auto s = migrate(**conn); !s) return wrapFail("failed to migrate database", s.error());
    auto backend = std::make_unique<SQLiteBackend>(path);
    backend->adopt(std::move(*conn));
    return std::unique_ptr<Backend>(std::move(backend));
}

}  // namespace quillet::db::sqlite
