// What the queries of the Database need from a storage engine, and nothing
// more: one-statement reads, and writes that are applied whole or not at
// all and durable when they return. The queries (users.cpp,
// mailbox_settings.cpp, processed_emails.cpp) are written against this
// interface only; an engine (sqlite/backend.hpp, pg/backend.hpp) supplies
// the connections, the schema step, the statement log and the locking.
//
// Thread safety: every Backend serves any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "db/lease_expiries.hpp"
#include "db/statement_log.hpp"

namespace quillet::db {

// One result row while its statement runs; valid only inside the callback.
class Row {
public:
    virtual ~Row() = default;
    virtual bool isNull(int i) const = 0;
    virtual std::string text(int i) const = 0;  // NULL reads as empty text
    virtual std::int64_t integer(int i) const = 0;
    virtual std::string name(int i) const = 0;  // the result column's name
};

using RowFn = std::function<Status(const Row&)>;

enum class Mode {
    Exec,       // no result rows; rows = changed rows
    Rows,       // every result row goes to the callback
    SingleRow,  // the first row only; none is "record not found"
};

struct Outcome {
    std::int64_t rows = 0;
    std::int64_t lastId = 0;  // row id of the last insert (Exec)
};

// One statement with its bound values; where is the storage operation that
// issued it, for the statement log.
struct Statement {
    std::string sql;
    std::vector<SqlArg> args;
    Mode mode = Mode::Exec;
    RowFn onRow = {};
    std::source_location where = std::source_location::current();
};

// Runs the statements of one write, inside that write's atomic unit.
class Session {
public:
    virtual ~Session() = default;
    virtual Result<Outcome> run(const Statement& st) = 0;
};

// One write: its statements take effect together or not at all. A write
// that returns an error leaves no change behind. An engine may run a write
// again before it commits, so a write sets what it reports back rather than
// adding to it.
using WriteFn = std::function<Status(Session&)>;

// Writes handed over without waiting: wait() returns their outcomes, one
// per write in order, once they are durable or have failed. Destroying it
// waits as wait() does, so what the writes refer to may go right after.
class PendingWrites {
public:
    virtual ~PendingWrites() = default;
    // Only the first call has the outcomes; later ones return none.
    virtual std::vector<Status> wait() = 0;
};

// What the engine has done since it opened, for benchmarks and tests.
struct StorageCounters {
    std::uint64_t commits = 0;
    std::uint64_t writes = 0;
    std::uint64_t readerBusyWaits = 0;  // a reader slept waiting for a lock
    std::uint64_t writerBusyWaits = 0;  // the writer did
};

class Backend {
public:
    virtual ~Backend() = default;

    // One statement that changes nothing.
    virtual Result<Outcome> read(const Statement& st) = 0;

    // Applies the writes, each whole or not at all, and returns once they
    // are durable: one outcome per write, in order. Writes given together
    // go to disk in the same commit; one that fails leaves the others be.
    virtual std::vector<Status> write(std::vector<WriteFn> writes) = 0;

    // The same as write, but returns at once; the writes go to disk in
    // the order given, after those handed over before them. What they
    // refer to must live until the outcome is taken. settled, when given,
    // is called with the outcomes as soon as they are known, on whichever
    // thread committed them, before wait() returns; it must not throw or
    // write. An engine without a way to commit in the background writes
    // them here and now.
    using Settled = std::function<void(const std::vector<Status>&)>;
    virtual std::unique_ptr<PendingWrites> writeLater(std::vector<WriteFn> writes, Settled settled = {});

    virtual StorageCounters counters() const = 0;

    // Ends every connection; later calls fail with "database is closed".
    virtual void close() = 0;

    // Mailbox leases: which instance of the service may work on a mailbox.
    // A lease is the owner's until its expiry (ttl from the claim or the
    // last renewal, on the engine's clock) and anyone's after it. Each call
    // is one statement, durable when it returns, outside any write.
    //
    // True when the mailbox is now the owner's: free, expired, or its
    // already; false when another owner holds it.
    virtual Result<bool> claimLease(std::uint64_t userID, const std::string& owner,
                                    std::chrono::milliseconds ttl) = 0;
    // Pushes the expiry of the owner's leases on these mailboxes ttl ahead;
    // returns the mailboxes still the owner's (the others were taken).
    virtual Result<std::vector<std::uint64_t>> renewLeases(const std::string& owner,
                                                           const std::vector<std::uint64_t>& userIDs,
                                                           std::chrono::milliseconds ttl) = 0;
    // Frees the mailbox at once, if it is still the owner's.
    virtual Status releaseLease(std::uint64_t userID, const std::string& owner) = 0;
    // Leases of owners other than owner: the ones run out, and the time
    // until the next one does.
    virtual Result<LeaseExpiries> othersLeaseExpiries(const std::string& owner) = 0;
    // The first of base#0, base#1 ... that no running process holds,
    // held by this backend until close.
    virtual Result<std::string> claimInstance(const std::string& base) = 0;
    // Whether this backend still holds id (claimed here): true, after
    // taking it again if its hold was lost with a connection; false when
    // another process took it meanwhile.
    virtual Result<bool> keepInstance(const std::string& id) = 0;

    // Process-now requests between instances on one database: announce
    // reaches every listener of every instance (from names the sender);
    // listen calls onRequest, on a thread of the engine's, for each one
    // until close or the next listen (an empty onRequest: none), and once
    // it returns no earlier onRequest is running or called again. An engine
    // only one process can use has nobody to reach.
    virtual Status announceProcessNow(const std::string& from) = 0;
    virtual Status listenProcessNow(std::function<void(const std::string& from)> onRequest) = 0;

    // One write and its outcome.
    Status write1(WriteFn w) {
        std::vector<WriteFn> one;
        one.push_back(std::move(w));
        return std::move(write(std::move(one)).front());
    }
};

// Outcomes known already.
class SettledWrites final : public PendingWrites {
public:
    explicit SettledWrites(std::vector<Status> outcomes) : outcomes_(std::move(outcomes)) {}
    std::vector<Status> wait() override { return std::move(outcomes_); }

private:
    std::vector<Status> outcomes_;
};

inline std::unique_ptr<PendingWrites> Backend::writeLater(std::vector<WriteFn> writes, Settled settled) {
    auto out = write(std::move(writes));
    if (settled) settled(out);
    return std::make_unique<SettledWrites>(std::move(out));
}

}  // namespace quillet::db
