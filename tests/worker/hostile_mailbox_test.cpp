// One mailbox on a hostile or broken server, beside another user's on
// Dovecot, in the same worker: the hostile one fails with its error shown
// and waits like a refused login, the other's mail is sorted meanwhile,
// and a stop ends the broken session in time.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "fixtures/dovecot.hpp"
#include "imap/session.hpp"
#include "log_capture.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "support/test_ca.hpp"
#include "worker/placeholder_classifier.hpp"
#include "worker/worker.hpp"
#include "worker_fixture.hpp"

namespace quillet::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class HostileMailboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        dovecot.trustCa();
        database = openDatabase(dir);
    }

    // The scripted server in a scenario, for alice (user 1); bob (user 2)
    // on Dovecot with three messages.
    void start(const std::string& scenario) {
        const ServerCert& cert = serverCert("localhost");
        // A free port can be taken before the server binds it: then another.
        for (int attempt = 0; attempt < 5; ++attempt) {
            fakePort = freePort();
            fake = Process({kPython, QUILLET_FIXTURES_DIR "/imap_fake.py", "--port", std::to_string(fakePort), "--cert",
                            cert.chainFile, "--key", cert.keyFile, "--log", dir.file("fake.log"), "--ready",
                            dir.file("ready"), scenario},
                           {}, dir.file("fake.stderr"));
            const auto until = Clock::now() + 20s;
            while (!std::filesystem::exists(dir.file("ready")) && fake.running() && Clock::now() < until) {
                std::this_thread::sleep_for(10ms);
            }
            if (std::filesystem::exists(dir.file("ready"))) break;
        }
        ASSERT_TRUE(std::filesystem::exists(dir.file("ready"))) << readFile(dir.file("fake.stderr"));

        db::MailboxSettings a;
        a.IMAPHost = "localhost";
        a.IMAPPort = fakePort;
        a.IMAPTLS = true;
        a.IMAPUser = a.IMAPUsername = "alice";
        a.IMAPPassEncrypted = "secret";
        a.AutoStart = true;
        alice = addUser(*database, "alice@example.test", a);

        dovecot.addUser("bob", "pw-bob");
        std::vector<Dovecot::NewMessage> msgs;
        for (int i = 1; i <= 3; ++i) {
            msgs.push_back({"From: x@example.test\r\nSubject: m" + std::to_string(i) + "\r\n\r\nbody\r\n", "",
                            std::nullopt});
        }
        dovecot.appendMany("bob", msgs);
        db::MailboxSettings b = a;
        b.IMAPPort = dovecot.imapsPort();
        b.IMAPUser = b.IMAPUsername = "bob";
        b.IMAPPassEncrypted = "pw-bob";
        bob = addUser(*database, "bob@example.test", b);
    }

    worker::WorkerOptions options(std::chrono::seconds command) {
        worker::WorkerOptions o;
        o.period = 1h;
        o.cooldownUnit = 100ms;
        o.newClient = [command](imap::Config c) {
            return imap::NewClient(std::move(c), imap::Timeouts{.setup = 10s, .command = command});
        };
        return o;
    }

    std::string lastError(std::uint64_t userID) {
        auto h = database->getMailboxHealth(userID);
        return h ? h->LastError : std::string();
    }

    TempDir dir;
    Dovecot dovecot;
    int fakePort = 0;
    Process fake;
    std::unique_ptr<db::Database> database;
    config::Config cfg = workerConfig();
    db::MailboxSettings alice, bob;
};

class HostileAnswer : public HostileMailboxTest, public ::testing::WithParamInterface<const char*> {};

// Each hostile answer: the process lives on, alice's health carries the
// error and her mailbox waits the refused login's pause; bob's three
// messages are filed all the same.
TEST_P(HostileAnswer, FailsOnlyItsMailboxWhichWaitsLikeARefusedLogin) {
    ASSERT_NO_FATAL_FAILURE(start(GetParam()));
    cfg.Worker.LoginBackoffSeconds = 300;
    auto placeholder = worker::NewPlaceholderClassifier(cfg.Folders.Other);
    LogCapture log;
    auto w = worker::NewWorker(*database, cfg, *placeholder, options(10s));
    w->Start();
    ASSERT_TRUE(log.waitFor("Worker [user 2]: moved UID ", 3, 30000));
    ASSERT_TRUE(log.waitFor("Worker [user 1]: refused, next try in 300.000 s", 1, 30000));
    w->Stop();

    EXPECT_EQ(dovecot.messages("bob", "Other").size(), 3u);
    ASSERT_TRUE(w->lastPause(alice.UserID));
    EXPECT_EQ(w->lastPause(alice.UserID)->kind, worker::FailureKind::Refused);
    EXPECT_NE(lastError(alice.UserID).find(imap::kAnswerRefusedText), std::string::npos) << lastError(alice.UserID);
    EXPECT_EQ(lastError(bob.UserID), "");
}

