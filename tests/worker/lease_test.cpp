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
#include "metrics/metrics.hpp"
#include "support/wait.hpp"
#include "worker/runs_under_way.hpp"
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
        auto db = db::Database::open("", url, kSecret);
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
        cfg.Worker.LeaseSeconds = 2;  // renewed every 667 ms
    }

    void deliver(const std::string& round, int n) {
        for (int i = 0; i < n; ++i) {
            dovecot.drop("ann", fmt::format("From: a@x.test\r\nSubject: {0} {1}\r\nMessage-ID: <{0}-{1}@x.test>\r\n\r\nb\r\n",
                                            round, i));
        }
    }
    // Messages filed, by their records: Dovecot is asked only once a run is over.
    std::int64_t filed() { return database->GetTotalProcessed(userID).value_or(-1); }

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
    cfg.Worker.MaxParallelClassifications = 1;  // one message after another
    deliver("a", 16);  // 2.4 s of classifying: longer than the lease
    auto w = worker::NewWorker(*database, cfg, classifier, {.period = 1h, .instanceID = "here"});
    w->Start();
    // Another instance is refused all along, past the lease's length.
    ASSERT_TRUE(waitUntil([&] { return classifier.calls.load() > 0; }));
    int refused = 0;
    while (filed() < 16 && classifier.calls.load() < 16) {
        auto r = database->claimMailbox(userID, "there", 60s);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_FALSE(*r) << "taken from a run that renews it, after " << classifier.calls.load() << " messages";
        ++refused;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(refused, 15);
    ASSERT_TRUE(waitUntil([&] { return filed() == 16; })) << filed();
    ASSERT_TRUE(waitUntil([&] { return database->claimMailbox(userID, "probe", 1ms).value_or(false); }))
        << "released at the end of the run";

    // The next run's lease is taken from under it (as another instance
    // would once it expired): the run ends before its next message.
    deliver("b", 16);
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
    EXPECT_LE(classifier.calls.load() - atTheft, 8);
    EXPECT_LT(classifier.calls.load(), before + 16);
    w->Stop();
    EXPECT_EQ(dovecot.messages("ann", "Finance").size(), static_cast<std::size_t>(filed()));
    EXPECT_GT(dovecot.messages("ann").size(), 0u) << "the rest stays in INBOX for the new holder";
    EXPECT_EQ(Postgres::shared().query(url, "SELECT owner FROM mailbox_leases"), "there") << "not released: not ours";
}

// A user's click on an instance that does not hold the mailbox (another
// idles on it) reaches the holder, which makes the pass.
TEST_F(RunLease, APassAskedOfAnotherInstanceIsMadeByTheHolder) {
    LogCapture log;
    config::Config idling = cfg;
    idling.Worker.Idle = true;
    auto holder = worker::NewWorker(*database, idling, classifier, {.period = 1h, .instanceID = "holder"});
    holder->Start();
    // Its first run claims the mailbox, and its idle session keeps it.
    ASSERT_TRUE(waitUntil([&] { return holder->idling() == 1; }));
    // Its own storage, as another process has: one listener each.
    auto otherDb = db::Database::open("", url, kSecret);
    ASSERT_TRUE(otherDb) << otherDb.error().message();
    auto other = worker::NewWorker(**otherDb, cfg, classifier, {.period = 1h, .instanceID = "other"});
    other->Start();
    const std::string user = "Worker [user " + std::to_string(userID) + "]: ";
    // The holder's session, once open, starts a run of its own (mail may
    // have come meanwhile); a click during it starts nothing, so ask again
    // until it is over.
    for (int i = 0; i < 50 && log.count(user + "pass started") == 0; ++i) {
        // A click while the other's own first cycle still has the mailbox
        // queued joins that run, which finds the lease taken and passes the
        // click on; it never makes a pass of its own.
        const bool joined = other->processUserNow(userID);
        EXPECT_TRUE(!joined || log.count(user + "the run going sorts to the end of INBOX") > 0);
        (void)log.waitFor(user + "pass started", 1, 200);
    }
    EXPECT_GE(log.count(user + "pass asked of the instance that holds the mailbox"), 1);
    ASSERT_EQ(log.count(user + "pass started"), 1) << fmt::format("{}", fmt::join(log.lines(), "\n"));
    EXPECT_TRUE(waitUntil([&] { return !holder->passStatusOf(userID).running; }));
    other->Stop();
    holder->Stop();
}

