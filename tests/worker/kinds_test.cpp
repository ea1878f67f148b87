// What a failure's kind decides, against Dovecot and the scripted model
// service: a refused key waits for other ai settings, a rate limit for its
// Retry-After, a person may end the pauses of failed messages, the health
// keeps the kind that failed most, and a refused login is tried once per
// pause whatever else (the idle watcher) would try it.
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ai/ai.hpp"
#include "ai/classifier.hpp"
#include "fake_chat.hpp"
#include "fixtures/dovecot.hpp"
#include "metrics/metrics.hpp"
#include "support/wait.hpp"
#include "worker/worker.hpp"
#include "worker_fixture.hpp"

namespace quillet::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRefused = R"([{"status": 401, "body": "{\"error\":{\"message\":\"Authentication Fails\"}}"}])";
constexpr const char* kUp = R"([{"content": "{\"folder\": \"Other\", \"score\": 70}"}])";


class KindsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dovecot.trustCa();
        dovecot.addUser("ann", "pw-ann");
        database = openDatabase(dir);
        cfg.Worker.RetryPauseSeconds = 3600;  // outlasts every test: only a cause's own rule ends it
        cfg.AI.APIKey = "old-key";
        cfg.AI.BaseURL = chat.baseURL();
        settings.IMAPHost = "localhost";
        settings.IMAPPort = dovecot.imapsPort();
        settings.IMAPTLS = true;
        settings.IMAPUser = "ann";
        settings.IMAPPassEncrypted = "pw-ann";
        settings.AutoStart = true;
        settings = addUser(*database, "ann@example.test", settings);
    }

    // A worker as start-up builds it from cfg (its key and address).
    std::unique_ptr<worker::Worker> startWorker(worker::WorkerOptions o = {}) {
        api = ai::NewDeepSeekAPI({.apiKey = cfg.AI.APIKey, .model = "m", .maxTokens = 10, .temperature = 0,
                                  .baseURL = cfg.AI.BaseURL});
        auto c = ai::NewClassifier(api, dir.write("prompt.txt", "{subject}"));
        if (!c) throw std::runtime_error(c.error().message());
        classifier = std::move(*c);
        if (o.period == std::chrono::minutes(5)) o.period = 1h;
        return worker::NewWorker(*database, cfg, *classifier, std::move(o));
    }

    void deliver(const std::string& subject) {
        dovecot.append("ann", fmt::format("From: a@x.test\r\nSubject: {0}\r\nMessage-ID: <{0}@x.test>\r\n\r\nb\r\n", subject));
    }

    // One pass of the mailbox, to its end.
    void pass(worker::Worker& w) {
        ASSERT_TRUE(w.processUserNow(settings.UserID));
        ASSERT_TRUE(waitUntil([&] { return !w.passStatusOf(settings.UserID).running; }));
    }

    db::MailboxHealth health() {
        auto h = database->getMailboxHealth(settings.UserID);
        if (!h) throw std::runtime_error(h.error().message());
        return *h;
    }

    TempDir dir;
    Dovecot dovecot;
    FakeChat chat{kRefused};
    std::unique_ptr<db::Database> database;
    std::shared_ptr<ai::DeepSeekAPI> api;
    std::unique_ptr<ai::Classifier> classifier;
    config::Config cfg = workerConfig();
    db::MailboxSettings settings;
};

TEST_F(KindsTest, ARefusedKeyWaitsForOtherAISettingsAndIsFiledAfterAStartWithThem) {
    for (int i = 0; i < 3; ++i) deliver(fmt::format("key-{}", i));
    const auto countedBefore = metrics::process().runErrors(ErrorKind::ModelKeyRefused);
    {
        auto w = startWorker();
        pass(*w);
    }
    EXPECT_EQ(chat.requests().size(), 3u);
    EXPECT_EQ(dovecot.messages("ann", "INBOX").size(), 3u);
    EXPECT_EQ(metrics::process().runErrors(ErrorKind::ModelKeyRefused) - countedBefore, 3u) << "labelled by kind";
    db::MailboxHealth h = health();
    EXPECT_EQ(h.LastErrorKind, ErrorKind::ModelKeyRefused);
    EXPECT_EQ(h.LastRunSorted, 0);
    EXPECT_TRUE(h.LastError.starts_with("classification failed: model service error: api returned status 401"))
        << h.LastError;
    auto failed = database->getFailedMessages(settings.UserID);
    ASSERT_TRUE(failed.has_value());
    ASSERT_EQ(failed->size(), 3u);
    EXPECT_EQ((*failed)[0].Kind, ErrorKind::ModelKeyRefused);
    EXPECT_FALSE((*failed)[0].AIFingerprint.empty());
    EXPECT_EQ((*failed)[0].AIFingerprint.find("old-key"), std::string::npos) << "a hash, never the key";

    // A start with the same key: their pause holds, the model is not asked.
    chat.setRules(kUp);
    {
        auto w = startWorker();
        w->Start();
        ASSERT_TRUE(waitUntil([&] { return w->cycleTimes().lastCycle.has_value(); }));
        w->Stop();
    }
    EXPECT_EQ(chat.requests().size(), 3u);
    EXPECT_EQ(health().LastErrorKind, ErrorKind::ModelKeyRefused) << "a run that only waited keeps the cause";

    // A start with another key: filed at once, nobody clicked anything.
    cfg.AI.APIKey = "new-key";
    auto w = startWorker();
    w->Start();
    EXPECT_TRUE(waitUntil([&] { return dovecot.messages("ann", "Other").size() == 3; }))
        << dovecot.messages("ann", "Other").size();
    w->Stop();
    EXPECT_EQ(chat.requests().size(), 6u);
    EXPECT_EQ(chat.requests().back().header("Authorization"), "Bearer new-key");
    EXPECT_EQ(health().LastErrorKind, ErrorKind::None);
}

