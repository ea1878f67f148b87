// Connections of one engine, opened on demand up to a bound; a caller that
// finds all of them busy waits for one to come back. Both storage engines
// pool their connections with it.
//
// Thread safety: acquire, adopt and close from any thread; a leased
// connection is used by its one holder at a time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace quillet::db {

template <class Conn>
class ConnectionPool {
public:
    using Open = std::function<Result<std::unique_ptr<Conn>>()>;
    // False for a connection that must not be handed out again (one the
    // server dropped). Asked when a connection comes back and again before
    // an idle one is handed out, so one that failed meanwhile is replaced.
    using Reusable = std::function<bool(const Conn&)>;

    ConnectionPool(Open open, std::size_t maxConnections, Reusable reusable = [](const Conn&) { return true; })
        : open_(std::move(open)), reusable_(std::move(reusable)), max_(maxConnections) {}

    // A connection on loan; it goes back to the pool when the lease ends.
    class Lease {
    public:
        Lease(ConnectionPool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
        Lease(Lease&& o) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
            if (conn_) pool_->release(std::move(conn_));
        }
        Conn& operator*() const { return *conn_; }

    private:
        ConnectionPool* pool_;
        std::unique_ptr<Conn> conn_;
    };

    // Takes in a connection opened elsewhere (the schema step's).
    void adopt(std::unique_ptr<Conn> conn) {
        std::lock_guard lock(mutex_);
        ++count_;
        idle_.push_back(std::move(conn));
    }

    // "database is closed" once close has run.
    Result<Lease> acquire() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [&] { return closed_ || !idle_.empty() || count_ < max_; });
            if (closed_) return fail("database is closed", ErrorKind::Storage);
            if (idle_.empty()) break;
            auto conn = std::move(idle_.back());
            idle_.pop_back();
            lock.unlock();
            if (reusable_(*conn)) return Lease(this, std::move(conn));
            conn.reset();  // closed outside the lock; a new one is opened instead
            lock.lock();
            --count_;
        }
        ++count_;
        lock.unlock();
        auto conn = open_();
        if (!conn) {
            lock.lock();
            --count_;
            cv_.notify_one();
            return fail(conn.error());
        }
        return Lease(this, std::move(*conn));
    }

    // Closes the idle connections now and the leased ones as they come back.
    void close() {
        std::vector<std::unique_ptr<Conn>> drop;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            drop.swap(idle_);
            count_ -= drop.size();
        }
        cv_.notify_all();
    }

private:
    void release(std::unique_ptr<Conn> conn) {
        {
            std::lock_guard lock(mutex_);
            if (closed_ || !reusable_(*conn)) {
                --count_;
            } else {
                idle_.push_back(std::move(conn));
            }
        }
        // A connection that is not kept is closed here, outside the lock.
        conn.reset();
        cv_.notify_one();
    }

    const Open open_;
    const Reusable reusable_;
    const std::size_t max_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<Conn>> idle_;  // open connections not in use
    std::size_t count_ = 0;                     // idle plus leased
    bool closed_ = false;
};

}  // namespace quillet::db