// The settings form saved through an instance that does not hold the
// mailbox reaches the one that does (it idles on it): the holder's pause
// after a refused login ends and it sorts the mail at once with the new
// password; auto start turned off ends the holder's idle session.
TEST_F(RunLease, SettingsSavedOnAnotherInstanceAreActedOnByTheHolder) {
    cfg.Worker.LoginBackoffSeconds = 3600;  // outlasts the test: only the save ends it
    cfg.Worker.Idle = true;
    auto form = database->GetMailboxSettings(userID);
    ASSERT_TRUE(form) << form.error().message();
    form->IMAPPassEncrypted = "wrong";
    ASSERT_TRUE(database->saveMailboxForm(*form));
    deliver("a", 3);
    auto holder = worker::NewWorker(*database, cfg, classifier, {.period = 1h, .instanceID = "holder"});
    holder->Start();
    ASSERT_TRUE(waitUntil([&] { return holder->paused(userID); }));
    EXPECT_EQ(Postgres::shared().query(url, "SELECT owner FROM mailbox_leases"), "holder") << "kept while paused";

    // Its own storage, as another process has: one listener each.
    auto otherDb = db::Database::open("", url, kSecret);
    ASSERT_TRUE(otherDb) << otherDb.error().message();
    auto other = worker::NewWorker(**otherDb, cfg, classifier, {.period = 1h, .instanceID = "other"});
    other->Start();
    ASSERT_TRUE(waitUntil([&] { return other->cycleTimes().lastCycle.has_value(); }));
    EXPECT_EQ(filed(), 0) << "the other's cycle left the held mailbox alone";

    // What the form does on a save: store, then tell the worker.
    const auto save = [&](bool autoStart) {
        form->IMAPPassEncrypted = "pw";
        form->AutoStart = autoStart;
        ASSERT_TRUE((*otherDb)->saveMailboxForm(*form));
        other->mailboxSaved(userID);
    };
    save(true);
    ASSERT_TRUE(waitUntil([&] { return filed() == 3; }, 10s)) << filed();
    EXPECT_FALSE(holder->paused(userID));
    EXPECT_EQ(dovecot.messages("ann", "Finance").size(), 3u);
    // The holder idles on it with the new password; the other never held it.
    ASSERT_TRUE(waitUntil([&] { return holder->idling() == 1 && dovecot.sessions("ann") == 1; }, 10s))
        << holder->idling() << " " << dovecot.sessions("ann");
    EXPECT_EQ(other->idling(), 0u);
    EXPECT_EQ(Postgres::shared().query(url, "SELECT owner FROM mailbox_leases"), "holder");

    save(false);
    ASSERT_TRUE(waitUntil([&] { return dovecot.sessions("ann") == 0; }, 10s)) << dovecot.sessions("ann");
    EXPECT_EQ(holder->idling(), 0u);
    EXPECT_TRUE(waitUntil([&] { return database->claimMailbox(userID, "probe", 1ms).value_or(false); }))
        << "the holder let the mailbox go";
    other->Stop();
    holder->Stop();
}

// Another instance takes the mailbox while the model is answering for a
// message (a paused process waking late, a lease that ran out): the run
// confirms its lease right before the move, so it moves nothing and records
// nothing, and the mailbox stays the other's.
class StealingClassifier final : public worker::AIClassifier {
public:
    explicit StealingClassifier(std::string url) : url_(std::move(url)) {}
    Result<worker::Classification> Classify(const imap::EmailSummary&) override {
        if (calls.fetch_add(1) == 0) {
            Postgres::shared().query(url_, "UPDATE mailbox_leases SET owner = 'there', expires_at = "
                                           "CAST(extract(epoch FROM now()) * 1000 AS bigint) + 60000");
        }
        return worker::Classification{"Finance", 90, "stolen"};
    }
    std::atomic<int> calls{0};

private:
    const std::string url_;
};

TEST_F(RunLease, ALeaseTakenDuringTheClassificationMovesNothing) {
    LogCapture log;
    cfg.Worker.MaxParallelClassifications = 1;  // one message after another
    deliver("a", 3);
    StealingClassifier stealing(url);
    auto w = worker::NewWorker(*database, cfg, stealing, {.period = 1h, .instanceID = "here"});
    w->Start();
    ASSERT_TRUE(log.waitFor("Worker [user " + std::to_string(userID) + "]: run stopped: the mailbox lease was lost"))
        << fmt::format("{}", fmt::join(log.lines(), "\n"));
    w->Stop();
    EXPECT_EQ(stealing.calls.load(), 1);
    EXPECT_EQ(dovecot.messages("ann", "Finance").size(), 0u);
    EXPECT_EQ(dovecot.messages("ann").size(), 3u);
    EXPECT_EQ(filed(), 0);
    EXPECT_EQ(Postgres::shared().query(url, "SELECT count(*) FROM move_intents"), "0");
    EXPECT_EQ(Postgres::shared().query(url, "SELECT owner FROM mailbox_leases"), "there");
}

// Another instance stopped renewing a mailbox's lease (it died): this one
// runs the mailbox just after the lease runs out, not at its next cycle an
// hour away, and not before.
TEST_F(RunLease, ALeaseLeftToRunOutIsTakenJustAfterItDoes) {
    deliver("a", 2);
    auto held = database->claimMailbox(userID, "gone", 1500ms);
    ASSERT_TRUE(held && *held);
    const auto began = std::chrono::steady_clock::now();
    auto w = worker::NewWorker(*database, cfg, classifier, {.period = 1h, .instanceID = "here"});
    w->Start();
    ASSERT_TRUE(waitUntil([&] { return classifier.calls.load() > 0; }, 10s)) << "never taken";
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, 1400ms) << "taken while still the other's";
    EXPECT_LT(took, 4s);
    ASSERT_TRUE(waitUntil([&] { return filed() == 2; }));
    w->Stop();
}

