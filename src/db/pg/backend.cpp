#include "db/pg/backend.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <chrono>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "db/connection_pool.hpp"
#include "db/pg/connection.hpp"
#include "db/pg/leases.hpp"
#include "db/pg/migrate.hpp"
#include "db/write_batch.hpp"

namespace quillet::db::pg {
namespace {

// Connections to the server at most, reads and writes together.
constexpr std::size_t kMaxConnections = 10;
// Processes of one installation on one database that can run at once.
constexpr int kMaxInstanceSlots = 64;
// Runs of one transaction that keeps losing to concurrent ones. Rows of
// different users conflict too (the serializable checks lock whole index
// pages), so under many instances a run may lose several times in a row.
constexpr int kMaxAttempts = 12;
// The wait before a run again doubles from the first, up to the longest;
// the waits of one write add up to about 0.5-1 s at most.
constexpr std::chrono::microseconds kFirstBackOff{1000};
constexpr std::chrono::microseconds kLongestBackOff{256000};

class ConnSession final : public Session {
public:
    explicit ConnSession(Conn& conn) : conn_(conn) {}
    Result<Outcome> run(const Statement& st) override { return runOn(conn_, st); }

private:
    Conn& conn_;
};

// Between the half and the whole of the step, so that the losers of one
// conflict do not meet again at the same moment, yet each wait still grows.
void backOff(int attempt) {
    thread_local std::minstd_rand rng{std::random_device{}()};
    const auto step = std::min(kFirstBackOff * (std::int64_t{1} << std::min(attempt, 20)), kLongestBackOff);
    std::uniform_int_distribution<std::int64_t> us(step.count() / 2, step.count());
    std::this_thread::sleep_for(std::chrono::microseconds(us(rng)));
}

// A batch on PostgreSQL: one serializable transaction, run again (after a
// growing pause) while it loses to concurrent ones, up to kMaxAttempts.
class PgBatchSteps final : public BatchSteps {
public:
    explicit PgBatchSteps(Conn& conn) : conn_(conn) {}
    ~PgBatchSteps() override {
        tx_.reset();
        conn_.retryPending = false;
    }

    Status begin(int attempt) override {
        // A lost race of any but the last run is no failure of the operation.
        conn_.retryPending = !lastTry(attempt);
        auto tx = Transaction::begin(conn_, "BEGIN ISOLATION LEVEL SERIALIZABLE");
        if (!tx) return fail(tx.error());
        tx_.emplace(std::move(*tx));
        return {};
    }
    // A success clears the connection's last SQLSTATE, which afterFailure reads.
    Status savepoint() override { return control(conn_, "SAVEPOINT write"); }
    Status release() override { return control(conn_, "RELEASE SAVEPOINT write"); }
    Result<AfterFailure> afterFailure(int attempt) override {
        if (retryable(conn_.lastState) && !lastTry(attempt)) return AfterFailure::Lost;
        if (auto s = control(conn_, "ROLLBACK TO SAVEPOINT write"); !s) return fail(s.error());
        if (auto s = control(conn_, "RELEASE SAVEPOINT write"); !s) return fail(s.error());
        return AfterFailure::Contained;
    }
    Status commit() override {
        auto s = tx_->commit();
        committed_ = s.has_value();
        return s;
    }
    bool committed() const { return committed_; }
    bool lostCommit(int attempt) override { return retryable(conn_.lastState) && !lastTry(attempt); }
    void rollback() override { tx_.reset(); }
    void pause(int attempt) override { backOff(attempt); }

private:
    static bool lastTry(int attempt) { return attempt + 1 >= kMaxAttempts; }

    Conn& conn_;
    std::optional<Transaction> tx_;  // the run's transaction, rolled back unless committed
    bool committed_ = false;
};

// The writes in one transaction, each in its own savepoint; one outcome each.
// notBegun: the first BEGIN failed, so nothing of them reached the server.
std::vector<Status> applyTogether(Conn& conn, std::vector<WriteFn>& writes, std::atomic<std::uint64_t>& commits,
                                  bool& notBegun) {
    ConnSession session(conn);
    PgBatchSteps steps(conn);
    std::vector<Status> out = applyInSavepoints(steps, session, writes, &notBegun);
    if (steps.committed()) commits.fetch_add(1, std::memory_order_relaxed);
    return out;
}

class PgBackend final : public Backend {
public:
    explicit PgBackend(std::string url)
        : url_(url),
          pool_([url = std::move(url)] { return openConnection(url); }, kMaxConnections,
                [](const Conn& c) { return c.usable(); }) {}

    void adopt(std::unique_ptr<Conn> conn) { pool_.adopt(std::move(conn)); }

    // A pooled connection is checked before use, but one can still die
    // unnoticed while idle (no notice came): a statement that fails on it
    // because the connection is gone, before anything was applied, runs
    // once more on a new one.
    Result<Outcome> read(const Statement& st) override {
        for (int attempt = 0;; ++attempt) {
            auto lease = pool_.acquire();
            if (!lease) {
                logStatement({st.where, lease.error().message(), {}, 0, expandSql(st.sql, st.args)});
                return fail(lease.error());
            }
            Conn& conn = **lease;
            const bool reused = conn.statements > 0;
            auto r = runOn(conn, st);
            if (!r && reused && attempt == 0 && conn.broken()) continue;  // the lease drops it
            return r;
        }
    }

