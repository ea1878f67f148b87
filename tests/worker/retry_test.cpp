// Failed messages are tried again after a growing pause, also once later
// UIDs were filed; a failing model is not asked again on every run.
#include <chrono>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/sorting_peers.hpp"

namespace quillet::test {
namespace {

using namespace std::chrono_literals;

// The pause is first * 3^(tries - 1) seconds, capped at 86400. From 300, the fifth try gives 300 *
// 81 = 24300 and the sixth 72900, while the seventh would be 218700 and is cut to a day. The row
// with 500 tries guards against overflow, since 3^499 fits no 64-bit integer. A zero or negative
// setting gives no pause, and a setting above a day is capped from the first try.
TEST(RetryPause, StartsAtTheSettingAndTriplesUpToADay) {
    struct Row {
        std::int64_t first, tries, want;
    };
    const Row rows[] = {{300, 1, 300},   {300, 2, 900},     {300, 3, 2700},  {300, 5, 24300},
                        {300, 6, 72900}, {300, 7, 86400},   {300, 500, 86400}, {0, 3, 0},
                        {-5, 1, 0},      {100000, 1, 86400}};
    for (const Row& r : rows) {
        EXPECT_EQ(worker::retryPause(r.first, r.tries).count(), r.want) << r.first << " after " << r.tries;
    }
}

// Requests containing "tag-down" get a 503 and the rest are filed under Other. The subject of a
// delivered message therefore decides whether its classification fails.
constexpr const char* kDown = R"([{"match": "tag-down", "status": 503, "body": "busy"},
                                  {"content": "{\"folder\": \"Other\", \"score\": 70}"}])";
constexpr const char* kUp = R"([{"content": "{\"folder\": \"Other\", \"score\": 70}"}])";

class RetryTest : public SortingPeersTest {
protected:
    RetryTest() : SortingPeersTest(kDown) {}
    void SetUp() override {
        SortingPeersTest::SetUp();
        if (HasFatalFailure()) return;
        dovecot.addUser("ann", "pw-ann");
        cfg.Worker.RetryPauseSeconds = 3600;
        settings.IMAPHost = "localhost";
        settings.IMAPPort = dovecot.imapsPort();
        settings.IMAPTLS = true;
        settings.IMAPUser = "ann";
        settings.IMAPPassEncrypted = "pw-ann";
        settings.AutoStart = true;
        settings = addUser(*database, "ann@example.test", settings);
        w = worker::NewWorker(*database, cfg, *classifier, [] {
            worker::WorkerOptions o;
            o.period = 1h;
            return o;
        }());
    }

    void deliver(const std::string& subject) {
        dovecot.drop("ann", fmt::format("From: a@x.test\r\nSubject: {0}\r\nMessage-ID: <{0}@x.test>\r\n\r\nb\r\n", subject));
    }

    // One pass of the mailbox, to its end.
    void pass() {
        ASSERT_TRUE(w->processUserNow(settings.UserID));
        ASSERT_FALSE(waitForPassEnd(*w, settings.UserID).running);
    }

    config::Config cfg = workerConfig();
    db::MailboxSettings settings;
    std::unique_ptr<worker::Worker> w;
};

TEST_F(RetryTest, AFailedMessageIsFiledLaterAfterLaterUIDsWentBy) {
    deliver("tag-down-a");
    deliver("tag-ok-b");
    pass();
    EXPECT_EQ(chat.requests().size(), 2u);
    EXPECT_EQ(dovecot.messages("ann", "INBOX").size(), 1u) << "the failed one stays";
    auto counts = database->getMessageCounts(settings.UserID);
    ASSERT_TRUE(counts.has_value());
    EXPECT_EQ(counts->moved, 1);
    EXPECT_EQ(counts->failed, 1);
    // The Failed filter and the dashboard agree: the messages failed now.
    auto failedNow = [&](std::size_t n, std::size_t attempts) {
        db::ActivityFilter f;
        f.state = db::MessageState::Failed;
        auto page = database->getActivity(settings.UserID, f, 50, 0);
        ASSERT_TRUE(page.has_value());
        EXPECT_EQ(page->total, static_cast<std::int64_t>(n));
        ASSERT_EQ(page->records.size(), n);
        for (const auto& a : page->attempts) EXPECT_EQ(a.size(), attempts);
        auto view = database->getDashboardView(settings.UserID);
        ASSERT_TRUE(view.counts.has_value());
        EXPECT_EQ(view.counts->failed, static_cast<std::int64_t>(n));
    };
    failedNow(1, 1);

    // The model is back, a later message arrives; the failed one waits out
    // its pause and is not sent to the model again yet.
    chat.setRules(kUp);
    deliver("tag-ok-c");
    pass();
    EXPECT_EQ(chat.requests().size(), 3u) << "only the new message was classified";
    EXPECT_EQ(dovecot.messages("ann", "INBOX").size(), 1u);

    // Saving the settings ends the pause: the next pass files it, although
    // its UID lies below the last processed one.
    db::MailboxSettings form = settings;
    form.IMAPPassEncrypted = "pw-ann";
    ASSERT_TRUE(database->saveMailboxForm(form).has_value());
    pass();
    EXPECT_EQ(chat.requests().size(), 4u);
    EXPECT_EQ(dovecot.messages("ann", "INBOX").size(), 0u);
    EXPECT_EQ(dovecot.messages("ann", "Other").size(), 3u);

    // Counted once each, the retried one as moved, nothing failed.
    counts = database->getMessageCounts(settings.UserID);
    ASSERT_TRUE(counts.has_value());
    EXPECT_EQ(counts->moved, 3);
    EXPECT_EQ(counts->failed, 0);
    auto page = database->getActivity(settings.UserID, {}, 50, 0);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->total, 3) << "one row per message";
    failedNow(0, 0);
    std::size_t attempts = 0;
    for (const auto& a : page->attempts) attempts += a.size();
    EXPECT_EQ(attempts, 4u) << "the try and the retry are both under the retried message";
}

