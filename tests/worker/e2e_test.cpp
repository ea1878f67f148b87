// The worker end to end: a private Dovecot holds the mailboxes, the
// scripted chat-completion server plays the model behind the real
// classifier, and the records land in a real database file.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/mount.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/ai.hpp"
#include "ai/classifier.hpp"
#include "common/text.hpp"
#include "fake_chat.hpp"
#include "fixtures/dovecot.hpp"
#include "fixtures/postgres.hpp"
#include "imap/email_summary.hpp"
#include "imap/etpan.hpp"
#include "imap/session.hpp"
#include "log_capture.hpp"
#include "metrics/metrics.hpp"
#include "metrics/promtool.hpp"
#include "support/sorting_peers.hpp"
#include "support/wait.hpp"
#include "worker/placeholder_classifier.hpp"
#include "worker/worker.hpp"
#include "worker_fixture.hpp"

namespace quillet::test {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kLabels = {"Important", "eCommerce", "Notifications", "Finance",
                                          "Social",    "Spam",      "Other"};

// The scripted model: a subject tag "tag-<Label>-" gets that label with a
// score of 80 + the label's position; "tag-garbage" gets prose.
std::string modelRules(double delaySeconds = 0) {
    std::string rules = "[";
    for (std::size_t i = 0; i < kLabels.size(); ++i) {
        rules += fmt::format(R"({{"match": "tag-{}-", "delay": {}, "content": "{{\"folder\": \"{}\", \"score\": {}}}"}},)",
                             kLabels[i], delaySeconds, kLabels[i], 80 + i);
    }
    rules += R"({"match": "tag-garbage", "content": "I would say Finance."}])";
    return rules;
}

int scoreOf(const std::string& label) {
    for (std::size_t i = 0; i < kLabels.size(); ++i) {
        if (kLabels[i] == label) return int(80 + i);
    }
    return -1;
}

std::string rawMessage(const std::string& subject, int n) {
    return fmt::format(
        "From: Sender {0} <sender{0}@example.test>\r\n"
        "To: alice@example.test\r\n"
        "Subject: {1}\r\n"
        "Message-ID: <msg-{0}@example.test>\r\n"
        "Date: Mon, 02 Mar 2026 10:00:00 +0000\r\n"
        "\r\n"
        "Body of message {0}.\r\n",
        n, subject);
}

struct Record {
    std::uint64_t userID;
    std::string messageID;
    std::uint32_t uid;
    std::string from, subject, folder;
    std::int64_t confidence;
    std::string aiResponse;
    bool moved, testMode;
    std::string error;
    bool hasReceivedDate, hasProcessedAt;
};

std::vector<Record> records(const TempDir& dir, std::uint64_t userID) {
    SQLite::Database sql(dir.file("quillet.db"), SQLite::OPEN_READONLY);
    SQLite::Statement q(sql,
                        "SELECT user_id, message_id, uid, \"from\", subject, classified_folder, confidence_score, "
                        "ai_response, moved, test_mode, error, received_date IS NOT NULL, processed_at IS NOT NULL "
                        "FROM processed_emails WHERE user_id = ? ORDER BY id");
    q.bind(1, static_cast<std::int64_t>(userID));
    std::vector<Record> out;
    while (q.executeStep()) {
        out.push_back({std::uint64_t(q.getColumn(0).getInt64()), q.getColumn(1).getString(),
                       std::uint32_t(q.getColumn(2).getInt64()), q.getColumn(3).getString(),
                       q.getColumn(4).getString(), q.getColumn(5).getString(), q.getColumn(6).getInt64(),
                       q.getColumn(7).getString(), q.getColumn(8).getInt() != 0, q.getColumn(9).getInt() != 0,
                       q.getColumn(10).getString(), q.getColumn(11).getInt() != 0, q.getColumn(12).getInt() != 0});
    }
    return out;
}

// Counts the runs the worker starts, per login name.
class CountingFactory : public CountingClients {
public:
    worker::WorkerOptions options(std::chrono::milliseconds period = 1h) {
        worker::WorkerOptions o;
        o.period = period;
        o.cooldownUnit = 100ms;
        o.newClient = factory();
        return o;
    }
};

class WorkerE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        dovecot.trustCa();
        database = openDatabase(dir);
        api = ai::NewDeepSeekAPI(
            {.apiKey = "test-key", .model = "deepseek-chat", .maxTokens = 100, .temperature = 0.1, .baseURL = chat.baseURL()});
        auto c = ai::NewClassifier(api, dir.write("prompt.txt", "\n  Sender: {sender}\nSubject: {subject}\n\n{body}\n"));
        ASSERT_TRUE(c.has_value()) << c.error().message();
        classifier = std::move(*c);
    }

    // A Dovecot login with its settings row; the row's address differs from
    // the login name, so only the username rule lets it log in.
    db::MailboxSettings addMailbox(const std::string& login, bool testMode = false,
                                   std::uint32_t lastUID = 0, std::int64_t batchSize = 0) {
        dovecot.addUser(login, "pw-" + login);
        db::MailboxSettings s;
        s.IMAPHost = "localhost";
        s.IMAPPort = dovecot.imapsPort();
        s.IMAPTLS = true;
        s.IMAPUser = login + "@example.test";
        s.IMAPUsername = login;
        s.IMAPPassEncrypted = "pw-" + login;
        s.AutoStart = true;
        s.TestMode = testMode;
        s.LastProcessedUID = lastUID;
        s.BatchSize = batchSize;
        return addUser(*database, login + "@example.test", s);
    }

    std::vector<std::uint32_t> deliver(const std::string& login, const std::vector<std::string>& subjects) {
        std::vector<Dovecot::NewMessage> msgs;
        for (const auto& s : subjects) msgs.push_back({rawMessage(s, ++sent), "", std::nullopt});
        return dovecot.appendMany(login, msgs);
    }

    std::size_t count(const std::string& login, const std::string& folder) {
        return dovecot.messages(login, folder).size();
    }

    // Once the storage works again: asks for runs until the eight messages
    // of eightMessagesFor are filed, then checks each is recorded once.
    // rows counts a table's rows, or answers a count query.
    void expectTheEightSortedOnce(worker::Worker& w, const std::function<std::size_t(const std::string&)>& rows,
                                  const std::string& movedUIDs) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while ((count("alice", "INBOX") > 0 || rows("move_intents") > 0 || rows("processed_emails") < 8) &&
               std::chrono::steady_clock::now() < deadline) {
            w.ProcessNow();
            std::this_thread::sleep_for(100ms);
        }
        w.Stop();
        EXPECT_EQ(count("alice", "INBOX"), 0u);
        EXPECT_EQ(count("alice", "Finance"), 4u);
        EXPECT_EQ(count("alice", "Spam"), 4u);
        EXPECT_EQ(rows("move_intents"), 0u);
        EXPECT_EQ(rows(movedUIDs), 8u);
        EXPECT_EQ(rows("processed_emails"), 8u);
    }

    // Alice's auto-start mailbox in a database of the test's own, with
    // eight messages for Finance and Spam in turn.
    db::MailboxSettings eightMessagesFor(db::Database& other) {
        dovecot.addUser("alice", "pw-alice");
        db::MailboxSettings s;
        s.IMAPHost = "localhost";
        s.IMAPPort = dovecot.imapsPort();
        s.IMAPUser = "alice";
        s.IMAPPassEncrypted = "pw-alice";
        s.IMAPTLS = true;
        s.AutoStart = true;
        s = addUser(other, "alice@example.test", s);
        std::vector<std::string> subjects;
        for (int i = 0; i < 8; ++i) subjects.push_back(fmt::format("tag-{}-{}", i % 2 ? "Spam" : "Finance", i));
        deliver("alice", subjects);
        return s;
    }

    std::uint32_t lastUID(std::uint64_t userID) {
        auto s = database->GetMailboxSettings(userID);
        EXPECT_TRUE(s.has_value());
        return s ? s->LastProcessedUID : 0;
    }

    // Asks for cycles until the log shows the line (a user's earlier run
    // may still be ending, and then a cycle leaves the user out).
    bool processUntil(worker::Worker& w, LogCapture& log, const std::string& line, int n = 1) {
        auto deadline = std::chrono::steady_clock::now() + 15s;
        while (log.count(line) < n && std::chrono::steady_clock::now() < deadline) {
            w.ProcessNow();
            std::this_thread::sleep_for(50ms);
        }
        return log.count(line) >= n;
    }

    TempDir dir;
    Dovecot dovecot;
    FakeChat chat{modelRules()};
    std::unique_ptr<db::Database> database;
    std::shared_ptr<ai::DeepSeekAPI> api;
    std::unique_ptr<ai::Classifier> classifier;
    config::Config cfg = workerConfig();
    CountingFactory factory;
    int sent = 0;
};