    std::vector<Status> write(std::vector<WriteFn> writes) override {
        writes_.fetch_add(writes.size(), std::memory_order_relaxed);
        for (int attempt = 0;; ++attempt) {
            auto lease = pool_.acquire();
            if (!lease) return std::vector<Status>(writes.size(), fail(lease.error()));
            Conn& conn = **lease;
            const bool reused = conn.statements > 0;
            bool notBegun = false;
            try {
                auto out = applyTogether(conn, writes, commits_, notBegun);
                if (notBegun && reused && attempt == 0 && conn.broken()) continue;
                return out;
            } catch (const std::exception& e) {
                // The batch's transaction was rolled back on the way out.
                return std::vector<Status>(writes.size(), fail(e.what(), ErrorKind::Storage));
            }
        }
    }

    StorageCounters counters() const override { return {commits_.load(), writes_.load(), 0, 0}; }

    void close() override {
        {
            std::lock_guard lk(listenMu_);
            listener_.reset();
        }
        {
            std::lock_guard lk(instanceMu_);
            instanceLocks_.clear();
        }
        pool_.close();
    }

    // Outside write(): a lease statement is one statement on its own, and
    // a serializable transaction would only add conflicts to run again.
    Result<bool> claimLease(std::uint64_t userID, const std::string& owner, std::chrono::milliseconds ttl) override {
        auto lease = pool_.acquire();
        if (!lease) return fail(lease.error());
        return pg::claimLease(**lease, userID, owner, ttl);
    }
    Result<std::vector<std::uint64_t>> renewLeases(const std::string& owner, const std::vector<std::uint64_t>& userIDs,
                                                   std::chrono::milliseconds ttl) override {
        auto lease = pool_.acquire();
        if (!lease) return fail(lease.error());
        return pg::renewLeases(**lease, owner, userIDs, ttl);
    }
    Status releaseLease(std::uint64_t userID, const std::string& owner) override {
        auto lease = pool_.acquire();
        if (!lease) return fail(lease.error());
        return pg::releaseLease(**lease, userID, owner);
    }
    Result<LeaseExpiries> othersLeaseExpiries(const std::string& owner) override {
        auto lease = pool_.acquire();
        if (!lease) return fail(lease.error());
        return pg::othersLeaseExpiries(**lease, owner);
    }
    Result<std::string> claimInstance(const std::string& base) override {
        // Its own connection, out of the pool: the lock lasts as long as it.
        auto conn = openConnection(url_);
        if (!conn) return fail(conn.error());
        for (int slot = 0; slot < kMaxInstanceSlots; ++slot) {
            std::string id = fmt::format("{}#{}", base, slot);
            auto locked = pg::tryInstanceLock(**conn, id);
            if (!locked) return fail(locked.error());
            if (*locked) {
                std::lock_guard lk(instanceMu_);
                instanceLocks_.push_back({id, std::move(*conn)});
                return id;
            }
        }
        return fail(fmt::format("every instance id of {} is taken", base));
    }
    Result<bool> keepInstance(const std::string& id) override {
        std::lock_guard lk(instanceMu_);
        auto it = std::find_if(instanceLocks_.begin(), instanceLocks_.end(),
                               [&](const InstanceLock& l) { return l.id == id; });
        if (it == instanceLocks_.end()) return true;
        // A statement tells whether the session, and so the lock, is still there.
        if (it->conn && !it->conn->broken() && runOn(*it->conn, {"SELECT 1", {}, Mode::Rows})) return true;
        it->conn.reset();
        auto conn = openConnection(url_);
        if (!conn) return fail(conn.error());
        auto locked = pg::tryInstanceLock(**conn, id);
        if (!locked) return fail(locked.error());
        if (!*locked) return false;
        it->conn = std::move(*conn);
        return true;
    }
    Status announceProcessNow(const std::string& from) override {
        auto lease = pool_.acquire();
        if (!lease) return fail(lease.error());
        return pg::announceProcessNow(**lease, from);
    }
    Status listenProcessNow(std::function<void(const std::string&)> onRequest) override {
        std::lock_guard lk(listenMu_);
        listener_.reset();  // its thread ends here, before a new one begins
        if (onRequest) listener_ = std::make_unique<Listener>(url_, std::move(onRequest));
        return {};
    }

private:
    const std::string url_;
    std::mutex listenMu_;                 // guards listener_
    std::unique_ptr<Listener> listener_;  // set by listenProcessNow, ended by close
    // One per instance id claimed here, with the connection whose session
    // holds it (closing it frees the id; null once lost).
    struct InstanceLock {
        std::string id;
        std::unique_ptr<Conn> conn;
    };
    std::mutex instanceMu_;                     // guards instanceLocks_
    std::vector<InstanceLock> instanceLocks_;
    std::atomic<std::uint64_t> commits_{0};
    std::atomic<std::uint64_t> writes_{0};
    ConnectionPool<Conn> pool_;
};

}  // namespace

Result<std::unique_ptr<Backend>> openBackend(const std::string& url, bool expectSchema) {
    auto conn = openConnection(url);
    if (!conn) {
        logStorageMessage(std::source_location::current(),
                          fmt::format("failed to initialize database, got error {}", conn.error().message()));
        return wrapFail("failed to connect to database", conn.error());
    }
    if (expectSchema) {
        auto users = runOn(**conn, {"SELECT count(*) FROM information_schema.tables WHERE table_schema = "
                                    "current_schema() AND table_name = 'users'",
                                    {}, Mode::SingleRow, [](const Row& row) -> Status {
                                        if (row.integer(0) > 0) return {};
                                        return fail("database has none of the service's tables, but "
                                                    "database.expect_schema is set: check database.url (or restore "
                                                    "the database from a backup); to start over with an empty "
                                                    "database, remove database.expect_schema");
                                    }});
        if (!users) return fail(users.error());
    }
    if (auto s = migrate(**conn); !s) return wrapFail("failed to migrate database", s.error());
    auto backend = std::make_unique<PgBackend>(url);
    backend->adopt(std::move(*conn));
    return std::unique_ptr<Backend>(std::move(backend));
}

}  // namespace quillet::db::pg
