#include "db/sqlite/group_commit.hpp"

#include <optional>
#include <system_error>

#include <sqlite3.h>

#include "db/write_batch.hpp"

namespace quillet::db::sqlite {
namespace {

// Enough to share one fsync among many writers, few enough that the
// transaction's pages stay in the connection's cache until COMMIT.
constexpr std::size_t kMaxBatchWrites = 256;

class ConnSession final : public Session {
public:
    explicit ConnSession(Conn& conn) : conn_(conn) {}
    Result<Outcome> run(const Statement& st) override { return runOn(conn_, st); }

private:
    Conn& conn_;  // inside the shared transaction, in this write's savepoint
};

}  // namespace

void CommitGate::enterRead() {
    std::unique_lock lock(mu_);
    if (committing_) {
        ++waiting_;
        const std::uint64_t round = round_;
        cv_.wait(lock, [&] { return round_ != round; });
        --admitted_;
    }
    ++active_;
}

void CommitGate::leaveRead() {
    std::lock_guard lock(mu_);
    if (--active_ == 0) cv_.notify_all();
}

void CommitGate::beginCommit() {
    std::unique_lock lock(mu_);
    committing_ = true;
    // Reads let in by the previous commit run first, so none waits twice.
    cv_.wait(lock, [&] { return active_ == 0 && admitted_ == 0; });
}

void CommitGate::endCommit() {
    std::lock_guard lock(mu_);
    committing_ = false;
    ++round_;
    admitted_ += waiting_;
    waiting_ = 0;
    cv_.notify_all();
}

namespace {

// A batch on SQLite: BEGIN IMMEDIATE on the writing connection, the commit
// under the gate. A failure that ends the transaction (RAISE(ROLLBACK), a
// full disk) is no race: the others run again without the failed write.
class SQLiteBatchSteps final : public BatchSteps {
public:
    explicit SQLiteBatchSteps(Conn& conn, CommitGate& gate) : conn_(conn), gate_(gate) {}

    Status begin(int) override {
        try {
            tx_.emplace(conn_, SQLite::TransactionBehavior::IMMEDIATE);
        } catch (const std::exception& e) {
            logStatement({std::source_location::current(), e.what(), {}, 0, "BEGIN IMMEDIATE"});
            return fail(storageError(e));
        }
        return {};
    }
    Status savepoint() override { return execOn(conn_, "SAVEPOINT write"); }
    Status release() override { return execOn(conn_, "RELEASE write"); }
    Result<AfterFailure> afterFailure(int) override {
        // The failure rolled back the writes before it too.
        if (sqlite3_get_autocommit(conn_.getHandle()) != 0) return AfterFailure::Ended;
        if (!execOn(conn_, "ROLLBACK TO write") || !execOn(conn_, "RELEASE write")) return AfterFailure::Ended;
        return AfterFailure::Contained;
    }
    Status commit() override {
        try {
            CommitGate::Commit exclusive(gate_);
            tx_->commit();
        } catch (const std::exception& e) {
            logStatement({std::source_location::current(), e.what(), {}, 0, "COMMIT"});
            return fail(storageError(e));
        }
        committed_ = true;
        return {};
    }
    bool committed() const { return committed_; }
    bool lostCommit(int) override { return false; }
    // SQLiteCpp's transaction rolls back as it goes, if it is still open.
    void rollback() override { tx_.reset(); }

private:
    Conn& conn_;
    CommitGate& gate_;
    std::optional<SQLite::Transaction> tx_;  // the run's transaction, rolled back unless committed
    bool committed_ = false;
};

}  // namespace

std::vector<Status> applyTogether(Conn& conn, std::vector<WriteFn>& writes, CommitGate& gate, Counters& counters) {
    ConnSession session(conn);
    SQLiteBatchSteps steps(conn, gate);
    std::vector<Status> out = applyInSavepoints(steps, session, writes);
    if (steps.committed()) counters.commits.fetch_add(1, std::memory_order_relaxed);
    return out;
}

void GroupCommitter::leadNext(std::unique_lock<std::mutex>& lock) {
    leading_ = true;
    std::vector<Pending*> batch;
    std::size_t count = 0;
    while (!queue_.empty() && (batch.empty() || count + queue_.front()->writes.size() <= kMaxBatchWrites)) {
        Pending* p = queue_.front();
        count += p->writes.size();
        counters_.queued.fetch_sub(p->writes.size());
        if (p->later) --laterQueued_;
        batch.push_back(p);
        queue_.pop_front();
    }
    const bool closed = closed_;
    lock.unlock();
    lead(batch, closed);
    for (Pending* p : batch) {
        if (!p->settled) continue;
        try {
            p->settled(p->results);
        } catch (...) {
            // Documented not to throw; nothing may stop the others' wake-up.
        }
    }
    lock.lock();
    for (Pending* p : batch) p->done = true;
    leading_ = false;
    cv_.notify_all();
    if (laterQueued_ > 0) flushCv_.notify_one();
}

std::vector<Status> GroupCommitter::submit(std::vector<WriteFn> writes) {
    Pending mine{std::move(writes), {}, false, false, {}};
    std::unique_lock lock(mu_);
    queue_.push_back(&mine);
    counters_.queued.fetch_add(mine.writes.size());
    while (!mine.done) {
        if (leading_) {
            cv_.wait(lock);
            continue;
        }
        leadNext(lock);
    }
    return std::move(mine.results);
}

class GroupCommitter::Later final : public PendingWrites {
public:
    Later(GroupCommitter& owner, std::vector<WriteFn> writes, Backend::Settled settled)
        : owner_(owner), pending_{std::move(writes), {}, false, true, std::move(settled)} {}
    ~Later() override { (void)wait(); }