TEST_F(WorkerE2ETest, CatchUpSortsADozenIntoTheSevenFoldersThenSteadyStateTakesTheNewOne) {
    // A configured name that differs from its label is where that
    // category's mail goes (and what its records and log lines name).
    cfg.Folders.Social = "Friends";
    auto folderOf = [](const std::string& label) { return label == "Social" ? std::string("Friends") : label; };
    auto alice = addMailbox("alice");
    std::vector<std::string> subjects;
    for (int i = 0; i < 12; ++i) subjects.push_back(fmt::format("tag-{}-{:02}", kLabels[i % 7], i));
    auto uids = deliver("alice", subjects);
    ASSERT_EQ(uids.size(), 12u);

    const std::string before = metrics::process().exposition();
    LogCapture log;
    auto w = worker::NewWorker(*database, cfg, *classifier, factory.options());
    w->Start();
    ASSERT_TRUE(log.waitFor("Worker [user 1]: moved UID ", 12, 30000));

    EXPECT_EQ(count("alice", "INBOX"), 0u);
    std::map<std::string, std::size_t> expected;
    for (int i = 0; i < 12; ++i) ++expected[kLabels[i % 7]];
    for (const auto& [label, n] : expected) EXPECT_EQ(count("alice", folderOf(label)), n) << label;
    auto folders = dovecot.folders("alice");
    EXPECT_EQ(std::find(folders.begin(), folders.end(), "Social"), folders.end()) << "the label is no folder";

    auto recs = records(dir, alice.UserID);
    ASSERT_EQ(recs.size(), 12u) << "every message classified exactly once";
    for (std::size_t i = 0; i < recs.size(); ++i) {
        const auto& r = recs[i];
        SCOPED_TRACE(subjects[i]);
        EXPECT_EQ(r.uid, uids[i]);
        EXPECT_EQ(r.subject, subjects[i]);
        EXPECT_EQ(r.messageID, fmt::format("<msg-{}@example.test>", i + 1));
        EXPECT_EQ(r.from, fmt::format("sender{}@example.test", i + 1));
        EXPECT_EQ(r.folder, folderOf(kLabels[i % 7]));
        EXPECT_EQ(r.confidence, scoreOf(kLabels[i % 7]));
        EXPECT_TRUE(r.moved);
        EXPECT_FALSE(r.testMode);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.aiResponse, "");
        EXPECT_TRUE(r.hasReceivedDate && r.hasProcessedAt);
        EXPECT_EQ(log.count(fmt::format("Worker [user 1]: moved UID {} -> {} (confidence: {}%)", uids[i],
                                        folderOf(kLabels[i % 7]), scoreOf(kLabels[i % 7]))),
                  1);
    }
    EXPECT_EQ(lastUID(alice.UserID), uids.back());
    EXPECT_EQ(log.count("Worker [user 1]: processing "), 0) << "catch-up logs no line of its own";
    EXPECT_EQ(chat.requests().size(), 12u);

    // Steady state from the last filed UID + 1.
    auto fresh = deliver("alice", {"tag-Finance-new"});
    ASSERT_TRUE(processUntil(*w, log, fmt::format("Worker [user 1]: processing 1 emails from INBOX (UID {}+)",
                                                  uids.back() + 1)));
    ASSERT_TRUE(log.waitFor(fmt::format("Worker [user 1]: moved UID {} -> Finance (confidence: 83%)", fresh[0])));
    w->Stop();
    EXPECT_EQ(count("alice", "Finance"), expected["Finance"] + 1);
    EXPECT_EQ(lastUID(alice.UserID), fresh[0]);
    EXPECT_EQ(records(dir, alice.UserID).size(), 13u);

    // The metrics count what was sorted, and the scrape passes promtool.
    const std::string after = metrics::process().exposition();
    auto delta = [&](const std::string& series) { return test::sample(after, series) - test::sample(before, series); };
    ++expected["Finance"];
    for (const std::string& label : kLabels) {
        SCOPED_TRACE(label);
        EXPECT_EQ(delta(fmt::format("quillet_messages_processed_total{{folder=\"{}\",outcome=\"moved\"}}", label)),
                  static_cast<double>(expected[label]));
        EXPECT_EQ(delta(fmt::format("quillet_messages_processed_total{{folder=\"{}\",outcome=\"move_failed\"}}",
                                    label)),
                  0);
    }
    EXPECT_EQ(delta("quillet_model_call_duration_seconds_count"), 13);
    EXPECT_EQ(delta("quillet_model_call_failures_total{kind=\"status\"}"), 0);
    EXPECT_EQ(delta("quillet_imap_sessions_total"), 1) << "the steady-state run works on the catch-up's session";
    EXPECT_EQ(delta("quillet_imap_failures_total{kind=\"connect\"}"), 0);
    EXPECT_GE(delta("quillet_worker_cycle_duration_seconds_count"), 2);
    EXPECT_EQ(test::sample(after, "quillet_mailboxes{state=\"running\"}"), 0);
    std::string lint;
    EXPECT_EQ(test::promtoolCheck(after, &lint), 0) << lint;
    EXPECT_EQ(lint, "");
}

// Configured names that are not the labels, non-ASCII and with "/" and "&"
// among them, are the folders mail goes into (records name them as
// configured), and every folder used is
// subscribed: a rule's folder outside the seven that exists already too.
// A rule stored with a label (as rows were written before) files into
// that category's configured folder.
TEST_F(WorkerE2ETest, MailGoesIntoTheConfiguredFoldersAllSubscribed) {
    cfg.Folders.Finance = "Финансы";
    cfg.Folders.Ecommerce = "Rechnungen/Überweisung";
    cfg.Folders.Spam = "Spam & Junk";
    auto alice = addMailbox("alice");
    dovecot.createFolder("alice", "Archiv");  // exists, not subscribed
    auto uids = deliver("alice", {"tag-Finance-1", "tag-eCommerce-2", "tag-Spam-3", "tag-Other-4", "tag-Other-5"});
    ASSERT_TRUE(database->saveSenderRule(alice.UserID, "sender4@example.test", "Finance"));  // a label
    ASSERT_TRUE(database->saveSenderRule(alice.UserID, "sender5@example.test", "Archiv"));

    LogCapture log;
    auto w = worker::NewWorker(*database, cfg, *classifier, factory.options());
    w->Start();
    ASSERT_TRUE(log.waitFor("Worker [user 1]: moved UID ", 5, 30000));
    w->Stop();

    EXPECT_EQ(count("alice", "INBOX"), 0u);
    EXPECT_EQ(count("alice", "Финансы"), 2u);
    EXPECT_EQ(count("alice", "Rechnungen.Überweisung"), 1u) << "\"/\" is a level on this \".\" server";
    EXPECT_EQ(count("alice", "Spam & Junk"), 1u);
    EXPECT_EQ(count("alice", "Archiv"), 1u);
    auto folders = dovecot.folders("alice");
    for (const char* label : {"Finance", "eCommerce", "Spam"}) {
        EXPECT_EQ(std::find(folders.begin(), folders.end(), label), folders.end()) << label << " is no folder";
    }
    EXPECT_THAT(dovecot.subscribed("alice"),
                ::testing::UnorderedElementsAre("Important", "Rechnungen.Überweisung", "Notifications", "Финансы",
                                                "Social", "Other", "Spam & Junk", "Archiv"));
    auto recs = records(dir, alice.UserID);
    ASSERT_EQ(recs.size(), 5u);
    std::vector<std::string> filed;
    for (const auto& r : recs) filed.push_back(r.folder);
    EXPECT_THAT(filed, ::testing::ElementsAre("Финансы", "Rechnungen/Überweisung", "Spam & Junk", "Финансы", "Archiv"));
    EXPECT_EQ(log.count(fmt::format("Worker [user 1]: moved UID {} -> Финансы (confidence: 100%)", uids[3])), 1);
}

