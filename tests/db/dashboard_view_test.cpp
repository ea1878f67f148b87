// What a signed-in request reads (user key, dashboard view) follows every
// write at once: on SQLite these are kept in memory, so each is compared with
// what a Database opened afresh on the same storage reads from it.
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "store_fixture.hpp"

namespace quillet::db {
namespace {

// Base for tests that put two readings of one view side by side: the one from the long-lived
// Database, which may answer from memory, and the one from a Database just opened on the same
// storage. A difference means that a write did not reach what was kept.
class KeptReads : public StoreTest {
protected:
    // The view a fresh Database reads from the storage, with nothing kept.
    DashboardView fromStorage(std::uint64_t userID) { return open()->getDashboardView(userID); }

    // Flattens a view into one line, so that two views can be compared whole and a failure prints
    // both. Optional parts get a text of their own ("no counts", "last=none", "no run"), which
    // keeps a missing part distinct from one filled with zeros. Folders appear in the order the
    // view gives them, so a difference in order also counts as a difference.
    static std::string describe(const DashboardView& v) {
        std::string out;
        if (v.counts) {
            out += fmt::format("moved={} test={} failed={} gone={} [", v.counts->moved, v.counts->testMode,
                               v.counts->failed, v.counts->gone);
            for (const auto& c : v.counts->movedByFolder) out += fmt::format("{}:{} ", c.Folder, c.Count);
            out += "]";
        } else {
            out += "no counts";
        }
        out += v.lastFiled ? fmt::format(" last={} {} {}", formatDbTime(v.lastFiled->At), v.lastFiled->Subject,
                                         v.lastFiled->Folder)
                           : " last=none";
        if (v.health) {
            out += fmt::format(" run={} sorted={} error={} at={}",
                               v.health->LastRunAt ? formatDbTime(*v.health->LastRunAt) : "-", v.health->LastRunSorted,
                               v.health->LastError, v.health->LastErrorAt ? formatDbTime(*v.health->LastErrorAt) : "-");
        } else {
            out += " no run";
        }
        out += fmt::format(" settings={} test_mode={}", static_cast<int>(v.settings), v.testMode);
        return out;
    }

