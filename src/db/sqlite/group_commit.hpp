// How the threads of this process share SQLite's one file lock.
//
// Writes: every write of every thread goes through one GroupCommitter. The
// first writer to arrive while no commit is running leads: it takes every
// write queued so far, applies them in one transaction (each in a savepoint
// of its own, so one refused statement rolls back only its own write),
// commits once and wakes their callers. Writers that arrive meanwhile queue
// for the next commit, so under load one fsync serves many writes, and each
// caller still returns only when its write is durable or has failed.
//
// Writes handed over without waiting (submitLater) queue the same way; when
// no caller is there to lead, one background thread of the committer does,
// so a worker run can go on to its next message while the last one's
// record is committed.
//
// Reads: in the rollback journal a commit holds the file exclusively, and a
// reader meeting it would sleep in SQLite's busy handler in growing steps.
// The CommitGate makes in-process readers wait on a condition variable for
// the commit instead, and the commit wait for the reads already running.
//
// Thread safety: both are shared by all threads; the writer connection is
// only ever used by the current leader.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "db/backend.hpp"
#include "db/sqlite/statement.hpp"

namespace quillet::db::sqlite {

// Counters of the engine, for benchmarks and tests.
struct Counters {
    std::atomic<std::uint64_t> commits{0};
    std::atomic<std::uint64_t> writes{0};
    std::atomic<std::uint64_t> readerBusyWaits{0};  // sleeps in the busy handler of a reading connection
    std::atomic<std::uint64_t> writerBusyWaits{0};  // the same for the writing connection
    std::atomic<std::size_t> queued{0};             // writes waiting for a leader now
};

class CommitGate {
public:
    // Held around one read statement.
    class Read {
    public:
        explicit Read(CommitGate& g) : g_(g) { g_.enterRead(); }
        ~Read() { g_.leaveRead(); }
        Read(const Read&) = delete;
        Read& operator=(const Read&) = delete;

    private:
        CommitGate& g_;
    };

    // Held around COMMIT: no in-process read runs meanwhile.
    class Commit {
    public:
        explicit Commit(CommitGate& g) : g_(g) { g_.beginCommit(); }
        ~Commit() { g_.endCommit(); }
        Commit(const Commit&) = delete;
        Commit& operator=(const Commit&) = delete;

    private:
        CommitGate& g_;
    };

private:
    void enterRead();
    void leaveRead();
    void beginCommit();
    void endCommit();

    std::mutex mu_;
    std::condition_variable cv_;
    bool committing_ = false;
    std::uint64_t round_ = 0;    // commits ended so far
    std::size_t active_ = 0;     // reads running
    std::size_t waiting_ = 0;    // reads waiting for the running commit
    std::size_t admitted_ = 0;   // reads let in by the last commit's end, not yet running
};

// Applies the writes in one transaction, each in its own savepoint, and
// commits once under the gate; one outcome per write. A write whose failure
// ends the whole transaction (RAISE(ROLLBACK), a full disk) is set aside and
// the others run again in a new one, so writes must not depend on an earlier
// run of themselves.
std::vector<Status> applyTogether(Conn& conn, std::vector<WriteFn>& writes, CommitGate& gate, Counters& counters);

class GroupCommitter {
public:
    GroupCommitter(std::unique_ptr<Conn> conn, CommitGate& gate, Counters& counters)
        : conn_(std::move(conn)), gate_(gate), counters_(counters) {}

    ~GroupCommitter() { close(); }
    GroupCommitter(const GroupCommitter&) = delete;
    GroupCommitter& operator=(const GroupCommitter&) = delete;

    // Returns when the writes are durable or have failed, one outcome each.
    std::vector<Status> submit(std::vector<WriteFn> writes);

    // Queues the writes and returns at once; their outcomes come from the
    // handle's wait(). Queued writes are committed in the order they came,
    // whichever way they were handed over.
    // settled (optional) gets the outcomes on the committing thread first.
    std::unique_ptr<PendingWrites> submitLater(std::vector<WriteFn> writes, Backend::Settled settled = {});

    // Waits for the running commit and the writes handed over without
    // waiting, then closes the connection; later writes fail with
    // "database is closed".
    void close();

private:
    struct Pending {
        std::vector<WriteFn> writes;
        std::vector<Status> results;
        bool done = false;
        bool later = false;  // handed over by submitLater: nobody waits to lead it
        Backend::Settled settled;  // called with the results before done is set
    };
    class Later;

    // Takes the queued writes (up to the batch bound), applies them with
    // the lock released and wakes their callers. Called with leading_ false.
    void leadNext(std::unique_lock<std::mutex>& lock);
    void lead(std::vector<Pending*>& batch, bool closed);
    // The background leader: runs while writes handed over later wait.
    void flush();

    std::unique_ptr<Conn> conn_;  // the one writing connection, used by the leader only
    CommitGate& gate_;
    Counters& counters_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Pending*> queue_;  // writes waiting for a leader
    bool leading_ = false;        // a leader is applying a batch
    bool closed_ = false;
    std::size_t laterQueued_ = 0;  // queued entries from submitLater
    std::thread flusher_;          // started by the first submitLater
    std::condition_variable flushCv_;  // wakes the background leader
};

}  // namespace quillet::db::sqlite