TEST_F(WorkerE2ETest, TestModeMovesNothingAndAdvancesTheUID) {
    auto alice = addMailbox("alice", /*testMode=*/true);
    auto uids = deliver("alice", {"tag-Spam-a", "tag-Finance-b", "tag-Social-c"});

    LogCapture log;
    {
        auto w = worker::NewWorker(*database, cfg, *classifier, factory.options());
        w->Start();
        ASSERT_TRUE(log.waitFor("Worker [user 1] [TEST] classified UID ", 3, 30000));
        w->Stop();
    }
    EXPECT_EQ(log.count(fmt::format("Worker [user 1] [TEST] classified UID {} -> Spam (confidence: 85%)", uids[0])), 1);
    EXPECT_EQ(log.count("Worker [user 1]: moved"), 0);
    EXPECT_EQ(count("alice", "INBOX"), 3u);
    for (const auto& label : kLabels) EXPECT_EQ(count("alice", label), 0u) << label;
    auto recs = records(dir, alice.UserID);
    ASSERT_EQ(recs.size(), 3u);
    for (const auto& r : recs) {
        EXPECT_FALSE(r.moved);
        EXPECT_TRUE(r.testMode);
        EXPECT_EQ(r.error, "");
    }
    EXPECT_EQ(recs[1].folder, "Finance");
    EXPECT_EQ(recs[1].confidence, 83);
    EXPECT_EQ(lastUID(alice.UserID), uids[2]);

    // With test mode off the next run starts above them: nothing new.
    ASSERT_TRUE(database->ToggleTestMode(alice.UserID, false).has_value());
    {
        auto w = worker::NewWorker(*database, cfg, *classifier, factory.options());
        w->Start();
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (factory.runs("alice") < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(factory.runs("alice"), 2);
        w->Stop();  // waits for that run
    }
    EXPECT_EQ(log.count("Worker [user 1]: processing "), 0) << "an empty steady-state batch logs nothing";
    EXPECT_EQ(records(dir, alice.UserID).size(), 3u);
    EXPECT_EQ(count("alice", "INBOX"), 3u);
}

// Passes every message to the real classifier, then points the "tag-badmove"
// ones at a folder name the server refuses to create.
class BadTargetClassifier : public worker::AIClassifier {
public:
    BadTargetClassifier(worker::AIClassifier& inner, std::string badName) : inner_(inner), bad_(std::move(badName)) {}
    Result<worker::Classification> Classify(const imap::EmailSummary& e) override {
        auto r = inner_.Classify(e);
        if (r && e.Subject.find("tag-badmove") != std::string::npos) r->folder = bad_;
        return r;
    }

private:
    worker::AIClassifier& inner_;
    const std::string bad_;
};

TEST_F(WorkerE2ETest, FailedClassificationAndFailedMoveLeaveTheMessageInInboxWithItsRecord) {
    cfg.Worker.RetryPauseSeconds = 0;  // no pause: the next cycle tries again
    auto alice = addMailbox("alice");
    auto bob = addMailbox("bob", /*testMode=*/true);
    // Dovecot refuses a name component longer than the file system allows.
    const std::string badName(300, 'x');
    // The second subject gets a real label from the model (tag-Finance-),
    // then the wrapper swaps the target.
    auto uids = deliver("alice", {"tag-garbage-1", "tag-Finance-tag-badmove-2"});
    auto bobUids = deliver("bob", {"tag-garbage-3"});
    BadTargetClassifier wrapped(*classifier, badName);

    LogCapture log;
    auto w = worker::NewWorker(*database, cfg, wrapped, factory.options());
    w->Start();
    ASSERT_TRUE(log.waitFor(fmt::format("Worker [user 1]: failed to move UID {} to \"{}\": ", uids[1], badName), 1,
                            30000));
    ASSERT_TRUE(log.waitFor(fmt::format("Worker [user 2]: classification failed for UID {}: ", bobUids[0])));
    EXPECT_EQ(log.count(fmt::format("Worker [user 1]: classification failed for UID {}: failed to parse AI response: ",
                                    uids[0])),
              1);

    // Nothing filed: the UID stays 0, so the next cycle catches up from 1
    // again and retries both.
    ASSERT_TRUE(processUntil(*w, log, fmt::format("Worker [user 1]: failed to move UID {} to", uids[1]), 2));
    w->Stop();
    const std::string scrape = metrics::process().exposition();
    EXPECT_GE(test::sample(scrape, "quillet_messages_processed_total{folder=\"unlisted\",outcome=\"classify_failed\"}"), 3);
    EXPECT_GE(test::sample(scrape, "quillet_messages_processed_total{folder=\"unlisted\",outcome=\"move_failed\"}"), 2);
    EXPECT_GE(test::sample(scrape, "quillet_imap_failures_total{kind=\"move\"}"), 2);
    EXPECT_EQ(test::sample(scrape, "quillet_messages_processed_total{folder=\"Finance\",outcome=\"moved\"}"), 0);

    EXPECT_EQ(count("alice", "INBOX"), 2u);
    EXPECT_EQ(count("bob", "INBOX"), 1u);
    EXPECT_EQ(lastUID(alice.UserID), 0u);
    EXPECT_EQ(lastUID(bob.UserID), 0u);

    auto recs = records(dir, alice.UserID);
    ASSERT_GE(recs.size(), 4u);
    EXPECT_EQ(recs[0].uid, uids[0]);
    EXPECT_EQ(recs[0].folder, "INBOX");
    EXPECT_EQ(recs[0].confidence, 0);
    EXPECT_FALSE(recs[0].moved);
    EXPECT_FALSE(recs[0].testMode);
    EXPECT_TRUE(recs[0].error.starts_with("classification failed: failed to parse AI response: ")) << recs[0].error;
    EXPECT_NE(recs[0].error.find("(raw: I would say Finance.)"), std::string::npos) << recs[0].error;

    EXPECT_EQ(recs[1].uid, uids[1]);
    EXPECT_EQ(recs[1].folder, badName);
    EXPECT_EQ(recs[1].confidence, 83);
    EXPECT_FALSE(recs[1].moved);
    EXPECT_FALSE(recs[1].testMode);
    EXPECT_TRUE(recs[1].error.starts_with("move failed: ")) << recs[1].error;
    EXPECT_EQ(recs[2].uid, uids[0]) << "the retry of the next cycle";

    auto bobRecs = records(dir, bob.UserID);
    ASSERT_GE(bobRecs.size(), 1u);
    EXPECT_EQ(bobRecs[0].folder, "INBOX");
    EXPECT_TRUE(bobRecs[0].testMode) << "a failed classification in test mode is recorded as test mode";
    EXPECT_FALSE(bobRecs[0].moved);
}

// The lines of one user, in the order written.
std::vector<std::string> userLines(const LogCapture& log, std::uint64_t userID) {
    std::vector<std::string> out;
    const std::string prefix = fmt::format("Worker [user {}]", userID);
    for (const auto& l : log.lines()) {
        if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
}

// A message's commit runs while the run goes on to the next message. When
// that commit fails as a whole (an outside reader keeps the file's shared
// lock until COMMIT gives up), the record and the UID fail together with
// today's texts, the failure is logged before the run goes past the next
// message, the run stops there and the mailbox pauses; the next run takes
// the unrecorded messages again and nothing is recorded twice. Test mode
// keeps the messages in INBOX, where a record without its UID would be
// taken again.
TEST_F(WorkerE2ETest, ACommitFailingBehindTheRunStopsItAndDoublesNothing) {
    auto bob = addMailbox("bob", /*testMode=*/true);
    auto first = deliver("bob", {"tag-Social-1"});
    auto classified = [&](std::uint32_t uid, const std::string& label) {
        return fmt::format("Worker [user {}] [TEST] classified UID {} -> {} (confidence: {}%)", bob.UserID, uid, label,
                           scoreOf(label));
    };
    LogCapture log;
    auto w = worker::NewWorker(*database, cfg, *classifier, factory.options());
    w->Start();
    ASSERT_TRUE(log.waitFor(classified(first[0], "Social"), 1, 30000));
    // The first run has ended (its health row is written) before the lock is taken.
    for (int i = 0; i < 200 && !database->getMailboxHealth(bob.UserID); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(lastUID(bob.UserID), first[0]);

    auto later = deliver("bob", {"tag-Finance-2", "tag-Other-3"});
    const std::string failed =
        fmt::format("Worker [user {}]: failed to record test result for UID {}: failed to create processed email "
                    "record: database is locked",
                    bob.UserID, later[0]);
    {
        SQLite::Database outside(dir.file("quillet.db"), SQLite::OPEN_READONLY);
        outside.setBusyTimeout(5000);  // the first run's end may be committing
        outside.exec("BEGIN");
        SQLite::Statement held(outside, "SELECT count(*) FROM processed_emails");
        ASSERT_TRUE(held.executeStep());  // the shared lock stays until the transaction ends
        ASSERT_TRUE(processUntil(*w, log, failed));
    }
    // After the pause the next run takes both again.
    ASSERT_TRUE(processUntil(*w, log, classified(later[1], "Other"), 2));
    for (int i = 0; i < 200 && lastUID(bob.UserID) != later[1]; ++i) std::this_thread::sleep_for(50ms);
    w->Stop();

    auto lines = userLines(log, bob.UserID);
    ASSERT_GE(lines.size(), 10u) << fmt::format("{}", fmt::join(lines, "\n"));
    EXPECT_EQ(lines[0], classified(first[0], "Social"));
    EXPECT_EQ(lines[2], classified(later[0], "Finance"));
    // The run went one message ahead of the failed commit, and no further.
    EXPECT_EQ(lines[3], classified(later[1], "Other"));
    EXPECT_EQ(lines[4], failed);
    EXPECT_TRUE(lines[5].starts_with(fmt::format("Worker [user {}]: run stopped: the database failed: ", bob.UserID)))
        << lines[5];
    EXPECT_TRUE(lines[6].starts_with(fmt::format("Worker [user {}]: database failed, next try in ", bob.UserID)))
        << lines[6];
    EXPECT_EQ(log.count(classified(later[0], "Finance")), 2);

    EXPECT_EQ(lastUID(bob.UserID), later[1]);
    auto recs = records(dir, bob.UserID);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].uid, first[0]);
    EXPECT_EQ(recs[1].uid, later[0]);
    EXPECT_EQ(recs[2].uid, later[1]);
    EXPECT_EQ(count("bob", "INBOX"), 3u);
}

std::int64_t intents(const TempDir& dir, std::uint64_t userID) {
    SQLite::Database sql(dir.file("quillet.db"), SQLite::OPEN_READONLY);
    SQLite::Statement q(sql, "SELECT count(*) FROM move_intents WHERE user_id = ?");
    q.bind(1, static_cast<std::int64_t>(userID));
    q.executeStep();
    return q.getColumn(0).getInt64();
}

// A refused record stops the run at once, whichever outcome it records,
// and the mailbox pauses; a message already moved keeps its intent, from
// which its record is written once the storage takes writes again. A
// refused UID update alone is silent, as before.
TEST_F(WorkerE2ETest, RefusedRecordsStopTheRunAndAMovedMessageIsRecordedOnceWritesWork) {
    auto alice = addMailbox("alice");
    auto dave = addMailbox("dave");
    auto erin = addMailbox("erin");
    auto bob = addMailbox("bob", /*testMode=*/true);
    auto carol = addMailbox("carol", /*testMode=*/true);
    // The quote makes the %q form differ from the name in plain quotes.
    const std::string badName = std::string(300, 'x') + "\"";
    auto aliceUids = deliver("alice", {"tag-garbage-1", "tag-Spam-6"});
    auto daveUids = deliver("dave", {"tag-Finance-tag-badmove-2", "tag-Spam-7"});
    auto erinUids = deliver("erin", {"tag-Spam-3", "tag-Social-8"});
    auto bobUids = deliver("bob", {"tag-Social-4"});
    auto carolUids = deliver("carol", {"tag-Other-5"});
    const std::string refused = fmt::format("{}, {}, {}, {}", alice.UserID, dave.UserID, erin.UserID, bob.UserID);
    {
        SQLite::Database sql(dir.file("quillet.db"), SQLite::OPEN_READWRITE);
        sql.exec(fmt::format("CREATE TRIGGER refuse_records BEFORE INSERT ON processed_emails "
                             "WHEN NEW.user_id IN ({}) BEGIN SELECT RAISE(ABORT, 'records refused'); END",
                             refused));
        sql.exec(fmt::format("CREATE TRIGGER refuse_uid BEFORE UPDATE OF last_processed_uid ON mailbox_settings "
                             "WHEN NEW.user_id = {} BEGIN SELECT RAISE(ABORT, 'uid refused'); END",
                             carol.UserID));
    }
    BadTargetClassifier wrapped(*classifier, badName);

    LogCapture log;
    auto w = worker::NewWorker(*database, cfg, wrapped, factory.options());
    w->Start();
    const std::string carolLine =
        fmt::format("Worker [user {}] [TEST] classified UID {} -> Other (confidence: 86%)", carol.UserID, carolUids[0]);
    for (const auto& u : {alice, dave, erin, bob}) {
        ASSERT_TRUE(log.waitFor(fmt::format("Worker [user {}]: database failed, next try in ", u.UserID), 1, 30000))
            << u.UserID;
    }
    // Carol's UID stayed at 0, so the next cycle takes the message again.
    ASSERT_TRUE(processUntil(*w, log, carolLine, 2));

    const auto firstLines = [&](std::uint64_t userID, std::size_t n) {
        auto l = userLines(log, userID);
        l.resize(std::min(l.size(), n));
        return l;
    };
    const auto stopped = [](std::uint64_t userID) {
        return fmt::format("Worker [user {}]: run stopped: the database failed: ", userID);
    };
    struct Expected {
        std::uint64_t userID;
        std::vector<std::string> starts;  // the first lines, each by its start
    };
    const std::vector<Expected> table = {
        {alice.UserID,
         {fmt::format("Worker [user {}]: classification failed for UID {}: ", alice.UserID, aliceUids[0]),
          fmt::format("Worker [user {}]: failed to record error for UID {}: ", alice.UserID, aliceUids[0]),
          stopped(alice.UserID)}},
        {dave.UserID,
         {fmt::format("Worker [user {}]: failed to move UID {} to {}: ", dave.UserID, daveUids[0], quote(badName)),
          fmt::format("Worker [user {}]: failed to record move error for UID {}: ", dave.UserID, daveUids[0]),
          stopped(dave.UserID)}},
        {erin.UserID,
         {fmt::format("Worker [user {}]: failed to record success for UID {}: ", erin.UserID, erinUids[0]),
          fmt::format("Worker [user {}]: moved UID {} -> Spam (confidence: 85%)", erin.UserID, erinUids[0]),
          stopped(erin.UserID)}},
        {bob.UserID,
         {fmt::format("Worker [user {}] [TEST] classified UID {} -> Social (confidence: 84%)", bob.UserID, bobUids[0]),
          fmt::format("Worker [user {}]: failed to record test result for UID {}: ", bob.UserID, bobUids[0]),
          stopped(bob.UserID)}},
    };
    for (const auto& e : table) {
        auto l = firstLines(e.userID, e.starts.size() + 1);
        ASSERT_EQ(l.size(), e.starts.size() + 1) << fmt::format("{}", fmt::join(l, "\n"));
        for (std::size_t i = 0; i < e.starts.size(); ++i) {
            EXPECT_TRUE(l[i].starts_with(e.starts[i])) << e.userID << ": " << l[i];
        }
        EXPECT_TRUE(std::ranges::any_of(l, [](const std::string& x) { return x.contains("records refused"); }));
        // Nothing after the stop but the pause: no message of the run's batch goes on.
        EXPECT_TRUE(l.back().starts_with(fmt::format("Worker [user {}]: database failed, next try in ", e.userID)))
            << l.back();
    }
    // A refused UID update is not reported.
    for (const auto& l : userLines(log, carol.UserID)) EXPECT_EQ(l, carolLine);

    // Only Erin's first message was moved, and it stays moved; the others
    // are where they were. Nothing is recorded, but Erin's move has its intent.
    EXPECT_EQ(count("erin", "Spam"), 1u);
    EXPECT_EQ(count("erin", "INBOX"), 1u);
    EXPECT_EQ(count("alice", "INBOX"), 2u);
    EXPECT_EQ(count("dave", "INBOX"), 2u);
    EXPECT_EQ(count("bob", "INBOX"), 1u);
    for (const auto& u : {alice, dave, erin, bob}) EXPECT_TRUE(records(dir, u.UserID).empty()) << u.UserID;
    EXPECT_EQ(intents(dir, erin.UserID), 1);
    EXPECT_EQ(lastUID(carol.UserID), 0u);
    auto carolRecs = records(dir, carol.UserID);
    ASSERT_GE(carolRecs.size(), 2u);
    for (const auto& r : carolRecs) EXPECT_EQ(r.uid, carolUids[0]);

    // Writes work again: the next run of Erin's mailbox records the move
    // that was made, and sorts the rest.
    {
        SQLite::Database sql(dir.file("quillet.db"), SQLite::OPEN_READWRITE);
        sql.exec("DROP TRIGGER refuse_records");
    }
    ASSERT_TRUE(processUntil(*w, log, fmt::format("Worker [user {}]: moved UID {} -> Social", erin.UserID, erinUids[1])));
    w->Stop();
    EXPECT_EQ(log.count(fmt::format("Worker [user {}]: UID {} was moved to Spam before its record was written: "
                                    "recorded now",
                                    erin.UserID, erinUids[0])),
              1);
    auto erinRecs = records(dir, erin.UserID);
    ASSERT_EQ(erinRecs.size(), 2u);
    EXPECT_EQ(erinRecs[0].uid, erinUids[0]);
    EXPECT_EQ(erinRecs[0].folder, "Spam");
    EXPECT_EQ(erinRecs[0].confidence, 85);
    EXPECT_TRUE(erinRecs[0].moved);
    EXPECT_EQ(erinRecs[0].messageID, "<msg-5@example.test>");  // as the intent kept it
    EXPECT_TRUE(erinRecs[1].moved);
    EXPECT_EQ(intents(dir, erin.UserID), 0);
    EXPECT_EQ(count("erin", "Spam"), 1u);
    EXPECT_EQ(count("erin", "Social"), 1u);
}

TEST_F(WorkerE2ETest, PlaceholderFilesEverythingIntoOtherWithConfidenceZero) {
    auto alice = addMailbox("alice");
    auto uids = deliver("alice", {"tag-Spam-1", "no tag at all"});
    auto placeholder = worker::NewPlaceholderClassifier(cfg.Folders.Other);

    LogCapture log;
    auto w = worker::NewWorker(*database, cfg, *placeholder, factory.options());
    w->Start();
    ASSERT_TRUE(log.waitFor("Worker [user 1]: moved UID ", 2, 30000));
    w->Stop();
    for (auto uid : uids) EXPECT_EQ(log.count(fmt::format("Worker [user 1]: moved UID {} -> Other (confidence: 0%)", uid)), 1);
    EXPECT_EQ(count("alice", "Other"), 2u);
    EXPECT_EQ(count("alice", "INBOX"), 0u);
    for (const auto& r : records(dir, alice.UserID)) {
        EXPECT_EQ(r.folder, "Other");
        EXPECT_EQ(r.confidence, 0);
        EXPECT_TRUE(r.moved);
    }
    EXPECT_TRUE(chat.requests().empty());
}

// The main loop only starts runs, so it is rarely busy when a request
// comes: the exact slot count is shown by the scheduling tests. Here the
// point is that requests during a user's run never give that user a
// second, overlapping run.
TEST_F(WorkerE2ETest, ProcessNowDuringARunNeverStartsASecondRunOfThatUser) {
    chat.setRules(modelRules(0.15));
    auto alice = addMailbox("alice");
    addMailbox("bob");  // empty INBOX: each cycle's run of bob shows the cycle
    deliver("alice", {"tag-Finance-1", "tag-Spam-2", "tag-Social-3", "tag-Other-4", "tag-Finance-5", "tag-Spam-6"});

    LogCapture log;
    auto w = worker::NewWorker(*database, cfg, *classifier, factory.options());
    w->Start();
    ASSERT_TRUE(log.waitFor("Worker [user 1]: moved UID ", 1, 30000));
    w->ProcessNow();
    w->ProcessNow();
    w->ProcessNow();
    ASSERT_TRUE(log.waitFor("Worker [user 1]: moved UID ", 6, 30000));
    w->Stop();

    EXPECT_GE(factory.runs("bob"), 2) << "a requested cycle ran";
    EXPECT_LE(factory.runs("bob"), 4) << "three requests, one slot";
    EXPECT_EQ(factory.runs("alice"), 1) << "the extra cycle leaves out a user whose run is going";
    EXPECT_EQ(records(dir, alice.UserID).size(), 6u);
    EXPECT_EQ(chat.requests().size(), 6u);
}

TEST_F(WorkerE2ETest, StopDuringACatchUpPauseReturnsAfterThePause) {
    cfg.Worker.CatchUpBatchSize = 2;
    cfg.Worker.CatchUpCooldownSeconds = 8;  // 8 x 100 ms
    auto alice = addMailbox("alice");
    auto uids = deliver("alice", {"a", "b", "c", "d"});
    auto placeholder = worker::NewPlaceholderClassifier("Other");

    LogCapture log;
    auto w = worker::NewWorker(*database, cfg, *placeholder, factory.options());
    w->Start();
    ASSERT_TRUE(log.waitFor(fmt::format("Worker [user 1]: moved UID {} ", uids[1]), 1, 30000));
    auto before = std::chrono::steady_clock::now();
    w->Stop();
    auto took = std::chrono::steady_clock::now() - before;
    EXPECT_GE(took, 500ms) << "the pause is not cut short";
    EXPECT_LT(took, 5s);
    EXPECT_EQ(count("alice", "Other"), 2u) << "no batch after the stop";
    EXPECT_EQ(count("alice", "INBOX"), 2u);
    EXPECT_EQ(records(dir, alice.UserID).size(), 2u);
    EXPECT_EQ(lastUID(alice.UserID), uids[1]);
}

// Holds the first classification until released.
class GateClassifier : public worker::AIClassifier {
public:
    Result<worker::Classification> Classify(const imap::EmailSummary&) override {
        std::unique_lock lk(mu_);
        ++calls_;
        cv_.notify_all();
        cv_.wait(lk, [&] { return open_; });
        return worker::Classification{"Finance", 50};
    }
    void waitForCall(int n = 1) {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return calls_ >= n; });
    }
    void open() {
        std::lock_guard lk(mu_);
        open_ = true;
        cv_.notify_all();
    }
    int calls() {
        std::lock_guard lk(mu_);
        return calls_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int calls_ = 0;
    bool open_ = false;
};