INSTANTIATE_TEST_SUITE_P(Scenarios, HostileAnswer,
                         ::testing::Values("nest_after_login", "nest_fetch", "exists_flood", "huge_search"));

// A clean TLS close inside a literal ends alice's run with an error long
// before the command limit, and a stop while her server holds the
// connection open returns at once.
TEST_F(HostileMailboxTest, ACloseNotifyInsideALiteralEndsTheRunAndAStopInTime) {
    ASSERT_NO_FATAL_FAILURE(start("close_notify_literal"));
    auto placeholder = worker::NewPlaceholderClassifier(cfg.Folders.Other);
    LogCapture log;
    auto w = worker::NewWorker(*database, cfg, *placeholder, options(20s));
    const auto begun = Clock::now();
    w->Start();
    ASSERT_TRUE(log.waitFor("Worker [user 1]: catch-up fetch failed: connection closed", 1, 15000));
    EXPECT_LT(Clock::now() - begun, 10s) << "within the 20 s command limit";
    ASSERT_TRUE(log.waitFor("Worker [user 2]: moved UID ", 3, 30000));

    // Another run of alice's, stopped as soon as her server closed TLS.
    const auto closes = [&] {
        std::string text = readFile(dir.file("fake.log"));
        std::size_t n = 0;
        for (auto at = text.find("CLOSE_NOTIFY"); at != std::string::npos; at = text.find("CLOSE_NOTIFY", at + 1)) ++n;
        return n;
    };
    const std::size_t before = closes();
    w->mailboxSaved(alice.UserID);
    auto deadline = Clock::now() + 15s;
    while (closes() == before && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_GT(closes(), before);
    const auto stopAt = Clock::now();
    w->Stop();
    EXPECT_LT(Clock::now() - stopAt, 5s) << "a stop ends the session within its grace";
    EXPECT_NE(lastError(alice.UserID).find("connection closed"), std::string::npos) << lastError(alice.UserID);
}

// Files UIDs 4 and 6 under Spam and the rest under Finance.
class ByUIDClassifier final : public worker::AIClassifier {
public:
    Result<worker::Classification> Classify(const imap::EmailSummary& e) override {
        return worker::Classification{e.UID == 4 || e.UID == 6 ? "Spam" : "Finance", 70};
    }
};

struct GroupCase {
    const char* scenario;
    std::vector<std::string> sent;  // each line exactly once
    int copies;                     // UID COPY commands in all
    std::uint32_t refused;          // 0: none
};

void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.scenario; }

class GroupedMoves : public HostileMailboxTest, public ::testing::WithParamInterface<GroupCase> {};

