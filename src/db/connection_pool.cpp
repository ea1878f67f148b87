/*
 * Lends out database connections, opening new ones only while fewer than max_ exist. open_ counts
 * idle, leased and still-opening connections, and mutex_ guards it together with idle_ and
 * closed_.
 */
#include "db/connection_pool.hpp"

namespace quillet::db::sqlite {

void ConnectionPool::adopt(std::unique_ptr<Conn> conn) {
    std::lock_guard lock(mutex_);
    ++open_;
    idle_.push_back(std::move(conn));
}

Result<ConnectionPool::Lease> ConnectionPool::acquire() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return closed_ || !idle_.empty() || open_ < max_; });
    if (closed_) return fail("database is closed");
    if (!idle_.empty()) {
        auto conn = std::move(idle_.back());
        idle_.pop_back();
        return Lease(this, std::move(conn));
    }
    // The slot is taken before unlocking, so other threads cannot exceed max_ during the slow
    // open; a failed open gives it back and wakes a waiter.
    ++open_;
    lock.unlock();
    auto conn = openConnection(path_, busyWaits_);
    if (!conn) {
        lock.lock();
        --open_;
        cv_.notify_one();
        return fail(conn.error());
    }
    return Lease(this, std::move(*conn));
}

void ConnectionPool::close() {
    // Declared outside the locked block, so the idle connections are destroyed after the mutex is
    // released.
    std::vector<std::unique_ptr<Conn>> drop;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        drop.swap(idle_);
        open_ -= drop.size();
    }
    cv_.notify_all();
}

void ConnectionPool::release(std::unique_ptr<Conn> conn) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            --open_;
        } else {
            idle_.push_back(std::move(conn));
        }
    }
    // A connection released after close is closed here, outside the lock.
    conn.reset();
    cv_.notify_one();
}

}  // namespace quillet::db::sqlite