// The messages whose model calls are out when the stop comes are finished;
// the others of the batch are not begun.
TEST_F(WorkerE2ETest, StopMidBatchFinishesTheMessagesInHandAndOnePause) {
    cfg.Worker.CatchUpBatchSize = 4;
    cfg.Worker.CatchUpCooldownSeconds = 5;  // 5 x 100 ms
    cfg.Worker.MaxParallelClassifications = 2;
    auto alice = addMailbox("alice");
    auto uids = deliver("alice", {"a", "b", "c", "d"});
    GateClassifier gate;

    LogCapture log;
    auto w = worker::NewWorker(*database, cfg, gate, factory.options());
    w->Start();
    gate.waitForCall(2);
    std::chrono::steady_clock::time_point stopped;
    std::thread stopper([&] {
        w->Stop();
        stopped = std::chrono::steady_clock::now();
    });
    std::this_thread::sleep_for(100ms);
    auto opened = std::chrono::steady_clock::now();
    gate.open();
    stopper.join();

    EXPECT_GE(stopped - opened, 400ms) << "the pause after the cut-short batch still runs";
    EXPECT_EQ(gate.calls(), 2) << "no message after the stop is classified";
    for (int i : {0, 1}) {
        EXPECT_EQ(log.count(fmt::format("Worker [user 1]: moved UID {} -> Finance (confidence: 50%)", uids[i])), 1);
    }
    EXPECT_EQ(records(dir, alice.UserID).size(), 2u) << "messages not begun leave no record";
    EXPECT_EQ(count("alice", "INBOX"), 2u);
}

// A burst of new mail in steady state: batch after batch in the one run
// (one login), not one batch per cycle.
TEST_F(WorkerE2ETest, ABurstOfNewMailIsSortedInOneRun) {
    auto alice = addMailbox("alice", false, 1, 10);
    deliver("alice", {"seed"});
    std::vector<std::string> burst(25, "x");
    deliver("alice", burst);
    auto placeholder = worker::NewPlaceholderClassifier("Other");
    LogCapture log;
    auto w = worker::NewWorker(*database, cfg, *placeholder, factory.options());
    w->Start();
    ASSERT_TRUE(log.waitFor("Worker [user 1]: moved UID ", 25, 30000));
    auto status = w->passStatusOf(alice.UserID);
    w->Stop();
    EXPECT_EQ(factory.runs("alice"), 1) << "one run, one login";
    for (const char* line : {"processing 10 emails from INBOX (UID 2+)", "processing 10 emails from INBOX (UID 12+)",
                             "processing 5 emails from INBOX (UID 22+)"}) {
        EXPECT_EQ(log.count(fmt::format("Worker [user 1]: {}", line)), 1) << line;
    }
    EXPECT_EQ(count("alice", "Other"), 25u);
    EXPECT_EQ(count("alice", "INBOX"), 1u);
    EXPECT_EQ(status.sorted, 25) << "a scheduled run shows its progress like a pass";
    EXPECT_EQ(status.waiting, 0);
}