    std::vector<Status> wait() override {
        std::unique_lock lock(owner_.mu_);
        owner_.cv_.wait(lock, [&] { return pending_.done; });
        return std::move(pending_.results);
    }

private:
    friend class GroupCommitter;
    GroupCommitter& owner_;
    Pending pending_;  // in the queue until done
};

std::unique_ptr<PendingWrites> GroupCommitter::submitLater(std::vector<WriteFn> writes, Backend::Settled settled) {
    auto later = std::make_unique<Later>(*this, std::move(writes), std::move(settled));
    std::unique_lock lock(mu_);
    if (!flusher_.joinable() && !closed_) {
        try {
            flusher_ = std::thread([this] { flush(); });
        } catch (const std::system_error&) {
            // No thread to be had: this caller leads, as submit would.
            std::vector<WriteFn> again = std::move(later->pending_.writes);
            Backend::Settled then = std::move(later->pending_.settled);
            later->pending_.done = true;  // never queued
            lock.unlock();
            auto out = submit(std::move(again));
            if (then) then(out);
            return std::make_unique<SettledWrites>(std::move(out));
        }
    }
    queue_.push_back(&later->pending_);
    counters_.queued.fetch_add(later->pending_.writes.size());
    if (flusher_.joinable()) {
        ++laterQueued_;
    } else {
        // Closed: no background leader any more; settled here, as closed.
        later->pending_.later = false;
        while (!later->pending_.done) {
            if (leading_) {
                cv_.wait(lock);
                continue;
            }
            leadNext(lock);
        }
    }
    const bool wake = later->pending_.later && !leading_;
    lock.unlock();
    // Woken outside the lock, so that it does not wake only to wait for it.
    if (wake) flushCv_.notify_one();
    return later;
}

void GroupCommitter::flush() {
    std::unique_lock lock(mu_);
    for (;;) {
        flushCv_.wait(lock, [&] { return (laterQueued_ > 0 && !leading_) || (closed_ && laterQueued_ == 0); });
        if (laterQueued_ == 0) return;  // closed, and nothing of ours left
        leadNext(lock);
    }
}

void GroupCommitter::lead(std::vector<Pending*>& batch, bool closed) {
    std::vector<WriteFn> all;
    for (Pending* p : batch) {
        for (auto& w : p->writes) all.push_back(std::move(w));
    }
    std::vector<Status> results;
    if (closed) {
        results.assign(all.size(), fail("database is closed", ErrorKind::Storage));
    } else {
        counters_.writes.fetch_add(all.size(), std::memory_order_relaxed);
        try {
            results = applyTogether(*conn_, all, gate_, counters_);
        } catch (const std::exception& e) {
            // Out of memory, say: the callers get the failure, and the next
            // leader finds the connection outside any transaction.
            results.assign(all.size(), fail(e.what(), ErrorKind::Storage));
        }
    }
    std::size_t next = 0;
    for (Pending* p : batch) {
        p->results.assign(std::make_move_iterator(results.begin() + next),
                          std::make_move_iterator(results.begin() + next + p->writes.size()));
        next += p->writes.size();
    }
}

void GroupCommitter::close() {
    std::unique_ptr<Conn> drop;
    std::thread flusher;
    {
        std::unique_lock lock(mu_);
        closed_ = true;
        flushCv_.notify_one();
        flusher = std::move(flusher_);
    }
    // The writes it still holds are settled (as closed) before it ends.
    if (flusher.joinable()) flusher.join();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !leading_; });
    drop = std::move(conn_);
}

}  // namespace quillet::db::sqlite
