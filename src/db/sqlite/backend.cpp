#include "db/sqlite/backend.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <fmt/format.h>

#include "common/fd.hpp"
#include "db/connection_pool.hpp"
#include "db/sqlite/group_commit.hpp"
#include "db/memory_leases.hpp"
#include "db/sqlite/file.hpp"
#include "db/sqlite/migrate.hpp"
#include "db/sqlite/statement.hpp"

namespace quillet::db::sqlite {
namespace {

// Reading connections; the writes of the process share one more (group_commit.hpp).
constexpr std::size_t kMaxConnections = 8;
// Processes that can hold an instance id on one file at once.
constexpr int kMaxInstanceSlots = 64;

// A hash that every build computes alike: the processes of two versions
// must find one installation's slots at one place.
std::uint64_t fnv1a(const std::string& text) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    return h;
}

class SQLiteBackend final : public Backend {
public:
    explicit SQLiteBackend(std::string path)
        : path_(path),
          pool_([this, path = std::move(path)] { return openConnection(path, counters_.readerBusyWaits); },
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
        std::lock_guard lk(instanceMu_);
        instanceLocks_.clear();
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
    Result<LeaseExpiries> othersLeaseExpiries(const std::string& owner) override {
        return leases_.othersExpiries(owner);
    }
    // Slots are open-file-description locks on one byte each of a file
    // beside the database: freed when the process ends, however it ends,
    // and apart for each opening, so two claims in one process differ too.
    Result<std::string> claimInstance(const std::string& base) override {
        const std::string lockPath = path_ + ".instances";
        UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd) return fail(fmt::format("failed to open {}: {}", lockPath, std::strerror(errno)));
        for (int slot = 0; slot < kMaxInstanceSlots; ++slot) {
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            // A range of slots for each installation: two whose hashes
            // meet only see each other's slots as taken.
            fl.l_start = static_cast<off_t>(fnv1a(base) % (1u << 20)) * kMaxInstanceSlots + slot;
            fl.l_len = 1;
            if (::fcntl(fd.get(), F_OFD_SETLK, &fl) == 0) {
                std::lock_guard lk(instanceMu_);
                instanceLocks_.push_back(std::move(fd));
                return fmt::format("{}#{}", base, slot);
            }
            if (errno != EAGAIN && errno != EACCES) {
                return fail(fmt::format("failed to lock {}: {}", lockPath, std::strerror(errno)));
            }
        }
        return fail(fmt::format("every instance id of {} is taken", base));
    }
    // A lock on an open file lasts as long as the process.
    Result<bool> keepInstance(const std::string&) override { return true; }
    // No other instance to reach.
    Status announceProcessNow(const std::string&) override { return {}; }
    Status listenProcessNow(std::function<void(const std::string&)>) override { return {}; }

private:
    const std::string path_;
    std::mutex instanceMu_;                // guards instanceLocks_
    std::vector<UniqueFd> instanceLocks_;  // one per instance id claimed here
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
        // What a write frees (a deleted row, the old value of a changed one)
        // is overwritten with zeros: a deleted password does not stay in
        // the file's free space. Every write goes through this connection.
        (*conn)->exec("PRAGMA secure_delete = ON");
    } catch (const std::exception& e) {
        return wrapFail("failed to connect to database", storageError(e));
    }
    backend->startWriting(std::move(*conn));
    markInstalled(path);
    return std::unique_ptr<Backend>(std::move(backend));
}

}  // namespace quillet::db::sqlite