// Without MOVE a batch's messages are copied, flagged and expunged with
// one command each per folder, the UIDs as a set. When the server refuses
// the group's copy for one message, the others are moved one by one and
// only that one fails, with its own record.
TEST_P(GroupedMoves, WithoutMoveABatchIsCopiedFlaggedAndExpungedOncePerFolder) {
    const GroupCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(c.scenario));
    cfg.Worker.CatchUpBatchSize = 10;
    ByUIDClassifier classifier;
    LogCapture log;
    auto w = worker::NewWorker(*database, cfg, classifier, options(10s));
    w->Start();
    ASSERT_TRUE(log.waitFor(fmt::format("Worker [user {}]: moved UID 6 -> Spam", alice.UserID), 1, 30000))
        << readFile(dir.file("fake.log"));
    w->Stop();

    // "C<n> <tag> <command>", by command.
    std::map<std::string, int> lines;
    std::istringstream sent(readFile(dir.file("fake.log")));
    for (std::string line; std::getline(sent, line);) {
        auto cmd = line.find(' ', line.find(' ') + 1);
        if (cmd != std::string::npos) ++lines[line.substr(cmd + 1)];
    }
    for (const auto& l : c.sent) EXPECT_EQ(lines[l], 1) << l;
    int copies = 0;
    for (const auto& [l, n] : lines) copies += l.starts_with("UID COPY") ? n : 0;
    EXPECT_EQ(copies, c.copies);

    const std::string state = readFile(dir.file("fake.log") + ".mailbox");
    auto recs = database->getAllProcessedEmails(alice.UserID);
    ASSERT_TRUE(recs.has_value());
    ASSERT_EQ(recs->size(), 6u);
    for (std::uint32_t uid = 1; uid <= 6; ++uid) {
        SCOPED_TRACE(uid);
        auto r = std::find_if(recs->begin(), recs->end(), [&](const db::ProcessedEmail& e) { return e.UID == uid; });
        ASSERT_NE(r, recs->end());
        const std::string folder = uid == 4 || uid == 6 ? "Spam" : "Finance";
        const std::string inInbox = fmt::format("INBOX\t{}\t<m{}@fake>\t", uid, uid);
        const std::string filed = fmt::format("{}\t", folder);
        if (uid == c.refused) {
            EXPECT_FALSE(r->Moved);
            EXPECT_TRUE(r->Error.starts_with("move failed: ")) << r->Error;
            EXPECT_NE(r->Error.find("cannot be copied"), std::string::npos) << r->Error;
            EXPECT_NE(state.find(inInbox), std::string::npos) << state;
        } else {
            EXPECT_TRUE(r->Moved) << r->Error;
            EXPECT_EQ(r->ClassifiedFolder, folder);
            EXPECT_EQ(state.find(inInbox), std::string::npos) << state;
        }
    }
    EXPECT_EQ(log.count(fmt::format("Worker [user {}]: failed to move UID ", alice.UserID)), c.refused ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, GroupedMoves,
    ::testing::Values(
        GroupCase{"mailbox:nomove,inbox=6",
                  {"UID COPY 1:3,5 Finance", "UID STORE 1:3,5 +FLAGS.SILENT (\\Deleted)", "UID EXPUNGE 1:3,5",
                   "UID COPY 4,6 Spam", "UID STORE 4,6 +FLAGS.SILENT (\\Deleted)", "UID EXPUNGE 4,6"},
                  2, 0},
        GroupCase{"mailbox:nomove,inbox=6,refuse=2",
                  {"UID COPY 1:3,5 Finance", "UID COPY 1 Finance", "UID COPY 2 Finance",
                   "UID COPY 3 Finance", "UID COPY 5 Finance", "UID COPY 4,6 Spam"},
                  6, 2}),
    [](const ::testing::TestParamInfo<GroupCase>& info) { return info.param.refused ? "OneRefused" : "AllMoved"; });

// A server that offers no IDLE, with idle sessions on: the first run's
// session is kept, and the runs of two more cycles work on it (a NOOP
// first, to find a dropped one): one connection, one LOGIN, logged out at
// the stop.
TEST_F(HostileMailboxTest, AServerWithoutIdleIsLoggedInToOnceOverSeveralCycles) {
    cfg.Worker.Idle = true;
    ASSERT_NO_FATAL_FAILURE(start("mailbox:"));
    auto placeholder = worker::NewPlaceholderClassifier(cfg.Folders.Other);
    LogCapture log;
    auto w = worker::NewWorker(*database, cfg, *placeholder, options(10s));
    w->Start();
    ASSERT_TRUE(log.waitFor("Worker [user 1]: moved UID ", 3, 30000));
    ASSERT_TRUE(log.waitFor("Worker [user 1]: no idle session", 1, 30000));
    const auto sent = [&](const std::string& command) {
        std::string text = readFile(dir.file("fake.log"));
        int n = 0;
        for (auto at = text.find(command); at != std::string::npos; at = text.find(command, at + 1)) ++n;
        return n;
    };
    auto deadline = Clock::now() + 20s;
    while (sent(" NOOP\n") < 2 && Clock::now() < deadline) {
        w->ProcessNow();
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_GE(sent(" NOOP\n"), 2) << readFile(dir.file("fake.log"));
    w->Stop();
    EXPECT_EQ(sent(" CONNECT\n"), 1) << readFile(dir.file("fake.log"));
    EXPECT_EQ(sent(" LOGIN "), 1);
    EXPECT_EQ(sent(" LOGOUT\n"), 1);
    EXPECT_EQ(sent("C2 "), 0);
}

}  // namespace
}  // namespace quillet::test
