// Mailbox leases and process-now requests, the same rules on either
// engine: on PostgreSQL rows shared by every instance, on SQLite the one
// process's memory (and no write to the file).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.hpp"
#include "db/store_fixture.hpp"

namespace quillet::db {
namespace {

using namespace std::chrono_literals;

class Leases : public StoreTest {};
INSTANTIATE_TEST_SUITE_P(Engines, Leases, kEngines, engineName);

std::vector<std::uint64_t> renewed(Database& db, const std::string& owner, std::vector<std::uint64_t> ids,
                                   std::chrono::milliseconds ttl = 60s) {
    auto r = db.renewMailboxes(owner, ids, ttl);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<std::uint64_t>{};
}

bool claimed(Database& db, std::uint64_t userID, const std::string& owner, std::chrono::milliseconds ttl = 60s) {
    auto r = db.claimMailbox(userID, owner, ttl);
    EXPECT_TRUE(r) << r.error().message();
    return r && *r;
}

// One owner at a time: claims, renewals and releases by the holder and by
// another instance, step by step.
TEST_P(Leases, OneOwnerAtATime) {
    auto db = open();
    ASSERT_TRUE(db);
    struct Step {
        const char* what;
        std::function<bool()> act;
        bool want;
    } steps[] = {
        {"a claims a free mailbox", [&] { return claimed(*db, 7, "a"); }, true},
        {"b is refused while a holds it", [&] { return claimed(*db, 7, "b"); }, false},
        {"a claims it again", [&] { return claimed(*db, 7, "a"); }, true},
        {"another mailbox is b's", [&] { return claimed(*db, 8, "b"); }, true},
        {"a renews only its own", [&] { return renewed(*db, "a", {7, 8, 9}) == std::vector<std::uint64_t>{7}; }, true},
        {"b renews only its own", [&] { return renewed(*db, "b", {7, 8}) == std::vector<std::uint64_t>{8}; }, true},
        {"b's release of a's lease does nothing",
         [&] { return db->releaseMailbox(7, "b").has_value() && !claimed(*db, 7, "b"); }, true},
        {"a releases, b claims at once", [&] { return db->releaseMailbox(7, "a").has_value() && claimed(*db, 7, "b"); },
         true},
        {"a's renewal tells it the mailbox is gone", [&] { return renewed(*db, "a", {7}).empty(); }, true},
    };
    for (auto& s : steps) EXPECT_EQ(s.act(), s.want) << s.what;
    if (onPostgres()) {
        EXPECT_EQ(sql("SELECT `user_id`, `owner` FROM `mailbox_leases` ORDER BY `user_id`"), "7|b\n8|b");
    } else {
        EXPECT_EQ(sql("SELECT count(*) FROM sqlite_master WHERE name = 'mailbox_leases'"), "0")
            << "no table, no write on SQLite";
    }
}

// An instance that died renews nothing: once its lease runs out another
// takes the mailbox, and the dead one's renewal (were it to come back)
// finds it gone. A lease renewed in time stays.
TEST_P(Leases, AnExpiredLeaseIsTakenARenewedOneIsNot) {
    auto db = open();
    ASSERT_TRUE(db);
    ASSERT_TRUE(claimed(*db, 1, "dead", 300ms));
    ASSERT_TRUE(claimed(*db, 2, "alive", 300ms));
    EXPECT_FALSE(claimed(*db, 1, "other"));
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(renewed(*db, "alive", {2}, 300ms), std::vector<std::uint64_t>{2});
    }
    EXPECT_TRUE(claimed(*db, 1, "other")) << "expired after 300 ms";
    EXPECT_FALSE(claimed(*db, 2, "other")) << "renewed every 100 ms";
    EXPECT_TRUE(renewed(*db, "dead", {1}).empty());
}

// What an instance sees of the others' leases: which ran out (a holder
// that died) and how long until the next one does; its own leases, and
// released ones, are not the others'.
TEST_P(Leases, TheOthersLeasesThatRanOutAndTheNextToRunOut) {
    auto db = open();
    ASSERT_TRUE(db);
    ASSERT_TRUE(claimed(*db, 1, "dead", 300ms));
    ASSERT_TRUE(claimed(*db, 2, "alive", 60s));
    ASSERT_TRUE(claimed(*db, 3, "me", 100ms));
    ASSERT_TRUE(claimed(*db, 4, "left", 100ms));
    ASSERT_TRUE(db->releaseMailbox(4, "left"));
    auto seen = db->othersLeaseExpiries("me");
    ASSERT_TRUE(seen) << seen.error().message();
    EXPECT_TRUE(seen->expired.empty());
    ASSERT_TRUE(seen->next);
    EXPECT_GT(*seen->next, 100ms);
    EXPECT_LE(*seen->next, 300ms);
    std::this_thread::sleep_for(350ms);
    seen = db->othersLeaseExpiries("me");
    ASSERT_TRUE(seen) << seen.error().message();
    EXPECT_EQ(seen->expired, std::vector<std::uint64_t>{1});
    ASSERT_TRUE(seen->next);
    EXPECT_GT(*seen->next, 50s);
    ASSERT_TRUE(claimed(*db, 1, "me"));
    seen = db->othersLeaseExpiries("me");
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->expired.empty()) << "taken since";
}

