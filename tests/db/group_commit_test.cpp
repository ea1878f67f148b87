// Writes of many threads sharing commits, and reads beside them.
#include "db/sqlite/group_commit.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/database.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace quillet::db {
namespace {

using namespace std::chrono_literals;

// Runs the command in a separate sqlite3 process, so it sees what has been committed to the file
// and nothing held in an open transaction. Newlines are stripped from the end alone: one value
// compares as plain text, while several rows keep the breaks between them. A failed command fails
// the test but still returns its output.
std::string sqlite3(const std::string& file, const std::string& command) {
    std::string out;
    int rc = test::run({"sqlite3", "-batch", file, command}, &out);
    EXPECT_EQ(rc, 0) << command << "\n" << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// A commit of `lead` held open, from a thread of its own, until release():
// writes submitted meanwhile queue behind it.
class HeldCommit {
public:
    // Returns once `lead` is being run by the committer, so whatever the caller submits next comes
    // after it. The committer is held by reference and must outlive this object.
    HeldCommit(sqlite::GroupCommitter& committer, WriteFn lead) {
        // Set before the thread starts, because the write reads it from there without a lock.
        released_ = go_.get_future().share();
        leader_ = std::thread([this, &committer, lead = std::move(lead)] {
            std::vector<WriteFn> w;
            // `lead` lives in the thread's own closure, which stays alive while submit() blocks.
            // The write can be run once: a second set_value() on the same promise would throw, so
            // `lead` must not be one that makes its batch run again.
            w.push_back([this, &lead](Session& s) -> Status {
                inside_.set_value();
                // Blocking inside the write keeps the committer from getting past it, and so from
                // finishing this commit.
                released_.wait();
                return lead(s);
            });
            EXPECT_TRUE(committer.submit(std::move(w))[0]);
        });
        inside_.get_future().wait();
    }
    // Releases on every way out of a test, including an early return from an ASSERT. A thread
    // still joinable when destroyed would end the process.
    ~HeldCommit() { release(); }
    HeldCommit(const HeldCommit&) = delete;
    HeldCommit& operator=(const HeldCommit&) = delete;

    void release() {
        // A joined thread marks the commit as already released, so a call by hand followed by the
        // destructor's is harmless; without this, the second set_value() would throw.
        if (!leader_.joinable()) return;
        go_.set_value();
        leader_.join();
    }

private:
    // Fulfilled by the leader thread when its write starts; `go_` runs the other way, from
    // release() to that write.
    std::promise<void> inside_;
    std::promise<void> go_;
    std::shared_future<void> released_;
    std::thread leader_;
};

// A committer over a one-column table whose triggers refuse some values in
// each of SQLite's ways.
struct CommitterFixture {
    CommitterFixture() {
        // The schema is made from outside before the committer's connection opens, so it adds
        // nothing to `counters`. The row 'dup' is there for a later insert to collide with, and
        // therefore shows up in each expected values().
        sqlite3(path,
                "CREATE TABLE t (v text NOT NULL UNIQUE);"
                "INSERT INTO t VALUES ('dup');"
                "CREATE TRIGGER t_abort BEFORE INSERT ON t WHEN NEW.v = 'abort' "
                "BEGIN SELECT RAISE(ABORT, 'refused by abort'); END;"
                "CREATE TRIGGER t_fail BEFORE INSERT ON t WHEN NEW.v = 'fail' "
                "BEGIN SELECT RAISE(FAIL, 'refused by fail'); END;"
                "CREATE TRIGGER t_rollback BEFORE INSERT ON t WHEN NEW.v = 'rollback' "
                "BEGIN SELECT RAISE(ROLLBACK, 'refused by rollback'); END;");
        auto conn = sqlite::openConnection(path, counters.writerBusyWaits);
        EXPECT_TRUE(conn) << conn.error().message();
        committer = std::make_unique<sqlite::GroupCommitter>(std::move(*conn), gate, counters);
    }

    // The inner query sorts, because threads reach the queue in no fixed order and the expected
    // text must not depend on it.
    std::string values() { return sqlite3(path, "SELECT group_concat(v, ',') FROM (SELECT v FROM t ORDER BY v)"); }

    // Runs the writes, each from a thread of its own, queued behind a commit
    // that is held open until all of them wait: they form one batch.
    std::vector<Status> behindOneCommit(std::vector<WriteFn> writes) {
        // Accounts for one commit and for the row 'lead' in what the callers then check.
        HeldCommit held(*committer, insert("lead"));
        std::vector<Status> results(writes.size());
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < writes.size(); ++i) {
            // `i` is copied because the loop moves on while the thread runs. Each thread touches
            // its own element of `writes` and `results`, so neither needs a lock, and results[i]
            // belongs to writes[i] whatever the order in the queue.
            threads.emplace_back([&, i] {
                std::vector<WriteFn> one;
                one.push_back(std::move(writes[i]));
                results[i] = std::move(committer->submit(std::move(one))[0]);
            });
        }
        // The wait is bounded so that a write that never queues shows up as a failed check below,
        // not as a hanging test.
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (counters.queued.load() < writes.size() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        // The held write is no longer counted as queued: with twelve writes the expected number is
        // 12, not 13.
        EXPECT_EQ(counters.queued.load(), writes.size());
        // Must come before the joins: the threads sit in submit() until the held commit is over.
        held.release();
        for (auto& t : threads) t.join();
        return results;
    }

    // Builds one statement for all values, so a refusal at the second row comes after the first
    // was written: {"x-kept?", "fail"} gives VALUES (?),(?) with two arguments. The text "NULL"
    // stands for an SQL NULL. The list must not be empty, or the statement would end at VALUES.
    static WriteFn insert(std::vector<std::string> vs) {
        // Holds its own copy of the values and changes nothing in it, so the same write can run
        // again after a rollback of the shared transaction.
        return [vs](Session& s) -> Status {
            std::string sql = "INSERT INTO t (v) VALUES ";
            std::vector<SqlArg> args;
            for (const auto& v : vs) {
                // An empty `args` means the first value, so the placeholder has to be added before
                // the argument.
                sql += args.empty() ? "(?)" : ",(?)";
                args.push_back(v == "NULL" ? SqlArg::null() : SqlArg::of(v));
            }
            auto r = s.run({sql, args});
            if (!r) return fail(r.error());
            return {};
        };
    }
    static WriteFn insert(std::string v) { return insert(std::vector<std::string>{std::move(v)}); }

    // Declaration order matters: `path` is made from `dir`, and the committer, declared last, is
    // destroyed first, while the gate, the counters and the directory still exist.
    test::TempDir dir;
    std::string path = dir.file("g.db");
    sqlite::Counters counters;
    sqlite::CommitGate gate;
    std::unique_ptr<sqlite::GroupCommitter> committer;
};

TEST(GroupCommit, WritesQueuedBehindACommitShareTheNext) {
    CommitterFixture f;
    std::vector<WriteFn> writes;
    // Two digits make text order equal number order: w02 sorts before w10, where w2 would not.
    for (int i = 0; i < 12; ++i) writes.push_back(CommitterFixture::insert(fmt::format("w{:02d}", i)));
    auto results = f.behindOneCommit(std::move(writes));
    for (const auto& r : results) EXPECT_TRUE(r) << r.error().message();
    EXPECT_EQ(f.counters.commits.load(), 2u) << "the held commit, then one for all twelve";
    EXPECT_EQ(f.values(), "dup,lead,w00,w01,w02,w03,w04,w05,w06,w07,w08,w09,w10,w11");
}

TEST(GroupCommit, ARefusedWriteFailsOnlyItself) {
    struct Row {
        std::string name;
        WriteFn write;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"unique index", CommitterFixture::insert("dup"), "UNIQUE constraint failed: t.v"},
        {"NOT NULL", CommitterFixture::insert("NULL"), "NOT NULL constraint failed: t.v"},
        {"trigger ABORT", CommitterFixture::insert(std::vector<std::string>{"x-kept?", "abort"}), "refused by abort"},
        // FAIL keeps the rows the statement wrote before it: the write's
        // savepoint must take them back.
        {"trigger FAIL", CommitterFixture::insert(std::vector<std::string>{"x-kept?", "fail"}), "refused by fail"},
        // ROLLBACK ends the shared transaction: the others run again.
        {"trigger ROLLBACK", CommitterFixture::insert("rollback"), "refused by rollback"},
        {"second statement of a write",
         [](Session& s) -> Status {
             // The first insert succeeds by itself; its row must still vanish when the second is
             // refused, since both belong to one write.
             if (auto st = CommitterFixture::insert("x-kept?")(s); !st) return st;
             return CommitterFixture::insert("dup")(s);
         },
         "UNIQUE constraint failed: t.v"},
    };
    for (const auto& row : rows) {
        // A fresh database for each row, so the counters start at zero and no value is left over
        // from the row before.
        CommitterFixture f;
        testing::internal::CaptureStdout();
        std::vector<WriteFn> writes = {CommitterFixture::insert("a"), row.write, CommitterFixture::insert("b")};
        auto results = f.behindOneCommit(std::move(writes));
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(results[0]) << row.name << ": " << results[0].error().message();
        EXPECT_TRUE(results[2]) << row.name << ": " << results[2].error().message();
        ASSERT_FALSE(results[1]) << row.name;
        EXPECT_EQ(results[1].error().message(), row.error) << row.name;
        // Both neighbours are in and "x-kept?" is not: the refused write left nothing behind.
        EXPECT_EQ(f.values(), "a,b,dup,lead") << row.name;
        // Holds for the ROLLBACK row too: the transaction that was rolled back does not count as a
        // commit.
        EXPECT_EQ(f.counters.commits.load(), 2u) << row.name;
        EXPECT_NE(log.find(row.error), std::string::npos) << row.name << " is in the statement log:\n" << log;
    }
}

// Writes handed over without waiting, as a worker run hands over one
// message's record while it goes on to the next: the caller is not held up
// by a running commit, the writes queued behind it share the next commit
// (the background leader runs it), and each wait() gives that caller's own
// outcomes and texts.
TEST(GroupCommit, WritesHandedOverWithoutWaitingShareACommitAndKeepTheirOutcomes) {
    CommitterFixture f;
    HeldCommit held(*f.committer, CommitterFixture::insert("lead"));
    testing::internal::CaptureStdout();
    std::vector<std::unique_ptr<PendingWrites>> later;
    later.push_back(f.committer->submitLater({CommitterFixture::insert("l1")}));
    later.push_back(f.committer->submitLater({CommitterFixture::insert("dup")}));
    // A failure that ends the shared transaction: the others run again.
    later.push_back(f.committer->submitLater({CommitterFixture::insert("l3"), CommitterFixture::insert("rollback")}));
    // No polling here, unlike behindOneCommit(): the writes are queued by the time submitLater()
    // returns. Writes are counted, not calls: 1 + 1 + 2 = 4.
    EXPECT_EQ(f.counters.queued.load(), 4u) << "all handed over while the commit is held";
    held.release();

    // Waiting before release() would hang, as this same thread is the one that lets the held
    // commit go.
    auto r1 = later[0]->wait();
    auto r2 = later[1]->wait();
    auto r3 = later[2]->wait();
    (void)testing::internal::GetCapturedStdout();
    ASSERT_EQ(r1.size(), 1u);
    EXPECT_TRUE(r1[0]) << r1[0].error().message();
    ASSERT_EQ(r2.size(), 1u);
    ASSERT_FALSE(r2[0]);
    EXPECT_EQ(r2[0].error().message(), "UNIQUE constraint failed: t.v");
    // One outcome for each write, in the order handed over: l3 succeeds although it came in the
    // same call as the write that rolled back.
    ASSERT_EQ(r3.size(), 2u);
    EXPECT_TRUE(r3[0]) << r3[0].error().message();
    ASSERT_FALSE(r3[1]);
    EXPECT_EQ(r3[1].error().message(), "refused by rollback");
    EXPECT_EQ(f.values(), "dup,l1,l3,lead");
    EXPECT_EQ(f.counters.commits.load(), 2u) << "the held commit, then one for all handed over behind it";

    // Once closed, a write handed over fails at once.
    f.committer->close();
    // A closed committer still gives a handle to wait on, with one outcome for the one write.
    auto closed = f.committer->submitLater({CommitterFixture::insert("late")})->wait();
    ASSERT_EQ(closed.size(), 1u);
    ASSERT_FALSE(closed[0]);
    EXPECT_EQ(closed[0].error().message(), "database is closed");
}

MailboxSettings settingsFor(std::uint64_t userID) {
    MailboxSettings s;
    s.UserID = userID;
    s.IMAPHost = "imap.example.com";
    s.IMAPUser = "user";
    s.AutoStart = true;
    return s;
}

// The message id joins user and number, so it is unique across users: user 3 and i = 7 give
// <3.7@x>, UID 7 and folder "Spam", as 7 % 3 is 1; i = 6 would give "Finance".
ProcessedEmail recordFor(std::uint64_t userID, int i) {
    ProcessedEmail e;
    e.UserID = userID;
    e.MessageID = fmt::format("<{}.{}@x>", userID, i);
    e.UID = std::uint32_t(i);
    e.ClassifiedFolder = i % 3 ? "Spam" : "Finance";
    e.Moved = true;
    return e;
}

const std::string kSecret = "0123456789abcdef0123456789abcdef";

// Many mailboxes filing messages at once while a dashboard reads: every
// record lands, each user's UID ends at its last message, and no reader or
// writer of the process ever sleeps on a lock the process holds itself.
TEST(GroupCommit, ManyWritersAndADashboardReader) {
    test::TempDir dir;
    std::string path = dir.file("quillet.db");
    auto opened = NewDatabase(path, kSecret);
    ASSERT_TRUE(opened) << opened.error().message();
    auto& db = **opened;
    constexpr int kUsers = 12;
    constexpr int kMessages = 20;
    std::vector<std::uint64_t> ids;
    for (int u = 0; u < kUsers; ++u) {
        auto user = db.CreateUser(fmt::format("u{}@example.com", u));
        ASSERT_TRUE(user);
        auto s = settingsFor(user->ID);
        ASSERT_TRUE(db.SaveMailboxSettings(s));
        ids.push_back(user->ID);
    }
    // Taken after the setup, so the writes for users and settings drop out of the differences
    // below.
    const auto before = db.stats();

    std::mutex mu;
    std::vector<std::string> failures;
    std::atomic<bool> writing{true};
    // Filled by the reader thread alone and read after its join, so it needs no lock; `failures`
    // is shared with the writers and does.
    std::vector<std::chrono::nanoseconds> reads;
    std::thread reader([&] {
        while (writing.load()) {
            auto began = std::chrono::steady_clock::now();
            auto total = db.GetTotalProcessed(ids[0]);
            auto counts = db.GetFolderCounts(ids[0]);
            auto last = db.GetLastProcessedTime(ids[0]);
            reads.push_back(std::chrono::steady_clock::now() - began);
            if (!total || !counts || !last) {
                std::lock_guard lock(mu);
                failures.push_back("dashboard read failed");
            }
        }
    });
    std::vector<std::thread> writers;
    for (int u = 0; u < kUsers; ++u) {
        writers.emplace_back([&, u] {
            for (int i = 1; i <= kMessages; ++i) {
                auto e = recordFor(ids[u], i);
                // Each user has one writer going upwards through the numbers, which is why the
                // stored UID must end at kMessages.
                auto r = db.createProcessedEmailAndUpdateUID(e, ids[u], e.UID);
                if (!r.record || !r.uid || e.ID == 0) {
                    std::lock_guard lock(mu);
                    failures.push_back(!r.record ? r.record.error().message()
                                       : !r.uid  ? r.uid.error().message()
                                                 : "no id written back");
                }
            }
        });
    }
    for (auto& w : writers) w.join();
    // The flag falls after the writers are done, so reads run beside the whole load, and before
    // the reader's join, which would otherwise never return.
    writing = false;
    reader.join();

    // The message is evaluated only if the check fails, so front() is not called on an empty
    // vector.
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_EQ(sqlite3(path, "SELECT count(*), count(DISTINCT `message_id`) FROM `processed_emails`"),
              fmt::format("{0}|{0}", kUsers * kMessages));
    EXPECT_EQ(sqlite3(path, "SELECT count(*) FROM `mailbox_settings` WHERE `last_processed_uid` = " +
                                std::to_string(kMessages)),
              std::to_string(kUsers));
    const auto after = db.stats();
    // Record and UID count as two writes: 2 * 12 * 20 = 480, in at most 240 commits.
    EXPECT_EQ(after.writes - before.writes, 2u * kUsers * kMessages);
    EXPECT_LE(after.commits - before.commits, std::uint64_t(kUsers * kMessages)) << "record and UID share a commit";
    // Totals, not differences: opening the database and the setup must not have waited either.
    EXPECT_EQ(after.readerBusyWaits, 0u);
    EXPECT_EQ(after.writerBusyWaits, 0u);
    ASSERT_FALSE(reads.empty());
    EXPECT_LT(*std::max_element(reads.begin(), reads.end()), 2s) << "a page waits for a commit, not for all of them";
}

// The record and the UID of one message keep their own outcome and text.
TEST(GroupCommit, RecordAndUIDFailApart) {
    test::TempDir dir;
    std::string path = dir.file("quillet.db");
    auto opened = NewDatabase(path, kSecret);
    ASSERT_TRUE(opened);
    auto& db = **opened;
    for (std::uint64_t id : {1, 2, 3}) {
        auto s = settingsFor(id);
        ASSERT_TRUE(db.SaveMailboxSettings(s));
    }
    // Added once the settings rows exist, so that the calls below update them. User 1 is refused
    // at the record, user 2 at the UID, user 3 at neither.
    sqlite3(path,
            "CREATE TRIGGER no_record BEFORE INSERT ON `processed_emails` WHEN NEW.`user_id` = 1 "
            "BEGIN SELECT RAISE(ABORT, 'record refused'); END;"
            "CREATE TRIGGER no_uid BEFORE UPDATE ON `mailbox_settings` WHEN NEW.`user_id` = 2 "
            "BEGIN SELECT RAISE(ABORT, 'uid refused'); END;");
    std::map<std::uint64_t, RecordAndUID> results;
    std::mutex mu;
    std::vector<std::thread> threads;
    testing::internal::CaptureStdout();
    for (std::uint64_t id : {1, 2, 3}) {
        threads.emplace_back([&, id] {
            auto e = recordFor(id, 7);
            // Called outside the lock, so the three calls can overlap and share a commit. The lock
            // is for the map, where a new key changes the structure all threads use.
            auto r = db.createProcessedEmailAndUpdateUID(e, id, 7);
            std::lock_guard lock(mu);
            results[id] = std::move(r);
        });
    }
    for (auto& t : threads) t.join();
    (void)testing::internal::GetCapturedStdout();

    ASSERT_FALSE(results[1].record);
    EXPECT_EQ(results[1].record.error().message(), "failed to create processed email record: record refused");
    EXPECT_TRUE(results[1].uid);
    EXPECT_TRUE(results[2].record);
    ASSERT_FALSE(results[2].uid);
    EXPECT_EQ(results[2].uid.error().message(), "failed to update last processed UID: uid refused");
    EXPECT_TRUE(results[3].record && results[3].uid);
    EXPECT_EQ(sqlite3(path, "SELECT group_concat(`user_id`, ',') FROM `processed_emails`"), "2,3");
    // User 2's UID stays at 0 because its update was refused, while user 1's moves to 7 without a
    // record.
    EXPECT_EQ(sqlite3(path, "SELECT group_concat(`user_id` || ':' || `last_processed_uid`, ',') "
                            "FROM (SELECT * FROM `mailbox_settings` ORDER BY `user_id`)"),
              "1:7,2:0,3:7");
}

}  // namespace
}  // namespace quillet::db