// Test mode is read before each message is begun: switched on while the
// run waits on the model, the messages in hand are still moved, the ones
// begun after it stay.
TEST_F(WorkerE2ETest, TestModeSwitchedOnDuringARunStopsTheMovesThatFollow) {
    cfg.Worker.MaxParallelClassifications = 2;
    auto alice = addMailbox("alice");
    deliver("alice", {"a", "b", "c", "d"});
    GateClassifier gate;
    LogCapture log;
    auto w = worker::NewWorker(*database, cfg, gate, factory.options());
    w->Start();
    gate.waitForCall(2);
    ASSERT_TRUE(database->ToggleTestMode(alice.UserID, true));
    gate.open();
    ASSERT_TRUE(log.waitFor("Worker [user 1] [TEST] classified UID ", 2, 30000));
    w->Stop();
    EXPECT_EQ(log.count("Worker [user 1]: moved UID "), 2);
    EXPECT_EQ(count("alice", "Finance"), 2u);
    EXPECT_EQ(count("alice", "INBOX"), 2u);
    auto counts = database->getMessageCounts(alice.UserID);
    ASSERT_TRUE(counts.has_value());
    EXPECT_EQ(counts->moved, 2);
    EXPECT_EQ(counts->testMode, 2);
}

// A run begun by new mail (IDLE) shows its progress; Process now during it
// is not refused: the run goes on to the end of INBOX, mail delivered
// meanwhile included.
TEST_F(WorkerE2ETest, ProcessNowDuringAnIdleStartedRunSortsToTheEnd) {
    cfg.Worker.Idle = true;
    cfg.Worker.CatchUpBatchSize = 2;
    auto alice = addMailbox("alice", false, 0, 2);
    GateClassifier gate;
    LogCapture log;
    auto w = worker::NewWorker(*database, cfg, gate, factory.options());
    w->Start();
    ASSERT_TRUE(log.waitFor("Worker [user 1]: idling on INBOX", 1, 10000));
    dovecot.drop("alice", rawMessage("first", ++sent));
    gate.waitForCall();
    EXPECT_TRUE(w->passStatusOf(alice.UserID).running) << "a run nobody clicked for shows its progress";
    deliver("alice", {"b", "c", "d", "e"});
    EXPECT_TRUE(w->processUserNow(alice.UserID)) << "not refused as already sorting";
    gate.open();
    ASSERT_TRUE(log.waitFor("Worker [user 1]: moved UID ", 5, 30000));
    w->Stop();
    EXPECT_EQ(log.count("Worker [user 1]: the run going sorts to the end of INBOX"), 1);
    EXPECT_EQ(count("alice", "Finance"), 5u);
    EXPECT_EQ(count("alice", "INBOX"), 0u);
}