    // Builds a record of a message that was filed; the steps below clear Moved and set Error or
    // TestMode where they need another outcome.
    static ProcessedEmail record(std::uint64_t userID, std::string messageID, std::uint32_t uid, std::string folder) {
        ProcessedEmail e;
        e.UserID = userID;
        e.MessageID = std::move(messageID);
        e.UID = uid;
        e.From = "shop@example.com";
        e.Subject = "Order";
        e.ReceivedDate = Time::now();
        e.ClassifiedFolder = std::move(folder);
        e.ConfidenceScore = 90;
        e.Moved = true;
        return e;
    }
};

TEST_P(KeptReads, TheDashboardViewFollowsEveryWrite) {
    auto db = open();
    ASSERT_TRUE(db);
    auto user = db->CreateUser("ann@example.com");
    ASSERT_TRUE(user);
    const std::uint64_t id = user->ID;
    ASSERT_TRUE(db->CreateUser("bob@example.com"));

    struct Step {
        std::string what;
        std::function<void(Database&)> write;
    };
    // CreateProcessedEmail takes a record it can change, so the returned function holds its own
    // copy and has to be mutable. The record built for a step is thus independent of the variables
    // it came from.
    auto add = [](ProcessedEmail e) {
        return [e](Database& d) mutable { ASSERT_TRUE(d.CreateProcessedEmail(e)); };
    };
    // The steps run in order and each builds on the rows left by the ones before. A message counts
    // by its latest record: <a@x> is filed, then fails, then is corrected to Social, and moves
    // between the counts accordingly. Functions written with a trailing () run while the list is
    // built and give back the actual write, which happens later in the loop.
    const std::vector<Step> steps = {
        {"first settings save", [id](Database& d) {
             MailboxSettings s;
             s.UserID = id;
             s.IMAPHost = "imap.example.com";
             s.IMAPPort = 993;
             s.IMAPUser = "ann";
             s.IMAPPassEncrypted = "pw";
             ASSERT_TRUE(d.saveMailboxForm(s));
         }},
        {"a new message filed", add(record(id, "<a@x>", 1, "eCommerce"))},
        {"a second one, joined in one commit with its UID", [id](Database& d) {
             ProcessedEmail e = record(id, "<b@x>", 2, "Finance");
             auto r = d.createProcessedEmailAndUpdateUID(e, id, 2);
             ASSERT_TRUE(r.record);
             ASSERT_TRUE(r.uid);
         }},
        {"the first one again, failed", [&] {
             ProcessedEmail e = record(id, "<a@x>", 1, "eCommerce");
             e.Moved = false;
             e.Error = "move failed";
             return add(e);
         }()},
        {"the failed one corrected", [id](Database& d) {
             ProcessedEmail e = record(id, "<a@x>", 1, "Social");
             e.CorrectedFrom = "eCommerce";
             ASSERT_TRUE(d.recordCorrection(e));
         }},
        {"classified in test mode", [&] {
             ProcessedEmail e = record(id, "<c@x>", 3, "Spam");
             e.Moved = false;
             e.TestMode = true;
             return add(e);
         }()},
        {"a message without Message-ID, twice", [&](Database& d) {
             add(record(id, "", 7, "Other"))(d);
             add(record(id, "", 7, "Important"))(d);
         }},
        // A Message-ID that reads like the key of a message without one
        // counts as that message, as the counting query groups them.
        {"a Message-ID of the form uid:N", add(record(id, "uid:7", 8, "Finance"))},
        {"left INBOX by other hands (no folder)", add(record(id, "<d@x>", 9, ""))},
        {"the last filed message fails when tried again", [&] {
             ProcessedEmail e = record(id, "uid:7", 8, "Finance");
             e.Moved = false;
             e.Error = "move failed";
             return add(e);
         }()},
        {"another user's record", add(record(id + 1, "<a@x>", 1, "Spam"))},
        {"a run ended with an error", [id](Database& d) { ASSERT_TRUE(d.recordRun(id, 2, "login refused")); }},
        {"test mode switched on", [id](Database& d) { ASSERT_TRUE(d.ToggleTestMode(id, true)); }},
        {"a run ended well", [id](Database& d) { ASSERT_TRUE(d.recordRun(id, 3, "")); }},
    };
    (void)db->getDashboardView(id);  // kept from here on (SQLite)
    // Comparing after every step, and not once at the end, pins an error to the write that caused
    // it. It also reads the view again between writes, so the next step meets a view that may be
    // in memory.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.write(*db);
        EXPECT_EQ(describe(db->getDashboardView(id)), describe(fromStorage(id)));
    }
    DashboardView last = db->getDashboardView(id);
    ASSERT_TRUE(last.counts);
    // The first 52 characters are exactly the counts and the folder list. <a@x> in Social and
    // <b@x> in Finance are filed, <c@x> is the test, uid:7 failed last, and <d@x> has no folder
    // and is gone. The rest of the line holds times, which change from run to run.
    EXPECT_EQ(describe(last).substr(0, 52), "moved=2 test=1 failed=1 gone=1 [Finance:1 Social:1 ]");
    ASSERT_TRUE(last.lastFiled);
    EXPECT_EQ(last.lastFiled->Folder, "Social") << "the one filed before the failure: the correction";
    EXPECT_TRUE(last.testMode);
}

TEST_P(KeptReads, SessionGenerationAndUserFollowSignOutAtOnce) {
    auto db = open();
    ASSERT_TRUE(db);
    // Asking before the user exists is the point: an answer of "nobody" that stayed in memory
    // would hide the user created next.
    EXPECT_FALSE(db->getUserKey("new@example.com"));
    auto user = db->CreateUser("new@example.com");
    ASSERT_TRUE(user);
    auto key = db->getUserKey("new@example.com");
    ASSERT_TRUE(key) << "a user created after a lookup that found nobody is found";
    EXPECT_EQ(key->ID, user->ID);
    EXPECT_EQ(*db->getSessionGeneration("new@example.com"), 0);
    ASSERT_TRUE(db->bumpSessionGeneration("new@example.com"));
    EXPECT_EQ(*db->getSessionGeneration("new@example.com"), 1);
    EXPECT_EQ(*open()->getSessionGeneration("new@example.com"), 1);
}

// Readers that read a view first while writers commit records must never
// keep a view that misses or doubles a commit.
TEST_P(KeptReads, FirstReadsRacingCommitsKeepNothingStale) {
    auto db = open();
    ASSERT_TRUE(db);
    std::vector<std::uint64_t> ids;
    for (int u = 0; u < 3; ++u) {
        auto user = db->CreateUser(fmt::format("u{}@example.com", u));
        ASSERT_TRUE(user);
        ids.push_back(user->ID);
    }
    // 60 records on 40 Message-IDs: numbers 40 to 59 fall on <m0@x> to <m19@x> again, so twenty
    // messages get a second record. Counting records would give 60, while counting messages gives
    // the 40 expected at the end.
    constexpr int kRecords = 60;
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (std::uint64_t id : ids) {
        threads.emplace_back([&, id] {
            for (int i = 0; i < kRecords; ++i) {
                ProcessedEmail e = record(id, fmt::format("<m{}@x>", i % 40), static_cast<std::uint32_t>(i),
                                          i % 3 == 0 ? "Finance" : "Spam");
                EXPECT_TRUE(db->CreateProcessedEmail(e));
                // Drops the kept view now and then, so first reads happen all along.
                if (i % 4 == 0) {
                    EXPECT_TRUE(db->recordRun(id, i, ""));
                }
            }
        });
    }
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!done) {
                for (std::uint64_t id : ids) (void)db->getDashboardView(id);
            }
        });
    }
    // Writers are joined before the flag is set, so the readers keep racing until the last commit.
    // The readers are joined next, and the views compared below are therefore read with no other
    // thread at work.
    for (auto& t : threads) t.join();
    done = true;
    for (auto& t : readers) t.join();
    for (std::uint64_t id : ids) {
        DashboardView kept = db->getDashboardView(id);
        ASSERT_TRUE(kept.counts);
        EXPECT_EQ(kept.counts->moved, 40) << "each of the 40 messages once, by its latest record";
        EXPECT_EQ(describe(kept), describe(fromStorage(id)));
    }
}

