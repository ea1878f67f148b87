// The owner's mail about a stopped mailbox, against a private Dovecot (the
// wrong password saved, then the right one), the scripted model and a real
// SMTP server that receives the mail.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "auth/smtp.hpp"
#include "auth/smtp_peers.hpp"
#include "support/sorting_peers.hpp"

namespace quillet::test {
namespace {

using namespace std::chrono_literals;

// Makes a worker run one mailbox on demand and reads back two things: the error kind stored in the
// mailbox's health and the mails the SMTP peer received. SetUp stores a password that Dovecot
// refuses, so runs fail at the login until a test saves the right one. The workers are never
// started, so run is what sets the mailbox going. Only the database and the peers outlast a
// worker, which is how a test plays a restart: it drops one worker and builds the next on the same
// database.
class OwnerNoticeTest : public SortingPeersTest {
protected:
    void SetUp() override {
        SortingPeersTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function only; without this check
        // the lines below would go on with a half-built fixture.
        if (HasFatalFailure()) return;
        cfg.Notify.AfterMinutes = 0;
        // Ends in a slash, while the link expected in the mail has a single slash before
        // dashboard: joining the two must not double it.
        cfg.Server.PublicURL = "https://quillet.example/";
        cfg.Worker.LoginBackoffSeconds = 1;  // one backoffUnit: the pause is over at once
        dovecot.addUser("ann", "pw-ann");
        dovecot.append("ann", "From: a@x.test\r\nSubject: hello\r\nMessage-ID: <h@x.test>\r\n\r\nb\r\n");
        settings.IMAPHost = "localhost";
        settings.IMAPPort = dovecot.imapsPort();
        settings.IMAPTLS = true;
        settings.IMAPUser = "ann";
        settings.IMAPPassEncrypted = "the-wrong-one";
        settings.AutoStart = true;
        // The returned settings carry the new UserID, which run and lastKind need.
        settings = addUser(*database, "ann@example.test", settings);
    }

    std::unique_ptr<worker::Worker> newWorker() {
        worker::WorkerOptions o;
        o.period = 1h;
        o.backoffUnit = 1ms;
        o.mailFrom = kSMTPUser;
        // The callback holds this fixture, so a worker must be gone before the fixture is; the
        // tests keep theirs in local variables.
        o.sendMail = [this](const std::string& to, std::string_view message) {
            return mailer.sendMail({to}, message);
        };
        o.newClient = [](imap::Config c) {
            return imap::NewClient(std::move(c), imap::Timeouts{.setup = 10s, .command = 10s});
        };
        return worker::NewWorker(*database, cfg, *classifier, std::move(o));
    }

    // One run of ann's mailbox, to its end.
    void run(worker::Worker& w) {
        // One deadline covers both loops, so starting and finishing share the 20 s. A failed
        // ASSERT here leaves only run, and the test body goes on to its own checks.
        auto deadline = std::chrono::steady_clock::now() + 20s;
        // The 1 ms pause after a refused login may not be over yet.
        while (!w.processUserNow(settings.UserID)) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no run started";
            std::this_thread::sleep_for(5ms);
        }
        while (w.passStatusOf(settings.UserID).running) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the run did not end";
            std::this_thread::sleep_for(10ms);
        }
    }

    ErrorKind lastKind() {
        auto h = database->getMailboxHealth(settings.UserID);
        // Health that cannot be read counts as Storage, a kind no test expects, so the comparison
        // fails instead of reading a missing value.
        return h ? h->LastErrorKind : ErrorKind::Storage;
    }

    // Declared before mailer, which asks it for its port while the members are initialised in this
    // order.
    Aiosmtpd smtp{false};
    auth::SMTPSender mailer{{"127.0.0.1", smtp.port(), kSMTPUser, kSMTPPassword, kSMTPUser},
                            {.connect = 5s, .reply = 5s}};
    config::Config cfg = workerConfig();
    db::MailboxSettings settings;
};

TEST_F(OwnerNoticeTest, MailsOnceWhenThePasswordFailsAndOnceWhenFixedAcrossARestart) {
    {
        // The first worker is destroyed at the end of this block, so nothing it kept in memory can
        // stop the later one from mailing again.
        auto w = newWorker();
        for (int i = 0; i < 2; ++i) {
            run(*w);
            ASSERT_EQ(lastKind(), ErrorKind::LoginRefused);
        }
    }
    auto msgs = smtp.messages();
    ASSERT_EQ(msgs.size(), 1u) << "one mail for two refused runs";
    EXPECT_EQ(msgs[0]["rcpt_tos"], nlohmann::json::array({"ann@example.test"}));
    const std::string stopped = msgs[0]["data"];
    EXPECT_NE(stopped.find("Subject: Quillet stopped sorting your mail: the mail server refuses the password"),
              std::string::npos)
        << stopped;
    EXPECT_NE(stopped.find("Enter the password again in Settings."), std::string::npos) << stopped;
    EXPECT_NE(stopped.find("https://quillet.example/dashboard\r\n"), std::string::npos) << stopped;
    EXPECT_EQ(stopped.find("the-wrong-one"), std::string::npos) << "no password in the mail";

    // A restart: the owner was told already, and the told state holds.
    auto w = newWorker();
    run(*w);
    ASSERT_EQ(lastKind(), ErrorKind::LoginRefused);
    EXPECT_EQ(smtp.messages().size(), 1u) << "a restart must not repeat the mail";

    settings.IMAPPassEncrypted = "pw-ann";
    ASSERT_TRUE(database->SaveMailboxSettings(settings));
    run(*w);
    ASSERT_EQ(lastKind(), ErrorKind::None);
    // A second good run, to show that the mail about the recovery is not sent again: two mails in
    // total, one per change.
    run(*w);
    msgs = smtp.messages();
    ASSERT_EQ(msgs.size(), 2u) << "one mail when it works again, not one per run";
    const std::string fixed = msgs[1]["data"];
    EXPECT_NE(fixed.find("Subject: Quillet sorts your mail again"), std::string::npos) << fixed;
    EXPECT_NE(fixed.find("the mail server refuses the password"), std::string::npos) << fixed;
    EXPECT_EQ(dovecot.messages("ann", "INBOX").size(), 0u) << "the mailbox did work again";
}

TEST_F(OwnerNoticeTest, NoMailWhenOffOrBeforeTheThreshold) {
    struct Case {
        const char* name;
        bool enabled;
        std::int64_t afterMinutes;
    };
    // Each row leaves one reason for silence: the first is switched off with no threshold to wait
    // for, the second is on but 60 minutes short.
    for (const Case c : {Case{"off", false, 0}, Case{"threshold not reached", true, 60}}) {
        SCOPED_TRACE(c.name);
        cfg.Notify.Enabled = c.enabled;
        cfg.Notify.AfterMinutes = c.afterMinutes;
        auto w = newWorker();
        run(*w);
        // Makes sure the run did fail; otherwise no mail would prove nothing.
        ASSERT_EQ(lastKind(), ErrorKind::LoginRefused);
        EXPECT_TRUE(smtp.messages().empty());
    }
}

}  // namespace
}  // namespace quillet::test
