#include "db/sqlite_backend.hpp"
#include <fmt/format.h>

#include "db/connection_pool.hpp"
#include "db/group_commit.hpp"
#include "db/memory_leases.hpp"
#include "db/sqlite_file.hpp"
#include "db/sqlite_migrate.hpp"
#include "db/sqlite_statement.hpp"

namespace quillet::db::sqlite {
namespace {

// Reading connections; the writes of the process share one more (group_commit.hpp).
constexpr std::size_t kMaxConnections = 8;

class SQLiteBackend final : public Backend {
public:
    explicit SQLiteBackend(std::string path)
        : pool_([this, path = std::move(path)] { return openConnection(path, counters_.readerBusyWaits); },
                kMaxConnections) {}

    // The schema step's connection becomes the one that writes.
    void startWriting(std::unique_ptr<Conn> writer) {
        committer_ = std::make_unique<GroupCommitter>(std::move(writer), gate_, counters_);
    }

    std::atomic<std::uint64_t>& writerBusyWaits() { return counters_.writerBusyWaits; }

    Result<Outcome> read(const Statement& st) override {
        // Before the lease: opening a connection reads the schema, which
        // takes the file's shared lock too.
        CommitGate::Read reading(gate_);
        auto lease = pool_.acquire();
        if (!lease) {
            logStatement({st.where, lease.error().message(), {}, 0, expandSql(st.sql, st.args)});
            return fail(lease.error());
        }
        return runOn(**lease, st);
    }

    std::vector<Status> write(std::vector<WriteFn> writes) override {
        // Writers queue in the process rather than in SQLite's busy handler,
        // whose sleeps are unfair: with many worker runs committing at once
        // some writers lost every race for 5 s and their records were dropped.
        return committer_->submit(std::move(writes));
    }

    std::unique_ptr<PendingWrites> writeLater(std::vector<WriteFn> writes, Settled settled) override {
        return committer_->submitLater(std::move(writes), std::move(settled));
    }

    StorageCounters counters() const override {
        return {counters_.commits.load(), counters_.writes.load(), counters_.readerBusyWaits.load(),
                counters_.writerBusyWaits.load()};
    }

    void close() override {
        committer_->close();
        pool_.close();
    }

    // One process uses the file, so its leases need no row: the process's
    // own rule (a mailbox with a run queued or going is left out) is all
    // there is to keep, and nothing is written for it.
    Result<bool> claimLease(std::uint64_t userID, const std::string& owner, std::chrono::milliseconds ttl) override {
        return leases_.claim(userID, owner, ttl);
    }
    Result<std::vector<std::uint64_t>> renewLeases(const std::string& owner, const std::vector<std::uint64_t>& userIDs,
                                                   std::chrono::milliseconds ttl) override {
        return leases_.renew(owner, userIDs, ttl);
    }
    Status releaseLease(std::uint64_t userID, const std::string& owner) override {
        leases_.release(userID, owner);
        return {};
    }
    // No other instance to reach.
    Status announceProcessNow(const std::string&) override { return {}; }
    Status listenProcessNow(std::function<void(const std::string&)>) override { return {}; }

private:
    MemoryLeases leases_;
    Counters counters_;  // first: the connections below count into it
    CommitGate gate_;
    ConnectionPool<Conn> pool_;
    std::unique_ptr<GroupCommitter> committer_;
};

}  // namespace

Result<std::unique_ptr<Backend>> openBackend(const std::string& path) {
    if (auto s = prepareFile(path); !s) return fail(s.error());
    auto backend = std::make_unique<SQLiteBackend>(path);
    auto conn = openConnection(path, backend->writerBusyWaits());
    if (!conn) {
        logStorageMessage(std::source_location::current(),
                          fmt::format("failed to initialize database, got error {}", conn.error().message()));
        return wrapFail("failed to connect to database", conn.error());
    }
    if (auto s = migrate(**conn); !s) return wrapFail("failed to migrate database", s.error());
    try {
        // The shared transaction must keep its pages to itself until COMMIT:
        // spilling them early would take the exclusive lock outside the gate.
        (*conn)->exec("PRAGMA cache_spill = OFF");
    } catch (const std::exception& e) {
        return wrapFail("failed to connect to database", storageError(e));
    }
    backend->startWriting(std::move(*conn));
    markInstalled(path);
    return std::unique_ptr<Backend>(std::move(backend));
}

}  // namespace quillet::db::sqlite