// On PostgreSQL other instances write too: nothing may be kept, so a write
// through one Database shows at once in another. (One SQLite file has one
// writing process, so this is PostgreSQL's alone.)
class KeptReadsOnPostgreSQL : public KeptReads {};

// The second Database reads the generation and the view before the first one writes. Without those
// early reads it would have had nothing old to keep, and the later checks would prove nothing.
TEST_P(KeptReadsOnPostgreSQL, AnotherInstancesWritesShowAtOnce) {
    auto a = open();
    auto b = open();
    ASSERT_TRUE(a && b);
    auto user = a->CreateUser("ann@example.com");
    ASSERT_TRUE(user);
    ASSERT_EQ(*b->getSessionGeneration("ann@example.com"), 0);
    ASSERT_TRUE(b->getDashboardView(user->ID).counts);
    ProcessedEmail e = record(user->ID, "<a@x>", 1, "Finance");
    ASSERT_TRUE(a->CreateProcessedEmail(e));
    ASSERT_TRUE(a->bumpSessionGeneration("ann@example.com"));
    EXPECT_EQ(b->getDashboardView(user->ID).counts->moved, 1);
    EXPECT_EQ(*b->getSessionGeneration("ann@example.com"), 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, KeptReads, kEngines, engineName);
// Deriving an empty fixture gives a suite that can be instantiated for one engine alone. The tests
// of the parent are not repeated under it, because a TEST_P belongs to the suite it names.
INSTANTIATE_TEST_SUITE_P(Engine, KeptReadsOnPostgreSQL, ::testing::Values(Engine::PostgreSQL), engineName);

}  // namespace
}  // namespace quillet::db
