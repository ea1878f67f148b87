// A run and its mailbox lease, on a private PostgreSQL shared with
// "another instance" played by the test: a run longer than the lease keeps
// it by renewing, and a run whose lease is taken stops before its next
// message.
#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures/dovecot.hpp"
#include "fixtures/postgres.hpp"
#include "log_capture.hpp"
#include "worker/worker.hpp"
#include "worker_fixture.hpp"

namespace quillet::test {
namespace {

using namespace std::chrono_literals;

// Files everything under Finance, slowly, counting the calls.
class SlowClassifier final : public worker::AIClassifier {
public:
    Result<worker::Classification> Classify(const imap::EmailSummary&) override {
        std::this_thread::sleep_for(150ms);
        calls.fetch_add(1);
        return worker::Classification{"Finance", 90, "slow"};
    }
    std::atomic<int> calls{0};
};

class RunLease : public ::testing::Test {
protected:
    void SetUp() override {
        dovecot.trustCa();
        url = Postgres::shared().createDatabase();
        auto db = db::Database::Open("", url, kSecret);
        ASSERT_TRUE(db) << db.error().message();
        database = std::move(*db);
        dovecot.addUser("ann", "pw");
        db::MailboxSettings s;
        s.IMAPHost = "localhost";
        s.IMAPPort = dovecot.imapsPort();
        s.IMAPTLS = true;
        s.IMAPUser = "ann";
        s.IMAPPassEncrypted = "pw";
        s.AutoStart = true;
        userID = addUser(*database, "ann@example.test", s).UserID;
        cfg.Worker.CatchUpBatchSize = 20;
        cfg.Worker.LeaseSeconds = 1;  // renewed every 333 ms
    }

    void deliver(const std::string& round, int n) {
        for (int i = 0; i < n; ++i) {
            dovecot.drop("ann", fmt::format("From: a@x.test\r\nSubject: {0} {1}\r\nMessage-ID: <{0}-{1}@x.test>\r\n\r\nb\r\n",
                                            round, i));
        }
    }
    std::size_t inFinance() {
        auto f = dovecot.folders("ann");
        return std::find(f.begin(), f.end(), "Finance") == f.end() ? 0 : dovecot.messages("ann", "Finance").size();
    }
    bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
        return done();
    }

    TempDir dir;
    Dovecot dovecot;
    std::string url;
    std::unique_ptr<db::Database> database;
    SlowClassifier classifier;
    config::Config cfg = workerConfig();
    std::uint64_t userID = 0;
};

TEST_F(RunLease, ARunOutlivesItsLeaseByRenewingAndStopsOnceItIsTaken) {
    LogCapture log;
    deliver("a", 12);  // 1.8 s of classifying: longer than the lease
    auto w = worker::NewWorker(*database, cfg, classifier, {.period = 1h, .instanceID = "here"});
    w->Start();
    // Another instance is refused all along, past the lease's length.
    ASSERT_TRUE(waitUntil([&] { return classifier.calls.load() > 0; }));
    int refused = 0;
    while (inFinance() < 12 && classifier.calls.load() < 12) {
        auto r = database->ClaimMailbox(userID, "there", 60s);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_FALSE(*r) << "taken from a run that renews it, after " << classifier.calls.load() << " messages";
        ++refused;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(refused, 10);
    ASSERT_TRUE(waitUntil([&] { return inFinance() == 12; })) << inFinance();
    ASSERT_TRUE(waitUntil([&] { return database->ClaimMailbox(userID, "probe", 1ms).value_or(false); }))
        << "released at the end of the run";

    // The next run's lease is taken from under it (as another instance
    // would once it expired): the run ends before its next message.
    deliver("b", 12);
    const int before = classifier.calls.load();
    w->ProcessNow();
    ASSERT_TRUE(waitUntil([&] { return classifier.calls.load() >= before + 2; }));
    Postgres::shared().query(url, "UPDATE mailbox_leases SET owner = 'there', expires_at = "
                                  "CAST(extract(epoch FROM now()) * 1000 AS bigint) + 60000");
    const int atTheft = classifier.calls.load();
    ASSERT_TRUE(log.waitFor("Worker [user " + std::to_string(userID) + "]: run stopped: the mailbox lease was lost"))
        << fmt::format("{}", fmt::join(log.lines(), "\n"));
    // The renewal comes within a third of the lease: at most a few more
    // messages (the one under way, and those before the renewal noticed).
    EXPECT_LE(classifier.calls.load() - atTheft, 4);
    EXPECT_LT(classifier.calls.load(), before + 12);
    EXPECT_GT(dovecot.messages("ann").size(), 0u) << "the rest stays in INBOX for the new holder";
    EXPECT_EQ(Postgres::shared().query(url, "SELECT owner FROM mailbox_leases"), "there") << "not released: not ours";
    w->Stop();
}

}  // namespace
}  // namespace quillet::test