TEST_F(KindsTest, ARateLimitEndsTheRunAndItsRetryAfterIsWaitedOut) {
    chat.setRules(R"([{"status": 429, "headers": {"Retry-After": "2"}, "body": "slow down"}])");
    // Two of the three are asked together; the third is not asked.
    cfg.Worker.MaxParallelClassifications = 2;
    deliver("limit-a");
    deliver("limit-b");
    deliver("limit-c");
    worker::WorkerOptions o;
    o.period = 200ms;
    auto w = startWorker(o);
    pass(*w);
    const auto limitedAt = std::chrono::steady_clock::now();
    EXPECT_EQ(chat.requests().size(), 2u) << "nothing more is asked after the 429";
    EXPECT_TRUE(w->paused(settings.UserID));
    EXPECT_EQ(health().LastErrorKind, ErrorKind::ModelRateLimited);
    auto failed = database->getFailedMessages(settings.UserID);
    ASSERT_TRUE(failed.has_value());
    ASSERT_EQ(failed->size(), 2u);
    for (const auto& f : *failed) {
        ASSERT_TRUE(f.RetryAt.has_value());
        EXPECT_GE(f.RetryAt->unixSeconds() - f.LastTry.unixSeconds(), 1);
    }

    // The cycles (every 200 ms) leave it alone until the wait is over, then
    // file all three: the limited ones although their retry pause is an hour.
    chat.setRules(kUp);
    w->Start();
    ASSERT_TRUE(waitUntil([&] { return dovecot.messages("ann", "Other").size() == 3; }))
        << dovecot.messages("ann", "Other").size();
    EXPECT_GE(std::chrono::steady_clock::now() - limitedAt, 1900ms);
    w->Stop();
    EXPECT_EQ(chat.requests().size(), 5u);
}

TEST_F(KindsTest, TryNowFilesTheFailedMessages) {
    deliver("try-a");
    deliver("try-b");
    auto w = startWorker();
    pass(*w);
    ASSERT_EQ(chat.requests().size(), 2u);
    // The model is back; the pauses of an hour hold until a person ends them.
    chat.setRules(kUp);
    pass(*w);
    EXPECT_EQ(chat.requests().size(), 2u);
    ASSERT_TRUE(w->retryFailedNow(settings.UserID));
    ASSERT_TRUE(waitUntil([&] { return dovecot.messages("ann", "Other").size() == 2; }));
    // The last message's record is committed just after its move.
    ASSERT_TRUE(waitUntil([&] {
        auto counts = database->getMessageCounts(settings.UserID);
        return counts && counts->failed == 0;
    }));
    EXPECT_EQ(chat.requests().size(), 4u);
}

TEST_F(KindsTest, HealthKeepsTheKindThatFailedMostMessagesNotTheLast) {
    // Two answers that cannot be read, then one refused key, in UID order.
    chat.setRules(R"([{"match": "unusable", "content": "not json"},
                      {"match": "refused", "status": 401, "body": "no"}])");
    deliver("unusable-1");
    deliver("unusable-2");
    deliver("refused-3");
    auto w = startWorker();
    pass(*w);
    ASSERT_EQ(chat.requests().size(), 3u);
    db::MailboxHealth h = health();
    EXPECT_EQ(h.LastErrorKind, ErrorKind::ModelAnswerUnusable);
    EXPECT_TRUE(h.LastError.starts_with("classification failed: failed to parse AI response")) << h.LastError;
}

// A wrong password saved while IDLE is on: one LOGIN, then nothing until
// the pause is over, by the run or by the idle session; then one more.
TEST_F(KindsTest, AWrongPasswordSavedWithIdleOnIsTriedOncePerPause) {
    cfg.Worker.Idle = true;
    cfg.Worker.LoginBackoffSeconds = 10;  // 10 units of 200 ms: 2 s, then 6 s
    chat.setRules(kUp);
    worker::WorkerOptions o;
    o.period = 100ms;
    o.backoffUnit = 200ms;
    auto w = startWorker(o);
    w->Start();
    ASSERT_TRUE(waitUntil([&] { return w->idling() == 1; })) << "idling with the right password";

    db::MailboxSettings form = settings;
    form.IMAPPassEncrypted = "wrong";
    ASSERT_TRUE(database->saveMailboxForm(form).has_value());
    w->mailboxSaved(settings.UserID);
    ASSERT_TRUE(waitUntil([&] { return w->paused(settings.UserID); }));
    ASSERT_TRUE(waitUntil([&] { return dovecot.refusedLogins("ann") >= 1; }));
    // The whole pause long, with cycles every 100 ms and the idle watcher
    // reconnecting every 200 ms on its own schedule, no other try.
    while (w->paused(settings.UserID)) {
        ASSERT_EQ(dovecot.refusedLogins("ann"), 1);
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(waitUntil([&] { return dovecot.refusedLogins("ann") >= 2; }));
    ASSERT_TRUE(waitUntil([&] { return w->paused(settings.UserID); }));
    (void)waitUntil([&] { return !w->paused(settings.UserID); }, 3s);  // the second pause is over
    EXPECT_EQ(dovecot.refusedLogins("ann"), 2) << "one try per pause";
    w->Stop();
}

}  // namespace
}  // namespace quillet::test