// An installation's instance id is the same from one start to the next,
// and never one a running instance holds: two processes of one
// installation on one database (here two openings, which the locks tell
// apart just as they do processes) get two ids; an id is free again once
// its holder has closed the database (or died).
TEST_P(Leases, InstanceIDsLastAcrossStartsAndAreNeverShared) {
    auto first = open();
    ASSERT_TRUE(first);
    auto second = open();
    ASSERT_TRUE(second);
    auto id = [](Database& db) {
        auto r = db.claimInstanceID("host:/opt/quillet/bin/quillet");
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : std::string();
    };
    EXPECT_EQ(id(*first), "host:/opt/quillet/bin/quillet#0");
    EXPECT_EQ(id(*second), "host:/opt/quillet/bin/quillet#1");
    EXPECT_EQ(id(*second), "host:/opt/quillet/bin/quillet#2") << "one database, two workers";
    EXPECT_EQ(first->claimInstanceID("host:/srv/other/bin/quillet").value_or(""), "host:/srv/other/bin/quillet#0")
        << "another installation";
    (void)first->Close();
    first.reset();
    auto restarted = open();
    ASSERT_TRUE(restarted);
    EXPECT_EQ(id(*restarted), "host:/opt/quillet/bin/quillet#0") << "the stopped one's id, taken again";
    if (!onPostgres()) return;  // a lock on an open file cannot be lost

    // The server ends the sessions that hold the ids (it restarted, say):
    // the id is taken again when nobody took it meanwhile, and is the
    // other process's when one did.
    const std::string id0 = "host:/opt/quillet/bin/quillet#0";
    auto endHolds = [&] {
        sql("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = current_database() "
            "AND query LIKE '%pg_try_advisory_lock%' AND pid <> pg_backend_pid()");
    };
    endHolds();
    EXPECT_EQ(restarted->keepInstanceID(id0).value_or(false), true);
    endHolds();
    auto newcomer = open();
    ASSERT_TRUE(newcomer);
    EXPECT_EQ(id(*newcomer), id0);
    auto kept = restarted->keepInstanceID(id0);
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_FALSE(*kept) << "the newcomer's now";
    EXPECT_EQ(newcomer->keepInstanceID(id0).value_or(false), true);
}

// Instances claiming the same mailboxes at the same moment: each mailbox
// goes to exactly one of them.
TEST_P(Leases, RacingClaimsGiveEachMailboxOneOwner) {
    constexpr int kInstances = 6;
    constexpr std::uint64_t kMailboxes = 40;
    std::vector<std::unique_ptr<Database>> dbs;
    // On PostgreSQL each instance has its own Database, as separate
    // processes would; on SQLite one process shares one.
    for (int i = 0; i < (onPostgres() ? kInstances : 1); ++i) dbs.push_back(open());
    std::map<std::uint64_t, std::vector<int>> owners;
    std::mutex mu;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    std::atomic<int> errors{0};
    for (int i = 0; i < kInstances; ++i) {
        threads.emplace_back([&, i] {
            Database& db = *dbs[static_cast<std::size_t>(i) % dbs.size()];
            ready.fetch_add(1);
            while (ready.load() < kInstances) std::this_thread::yield();
            for (std::uint64_t m = 1; m <= kMailboxes; ++m) {
                auto r = db.claimMailbox(m, "instance-" + std::to_string(i), 60s);
                if (!r) {
                    errors.fetch_add(1);
                } else if (*r) {
                    std::lock_guard lk(mu);
                    owners[m].push_back(i);
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(errors.load(), 0);
    ASSERT_EQ(owners.size(), kMailboxes);
    for (const auto& [m, who] : owners) EXPECT_EQ(who.size(), 1u) << "mailbox " << m;
}

// A request announced by one instance reaches the listeners of the others
// with the sender's id; on SQLite there is nobody else and announcing is
// no error.
TEST_P(Leases, ProcessNowReachesTheOtherInstances) {
    auto a = open();
    auto b = open();
    ASSERT_TRUE(a && b);
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> heard;
    ASSERT_TRUE(b->listenProcessNow([&](const std::string& from) {
        std::lock_guard lk(mu);
        heard.push_back(from);
        cv.notify_all();
    }));
    if (!onPostgres()) {
        EXPECT_TRUE(a->announceProcessNow("instance-a"));
        return;
    }
    // The listener's connection is set up on its own thread: announce until heard.
    std::unique_lock lk(mu);
    for (int i = 0; i < 50 && heard.empty(); ++i) {
        lk.unlock();
        ASSERT_TRUE(a->announceProcessNow("instance-a"));
        lk.lock();
        cv.wait_for(lk, 100ms, [&] { return !heard.empty(); });
    }
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.front(), "instance-a");
    lk.unlock();

    // Stopped listening: nothing more arrives.
    ASSERT_TRUE(b->listenProcessNow({}));
    const std::size_t before = heard.size();
    ASSERT_TRUE(a->announceProcessNow("instance-a"));
    std::this_thread::sleep_for(200ms);
    std::lock_guard again(mu);
    EXPECT_EQ(heard.size(), before);
}

}  // namespace
}  // namespace quillet::db
