// The one place where libpq's calls and errors meet our code: a connection
// with its statements prepared once each (named, per connection), and one
// statement run on it with its values bound, its rows read and its entry in
// the statement log.
//
// Thread safety: a connection is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <string_view>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/error.hpp"
#include "db/backend.hpp"

struct pg_conn;

namespace quillet::db::pg {

class Conn {
public:
    explicit Conn(pg_conn* c) : c_(c) {}
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    pg_conn* handle() const { return c_; }
    // The connection failed (libpq says so, or the last error was of the
    // connection or of a server going down): it must not be used again.
    bool broken() const;
    // Not broken, as far as can be seen without a statement: anything the
    // server sent while the connection sat idle (the notice of a shutdown,
    // the end of the stream) is read first. For a connection taken from the
    // pool, so that a server restarted meanwhile costs no failed statement.
    bool usable() const;
    // The SQLSTATE of the last statement that failed; empty after a success.
    std::string lastState;
    // Set while a transaction that will be run again on a serialization
    // failure is open: such a failure is then not logged, as it is no
    // failure of the operation.
    bool retryPending = false;
    // Statement text (as translated) -> its prepared name on this connection.
    std::unordered_map<std::string, std::string> prepared;
    // Statements run on it so far; 0 for a connection just opened.
    std::uint64_t statements = 0;

private:
    pg_conn* c_;
};

// Opens a connection from a libpq connection string or URI.
Result<std::unique_ptr<Conn>> openConnection(const std::string& url);

// Runs one statement; a failed or slow one is written to the statement log.
Result<Outcome> runOn(Conn& conn, const Statement& st);

// A statement without values whose failure the caller reports
// (transaction control), logged when it fails.
Status control(Conn& conn, const char* sql, std::source_location where = std::source_location::current());

// A transaction on one connection, rolled back when it ends without a
// commit (an early return, an exception): no path leaves the connection
// inside a transaction for the next user of the pool.
class Transaction {
public:
    // Opens it with sql ("BEGIN", "BEGIN ISOLATION LEVEL SERIALIZABLE").
    static Result<Transaction> begin(Conn& conn, const char* sql = "BEGIN",
                                     std::source_location where = std::source_location::current());
    Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction() { rollback(); }

    // Ends it with its changes; a failed COMMIT ends it too, without them.
    Status commit(std::source_location where = std::source_location::current());
    // Ends it without its changes, if it is still open.
    void rollback();

private:
    explicit Transaction(Conn& conn) : conn_(&conn) {}
    Conn* conn_;  // null once ended
};

// A failure after which the whole transaction may succeed if run again.
bool retryable(const std::string& sqlState);

// An SQLSTATE that ends the connection: class 08 (connection exception),
// 57P01-57P03 (the server shuts down, crashed or cannot take connections).
bool connectionLost(const std::string& sqlState);

// A text value as it is bound: valid UTF-8 without NUL as it stands, any
// other byte (and NUL) as U+FFFD.
std::string storableText(std::string_view s);

}  // namespace quillet::db::pg
