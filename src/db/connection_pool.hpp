// SQLite connections to one file, opened on demand up to a bound; a caller
// that finds all of them busy waits for one to come back.
//
// Thread safety: acquire, adopt and close from any thread; a leased
// connection is used by its one holder at a time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "db/sqlite_statement.hpp"

namespace quillet::db::sqlite {

class ConnectionPool {
public:
    // busyWaits counts the busy-handler sleeps of the pool's connections.
    ConnectionPool(std::string path, std::size_t maxConnections, std::atomic<std::uint64_t>& busyWaits)
        : path_(std::move(path)), max_(maxConnections), busyWaits_(busyWaits) {}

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
    void adopt(std::unique_ptr<Conn> conn);
    // "database is closed" once close has run.
    Result<Lease> acquire();
    // Closes the idle connections now and the leased ones as they come back.
    void close();

private:
    void release(std::unique_ptr<Conn> conn);

    const std::string path_;
    const std::size_t max_;
    std::atomic<std::uint64_t>& busyWaits_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<Conn>> idle_;  // open connections not in use
    std::size_t open_ = 0;                      // idle plus leased
    bool closed_ = false;
};

}  // namespace quillet::db::sqlite
