// A user's own pass: one mailbox caught up to the end in one go, against a
// private Dovecot and the scripted model, without touching anyone else's.
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/sorting_peers.hpp"

namespace quillet::test {
namespace {

using namespace std::chrono_literals;

// Fills mailboxes with a chosen number of messages, asks the worker for a pass over one of them
// and waits for it to end. The clients come from a counting factory, so a test can check how often
// each login was used as well as where the messages ended up.
class PassTest : public SortingPeersTest {
protected:
    void SetUp() override {
        SortingPeersTest::SetUp();
        // Smaller than the 25 messages of the test, so the pass has to go on after its first
        // batch: 10, 10, then 5.
        cfg.Worker.CatchUpBatchSize = 10;
        cfg.Worker.CatchUpCooldownSeconds = 1;
    }

    // The login must exist in Dovecot already.
    std::uint64_t addMailbox(const std::string& login, int messages) {
        std::vector<Dovecot::NewMessage> msgs;
        for (int i = 0; i < messages; ++i) {
            // The login is part of the Message-ID, so message 0 of ann and message 0 of bob stay
            // distinct.
            msgs.push_back({fmt::format("From: a{0}@x.test\r\nSubject: mail {0}\r\nMessage-ID: <{1}-{0}@x.test>\r\n\r\nb\r\n",
                                        i, login),
                            "", std::nullopt});
        }
        dovecot.appendMany(login, msgs);
        db::MailboxSettings s;
        s.IMAPHost = "localhost";
        s.IMAPPort = dovecot.imapsPort();
        s.IMAPTLS = true;
        s.IMAPUser = login;
        // Must be the password the test gave to dovecot.addUser, such as pw-ann for ann, or the
        // login is refused.
        s.IMAPPassEncrypted = "pw-" + login;
        s.AutoStart = true;
        return addUser(*database, login + "@example.test", s).UserID;
    }

    worker::WorkerOptions options() {
        worker::WorkerOptions o;
        o.period = 1h;
        // Shortens the pause between batches: a cooldown of 1 lasts 20 ms here.
        o.cooldownUnit = 20ms;
        o.newClient = logins.factory();
        return o;
    }

    worker::Worker::PassStatus waitForEnd(worker::Worker& w, std::uint64_t userID) { return waitForPassEnd(w, userID); }
    int loginsOf(const std::string& login) { return logins.runs(login); }

    config::Config cfg = workerConfig();
    CountingClients logins;
};

TEST_F(PassTest, CatchesOneMailboxUpToTheEndAndLeavesTheOthersAlone) {
    dovecot.addUser("ann", "pw-ann");
    dovecot.addUser("bob", "pw-bob");
    const auto ann = addMailbox("ann", 25);
    addMailbox("bob", 3);
    // Not started: no scheduled cycle runs, only the pass.
    auto w = worker::NewWorker(*database, cfg, *classifier, options());

    ASSERT_TRUE(w->processUserNow(ann));
    auto status = waitForEnd(*w, ann);
    EXPECT_FALSE(status.running);
    EXPECT_EQ(status.sorted, 25) << "three batches of at most ten in one pass";
    EXPECT_EQ(status.waiting, 0);
    EXPECT_EQ(dovecot.messages("ann", "INBOX").size(), 0u);
    EXPECT_EQ(dovecot.messages("ann", "Other").size(), 25u);
    // The batches share one session; a login for each would count 3.
    EXPECT_EQ(loginsOf("ann"), 1);
    EXPECT_EQ(loginsOf("bob"), 0) << "another user's mailbox is never logged in to";
    EXPECT_EQ(dovecot.messages("bob", "INBOX").size(), 3u);
    auto health = database->getMailboxHealth(ann);
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(health->LastRunSorted, 25);

    // New mail after the pass: the next pass starts above the last UID.
    dovecot.append("ann", "From: late@x.test\r\nSubject: late\r\nMessage-ID: <late@x.test>\r\n\r\nb\r\n");
    ASSERT_TRUE(w->processUserNow(ann));
    status = waitForEnd(*w, ann);
    // The count belongs to the pass, not to the mailbox: 1 here, not 26.
    EXPECT_EQ(status.sorted, 1);
    EXPECT_EQ(dovecot.messages("ann", "Other").size(), 26u);
    // Covers both passes, 25 and 1; a second pass that went over the old mail again would raise
    // it.
    EXPECT_EQ(chat.requests().size(), 26u) << "each message classified once";
}

}  // namespace
}  // namespace quillet::test