// The session that holds this instance's id ends (the database server
// restarted) and another process of the installation starts meanwhile and
// takes the id: its leases are that one's, so this instance lets go of
// every mailbox and claims none from then on.
TEST_F(RunLease, AnInstanceWhoseIdWasTakenMeanwhileWorksOnNoMailbox) {
    cfg.Worker.Idle = true;
    LogCapture log;
    worker::WorkerOptions options;  // no instanceID: the installation's, held on the server
    options.period = 1h;
    auto w = worker::NewWorker(*database, cfg, classifier, options);
    const std::string id = w->instanceID();
    ASSERT_EQ(id.substr(id.size() - 2), "#0");
    w->Start();
    ASSERT_TRUE(waitUntil([&] { return w->idling() == 1; }));
    Postgres::shared().query(url, "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = "
                                  "current_database() AND query LIKE '%pg_try_advisory_lock%' AND pid <> pg_backend_pid()");
    auto newcomer = db::Database::open("", url, kSecret);
    ASSERT_TRUE(newcomer) << newcomer.error().message();
    ASSERT_EQ((*newcomer)->claimInstanceID(id.substr(0, id.size() - 2)).value_or(""), id);
    ASSERT_TRUE(log.waitFor("Worker: instance id " + id + " was taken by another process"))
        << fmt::format("{}", fmt::join(log.lines(), "\n"));
    ASSERT_TRUE(waitUntil([&] { return w->idling() == 0; }));
    deliver("a", 1);
    EXPECT_FALSE(w->processUserNow(userID));
    w->Stop();
    EXPECT_EQ(classifier.calls.load(), 0);
}

// Runs under way when the service stopped: a mailbox left under way by one
// stop runs again (and a run that ends forgets the note); one under way
// during a second stop in a row is set aside: no run, its owner told
// through the mailbox's health, one log line over several starts, and the
// other users sorted meanwhile. Saving its settings brings it back.
TEST_F(RunLease, AMailboxUnderWayDuringTwoStopsInARowIsSetAsideUntilItsSettingsAreSaved) {
    dovecot.addUser("bob", "pw");
    db::MailboxSettings s = *database->GetMailboxSettings(userID);
    s.ID = 0;
    s.IMAPUser = "bob";
    const std::uint64_t bob = addUser(*database, "bob@example.test", s).UserID;
    dovecot.drop("bob", "From: a@x.test\r\nSubject: b\r\nMessage-ID: <b-1@x.test>\r\n\r\nb\r\n");
    deliver("a", 2);
    // As the last stop left them: ann under way for the second time in a
    // row, bob for the first; "elsewhere" is another instance's note.
    Postgres::shared().query(url, fmt::format("INSERT INTO runs_under_way (user_id, owner, started_at, unclean_stops) "
                                              "VALUES ({}, 'here', 5, 1), ({}, 'here', 5, 0)",
                                              userID, bob));
    const std::string setAside = fmt::format("Worker [user {}]: set aside", userID);
    LogCapture log;
    auto w = worker::NewWorker(*database, cfg, classifier, {.period = 1h, .instanceID = "here"});
    w->Start();
    ASSERT_TRUE(waitUntil([&] { return database->GetTotalProcessed(bob).value_or(0) == 1; })) << "bob is sorted";
    ASSERT_TRUE(log.waitFor(setAside)) << fmt::format("{}", fmt::join(log.lines(), "\n"));
    auto health = database->getMailboxHealth(userID);
    ASSERT_TRUE(health) << health.error().message();
    EXPECT_EQ(health->LastError, worker::kSetAsideMessage);
    EXPECT_TRUE(waitUntil([&] {
        return Postgres::shared().query(url, fmt::format("SELECT count(*) FROM runs_under_way WHERE user_id = {}",
                                                         bob)) == "0";
    })) << "bob's run ended: its stops in a row are over";
    // Asked for, it still does not run; nor on the next start.
    EXPECT_FALSE(w->processUserNow(userID));
    w->ProcessNow();
    w->Stop();
    auto again = worker::NewWorker(*database, cfg, classifier, {.period = 1h, .instanceID = "here"});
    again->Start();
    ASSERT_TRUE(waitUntil([&] { return again->cycleTimes().lastCycle.has_value(); }));
    // Nothing queued or going: a run the cycle had queued would have ended.
    ASSERT_TRUE(waitUntil([] {
        return metrics::process().mailboxes(metrics::MailboxState::Waiting).value() == 0 &&
               metrics::process().mailboxes(metrics::MailboxState::Running).value() == 0;
    }));
    EXPECT_EQ(filed(), 0);
    EXPECT_EQ(dovecot.messages("ann").size(), 2u);
    EXPECT_EQ(log.count(setAside), 1);

    again->mailboxSaved(userID);
    ASSERT_TRUE(waitUntil([&] { return filed() == 2; })) << fmt::format("{}", fmt::join(log.lines(), "\n"));
    again->Stop();
    EXPECT_EQ(log.count(setAside), 1);
    EXPECT_EQ(database->getMailboxHealth(userID)->LastError, "");
}

}  // namespace
}  // namespace quillet::test