TEST_F(WorkerE2ETest, SteadyStateBatchSizeAndStartUID) {
    cfg.Worker.SteadyStateBatchSize = 2;
    auto placeholder = worker::NewPlaceholderClassifier("Other");
    // The row's batch size wins when positive; after the largest UID the
    // run starts at 1 again; nothing new means no line.
    addMailbox("wrap", false, std::numeric_limits<std::uint32_t>::max(), 0);
    addMailbox("own", false, 1, 1);
    addMailbox("idle", false, 3, 0);
    // Logins for the second half are made now: they find empty INBOXes.
    auto steady = addMailbox("steady", false, 1, 0);
    auto catchup = addMailbox("catchup");
    for (const char* u : {"wrap", "own", "idle"}) deliver(u, {"a", "b", "c"});
    {
        LogCapture log;
        auto w = worker::NewWorker(*database, cfg, *placeholder, factory.options());
        w->Start();
        ASSERT_TRUE(log.waitFor("Worker [user 1]: moved UID ", 3, 30000));
        ASSERT_TRUE(log.waitFor("Worker [user 2]: moved UID ", 2, 30000));
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (factory.runs("idle") < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        w->Stop();
        // A run goes on batch after batch while messages wait.
        EXPECT_EQ(log.count("Worker [user 1]: processing 2 emails from INBOX (UID 1+)"), 1);
        EXPECT_EQ(log.count("Worker [user 1]: processing 1 emails from INBOX (UID 3+)"), 1);
        EXPECT_EQ(log.count("Worker [user 2]: processing 1 emails from INBOX (UID 2+)"), 1);
        EXPECT_EQ(log.count("Worker [user 2]: processing 1 emails from INBOX (UID 3+)"), 1);
        EXPECT_EQ(log.count("Worker [user 3]"), 0);
        EXPECT_EQ(log.count("Worker [user "), (2 + 3) + (2 + 2));
    }
    EXPECT_EQ(count("wrap", "INBOX"), 0u) << "all of INBOX in one steady-state run";
    EXPECT_EQ(count("own", "INBOX"), 1u) << "only UID 1, below the start";

    // Batch sizes that are not positive anywhere fall back to 10.
    cfg.Worker.SteadyStateBatchSize = 0;
    cfg.Worker.CatchUpBatchSize = -1;
    std::vector<std::string> twelve(12, "x");
    deliver("steady", twelve);
    deliver("catchup", twelve);
    {
        LogCapture log;
        auto w = worker::NewWorker(*database, cfg, *placeholder, factory.options());
        w->Start();
        ASSERT_TRUE(log.waitFor(fmt::format("Worker [user {}]: moved UID ", steady.UserID), 11, 30000));
        ASSERT_TRUE(log.waitFor(fmt::format("Worker [user {}]: moved UID ", catchup.UserID), 12, 30000));
        w->Stop();
        EXPECT_EQ(log.count(fmt::format("Worker [user {}]: processing 10 emails from INBOX (UID 2+)", steady.UserID)), 1);
        EXPECT_EQ(log.count(fmt::format("Worker [user {}]: processing 1 emails from INBOX (UID 12+)", steady.UserID)), 1);
    }
    EXPECT_EQ(count("steady", "INBOX"), 1u);
    EXPECT_EQ(count("catchup", "INBOX"), 0u);
}

// A server that renumbers its INBOX (a restore): the stored last UID means
// nothing then. The restored copies of filed messages stay where they are,
// a new message and one without Message-ID are sorted, even though their
// new UIDs lie below the stored last UID.
TEST_F(WorkerE2ETest, RenumberedInboxSortsOnlyTheNewMessagesAndClassifiesNothingTwice) {
    auto alice = addMailbox("alice");
    const std::string filedA = rawMessage("tag-Finance-a", 1), filedB = rawMessage("tag-Social-b", 2);
    const std::string failed = rawMessage("tag-garbage", 3);
    dovecot.appendMany("alice", {{filedA, "", std::nullopt}, {filedB, "", std::nullopt}, {failed, "", std::nullopt}});
    auto validity = [&] {
        auto s = database->GetMailboxSettings(alice.UserID);
        EXPECT_TRUE(s.has_value());
        return s ? s->InboxUIDValidity : 0u;
    };
    LogCapture log;
    {
        auto w = worker::NewWorker(*database, cfg, *classifier, factory.options());
        w->Start();
        ASSERT_TRUE(log.waitFor("Worker [user 1]: moved UID ", 2, 30000));
        ASSERT_TRUE(waitUntil([&] { return database->GetTotalProcessed(alice.UserID).value_or(0) == 3; }));
        w->Stop();
    }
    const std::uint32_t before = validity();
    ASSERT_NE(before, 0u);
    ASSERT_EQ(lastUID(alice.UserID), 2u);

    dovecot.renumberInbox("alice");
    const std::string noID =
        "From: <nobody@example.test>\r\nSubject: tag-Other-noid\r\nDate: Mon, 02 Mar 2026 10:00:00 +0000\r\n\r\nx\r\n";
    auto uids = dovecot.appendMany("alice", {{rawMessage("tag-Spam-new", 4), "", std::nullopt},
                                             {noID, "", std::nullopt},
                                             {filedA, "", std::nullopt},
                                             {failed, "", std::nullopt},
                                             {filedB, "", std::nullopt}});
    ASSERT_EQ(uids, (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
    for (int run = 0; run < 2; ++run) {
        auto w = worker::NewWorker(*database, cfg, *classifier, factory.options());
        w->Start();
        if (run == 0) {
            ASSERT_TRUE(waitUntil([&] { return validity() != before && lastUID(alice.UserID) == 5; }));
        } else {
            ASSERT_TRUE(waitUntil([&] { return factory.runs("alice") == 3; }));
        }
        w->Stop();
    }
    EXPECT_EQ(log.count("Worker [user 1]: INBOX UIDVALIDITY changed from "), 1);
    EXPECT_EQ(log.count("Worker [user 1]: moved UID 1 -> Spam"), 1);
    EXPECT_EQ(log.count("Worker [user 1]: moved UID 2 -> Other"), 1);
    auto recs = records(dir, alice.UserID);
    ASSERT_EQ(recs.size(), 6u) << "3 before, then the new, the one without Message-ID and the failed one again";
    EXPECT_EQ(recs[3].messageID, "<msg-4@example.test>");
    EXPECT_EQ(recs[4].messageID, "");
    EXPECT_EQ(recs[5].messageID, "<msg-3@example.test>");
    EXPECT_NE(recs[5].error, "");
    EXPECT_EQ(count("alice", "Finance"), 1u);
    EXPECT_EQ(count("alice", "Social"), 1u);
    EXPECT_EQ(count("alice", "INBOX"), 3u) << "the restored copies of filed mail are left alone";
    EXPECT_EQ(lastUID(alice.UserID), 5u);
}

// A refused login waits out its pause whatever asks for a run; new settings
// end the pause and are tried at once.
TEST_F(WorkerE2ETest, ARefusedLoginIsTriedAgainOnlyAfterItsPauseAndSavingTriesAtOnce) {
    auto alice = addMailbox("alice");
    alice.IMAPPassEncrypted = "not-the-password";
    ASSERT_TRUE(database->SaveMailboxSettings(alice).has_value());
    deliver("alice", {"tag-Finance-a"});
    cfg.Worker.LoginBackoffSeconds = 3;  // 3 x 200 ms, then 1.8 s

    std::mutex mu;
    std::vector<std::chrono::steady_clock::time_point> tries;
    auto options = factory.options();
    options.backoffUnit = 200ms;
    auto inner = options.newClient;
    options.newClient = [&](imap::Config c) {
        {
            std::lock_guard lk(mu);
            tries.push_back(std::chrono::steady_clock::now());
        }
        return inner(std::move(c));
    };
    auto triesSoFar = [&] {
        std::lock_guard lk(mu);
        return tries.size();
    };
    LogCapture log;
    auto w = worker::NewWorker(*database, cfg, *classifier, options);
    w->Start();
    ASSERT_TRUE(log.waitFor("Worker [user 1]: refused, next try in 0.600 s", 1, 10000));
    EXPECT_TRUE(w->paused(alice.UserID));
    ASSERT_TRUE(w->lastPause(alice.UserID));
    EXPECT_NE(w->lastPause(alice.UserID)->reason.find("failed to login"), std::string::npos);
    EXPECT_FALSE(w->processUserNow(alice.UserID)) << "a click does not cut the pause short";

    // Cycles asked for all along: only the end of the pause lets one try.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (triesSoFar() < 2 && std::chrono::steady_clock::now() < deadline) {
        w->ProcessNow();
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(triesSoFar(), 2u);
    EXPECT_GE(tries[1] - tries[0], 600ms);
    EXPECT_LT(tries[1] - tries[0], 1500ms);
    ASSERT_TRUE(log.waitFor("Worker [user 1]: refused, next try in 1.800 s", 1, 10000));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(triesSoFar(), 2u);

    // The user types the right password: tried at once, and sorted.
    alice.IMAPPassEncrypted = "pw-alice";
    ASSERT_TRUE(database->saveMailboxForm(alice).has_value());
    const auto saved = std::chrono::steady_clock::now();
    w->mailboxSaved(alice.UserID);
    ASSERT_TRUE(log.waitFor("Worker [user 1]: moved UID 1 -> Finance", 1, 10000));
    ASSERT_EQ(triesSoFar(), 3u);
    EXPECT_LT(tries[2] - saved, 500ms);
    w->Stop();
    EXPECT_FALSE(w->lastPause(alice.UserID)) << "a run that succeeds ends the pause";
    EXPECT_EQ(count("alice", "Finance"), 1u);
}

// IDLE: new mail is sorted as it arrives, with no cycle (the period is an
// hour), also a message that arrives right after one was filed; the session
// survives its renewal and a killed server process, and turning auto start
// off ends it at once.
TEST_F(WorkerE2ETest, MailArrivingWhileIdleIsSortedWithinSecondsAndTheSessionComesBack) {
    cfg.Worker.Idle = true;
    cfg.Worker.IdleRenewSeconds = 1;
    auto alice = addMailbox("alice");
    auto options = factory.options();
    options.backoffUnit = 200ms;
    LogCapture log;
    auto w = worker::NewWorker(*database, cfg, *classifier, options);
    w->Start();
    ASSERT_TRUE(log.waitFor("Worker [user 1]: idling on INBOX", 1, 10000));
    // A mail client of alice's that APPENDs (the server numbers the message
    // at once, unlike a file a delivery agent drops).
    auto appender = imap::NewClient({.Host = "localhost", .Port = dovecot.imapsPort(), .User = "alice",
                                     .Password = "pw-alice", .TLS = true, .CertSHA256 = {}});
    ASSERT_TRUE(appender->Connect().has_value());
    auto append = [&](const std::string& raw) {
        auto st = appender->Execute([&](imap::Session& s) -> Status {
            if (int rc = imap::etpan().mailimap_append_simple(s.raw(), "INBOX", raw.data(), raw.size()); rc != MAILIMAP_NO_ERROR) {
                return std::unexpected(s.error(rc));
            }
            return {};
        });
        ASSERT_TRUE(st.has_value()) << st.error().message();
    };
    auto sortedWithin = [&](const std::string& subject, const std::string& folder, int n, bool viaAppend = false) {
        if (viaAppend) {
            append(rawMessage(subject, ++sent));
        } else {
            dovecot.drop("alice", rawMessage(subject, ++sent));
        }
        const auto t0 = std::chrono::steady_clock::now();
        if (!log.waitFor("Worker [user 1]: moved UID ", n, 10000)) return std::chrono::milliseconds::max();
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        EXPECT_EQ(count("alice", folder), 1u) << subject;
        return took;
    };
    EXPECT_LT(sortedWithin("tag-Spam-a", "Spam", 1), 2000ms);

    // Renewed every second: three renewals later it still hears new mail.
    const auto renewed = w->idleRenewals();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (w->idleRenewals() < renewed + 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_GE(w->idleRenewals(), renewed + 3);
    EXPECT_LT(sortedWithin("tag-Finance-b", "Finance", 2, /*viaAppend=*/true), 2000ms);
    // Appended as soon as that one is filed: the server reports its EXPUNGE
    // and this one's EXISTS together, the message count unchanged.
    EXPECT_LT(sortedWithin("tag-Important-b", "Important", 3, /*viaAppend=*/true), 2000ms);

    // The server's process for the session dies: after the pause the
    // session is back and sorting.
    dovecot.killSessions("alice");
    ASSERT_TRUE(log.waitFor("Worker [user 1]: idle session ended: ", 1, 10000));
    ASSERT_TRUE(log.waitFor("Worker [user 1]: idling on INBOX", 2, 10000));
    EXPECT_LT(sortedWithin("tag-Social-c", "Social", 4), 2000ms);

    // Auto start off: the session ends at once, and new mail stays.
    alice.AutoStart = false;
    ASSERT_TRUE(database->saveMailboxForm(alice).has_value());
    w->mailboxSaved(alice.UserID);
    EXPECT_EQ(w->idling(), 0u);
    w->Stop();
}

// What a run killed between a message's move and its record leaves: the
// move's intent. The next start looks where each such message is and
// records what happened: moved into its folder (recorded from the intent,
// the model not asked again), still in INBOX (sorted as usual), or gone
// (the user took it elsewhere).
TEST_F(WorkerE2ETest, MovesLeftWithoutARecordAreSettledAtTheNextStartByWhereTheMessageIs) {
    auto alice = addMailbox("alice", /*testMode=*/false, /*lastUID=*/0);
    auto uids = deliver("alice", {"tag-Spam-1", "tag-Finance-2", "tag-Social-3", "tag-Important-4"});
    imap::Config login;
    login.Host = "localhost";
    login.Port = dovecot.imapsPort();
    login.User = "alice";
    login.Password = "pw-alice";
    login.TLS = true;
    auto cl = imap::NewClient(login);
    ASSERT_TRUE(cl->Connect());
    std::uint32_t validity = 0;
    auto fetched = cl->FetchBatch("INBOX", 1, std::numeric_limits<std::uint32_t>::max(), 10, &validity);
    ASSERT_TRUE(fetched && fetched->size() == 4u);
    // The intents as the killed run wrote them, then what it (or the user) did.
    const std::vector<std::pair<std::string, std::int64_t>> labels = {
        {"Spam", 85}, {"Finance", 83}, {"Social", 84}, {"Important", 86}};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& e = (*fetched)[i];
        db::MoveIntent in;
        in.UserID = alice.UserID;
        in.UIDValidity = validity;
        in.UID = e.UID;
        in.MessageID = e.MessageID;
        in.Folder = labels[i].first;
        in.ConfidenceScore = labels[i].second;
        in.AIResponse = "killed";
        in.From = e.From;
        in.Subject = e.Subject;
        in.ReceivedDate = e.Date;
        ASSERT_TRUE(database->writeMoveIntent(in));
    }
    ASSERT_TRUE(cl->MoveMessages("INBOX", {uids[0]}, "Spam"));     // moved, the record never written
    ASSERT_TRUE(cl->MoveMessages("INBOX", {uids[2]}, "Archive"));  // the user took it elsewhere
    (void)cl->Close();
    // Stopped after the COPY of a server without MOVE: the copy is in the
    // target, the original still in INBOX.
    dovecot.createFolder("alice", "Important");
    dovecot.append("alice", rawMessage("tag-Important-4", sent), "Important");
    ASSERT_EQ(intents(dir, alice.UserID), 4);

    LogCapture log;
    auto w = worker::NewWorker(*database, cfg, *classifier, factory.options());
    w->Start();
    ASSERT_TRUE(log.waitFor(fmt::format("Worker [user {}]: moved UID {} -> Finance (confidence: 83%)", alice.UserID,
                                        uids[1]),
                            1, 30000));
    w->Stop();

    EXPECT_EQ(log.count(fmt::format("Worker [user {}]: UID {} was moved to Spam before its record was written: "
                                    "recorded now",
                                    alice.UserID, uids[0])),
              1);
    EXPECT_EQ(log.count(fmt::format("Worker [user {}]: UID {} is still in INBOX, its move was not made", alice.UserID,
                                    uids[1])),
              1);
    EXPECT_EQ(log.count(fmt::format("Worker [user {}]: UID {} left INBOX before its move was recorded", alice.UserID,
                                    uids[2])),
              1);
    EXPECT_EQ(log.count(fmt::format("Worker [user {}]: UID {} was copied to Important before the run stopped: its "
                                    "move is finished now",
                                    alice.UserID, uids[3])),
              1);
    EXPECT_EQ(chat.requests().size(), 1u) << "only the message still in INBOX is classified";
    EXPECT_EQ(intents(dir, alice.UserID), 0);
    auto recs = records(dir, alice.UserID);
    ASSERT_EQ(recs.size(), 4u);
    std::map<std::uint32_t, Record> byUID;
    for (const auto& r : recs) byUID.emplace(r.uid, r);
    ASSERT_EQ(byUID.size(), 4u) << "one record per message";
    EXPECT_TRUE(byUID[uids[3]].moved);
    EXPECT_EQ(byUID[uids[3]].folder, "Important");
    EXPECT_EQ(count("alice", "Important"), 1u) << "the copy already made is the only one";
    EXPECT_TRUE(byUID[uids[0]].moved);
    EXPECT_EQ(byUID[uids[0]].folder, "Spam");
    EXPECT_EQ(byUID[uids[0]].confidence, 85);
    EXPECT_EQ(byUID[uids[0]].aiResponse, "killed");
    EXPECT_EQ(byUID[uids[0]].subject, "tag-Spam-1");
    EXPECT_TRUE(byUID[uids[1]].moved);
    EXPECT_EQ(byUID[uids[1]].folder, "Finance");
    EXPECT_FALSE(byUID[uids[2]].moved);
    EXPECT_EQ(byUID[uids[2]].folder, "");
    EXPECT_EQ(byUID[uids[2]].aiResponse, "no longer in INBOX");
    EXPECT_EQ(count("alice", "INBOX"), 0u);
    EXPECT_EQ(count("alice", "Spam"), 1u) << "not moved twice";
    EXPECT_EQ(count("alice", "Archive"), 1u);
}

// A sender rule that cannot be read might have been the user's answer for
// that message: the run stops there instead of asking the model, and the
// mailbox pauses.
TEST_F(WorkerE2ETest, AFailedSenderRuleReadStopsTheRunWithoutAskingTheModel) {
    auto alice = addMailbox("alice");
    auto uids = deliver("alice", {"tag-Spam-1", "tag-Finance-2"});
    {
        SQLite::Database sql(dir.file("quillet.db"), SQLite::OPEN_READWRITE);
        sql.exec("DROP TABLE sender_rules");
    }
    LogCapture log;
    auto w = worker::NewWorker(*database, cfg, *classifier, factory.options());
    w->Start();
    ASSERT_TRUE(log.waitFor(fmt::format("Worker [user {}]: database failed, next try in ", alice.UserID), 1, 30000));
    EXPECT_TRUE(w->paused(alice.UserID));
    w->Stop();
    auto lines = userLines(log, alice.UserID);
    ASSERT_EQ(lines.size(), 3u) << fmt::format("{}", fmt::join(lines, "\n"));
    EXPECT_TRUE(lines[0].starts_with(
        fmt::format("Worker [user {}]: sender rule lookup failed for UID {}: ", alice.UserID, uids[0])))
        << lines[0];
    EXPECT_TRUE(lines[1].starts_with(fmt::format("Worker [user {}]: run stopped: the database failed: ", alice.UserID)))
        << lines[1];
    EXPECT_TRUE(chat.requests().empty());
    EXPECT_EQ(count("alice", "INBOX"), 2u);
    EXPECT_TRUE(records(dir, alice.UserID).empty());
}

// Fills the file system its file lies on once the model has answered for
// the n-th message: the disk runs full between a classification and what
// the run writes next.
class FillingClassifier final : public worker::AIClassifier {
public:
    FillingClassifier(worker::AIClassifier& inner, std::string filler, int n)
        : inner_(inner), filler_(std::move(filler)), n_(n) {}
    Result<worker::Classification> Classify(const imap::EmailSummary& e) override {
        auto r = inner_.Classify(e);
        if (++calls == n_) {
            std::FILE* f = std::fopen(filler_.c_str(), "wb");
            if (f != nullptr) {
                const std::string chunk(64 * 1024, 'x');
                while (std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size() && std::fflush(f) == 0) {
                }
                std::fclose(f);
            }
        }
        return r;
    }
    std::atomic<int> calls{0};

private:
    worker::AIClassifier& inner_;
    const std::string filler_;
    const int n_;
};

// The database on a small file system that runs full during a run: no
// message is moved whose record (or intent) could not be written, the run
// stops and pauses, and once there is room again every message is sorted
// and recorded once.
TEST_F(WorkerE2ETest, AFullDiskStopsTheRunBeforeAnyUnrecordedMoveAndItResumesAfterwards) {
    const std::string mnt = dir.path().string() + "/small";
    std::filesystem::create_directories(mnt);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=4m") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mnt};
    const std::string file = mnt + "/quillet.db";
    auto opened = db::NewDatabase(file, kSecret);
    ASSERT_TRUE(opened) << opened.error().message();
    auto& small = **opened;
    auto s = eightMessagesFor(small);

    const std::string filler = mnt + "/filler";
    // One message after another: the disk runs full between two of them.
    cfg.Worker.MaxParallelClassifications = 1;
    FillingClassifier filling(*classifier, filler, 3);
    LogCapture log;
    auto w = worker::NewWorker(small, cfg, filling, factory.options());
    w->Start();
    ASSERT_TRUE(log.waitFor(fmt::format("Worker [user {}]: run stopped: the database failed: ", s.UserID), 1, 30000));
    ASSERT_TRUE(log.waitFor(fmt::format("Worker [user {}]: database failed, next try in ", s.UserID), 1, 30000));
    EXPECT_EQ(filling.calls.load(), 3) << "nothing classified after the stop";

    // Every message out of INBOX has its record or its intent; the third,
    // classified as the disk ran full, was not moved.
    const auto out = [&] { return count("alice", "Finance") + count("alice", "Spam"); };
    const auto rows = [&](const std::string& table) {
        SQLite::Database sql(file, SQLite::OPEN_READONLY);
        const std::string q = table.starts_with("SELECT") ? table : "SELECT count(*) FROM " + table;
        return static_cast<std::size_t>(sql.execAndGet(q).getInt64());
    };
    EXPECT_LE(out(), 2u);
    EXPECT_EQ(out(), rows("processed_emails") + rows("move_intents"));
    EXPECT_EQ(count("alice", "INBOX"), 8u - out());

    // Room again: after the pause everything is sorted, recorded once each.
    std::filesystem::remove(filler);
    expectTheEightSortedOnce(*w, rows, "SELECT count(DISTINCT uid) FROM processed_emails WHERE moved = TRUE");
}

// Stops the shared PostgreSQL server once the nth message is classified,
// as an operator's restart in the middle of a run would.
class StoppingClassifier final : public worker::AIClassifier {
public:
    StoppingClassifier(worker::AIClassifier& inner, int n) : inner_(inner), n_(n) {}
    Result<worker::Classification> Classify(const imap::EmailSummary& e) override {
        auto r = inner_.Classify(e);
        if (++calls == n_) Postgres::shared().stop();
        return r;
    }
    std::atomic<int> calls{0};

private:
    worker::AIClassifier& inner_;
    const int n_;
};

// The same on PostgreSQL, stopped in the middle of a run: nothing is moved
// while nothing can be written, and once the server is back (the pool's
// connections all broken by the restart) every message is sorted and
// recorded once.
TEST_F(WorkerE2ETest, APostgresStopDuringARunMovesNothingUnrecordedAndTheRunResumesAfterwards) {
    auto& pg = Postgres::shared();
    const std::string url = pg.createDatabase();
    auto opened = db::Database::open("", url, kSecret);
    ASSERT_TRUE(opened) << opened.error().message();
    auto& shared = **opened;
    auto s = eightMessagesFor(shared);

    // One message after another: the server goes away between two of them.
    cfg.Worker.MaxParallelClassifications = 1;
    StoppingClassifier stopping(*classifier, 3);
    LogCapture log;
    auto w = worker::NewWorker(shared, cfg, stopping, factory.options());
    w->Start();
    ASSERT_TRUE(log.waitFor(fmt::format("Worker [user {}]: run stopped: the database failed: ", s.UserID), 1, 30000));
    EXPECT_EQ(stopping.calls.load(), 3) << "nothing classified after the stop";
    const std::size_t outWhileDown = count("alice", "Finance") + count("alice", "Spam");
    EXPECT_LE(outWhileDown, 2u) << "the message classified as the server went away was not moved";

    pg.start();
    // Every message moved while the server was up has its record or its intent.
    const auto rows = [&](const std::string& table) {
        const std::string q = table.starts_with("SELECT") ? table : "SELECT count(*) FROM " + table;
        return static_cast<std::size_t>(std::stoul(pg.query(url, q)));
    };
    EXPECT_EQ(outWhileDown, rows("processed_emails") + rows("move_intents"));
    expectTheEightSortedOnce(*w, rows, "SELECT count(DISTINCT uid) FROM processed_emails WHERE moved = TRUE");
}

// One steady-state batch over several folders: every message lands where
// its answer says, the records follow the UIDs, and the message the user
// flagged \Deleted in INBOX (below the last processed UID) stays there.
TEST_F(WorkerE2ETest, ABatchOverSeveralFoldersFilesEachWhereItsAnswerSays) {
    auto alice = addMailbox("alice", false, 1, 10);
    const auto own = dovecot.appendMany("alice", {{rawMessage("the user's own, to be deleted", ++sent), "\\Deleted",
                                                   std::nullopt}});
    ASSERT_EQ(own, std::vector<std::uint32_t>{1}) << "the last processed UID";
    const std::vector<std::string> labels = {"Finance", "Spam", "Social", "Finance", "Other", "Spam", "Finance"};
    std::vector<std::string> subjects;
    for (std::size_t i = 0; i < labels.size(); ++i) subjects.push_back(fmt::format("tag-{}-{}", labels[i], i));
    auto uids = deliver("alice", subjects);

    LogCapture log;
    auto w = worker::NewWorker(*database, cfg, *classifier, factory.options());
    w->Start();
    ASSERT_TRUE(log.waitFor("Worker [user 1]: moved UID ", static_cast<int>(labels.size()), 30000));
    w->Stop();

    EXPECT_EQ(log.count("Worker [user 1]: processing 7 emails from INBOX"), 1) << "one batch";
    std::map<std::string, std::size_t> expected;
    for (const auto& l : labels) ++expected[l];
    for (const auto& [label, n] : expected) EXPECT_EQ(count("alice", label), n) << label;
    auto inbox = dovecot.messages("alice", "INBOX");
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_EQ(inbox[0].uid, own[0]);
    EXPECT_EQ(inbox[0].flags, "\\Deleted");
    auto recs = records(dir, alice.UserID);
    ASSERT_EQ(recs.size(), labels.size());
    for (std::size_t i = 0; i < recs.size(); ++i) {
        EXPECT_EQ(recs[i].uid, uids[i]);
        EXPECT_EQ(recs[i].folder, labels[i]);
        EXPECT_TRUE(recs[i].moved) << recs[i].error;
    }
    EXPECT_EQ(lastUID(alice.UserID), uids.back());
    EXPECT_EQ(intents(dir, alice.UserID), 0);
}

// Holds the answer for the "slow" messages until released; the others go
// to the real classifier at once.
class SlowOneClassifier : public worker::AIClassifier {
public:
    explicit SlowOneClassifier(worker::AIClassifier& inner) : inner_(inner) {}
    Result<worker::Classification> Classify(const imap::EmailSummary& e) override {
        if (e.Subject.find("slow") != std::string::npos) {
            std::unique_lock lk(mu_);
            ++holding_;
            cv_.wait(lk, [&] { return released_; });
            --holding_;
        }
        return inner_.Classify(e);
    }
    int holding() {
        std::lock_guard lk(mu_);
        return holding_;
    }
    void release() {
        std::lock_guard lk(mu_);
        released_ = true;
        cv_.notify_all();
    }

private:
    worker::AIClassifier& inner_;
    std::mutex mu_;
    std::condition_variable cv_;
    int holding_ = 0;
    bool released_ = false;
};

// The first message's answer is slow: the rest of its batch is moved
// while it is still awaited (its records wait behind it, in UID order),
// and it is filed on its own once its answer comes; also when the batch
// is larger than the calls a mailbox may have out.
TEST_F(WorkerE2ETest, ASlowAnswerHoldsOnlyItsOwnMessage) {
    // Both users first: Dovecot reads its user list again only once its
    // mtime changed. Each case's mail arrives once the other's is filed.
    const std::vector<std::pair<int, db::MailboxSettings>> cases = {{10, addMailbox("alice", false, 0, 10)},
                                                                    {2, addMailbox("bob", false, 0, 10)}};
    for (const auto& [bound, user] : cases) {
        SCOPED_TRACE(bound);
        const std::string login = user.IMAPUsername;
        cfg.Worker.MaxParallelClassifications = bound;
        auto uids = deliver(login, {"tag-Finance-slow", "tag-Spam-2", "tag-Social-3", "tag-Finance-4"});
        SlowOneClassifier slow(*classifier);
        struct Release {
            SlowOneClassifier& c;
            ~Release() { c.release(); }  // a failed assertion must not leave the run waiting
        } release{slow};

        LogCapture log;
        auto w = worker::NewWorker(*database, cfg, slow, factory.options());
        w->Start();
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while ((count(login, "Spam") < 1 || count(login, "Social") < 1 || count(login, "Finance") < 1) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_EQ(count(login, "Spam"), 1u);
        ASSERT_EQ(count(login, "Social"), 1u);
        ASSERT_EQ(count(login, "Finance"), 1u);
        EXPECT_EQ(slow.holding(), 1) << "the slow answer is still awaited";
        auto inbox = dovecot.messages(login, "INBOX");
        ASSERT_EQ(inbox.size(), 1u);
        EXPECT_EQ(inbox[0].uid, uids[0]);
        EXPECT_TRUE(records(dir, user.UserID).empty()) << "no record goes past the message still awaited";
        EXPECT_EQ(intents(dir, user.UserID), 3) << "each moved message has its intent until its record";

        slow.release();
        ASSERT_TRUE(log.waitFor(fmt::format("Worker [user {}]: moved UID {} -> Finance", user.UserID, uids[0]), 1,
                                30000));
        w->Stop();
        EXPECT_EQ(count(login, "Finance"), 2u);
        EXPECT_EQ(count(login, "INBOX"), 0u);
        auto recs = records(dir, user.UserID);
        ASSERT_EQ(recs.size(), 4u);
        for (std::size_t i = 0; i < recs.size(); ++i) {
            EXPECT_EQ(recs[i].uid, uids[i]);
            EXPECT_TRUE(recs[i].moved) << recs[i].error;
        }
        EXPECT_EQ(lastUID(user.UserID), uids.back());
        EXPECT_EQ(intents(dir, user.UserID), 0);
    }
}

// A batch moves its answered messages before a slower one is classified;
// a run stopped then leaves an intent above a message with no record. The
// next start records the move, but the last processed UID does not pass
// the message still waiting, which a later run sorts.
TEST_F(WorkerE2ETest, ASettledMoveDoesNotTakeTheLastUIDPastAMessageNeverSorted) {
    auto alice = addMailbox("alice", false, /*lastUID=*/1);
    auto uids = deliver("alice", {"tag-Spam-1", "tag-Finance-2", "tag-Spam-3"});
    ASSERT_EQ(uids[0], 1u) << "filed before";
    imap::Config login;
    login.Host = "localhost";
    login.Port = dovecot.imapsPort();
    login.User = "alice";
    login.Password = "pw-alice";
    login.TLS = true;
    auto cl = imap::NewClient(login);
    ASSERT_TRUE(cl->Connect());
    std::uint32_t validity = 0;
    auto fetched = cl->FetchBatch("INBOX", uids[2], uids[2], 1, &validity);
    ASSERT_TRUE(fetched && fetched->size() == 1u);
    db::MoveIntent in;
    in.UserID = alice.UserID;
    in.UIDValidity = validity;
    in.UID = uids[2];
    in.MessageID = fetched->front().MessageID;
    in.Folder = "Spam";
    in.ConfidenceScore = 85;
    in.From = fetched->front().From;
    in.Subject = fetched->front().Subject;
    ASSERT_TRUE(database->writeMoveIntent(in));
    ASSERT_TRUE(cl->MoveMessages("INBOX", {uids[2]}, "Spam"));
    (void)cl->Close();
    // The first run settles the intent, then cannot read the sender rules
    // and stops before the message below it.
    {
        SQLite::Database sql(dir.file("quillet.db"), SQLite::OPEN_READWRITE);
        sql.setBusyTimeout(5000);
        sql.exec("ALTER TABLE sender_rules RENAME TO sender_rules_away");
    }
    LogCapture log;
    auto w = worker::NewWorker(*database, cfg, *classifier, factory.options());
    w->Start();
    ASSERT_TRUE(log.waitFor(fmt::format("Worker [user {}]: database failed, next try in ", alice.UserID), 1, 30000));
    // Read through the service's own connection: the run may still be writing its end.
    auto left = database->getMoveIntents(alice.UserID);
    ASSERT_TRUE(left.has_value());
    EXPECT_TRUE(left->empty());
    EXPECT_EQ(lastUID(alice.UserID), uids[0]) << "not past the message never sorted";
    {
        SQLite::Database sql(dir.file("quillet.db"), SQLite::OPEN_READWRITE);
        sql.setBusyTimeout(5000);  // the stopped run may be writing its end
        sql.exec("ALTER TABLE sender_rules_away RENAME TO sender_rules");
    }
    ASSERT_TRUE(processUntil(*w, log, fmt::format("Worker [user {}]: moved UID {} -> Finance", alice.UserID, uids[1])));
    w->Stop();
    EXPECT_EQ(count("alice", "INBOX"), 1u) << "the first, filed before";
    EXPECT_EQ(count("alice", "Spam"), 1u);
    EXPECT_EQ(count("alice", "Finance"), 1u);
}

// Calls a hook before each classification: mail that arrives while a run
// sorts.
class HookedClassifier : public worker::AIClassifier {
public:
    HookedClassifier(worker::AIClassifier& inner, std::function<void(const imap::EmailSummary&)> hook)
        : inner_(inner), hook_(std::move(hook)) {}
    Result<worker::Classification> Classify(const imap::EmailSummary& e) override {
        hook_(e);
        return inner_.Classify(e);
    }

private:
    worker::AIClassifier& inner_;
    std::function<void(const imap::EmailSummary&)> hook_;
};

// Waits until the server logged a login of `sentinel` (made after every
// login of interest): the server's log has caught up by then.
void waitForLogLines(Dovecot& dovecot, const std::string& sentinel, int expected) {
    auto probe = imap::NewClient({.Host = "localhost", .Port = dovecot.imapsPort(), .User = sentinel,
                                  .Password = "pw-" + sentinel, .TLS = true, .CertSHA256 = {}});
    ASSERT_TRUE(probe->Connect().has_value());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (dovecot.logins(sentinel) < expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(dovecot.logins(sentinel), expected);
}

// One session per mailbox with IDLE: the catch-up's login becomes the
// idle session; a run started by new mail, and one by a cycle, work on it
// and hand it back, with no second LOGIN; mail that arrives while a run
// sorts, and after it, is sorted.
TEST_F(WorkerE2ETest, RunsOnAnIdlingMailboxTakeItsSessionAndLogInNoSecondTime) {
    cfg.Worker.Idle = true;
    auto alice = addMailbox("alice");
    dovecot.addUser("sentinel", "pw-sentinel");
    deliver("alice", {"tag-Finance-first"});
    bool droppedDuring = false;
    HookedClassifier hooked(*classifier, [&](const imap::EmailSummary& e) {
        // On the run's thread; the test's thread waits meanwhile.
        if (e.Subject == "tag-Spam-trigger" && !droppedDuring) {
            droppedDuring = true;
            dovecot.drop("alice", rawMessage("tag-Social-during", ++sent));
        }
    });
    LogCapture log;
    auto w = worker::NewWorker(*database, cfg, hooked, factory.options());
    w->Start();
    ASSERT_TRUE(log.waitFor("Worker [user 1]: moved UID ", 1, 10000));
    ASSERT_TRUE(log.waitFor("Worker [user 1]: idling on INBOX", 1, 10000));
    EXPECT_EQ(factory.runs("alice"), 1);

    // New mail starts a run on the idle session; more comes as it sorts.
    dovecot.drop("alice", rawMessage("tag-Spam-trigger", ++sent));
    ASSERT_TRUE(log.waitFor("Worker [user 1]: moved UID ", 3, 10000));
    ASSERT_TRUE(log.waitFor("Worker [user 1]: idling on INBOX", 2, 10000));
    EXPECT_EQ(count("alice", "Spam"), 1u);
    EXPECT_EQ(count("alice", "Social"), 1u);

    // After the run, the session it handed back hears the next one.
    dovecot.drop("alice", rawMessage("tag-Important-after", ++sent));
    ASSERT_TRUE(log.waitFor("Worker [user 1]: moved UID ", 4, 10000));
    ASSERT_TRUE(log.waitFor("Worker [user 1]: idling on INBOX", 3, 10000));
    // A cycle's run takes it as well.
    const int runs = factory.runs("alice");
    w->ProcessNow();
    ASSERT_TRUE(log.waitFor("Worker [user 1]: idling on INBOX", 4, 10000));
    EXPECT_GT(factory.runs("alice"), runs);

    ASSERT_NO_FATAL_FAILURE(waitForLogLines(dovecot, "sentinel", 1));
    EXPECT_EQ(dovecot.logins("alice"), 1) << "every run worked on the one idle session";
    EXPECT_EQ(dovecot.sessions("alice"), 1);
    EXPECT_EQ(log.count("Worker [user 1]: idle session ended"), 0);
    w->Stop();
    EXPECT_EQ(count("alice", "INBOX"), 0u);
    EXPECT_EQ(count("alice", "Important"), 1u);
    EXPECT_EQ(count("alice", "Finance"), 1u);
}

// Without IDLE the run's session is kept for the next run: three cycles,
// one login. A session the server dropped meanwhile is opened again by the
// next run, which sorts the mail; a stop logs the kept one out.
TEST_F(WorkerE2ETest, WithoutIdleTheSessionIsKeptFromRunToRunAndOpenedAgainWhenDropped) {
    ASSERT_FALSE(cfg.Worker.Idle);
    auto alice = addMailbox("alice");
    dovecot.addUser("sentinel", "pw-sentinel");
    deliver("alice", {"tag-Finance-1"});
    LogCapture log;
    auto w = worker::NewWorker(*database, cfg, *classifier, factory.options());
    w->Start();
    ASSERT_TRUE(log.waitFor("Worker [user 1]: moved UID ", 1, 10000));
    for (int n = 2; n <= 3; ++n) {
        deliver("alice", {fmt::format("tag-Spam-{}", n)});
        ASSERT_TRUE(processUntil(*w, log, "Worker [user 1]: moved UID ", n));
    }
    EXPECT_GE(factory.runs("alice"), 3);
    ASSERT_NO_FATAL_FAILURE(waitForLogLines(dovecot, "sentinel", 1));
    EXPECT_EQ(dovecot.logins("alice"), 1);

    // The server's process ends without a word.
    dovecot.killSessions("alice");
    deliver("alice", {"tag-Social-4"});
    ASSERT_TRUE(processUntil(*w, log, "Worker [user 1]: moved UID ", 4));
    ASSERT_NO_FATAL_FAILURE(waitForLogLines(dovecot, "sentinel", 2));
    EXPECT_EQ(dovecot.logins("alice"), 2);
    EXPECT_EQ(count("alice", "Social"), 1u);
    EXPECT_EQ(log.count("Worker [user 1]: IMAP connect failed"), 0);

    w->Stop();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (dovecot.sessions("alice") > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(dovecot.sessions("alice"), 0) << "the kept session was logged out at the stop";
}

}  // namespace
}  // namespace quillet::test