// The wall clock stepped back an hour after a message failed: its try is
// noted ahead of now, and it is tried again at the next pass instead of
// waiting out the step. A try a few seconds ahead (another instance's
// clock) still waits out its pause.
TEST_F(RetryTest, AWallClockSteppedBackDoesNotHoldAFailedMessageForTheStep) {
    deliver("tag-down-a");
    pass();
    ASSERT_EQ(dovecot.messages("ann", "INBOX").size(), 1u);
    chat.setRules(kUp);
    auto noteTryAhead = [&](std::chrono::seconds ahead) {
        const auto at = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + ahead);
        SQLite::Database file(dir.file("quillet.db"), SQLite::OPEN_READWRITE);
        file.setBusyTimeout(5000);
        file.exec(fmt::format("UPDATE processed_emails SET processed_at = '{:%Y-%m-%d %H:%M:%S}+00:00'", at));
        file.exec(fmt::format("UPDATE message_states SET updated_at = '{:%Y-%m-%d %H:%M:%S}+00:00'", at));
    };
    noteTryAhead(10s);
    pass();
    EXPECT_EQ(chat.requests().size(), 1u) << "within its pause";
    noteTryAhead(std::chrono::hours(2));
    pass();
    EXPECT_EQ(chat.requests().size(), 2u);
    EXPECT_EQ(dovecot.messages("ann", "INBOX").size(), 0u);
    EXPECT_EQ(dovecot.messages("ann", "Other").size(), 1u);
}

TEST_F(RetryTest, MessagesInTheirPauseDoNotHoldBackNewMailInSteadyState) {
    // Steady state with batches of one: a failed message first in line.
    deliver("tag-ok-x");
    pass();
    db::MailboxSettings form = settings;
    form.IMAPPassEncrypted = "pw-ann";
    form.BatchSize = 1;
    ASSERT_TRUE(database->saveMailboxForm(form).has_value());
    deliver("tag-down-a");
    w->Start();
    auto waitFor = [&](std::size_t calls) {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (chat.requests().size() < calls && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        return chat.requests().size() == calls;
    };
    ASSERT_TRUE(waitFor(2)) << "the cycle at start tried the new message";
    deliver("tag-ok-b");
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (dovecot.messages("ann", "Other").size() < 2 && std::chrono::steady_clock::now() < deadline) {
        w->ProcessNow();
        std::this_thread::sleep_for(50ms);
    }
    w->Stop();
    EXPECT_EQ(dovecot.messages("ann", "Other").size(), 2u) << "the message behind the paused one was filed";
    EXPECT_EQ(chat.requests().size(), 3u) << "the paused one was not asked about again";
}

TEST_F(RetryTest, AMailboxWhoseModelFailsDoesNotSendItsCatchUpAgain) {
    for (int i = 0; i < 3; ++i) deliver(fmt::format("tag-down-{}", i));
    pass();
    EXPECT_EQ(chat.requests().size(), 3u);
    ASSERT_TRUE(database->GetMailboxSettings(settings.UserID).has_value());
    EXPECT_EQ(database->GetMailboxSettings(settings.UserID)->LastProcessedUID, 0u) << "still catching up";
    pass();
    pass();
    EXPECT_EQ(chat.requests().size(), 3u) << "the catch-up waits like a failed message";
    auto failed = database->getFailedMessages(settings.UserID);
    ASSERT_TRUE(failed.has_value());
    ASSERT_EQ(failed->size(), 3u);
    EXPECT_EQ((*failed)[0].Tries, 1);
}

TEST_F(RetryTest, AFailedMessageTheUserMovedAwayIsNoLongerTried) {
    deliver("tag-down-a");
    deliver("tag-ok-b");
    pass();
    // The user files it by hand, then the pauses end.
    auto mine = imap::NewClient({"localhost", dovecot.imapsPort(), "ann", "pw-ann", true, {}});
    auto moved = mine->moveByMessageID("INBOX", "<tag-down-a@x.test>", "Archive");
    ASSERT_TRUE(moved.has_value()) << moved.error().message();
    ASSERT_EQ(moved->found, imap::MessageLookup::Found::One);
    (void)mine->Close();
    db::MailboxSettings form = settings;
    form.IMAPPassEncrypted = "pw-ann";
    ASSERT_TRUE(database->saveMailboxForm(form).has_value());
    chat.setRules(kUp);
    pass();
    EXPECT_EQ(chat.requests().size(), 2u);
    auto failed = database->getFailedMessages(settings.UserID);
    ASSERT_TRUE(failed.has_value());
    EXPECT_TRUE(failed->empty()) << "nothing left to retry";
    auto counts = database->getMessageCounts(settings.UserID);
    EXPECT_EQ(counts->moved, 1);
    EXPECT_EQ(counts->failed, 0);
}

}  // namespace
}  // namespace quillet::test
