// What a real server will not show: refusals, drops, hangs and odd answers,
// scripted by tests/fixtures/imap_fake.py, with the exact commands checked.
#include <poll.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "imap/fetcher.hpp"
#include "imap/idle.hpp"
#include "imap/imap.hpp"
#include "imap/namespace.hpp"
#include "imap/session.hpp"
#include "support/imap_fake.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "support/test_ca.hpp"

namespace quillet::imap {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using test::ImapScript;

// The largest 32-bit UID. As the upper end of a range it means "everything from start on", and it
// appears in the scripts as UID 1:4294967295.
constexpr std::uint32_t kMaxUid = 4294967295u;
// Both limits are 2 seconds, so a scripted hang costs little. The time checks below build on this:
// a command that hangs on two sessions takes about 4 seconds and must stay under 10, while a flood
// has to be cut off before even one limit has run out.
constexpr Timeouts kQuick{std::chrono::seconds(2), std::chrono::seconds(2)};

// A scripted server that also makes this process trust the CA behind its certificate. The base
// class is constructed first, then the constructor body sets SSL_CERT_FILE, so the trust is in
// place before a test can ask for config() and connect. The variable belongs to the whole process:
// the FakeImap made last decides which CA counts.
class FakeImap : public test::ImapFake {
public:
    // certName picks the certificate the server shows, not the host the client dials. With
    // "other.example" the CA is still trusted, so that a refusal can come from the name alone.
    explicit FakeImap(const test::ImapScript& script, const std::string& certName = "localhost")
        : ImapFake(script, certName) {
        trust(certName);
    }
    // The old way: a scenario named inside imap_fake.py.
    explicit FakeImap(const std::string& scenario, const std::string& certName = "localhost")
        : ImapFake(scenario, certName) {
        trust(certName);
    }

    // The host stays "localhost" whatever certificate was chosen. tls picks implicit TLS when true
    // and STARTTLS when false, and the last field, the pin, is left empty. The user and password
    // here are the ones each script expects in its LOGIN line, so changing them breaks the
    // scripts.
    Config config(bool tls = true) const { return Config{"localhost", port(), "alice", "secret", tls, {}}; }

    // The "mailbox" scenarios' folders: message lines "folder uid id flags".
    std::vector<std::string> mailbox() const {
        // Turns the folder file the server keeps next to its log into lines that ElementsAre can
        // compare. Fields are separated by tabs, and a line without a tab names a folder and is
        // skipped. Empty trailing fields vanish with the trailing spaces: a message with neither
        // Message-ID nor flags reads "INBOX 2", one with an ID reads "INBOX 1 <m1@fake>". The
        // tests here call it after Close, when the conversation is over.
        std::vector<std::string> out;
        std::istringstream in(test::readFile(logPath() + ".mailbox"));
        for (std::string line; std::getline(in, line);) {
            if (line.find('\t') == std::string::npos) continue;  // a folder's own line
            std::replace(line.begin(), line.end(), '\t', ' ');
            while (!line.empty() && line.back() == ' ') line.pop_back();
            out.push_back(line);
        }
        return out;
    }

private:
    // The final argument of setenv is 1, so an earlier value is overwritten. Without that, a test
    // that starts a second server would go on with the CA of the first.
    static void trust(const std::string& certName) {
        ::setenv("SSL_CERT_FILE", test::serverCert(certName).caFile.c_str(), 1);
    }
};

// Keeps the order of the batch and does not drop duplicates, so a comparison with ElementsAre also
// notices a message that came twice or out of order.
std::vector<std::uint32_t> uidsOf(const std::vector<EmailSummary>& v) {
    std::vector<std::uint32_t> out;
    for (auto& s : v) out.push_back(s.UID);
    return out;
}

// The exact command the client sends for the search answer 1 2 3, whose UIDs join to the set 1:3.
// BODY.PEEK[] fetches the whole message without setting \Seen. The scripts repeat this text on
// their C: lines, so a change to what the fetcher asks for has to be made there as well.
const std::string kFetch = "UID FETCH 1:3 (ENVELOPE INTERNALDATE FLAGS BODY.PEEK[])";
const std::string kSearch = "UID SEARCH CHARSET UTF-8 UID 1:4294967295";

TEST(FakeServer, RefusedStartTlsEndsBeforeLogin) {
    // In a script, a C: line is the command the server waits for and an S: line is an answer, with
    // ${tag} standing for that command's tag. S+ sends its text as it stands, which is why such
    // lines write their own \r\n. "plain" starts the conversation without TLS, as needed for
    // config(false).
    FakeImap fake(ImapScript{R"imap(
        plain
        S: * OK [CAPABILITY IMAP4rev1] fake server ready
        C: STARTTLS
        S: ${tag} NO [UNAVAILABLE] STARTTLS is not available here
    )imap"});
    auto c = NewClient(fake.config(false), kQuick);
    auto r = c->Connect();
    ASSERT_FALSE(r);
    // The response code [UNAVAILABLE] is dropped and only the server's words follow the step's
    // context.
    EXPECT_EQ(r.error().message(), "failed to connect: STARTTLS is not available here");
    // STARTTLS is the one command that was sent. After the refusal the client must not go on in
    // plain text, since LOGIN would carry the password over an unencrypted connection.
    EXPECT_THAT(fake.sessions(), ElementsAre(ElementsAre("STARTTLS")));
}

// Bytes behind the STARTTLS OK came in plain text; taken for TLS data they
// would let anyone on the path speak for the server.
TEST(FakeServer, PlainBytesBehindTheStartTlsAnswerEndTheConnection) {
    // The tagged OK and a made-up untagged capability answer travel in one write, so the second
    // line can already sit in the client's read buffer when it is about to begin the handshake.
    // The script then hangs: the client has to end the connection on its own and may not wait for
    // anything further.
    FakeImap fake(ImapScript{R"imap(
        plain
        S: * OK [CAPABILITY IMAP4rev1] fake server ready
        C: STARTTLS
        # The plain answer right behind the OK, in the same packet.
        S+ ${tag} OK begin TLS now\r\n* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] injected\r\n
        hang
    )imap"});
    auto r = NewClient(fake.config(false), kQuick)->Connect();
    ASSERT_FALSE(r);
    // The text names the early data as the cause. A generic handshake failure here would mean that
    // the extra bytes had been handed to the TLS layer.
    EXPECT_EQ(r.error().message(), "failed to connect: tls: the server sent data before the handshake");
    EXPECT_THAT(fake.sessions(), ElementsAre(ElementsAre("STARTTLS")));
}

TEST(FakeServer, LoginDisabledIsRefusedWithoutSendingLogin) {
    // The greeting already carries LOGINDISABLED, so the client can decide before it sends
    // anything. The script accepts a LOGOUT but no LOGIN.
    FakeImap fake(ImapScript{R"imap(
        S: * OK [CAPABILITY IMAP4rev1 LOGINDISABLED] fake server ready
        C: LOGOUT
        S: * BYE bye
        S: ${tag} OK logout
    )imap"});
    // The client is a temporary and is destroyed at the end of this statement. The result
    // therefore has to own its error text, which is read on the lines below.
    auto r = NewClient(fake.config(), kQuick)->Connect();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to login: login is disabled by the server (LOGINDISABLED)");
    // The refusal must come from the client itself. Had LOGIN been sent and then refused, the
    // error might look alike, but the password would have left the machine.
    for (auto& cmds : fake.sessions()) {
        for (auto& cmd : cmds) EXPECT_THAT(cmd, Not(StartsWith("LOGIN")));
    }
}

TEST(FakeServer, CertificateForAnotherHostIsRefusedBeforeLoginUnlessPinned) {
    // Two connections are scripted because the test connects twice. On the first, verification
    // fails during the TLS handshake, so its LOGIN line is not reached; the second one, with the
    // pin, runs through to LOGOUT.
    FakeImap fake(ImapScript{R"imap(
        --- connection 1
        S: * OK [CAPABILITY IMAP4rev1] fake server ready
        C: LOGIN alice secret
        --- connection 2
        S: * OK [CAPABILITY IMAP4rev1] fake server ready
        C: LOGIN alice secret
        S: ${tag} OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] logged in
        C: LOGOUT
        S: * BYE bye
        S: ${tag} OK logout
    )imap"}, "other.example");
    auto c = NewClient(fake.config(), kQuick);
    auto r = c->Connect();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to connect: tls: failed to verify certificate: hostname mismatch");
    EXPECT_TRUE(r.error().is(ErrorKind::Certificate));
    // A connection may be recorded, but with an empty command list: the name check has to come
    // before the first IMAP command.
    for (auto& cmds : fake.sessions()) EXPECT_TRUE(cmds.empty());
    ASSERT_TRUE(c->lastCertificateFailure());
    EXPECT_EQ(c->lastCertificateFailure()->subject, "CN=other.example");

    // The user vouched for this very leaf: its name is not checked again.
    Config pinned = fake.config();
    // The hash reported by the refused attempt is used as the pin for the next one. This is the
    // whole way from refusal to acceptance: lastCertificateFailure() gives the leaf, and a new
    // client with that leaf pinned connects although its name is still "other.example".
    pinned.CertSHA256 = c->lastCertificateFailure()->sha256;
    auto p = NewClient(pinned, kQuick);
    auto ok = p->Connect();
    EXPECT_TRUE(ok) << ok.error().message();
    // A certificate accepted through its pin is no failure, so nothing is left to report on this
    // client.
    EXPECT_FALSE(p->lastCertificateFailure());
}

TEST(FakeServer, ConnectLogsTheOldSessionOutFirst) {
    FakeImap fake(ImapScript{R"imap(
        --- connection 1
        S: * OK [CAPABILITY IMAP4rev1] fake server ready
        C: LOGIN alice secret
        S: ${tag} OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] logged in
        C: LOGOUT
        S: * BYE bye
        S: ${tag} OK logout
        --- connection 2
        S: * OK [CAPABILITY IMAP4rev1] fake server ready
        C: LOGIN alice secret
        S: ${tag} OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] logged in
        C: LOGOUT
        S: * BYE bye
        S: ${tag} OK logout
    )imap"});
    auto c = NewClient(fake.config(), kQuick);
    ASSERT_TRUE(c->Connect());
    // Connect on a client that already has a session replaces it. The old session gets its LOGOUT
    // before the new login, which the log shows as the last command of the first list, not as
    // something sent later or left out.
    ASSERT_TRUE(c->Connect());
    ASSERT_TRUE(c->Close());
    EXPECT_THAT(fake.sessions(), ElementsAre(ElementsAre("LOGIN alice secret", "LOGOUT"),
                                             ElementsAre("LOGIN alice secret", "LOGOUT")));
}

// A refusal would come back the same: the operation is not run again.
TEST(FakeServer, ANoAnswerIsReturnedAsItIsWithoutRunningTheOperationAgain) {
    FakeImap fake(ImapScript{R"imap(
        S: * OK [CAPABILITY IMAP4rev1] fake server ready
        C: LOGIN alice secret
        S: ${tag} OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] logged in
        C: EXAMINE INBOX
        S: ${tag} NO [UNAVAILABLE] Mailbox is locked by another session
        C: LOGOUT
        S: * BYE bye
        S: ${tag} OK logout
    )imap"});
    auto c = NewClient(fake.config(), kQuick);
    // There was no Connect before this call: FetchBatch opens the session itself. It opens the
    // folder with EXAMINE, the read-only form of SELECT, because fetching must not change the
    // mailbox.
    auto r = c->FetchBatch("INBOX", 1, kMaxUid, 10);
    ASSERT_FALSE(r);
    // The step is called "select" although the command on the wire was EXAMINE. The code
    // [UNAVAILABLE] does not appear, only the server's sentence.
    EXPECT_EQ(r.error().message(), "select \"INBOX\": Mailbox is locked by another session");
    // Closing first puts the LOGOUT into the log, so the comparison below covers the complete
    // conversation and a second EXAMINE could not go unnoticed.
    c->Close();
    EXPECT_THAT(fake.sessions(), ElementsAre(ElementsAre("LOGIN alice secret", "EXAMINE INBOX", "LOGOUT")));
}

TEST(FakeServer, AFetchDroppedMidwayIsRunAgainAndEachMessageComesOnce) {
    // The first connection delivers messages 1 and 2 of 3 and then closes without a tagged answer.
    // The short pause lets those two arrive before the end does. The second connection repeats the
    // whole conversation, because a new session has no folder open and the operation starts from
    // its first step.
    FakeImap fake(ImapScript{R"imap(
        --- connection 1
        S: * OK [CAPABILITY IMAP4rev1] fake server ready
        C: LOGIN alice secret
        S: ${tag} OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] logged in
        C: EXAMINE INBOX
        S: * 4 EXISTS
        S: * OK [UIDVALIDITY 7] ok
        S: ${tag} OK [READ-ONLY] done
        C: UID SEARCH CHARSET UTF-8 UID 1:4294967295
        S: * SEARCH 1 2 3
        S: ${tag} OK search done
        C: UID FETCH 1:3 (ENVELOPE INTERNALDATE FLAGS BODY.PEEK[])
        S+ ${fetch 1 1}
        S+ ${fetch 2 2}
        pause 0.05
        close
        --- connection 2
        S: * OK [CAPABILITY IMAP4rev1] fake server ready
        C: LOGIN alice secret
        S: ${tag} OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] logged in
        C: EXAMINE INBOX
        S: * 4 EXISTS
        S: * OK [UIDVALIDITY 7] ok
        S: ${tag} OK [READ-ONLY] done
        C: UID SEARCH CHARSET UTF-8 UID 1:4294967295
        S: * SEARCH 1 2 3
        S: ${tag} OK search done
        C: UID FETCH 1:3 (ENVELOPE INTERNALDATE FLAGS BODY.PEEK[])
        S+ ${fetch 1 1}
        S+ ${fetch 2 2}
        S+ ${fetch 3 3}
        S: ${tag} OK fetch done
        C: LOGOUT
        S: * BYE bye
        S: ${tag} OK logout
    )imap"});
    auto c = NewClient(fake.config(), kQuick);
    auto r = c->FetchBatch("INBOX", 1, kMaxUid, 10);
    ASSERT_TRUE(r) << r.error().message();
    // The two messages received before the drop must be thrown away with the failed run. If they
    // were kept, the batch would read 1, 2, 1, 2, 3.
    EXPECT_THAT(uidsOf(*r), ElementsAre(1u, 2u, 3u));
    EXPECT_EQ((*r)[0].Subject, "Alpha");
    EXPECT_EQ((*r)[0].From, "alice@example.com");
    EXPECT_EQ((*r)[0].MessageID, "<m1@fake>");
    // The body is the complete raw message with its headers and CRLF line ends, 86 bytes here.
    EXPECT_EQ((*r)[0].Body, "From: alice@example.com\r\nSubject: Alpha\r\nMessage-ID: <m1@fake>\r\n\r\nBody of message 1.\r\n");
    // INTERNALDATE "01-Jan-2024 10:00:01 +0200" (08:00:01 UTC) keeps its zone.
    EXPECT_EQ((*r)[0].Date.unixSeconds(), 1704096001);
    // 7200 seconds are the two hours of +0200. The instant and the zone are held apart, so
    // 10:00:01 local time can still be shown later although the seconds count from 08:00:01 UTC.
    EXPECT_EQ((*r)[0].Date.offsetSeconds(), 7200);
    auto s = fake.sessions();
    // The client is still open at this point and the first connection was ended by the server, so
    // neither list ends in LOGOUT.
    ASSERT_EQ(s.size(), 2u);
    EXPECT_THAT(s[0], ElementsAre("LOGIN alice secret", "EXAMINE INBOX", kSearch, kFetch));
    EXPECT_THAT(s[1], ElementsAre("LOGIN alice secret", "EXAMINE INBOX", kSearch, kFetch));
}

TEST(FakeServer, ADropWhileTheServerIsGoneReportsBothErrors) {
    // stop_listening comes before close, so by the time the client notices the drop no new
    // connection can be made. The other order would leave a moment in which the reconnect might
    // succeed.
    FakeImap fake(ImapScript{R"imap(
        S: * OK [CAPABILITY IMAP4rev1] fake server ready
        C: LOGIN alice secret
        S: ${tag} OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] logged in
        C: EXAMINE INBOX
        S: * 4 EXISTS
        S: * OK [UIDVALIDITY 7] ok
        S: ${tag} OK [READ-ONLY] done
        C: UID SEARCH CHARSET UTF-8 UID 1:4294967295
        S: * SEARCH 1 2 3
        S: ${tag} OK search done
        C: UID FETCH 1:3 (ENVELOPE INTERNALDATE FLAGS BODY.PEEK[])
        S+ ${fetch 1 1}
        S+ ${fetch 2 2}
        stop_listening
        pause 0.05
        close
    )imap"});
    auto r = NewClient(fake.config(), kQuick)->FetchBatch("INBOX", 1, kMaxUid, 10);
    ASSERT_FALSE(r);
    // The message has two parts: first why the reconnect failed, then in parentheses the error
    // that made it necessary. The test checks the start, the original cause and the closing
    // parenthesis, and leaves out the system's wording in between.
    EXPECT_THAT(r.error().message(), StartsWith("operation failed and reconnection failed: failed to connect: "));
    EXPECT_THAT(r.error().message(), HasSubstr("(original: connection closed"));
    EXPECT_THAT(r.error().message(), EndsWith(")"));
}

TEST(FakeServer, ANoopThatHangsDropsTheSessionWithoutWaitingForLogout) {
    // On the first connection the NOOP is taken and recorded but never answered. The second
    // connection expects a login and a LOGOUT, with no NOOP in between: a session that has just
    // logged in is not probed again.
    FakeImap fake(ImapScript{R"imap(
        --- connection 1
        S: * OK [CAPABILITY IMAP4rev1] fake server ready
        C: LOGIN alice secret
        S: ${tag} OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] logged in
        C: NOOP
        hang logged
        --- connection 2
        S: * OK [CAPABILITY IMAP4rev1] fake server ready
        C: LOGIN alice secret
        S: ${tag} OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] logged in
        C: LOGOUT
        S: * BYE bye
        S: ${tag} OK logout
    )imap"});
    auto c = NewClient(fake.config(), kQuick);
    ASSERT_TRUE(c->Connect());
    // EnsureConnected probes the open session with NOOP. The probe runs into the 2-second limit,
    // and the call still succeeds because it ends with a working session, not with the old one.
    auto r = c->EnsureConnected();
    ASSERT_TRUE(r) << r.error().message();
    c->Close();
    // The stalled session is abandoned, not sent LOGOUT (which would wait
    // out another limit); a new session replaces it.
    EXPECT_THAT(fake.sessions(), ElementsAre(ElementsAre("LOGIN alice secret", "NOOP"),
                                             ElementsAre("LOGIN alice secret", "LOGOUT")));
}

// A refusal ends the operation at once and is not run again (the session
// is healthy); what comes back is the context of the failed step and the
// server's text alone.
TEST(FakeServer, RefusalsGiveTheStepAndTheServersTextOnly) {
    // Which client call a case makes: FetchBatch, EnsureFolders or MoveMessages.
    enum class Op { Fetch, Ensure, Move };
    // One conversation that breaks off at a single refused command. The scenario is more than a
    // label: the part behind its colon is used further down as the start of the command that must
    // be the last before LOGOUT, so a new row has to name the refused command there. The error is
    // compared as a whole, which also pins down that codes such as [CANNOT] are left out. A BAD
    // answer is treated like a NO: both UID SEARCH rows expect the same text.
    struct Case {
        std::string scenario;  // the case's name
        Op op;
        std::string error;
        const char* script;
    } cases[] = {
        {"refuse:UID SEARCH", Op::Fetch, "uid search: UID SEARCH refused here",
         R"imap(
            S: * OK [CAPABILITY IMAP4rev1] fake server ready
            C: LOGIN alice secret
            S: ${tag} OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] logged in
            C: EXAMINE INBOX
            S: * 4 EXISTS
            S: * OK [UIDVALIDITY 7] ok
            S: ${tag} OK [READ-ONLY] done
            C: UID SEARCH CHARSET UTF-8 UID 1:4294967295
            S: ${tag} NO [CANNOT] UID SEARCH refused here
            C: LOGOUT
            S: * BYE bye
            S: ${tag} OK logout
        )imap"},
        {"refuse_bad:UID SEARCH", Op::Fetch, "uid search: UID SEARCH refused here",
         R"imap(
            S: * OK [CAPABILITY IMAP4rev1] fake server ready
            C: LOGIN alice secret
            S: ${tag} OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] logged in
            C: EXAMINE INBOX
            S: * 4 EXISTS
            S: * OK [UIDVALIDITY 7] ok
            S: ${tag} OK [READ-ONLY] done
            C: UID SEARCH CHARSET UTF-8 UID 1:4294967295
            S: ${tag} BAD [CANNOT] UID SEARCH refused here
            C: LOGOUT
            S: * BYE bye
            S: ${tag} OK logout
        )imap"},
        {"refuse:UID FETCH", Op::Fetch, "UID FETCH refused here",
         R"imap(
            S: * OK [CAPABILITY IMAP4rev1] fake server ready
            C: LOGIN alice secret
            S: ${tag} OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] logged in
            C: EXAMINE INBOX
            S: * 4 EXISTS
            S: * OK [UIDVALIDITY 7] ok
            S: ${tag} OK [READ-ONLY] done
            C: UID SEARCH CHARSET UTF-8 UID 1:4294967295
            S: * SEARCH 1 2 3
            S: ${tag} OK search done
            C: UID FETCH 1:3 (ENVELOPE INTERNALDATE FLAGS BODY.PEEK[])
            S+ ${fetch 1 1}
            S: ${tag} NO [CANNOT] UID FETCH refused here
            C: LOGOUT
            S: * BYE bye
            S: ${tag} OK logout
        )imap"},
        {"refuse:LIST", Op::Ensure, "failed to list mailboxes: LIST refused here",
         R"imap(
            S: * OK [CAPABILITY IMAP4rev1] fake server ready
            C: LOGIN alice secret
            S: ${tag} OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] logged in
            C: LIST "" "*"
            S: ${tag} NO [CANNOT] LIST refused here
            C: LOGOUT
            S: * BYE bye
            S: ${tag} OK logout
        )imap"},
        {"refuse:SELECT", Op::Move, "select source \"INBOX\": SELECT refused here",
         R"imap(
            S: * OK [CAPABILITY IMAP4rev1] fake server ready
            C: LOGIN alice secret
            S: ${tag} OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] logged in
            C: SELECT INBOX
            S: ${tag} NO [CANNOT] SELECT refused here
            C: LOGOUT
            S: * BYE bye
            S: ${tag} OK logout
        )imap"},
        {"refuse:LIST", Op::Move, "ensure target \"Spam\": list: LIST refused here",
         R"imap(
            S: * OK [CAPABILITY IMAP4rev1] fake server ready
            C: LOGIN alice secret
            S: ${tag} OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] logged in
            C: SELECT INBOX
            S: * 4 EXISTS
            S: * OK [UIDVALIDITY 7] ok
            S: ${tag} OK [READ-ONLY] done
            C: LIST "" "*"
            S: ${tag} NO [CANNOT] LIST refused here
            C: LOGOUT
            S: * BYE bye
            S: ${tag} OK logout
        )imap"},
        {"refuse:CREATE", Op::Move, "ensure target \"Spam\": create \"Spam\": CREATE refused here",
         R"imap(
            S: * OK [CAPABILITY IMAP4rev1] fake server ready
            C: LOGIN alice secret
            S: ${tag} OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] logged in
            C: SELECT INBOX
            S: * 4 EXISTS
            S: * OK [UIDVALIDITY 7] ok
            S: ${tag} OK [READ-ONLY] done
            C: LIST "" "*"
            S: * LIST (\HasNoChildren) "/" Inbox
            S: * LIST () "/" "Entw&APw-rfe"
            S: ${tag} OK list done
            C: CREATE Spam
            S: ${tag} NO [CANNOT] CREATE refused here
            C: LOGOUT
            S: * BYE bye
            S: ${tag} OK logout
        )imap"},
        {"refuse:UID MOVE", Op::Move, "uid move to \"Spam\": UID MOVE refused here",
         R"imap(
            S: * OK [CAPABILITY IMAP4rev1] fake server ready
            C: LOGIN alice secret
            S: ${tag} OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] logged in
            C: SELECT INBOX
            S: * 4 EXISTS
            S: * OK [UIDVALIDITY 7] ok
            S: ${tag} OK [READ-ONLY] done
            C: LIST "" "*"
            S: * LIST (\HasNoChildren) "/" Inbox
            S: * LIST () "/" "Entw&APw-rfe"
            S: ${tag} OK list done
            C: CREATE Spam
            S: ${tag} OK done
            C: SUBSCRIBE Spam
            S: ${tag} OK done
            C: UID FETCH 2 (UID ENVELOPE)
            S+ ${fetch 2 2}
            S: ${tag} OK fetch done
            C: UID MOVE 2 Spam
            S: ${tag} NO [CANNOT] UID MOVE refused here
            C: LOGOUT
            S: * BYE bye
            S: ${tag} OK logout
        )imap"},
        {"refuse:UID COPY", Op::Move, "uid move to \"Spam\": UID COPY refused here",
         R"imap(
            S: * OK [CAPABILITY IMAP4rev1] fake server ready
            C: LOGIN alice secret
            S: ${tag} OK [CAPABILITY IMAP4rev1 UIDPLUS] logged in
            C: SELECT INBOX
            S: * 4 EXISTS
            S: * OK [UIDVALIDITY 7] ok
            S: ${tag} OK [READ-ONLY] done
            C: LIST "" "*"
            S: * LIST (\HasNoChildren) "/" Inbox
            S: * LIST () "/" "Entw&APw-rfe"
            S: ${tag} OK list done
            C: CREATE Spam
            S: ${tag} OK done
            C: SUBSCRIBE Spam
            S: ${tag} OK done
            C: UID FETCH 2 (UID ENVELOPE)
            S+ ${fetch 2 2}
            S: ${tag} OK fetch done
            C: UID COPY 2 Spam
            S: ${tag} NO [CANNOT] UID COPY refused here
            C: LOGOUT
            S: * BYE bye
            S: ${tag} OK logout
        )imap"},
        {"refuse:UID STORE", Op::Move, "uid move to \"Spam\": UID STORE refused here",
         R"imap(
            S: * OK [CAPABILITY IMAP4rev1] fake server ready
            C: LOGIN alice secret
            S: ${tag} OK [CAPABILITY IMAP4rev1 UIDPLUS] logged in
            C: SELECT INBOX
            S: * 4 EXISTS
            S: * OK [UIDVALIDITY 7] ok
            S: ${tag} OK [READ-ONLY] done
            C: LIST "" "*"
            S: * LIST (\HasNoChildren) "/" Inbox
            S: * LIST () "/" "Entw&APw-rfe"
            S: ${tag} OK list done
            C: CREATE Spam
            S: ${tag} OK done
            C: SUBSCRIBE Spam
            S: ${tag} OK done
            C: UID FETCH 2 (UID ENVELOPE)
            S+ ${fetch 2 2}
            S: ${tag} OK fetch done
            C: UID COPY 2 Spam
            S: ${tag} OK done
            C: UID STORE 2 +FLAGS.SILENT (\Deleted)
            S: ${tag} NO [CANNOT] UID STORE refused here
            C: LOGOUT
            S: * BYE bye
            S: ${tag} OK logout
        )imap"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.scenario);
        // Each case gets its own server and client, so that neither remembered folders nor logged
        // commands carry over from the row before.
        FakeImap fake(ImapScript{tc.script});
        auto c = NewClient(fake.config(), kQuick);
        Status r;
        // The three calls return different result types. Each is reduced to a Status, keeping the
        // error and dropping the value, so that the checks behind the switch can be shared.
        switch (tc.op) {
        case Op::Fetch: {
            auto f = c->FetchBatch("INBOX", 1, kMaxUid, 10);
            r = f ? Status{} : Status(std::unexpected(f.error()));
            break;
        }
        case Op::Ensure: {
            // INBOX and Spam are asked for, but the row for this call refuses LIST, so no folder
            // is looked at or created. Without the list the call as a whole fails, unlike a
            // refused CREATE or SUBSCRIBE, which later tests show as a mere report.
            auto e = c->EnsureFolders({"INBOX", "Spam"});
            r = e ? Status{} : Status(std::unexpected(e.error()));
            break;
        }
        case Op::Move:
            // No Message-ID is passed. In the rows that get as far as the move itself, the client
            // therefore first sends UID FETCH 2 (UID ENVELOPE) to learn it, and it does so before
            // COPY or MOVE.
            r = c->MoveMessages("INBOX", {2}, "Spam");
            break;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), tc.error);
        c->Close();
        auto s = fake.sessions();
        // A single session means that the refusal did not lead to a reconnect. A second one would
        // show that a healthy session had been given up.
        ASSERT_EQ(s.size(), 1u);
        // Nothing after the refusal but the LOGOUT, and nothing sent twice.
        const std::string refused = tc.scenario.substr(tc.scenario.find(':') + 1);
        // Guards the index on the next line: with fewer than two commands, size() - 2 would wrap
        // around, as it is unsigned.
        ASSERT_GE(s[0].size(), 2u);
        // For "refuse:UID SEARCH" the text behind the colon is "UID SEARCH", and the logged
        // command "UID SEARCH CHARSET UTF-8 UID 1:4294967295" begins with it. "refuse_bad:UID
        // SEARCH" gives the same text.
        EXPECT_THAT(s[0][s[0].size() - 2], StartsWith(refused));
        EXPECT_EQ(s[0].back(), "LOGOUT");
        // adjacent_find sees neighbours only, so the commands are sorted first; equal ones then
        // stand side by side wherever they were sent. The sorting is done on a copy, since the
        // log's own order carries meaning.
        auto sorted = s[0];
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    }
}

TEST(FakeServer, FolderNamesAreComparedAfterDecodingAndInboxInAnyCase) {
    FakeImap fake(ImapScript{R"imap(
        S: * OK [CAPABILITY IMAP4rev1] fake server ready
        C: LOGIN alice secret
        S: ${tag} OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] logged in
        C: LIST "" "*"
        S: * LIST (\HasNoChildren) "/" Inbox
        S: * LIST () "/" "Entw&APw-rfe"
        S: ${tag} OK list done
        C: CREATE "&AMk-coles"
        S: ${tag} OK done
        C: CREATE inbox
        S: ${tag} OK done
        C: LSUB "" "*"
        S: * LSUB () "/" "Entw&APw-rfe"
        S: ${tag} OK lsub done
        C: SUBSCRIBE "&AMk-coles"
        S: ${tag} OK done
        C: LOGOUT
        S: * BYE bye
        S: ${tag} OK logout
    )imap"});
    // "Entwürfe" is listed and subscribed as "Entw&APw-rfe", so it gets neither CREATE nor
    // SUBSCRIBE. That works only if the server's names are decoded before they are compared.
    // "Écoles" goes the other way: É is U+00C9, its 16 bits 0000000011001001 are cut into groups
    // of six and padded with two zeros, which gives A, M and k, and so the wire name "&AMk-coles".
    auto c = NewClient(fake.config(), kQuick);
    // LIST shows "Inbox" and "Entw&APw-rfe".
    auto r = c->EnsureFolders({"INBOX", "Entwürfe", "Écoles", "inbox"});
    ASSERT_TRUE(r) << r.error().message();
    c->Close();
    EXPECT_THAT(fake.sessions(),
                ElementsAre(ElementsAre("LOGIN alice secret", "LIST \"\" \"*\"", "CREATE \"&AMk-coles\"", "CREATE inbox",
                                        "LSUB \"\" \"*\"", "SUBSCRIBE \"&AMk-coles\"", "LOGOUT")));
}

// A refused subscription is reported to the caller and does not stop the
// others or fail the call.
TEST(FakeServer, ARefusedSubscribeIsReportedAndTheRunGoesOn) {
    FakeImap fake(ImapScript{R"imap(
        S: * OK [CAPABILITY IMAP4rev1] fake server ready
        C: LOGIN alice secret
        S: ${tag} OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] logged in
        C: LIST "" "*"
        S: * LIST (\HasNoChildren) "/" Inbox
        S: * LIST () "/" "Entw&APw-rfe"
        S: ${tag} OK list done
        C: CREATE Spam
        S: ${tag} OK done
        C: CREATE Social
        S: ${tag} OK done
        C: LSUB "" "*"
        S: * LSUB () "/" "Entw&APw-rfe"
        S: ${tag} OK lsub done
        C: SUBSCRIBE Spam
        S: ${tag} NO [CANNOT] SUBSCRIBE refused here
        C: SUBSCRIBE Social
        S: ${tag} NO [CANNOT] SUBSCRIBE refused here
        C: LOGOUT
        S: * BYE bye
        S: ${tag} OK logout
    )imap"});
    auto c = NewClient(fake.config(), kQuick);
    // The second argument collects what went wrong without failing the call. Here both new folders
    // are created and both subscriptions refused, so two notes are expected next to a successful
    // result.
    std::vector<Error> notes;
    auto r = c->EnsureFolders({"Spam", "Social"}, &notes);
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::string> texts;
    for (auto& e : notes) texts.push_back(e.message());
    // The notes come in the order in which the folders were asked for. The one for Social shows
    // that the run went on after Spam had been refused.
    EXPECT_THAT(texts, ElementsAre("failed to subscribe folder \"Spam\": SUBSCRIBE refused here",
                                   "failed to subscribe folder \"Social\": SUBSCRIBE refused here"));
    c->Close();
    EXPECT_THAT(fake.sessions(), ElementsAre(ElementsAre("LOGIN alice secret", "LIST \"\" \"*\"", "CREATE Spam",
                                                         "CREATE Social", "LSUB \"\" \"*\"", "SUBSCRIBE Spam",
                                                         "SUBSCRIBE Social", "LOGOUT")));
}

// What a move sends, by what the server offers. "nocaps" answers LOGIN
// without capabilities, so CAPABILITY must be asked first: before the
// target is named, since the server's namespace depends on them.
TEST(FakeServer, MoveSendsMoveOrItsReplacement) {
    // The UID set that the call below must produce from {7, 4, 3, 0}: the 0 is dropped, the rest
    // sorted, and the neighbours 3 and 4 are joined into a range.
    const std::string set = "3:4,7";
    // afterCreate lists the commands between the target being ready and the LOGOUT, the part that
    // differs with the server's capabilities. With MOVE it is one command. With UIDPLUS alone it
    // is COPY, STORE and a UID EXPUNGE limited to the same set. With neither, the client first
    // asks which messages are flagged \Deleted, since a plain EXPUNGE has no set and would remove
    // those too.
    struct Case {
        std::string scenario;  // the case's name
        std::vector<std::string> afterCreate;
        const char* script;
    } cases[] = {
        {"basic", {"UID MOVE " + set + " Spam"},
         R"imap(
            S: * OK [CAPABILITY IMAP4rev1] fake server ready
            C: LOGIN alice secret
            S: ${tag} OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] logged in
            C: SELECT INBOX
            S: * 4 EXISTS
            S: * OK [UIDVALIDITY 7] ok
            S: ${tag} OK [READ-ONLY] done
            C: LIST "" "*"
            S: * LIST (\HasNoChildren) "/" Inbox
            S: * LIST () "/" "Entw&APw-rfe"
            S: ${tag} OK list done
            C: CREATE Spam
            S: ${tag} OK done
            C: SUBSCRIBE Spam
            S: ${tag} OK done
            C: UID MOVE 3:4,7 Spam
            S: * 1 EXPUNGE
            S: * 1 EXPUNGE
            S: * 1 EXPUNGE
            S: ${tag} OK done
            C: LOGOUT
            S: * BYE bye
            S: ${tag} OK logout
        )imap"},
        {"nocaps:IMAP4rev1 MOVE", {"UID MOVE " + set + " Spam"},
         R"imap(
            S: * OK [CAPABILITY IMAP4rev1] fake server ready
            C: LOGIN alice secret
            S: ${tag} OK logged in
            C: CAPABILITY
            S: * CAPABILITY IMAP4rev1 MOVE
            S: ${tag} OK done
            C: SELECT INBOX
            S: * 4 EXISTS
            S: * OK [UIDVALIDITY 7] ok
            S: ${tag} OK [READ-ONLY] done
            C: LIST "" "*"
            S: * LIST (\HasNoChildren) "/" Inbox
            S: * LIST () "/" "Entw&APw-rfe"
            S: ${tag} OK list done
            C: CREATE Spam
            S: ${tag} OK done
            C: SUBSCRIBE Spam
            S: ${tag} OK done
            C: UID MOVE 3:4,7 Spam
            S: * 1 EXPUNGE
            S: * 1 EXPUNGE
            S: * 1 EXPUNGE
            S: ${tag} OK done
            C: LOGOUT
            S: * BYE bye
            S: ${tag} OK logout
        )imap"},
        {"nocaps:IMAP4rev1 UIDPLUS",
         {"UID COPY " + set + " Spam", "UID STORE " + set + " +FLAGS.SILENT (\\Deleted)",
          "UID EXPUNGE " + set},
         R"imap(
            S: * OK [CAPABILITY IMAP4rev1] fake server ready
            C: LOGIN alice secret
            S: ${tag} OK logged in
            C: CAPABILITY
            S: * CAPABILITY IMAP4rev1 UIDPLUS
            S: ${tag} OK done
            C: SELECT INBOX
            S: * 4 EXISTS
            S: * OK [UIDVALIDITY 7] ok
            S: ${tag} OK [READ-ONLY] done
            C: LIST "" "*"
            S: * LIST (\HasNoChildren) "/" Inbox
            S: * LIST () "/" "Entw&APw-rfe"
            S: ${tag} OK list done
            C: CREATE Spam
            S: ${tag} OK done
            C: SUBSCRIBE Spam
            S: ${tag} OK done
            C: UID COPY 3:4,7 Spam
            S: ${tag} OK done
            C: UID STORE 3:4,7 +FLAGS.SILENT (\Deleted)
            S: ${tag} OK done
            C: UID EXPUNGE 3:4,7
            S: * 1 EXPUNGE
            S: * 1 EXPUNGE
            S: * 1 EXPUNGE
            S: ${tag} OK done
            C: LOGOUT
            S: * BYE bye
            S: ${tag} OK logout
        )imap"},
        // No other message is flagged \Deleted: the plain EXPUNGE purges
        // only the moved ones.
        {"nocaps:IMAP4rev1",
         {"UID COPY " + set + " Spam", "UID STORE " + set + " +FLAGS.SILENT (\\Deleted)",
          "UID SEARCH DELETED", "EXPUNGE"},
         R"imap(
            S: * OK [CAPABILITY IMAP4rev1] fake server ready
            C: LOGIN alice secret
            S: ${tag} OK logged in
            C: CAPABILITY
            S: * CAPABILITY IMAP4rev1
            S: ${tag} OK done
            C: SELECT INBOX
            S: * 4 EXISTS
            S: * OK [UIDVALIDITY 7] ok
            S: ${tag} OK [READ-ONLY] done
            C: LIST "" "*"
            S: * LIST (\HasNoChildren) "/" Inbox
            S: * LIST () "/" "Entw&APw-rfe"
            S: ${tag} OK list done
            C: CREATE Spam
            S: ${tag} OK done
            C: SUBSCRIBE Spam
            S: ${tag} OK done
            C: UID COPY 3:4,7 Spam
            S: ${tag} OK done
            C: UID STORE 3:4,7 +FLAGS.SILENT (\Deleted)
            S: ${tag} OK done
            C: UID SEARCH DELETED
            S: * SEARCH 3 4 7
            S: ${tag} OK search done
            C: EXPUNGE
            S: ${tag} OK done
            C: LOGOUT
            S: * BYE bye
            S: ${tag} OK logout
        )imap"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.scenario);
        FakeImap fake(ImapScript{tc.script});
        auto c = NewClient(fake.config(), kQuick);
        // The Message-IDs run parallel to the UIDs, so the empty one belongs to UID 0 and goes
        // with it. Because the three real messages have theirs, no UID FETCH for envelopes is
        // sent, in contrast to the moves without IDs above.
        auto r = c->MoveMessages("INBOX", {7, 4, 3, 0}, "Spam", {"<m7@fake>", "<m4@fake>", "<m3@fake>", ""});
        ASSERT_TRUE(r) << r.error().message();
        c->Close();
        // The part common to the four cases. The move subscribes to the folder it has just created
        // without asking LSUB first; EnsureFolders does ask.
        std::vector<std::string> want = {"LOGIN alice secret", "SELECT INBOX", "LIST \"\" \"*\"", "CREATE Spam",
                                         "SUBSCRIBE Spam"};
        // CAPABILITY goes in at index 1, directly behind LOGIN. The "basic" server names its
        // capabilities in the LOGIN answer and is not asked again.
        if (tc.scenario.starts_with("nocaps")) want.insert(want.begin() + 1, "CAPABILITY");
        want.insert(want.end(), tc.afterCreate.begin(), tc.afterCreate.end());
        want.push_back("LOGOUT");
        auto s = fake.sessions();
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0], want);
    }
}

// A run's moves, one message after another: the session remembers that
// INBOX is open read-write and which folders exist, so each further move
// is the UID MOVE alone, until a fetch opens INBOX read-only again or a
// target is new. A refused move is not sent again.
TEST(FakeServer, MovesInARowSendOnlyWhatTheSessionDoesNotKnow) {
    // want leaves out LOGIN and LOGOUT, which the loop adds. In the first case the five moves and
    // fetches share one session, and the list shows which commands are saved by what that session
    // already knows.
    struct Case {
        std::string scenario;  // the case's name
        bool ok;
        std::vector<std::string> want;  // after LOGIN, before LOGOUT
        const char* script;
    } cases[] = {
        {"basic",
         true,
         {"LIST \"\" \"*\"", "CREATE Spam", "LSUB \"\" \"*\"", "SUBSCRIBE Spam", "EXAMINE INBOX",
          "UID SEARCH CHARSET UTF-8 UID 1:4294967295", "UID FETCH 1:3 (ENVELOPE INTERNALDATE FLAGS BODY.PEEK[])",
          "SELECT INBOX", "UID MOVE 1 Spam", "UID MOVE 2 Spam", "LIST \"\" \"*\"", "CREATE Other",
          "SUBSCRIBE Other", "UID MOVE 3 Other", "EXAMINE INBOX", "UID SEARCH CHARSET UTF-8 UID 4:4294967295", "SELECT INBOX",
          "UID MOVE 4 Other"},
         R"imap(
            S: * OK [CAPABILITY IMAP4rev1] fake server ready
            C: LOGIN alice secret
            S: ${tag} OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] logged in
            C: LIST "" "*"
            S: * LIST (\HasNoChildren) "/" Inbox
            S: * LIST () "/" "Entw&APw-rfe"
            S: ${tag} OK list done
            C: CREATE Spam
            S: ${tag} OK done
            C: LSUB "" "*"
            S: * LSUB () "/" "Entw&APw-rfe"
            S: ${tag} OK lsub done
            C: SUBSCRIBE Spam
            S: ${tag} OK done
            C: EXAMINE INBOX
            S: * 4 EXISTS
            S: * OK [UIDVALIDITY 7] ok
            S: ${tag} OK [READ-ONLY] done
            C: UID SEARCH CHARSET UTF-8 UID 1:4294967295
            S: * SEARCH 1 2 3
            S: ${tag} OK search done
            C: UID FETCH 1:3 (ENVELOPE INTERNALDATE FLAGS BODY.PEEK[])
            S+ ${fetch 1 1}
            S+ ${fetch 2 2}
            S+ ${fetch 3 3}
            S: ${tag} OK fetch done
            C: SELECT INBOX
            S: * 4 EXISTS
            S: * OK [UIDVALIDITY 7] ok
            S: ${tag} OK [READ-ONLY] done
            C: UID MOVE 1 Spam
            S: * 1 EXPUNGE
            S: ${tag} OK done
            C: UID MOVE 2 Spam
            S: * 1 EXPUNGE
            S: ${tag} OK done
            C: LIST "" "*"
            S: * LIST (\HasNoChildren) "/" Inbox
            S: * LIST () "/" "Entw&APw-rfe"
            S: ${tag} OK list done
            C: CREATE Other
            S: ${tag} OK done
            C: SUBSCRIBE Other
            S: ${tag} OK done
            C: UID MOVE 3 Other
            S: * 1 EXPUNGE
            S: ${tag} OK done
            C: EXAMINE INBOX
            S: * 4 EXISTS
            S: * OK [UIDVALIDITY 7] ok
            S: ${tag} OK [READ-ONLY] done
            C: UID SEARCH CHARSET UTF-8 UID 4:4294967295
            S: * SEARCH 1 2 3
            S: ${tag} OK search done
            C: SELECT INBOX
            S: * 4 EXISTS
            S: * OK [UIDVALIDITY 7] ok
            S: ${tag} OK [READ-ONLY] done
            C: UID MOVE 4 Other
            S: * 1 EXPUNGE
            S: ${tag} OK done
            C: LOGOUT
            S: * BYE bye
            S: ${tag} OK logout
        )imap"},
        {"refuse:UID MOVE",
         false,
         {"LIST \"\" \"*\"", "CREATE Spam", "LSUB \"\" \"*\"", "SUBSCRIBE Spam", "EXAMINE INBOX",
          "UID SEARCH CHARSET UTF-8 UID 1:4294967295", "UID FETCH 1:3 (ENVELOPE INTERNALDATE FLAGS BODY.PEEK[])",
          // refused once, not sent again
          "SELECT INBOX", "UID MOVE 1 Spam"},
         R"imap(
            S: * OK [CAPABILITY IMAP4rev1] fake server ready
            C: LOGIN alice secret
            S: ${tag} OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] logged in
            C: LIST "" "*"
            S: * LIST (\HasNoChildren) "/" Inbox
            S: * LIST () "/" "Entw&APw-rfe"
            S: ${tag} OK list done
            C: CREATE Spam
            S: ${tag} OK done
            C: LSUB "" "*"
            S: * LSUB () "/" "Entw&APw-rfe"
            S: ${tag} OK lsub done
            C: SUBSCRIBE Spam
            S: ${tag} OK done
            C: EXAMINE INBOX
            S: * 4 EXISTS
            S: * OK [UIDVALIDITY 7] ok
            S: ${tag} OK [READ-ONLY] done
            C: UID SEARCH CHARSET UTF-8 UID 1:4294967295
            S: * SEARCH 1 2 3
            S: ${tag} OK search done
            C: UID FETCH 1:3 (ENVELOPE INTERNALDATE FLAGS BODY.PEEK[])
            S+ ${fetch 1 1}
            S+ ${fetch 2 2}
            S+ ${fetch 3 3}
            S: ${tag} OK fetch done
            C: SELECT INBOX
            S: * 4 EXISTS
            S: * OK [UIDVALIDITY 7] ok
            S: ${tag} OK [READ-ONLY] done
            C: UID MOVE 1 Spam
            S: ${tag} NO [CANNOT] UID MOVE refused here
            C: LOGOUT
            S: * BYE bye
            S: ${tag} OK logout
        )imap"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.scenario);
        FakeImap fake(ImapScript{tc.script});
        auto c = NewClient(fake.config(), kQuick);
        // Spam is created and subscribed here. The session remembers that it exists, which is why
        // the first two moves below send no LIST and no CREATE.
        ASSERT_TRUE(c->EnsureFolders({"Spam"}));
        // The fetch leaves INBOX open read-only through EXAMINE. The next move cannot work on that
        // and has to send SELECT before its UID MOVE.
        ASSERT_TRUE(c->FetchBatch("INBOX", 1, kMaxUid, 10));
        auto first = c->MoveMessages("INBOX", {1}, "Spam", {"<m1@fake>"});
        if (tc.ok) {
            ASSERT_TRUE(first) << first.error().message();
            // INBOX is still open read-write and Spam is known, so this call puts nothing but "UID
            // MOVE 2 Spam" on the wire.
            ASSERT_TRUE(c->MoveMessages("INBOX", {2}, "Spam", {"<m2@fake>"}));
            // Other has not been seen yet. LIST, CREATE and SUBSCRIBE come before the move, but no
            // second SELECT: preparing a target does not close INBOX.
            ASSERT_TRUE(c->MoveMessages("INBOX", {3}, "Other", {"<m3@fake>"}));
            // Opens INBOX read-only again. The script answers the search with 1 2 3, which all lie
            // below the requested start of 4, so nothing is fetched and the batch is empty but
            // successful.
            ASSERT_TRUE(c->FetchBatch("INBOX", 4, kMaxUid, 10));
            // Needs a new SELECT because of the EXAMINE just before, but no LIST or CREATE: what
            // is known about Other outlives the reopening of INBOX.
            ASSERT_TRUE(c->MoveMessages("INBOX", {4}, "Other", {"<m4@fake>"}));
        } else {
            ASSERT_FALSE(first);
            // A substring is enough here, as the exact text is checked in the table of refusals.
            // What counts in this case is the command list below, which must hold "UID MOVE 1
            // Spam" once.
            EXPECT_THAT(first.error().message(), HasSubstr("uid move to \"Spam\": UID MOVE refused here"));
        }
        c->Close();
        std::vector<std::string> want = {"LOGIN alice secret"};
        want.insert(want.end(), tc.want.begin(), tc.want.end());
        want.push_back("LOGOUT");
        auto s = fake.sessions();
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0], want);
    }
}

TEST(FakeServer, BadCharsetRetriesTheSearchWithUsAscii) {
    FakeImap fake(ImapScript{R"imap(
        S: * OK [CAPABILITY IMAP4rev1] fake server ready
        C: LOGIN alice secret
        S: ${tag} OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] logged in
        C: EXAMINE INBOX
        S: * 4 EXISTS
        S: * OK [UIDVALIDITY 7] ok
        S: ${tag} OK [READ-ONLY] done
        C: UID SEARCH CHARSET UTF-8 UID 1:4294967295
        S: ${tag} NO [BADCHARSET] The charset is not supported
        C: UID SEARCH CHARSET US-ASCII UID 1:4294967295
        S: * SEARCH 1 2 3
        S: ${tag} OK search done
        C: UID FETCH 1:3 (ENVELOPE INTERNALDATE FLAGS BODY.PEEK[])
        S+ ${fetch 1 1}
        S+ ${fetch 2 2}
        S+ ${fetch 3 3}
        S: ${tag} OK fetch done
        C: LOGOUT
        S: * BYE bye
        S: ${tag} OK logout
    )imap"});
    auto c = NewClient(fake.config(), kQuick);
    // The code BADCHARSET is what sets this NO apart. The same command refused with [CANNOT] ends
    // the operation, as the refusal table shows, while here the search is repeated with US-ASCII,
    // and its answer is used as if nothing had happened.
    auto r = c->FetchBatch("INBOX", 1, kMaxUid, 10);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_THAT(uidsOf(*r), ElementsAre(1u, 2u, 3u));
    c->Close();
    // Both searches stand in one list: the second charset is tried on the same session, without a
    // reconnect and without opening INBOX again.
    EXPECT_THAT(fake.sessions(), ElementsAre(ElementsAre("LOGIN alice secret", "EXAMINE INBOX", kSearch,
                                                         "UID SEARCH CHARSET US-ASCII UID 1:4294967295", kFetch,
                                                         "LOGOUT")));
}

TEST(FakeServer, OnlyRequestedMessagesWithAnEnvelopeAreKept) {
    FakeImap fake(ImapScript{R"imap(
        S: * OK [CAPABILITY IMAP4rev1] fake server ready
        C: LOGIN alice secret
        S: ${tag} OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] logged in
        C: EXAMINE INBOX
        S: * 4 EXISTS
        S: * OK [UIDVALIDITY 7] ok
        S: ${tag} OK [READ-ONLY] done
        C: UID SEARCH CHARSET UTF-8 UID 1:4294967295
        S: * SEARCH 1 2 3 4
        S: ${tag} OK search done
        C: UID FETCH 1:4 (ENVELOPE INTERNALDATE FLAGS BODY.PEEK[])
        S: * 7 FETCH (FLAGS (\Seen))
        S+ ${fetch 1 1}
        S: * 2 FETCH (UID 2 FLAGS (\Seen))
        S: * 9 FETCH (UID 99 ENVELOPE ("Mon, 01 Jan 2024 10:00:00 +0000" "Gamma" (("Someone" NIL "carol" "example.net")) (("Someone" NIL "carol" "example.net")) (("Someone" NIL "carol" "example.net")) NIL NIL NIL NIL "<m3@fake>") INTERNALDATE "01-Jan-2024 10:00:03 +0200" FLAGS () BODY[] {86}
        S: From: carol@example.net
        S: Subject: Gamma
        S: Message-ID: <m3@fake>
        S: 
        S: Body of message 3.
        S: )
        S+ ${fetch 3 3}
        S: ${tag} OK fetch done
        C: LOGOUT
        S: * BYE bye
        S: ${tag} OK logout
    )imap"});
    // The search names UIDs 1 to 4, so the request is for 1:4, but the answer mixes in lines that
    // do not belong to it. Each FETCH line has to be judged by its own UID and content; the number
    // behind the star is a sequence number and says nothing about which message was asked for.
    auto r = NewClient(fake.config(), kQuick)->FetchBatch("INBOX", 1, kMaxUid, 10);
    ASSERT_TRUE(r) << r.error().message();
    // Unsolicited flags (no UID), UID 99 (not asked for), UID 2 without an
    // envelope and the expunged UID 4 give nothing.
    EXPECT_THAT(uidsOf(*r), ElementsAre(1u, 3u));
    // Index 1 holds UID 3. The stray UID 99 has the same subject, so it is the UID comparison
    // above that proves the right message was kept; subject and body only show that its fields
    // were read completely.
    EXPECT_EQ((*r)[1].Subject, "Gamma");
    EXPECT_EQ((*r)[1].Body.substr(0, 23), "From: carol@example.net");
}

// A search answer with UIDs outside the asked-for range (below it: already
// processed) is trimmed to the range before anything is fetched.
TEST(FakeServer, OnlyUidsOfTheRequestedRangeAreFetched) {
    // start and max go into the call and into the expected SEARCH. fetch is the set that must be
    // asked for after trimming: the script answers 1 2 3 4 each time, which leaves 2:4 for a start
    // of 2, 2:3 when max is 3, and nothing for a start of 10.
    struct Case {
        std::uint32_t start, max;
        std::string fetch;  // the UID set sent, empty: no FETCH
        std::vector<std::uint32_t> uids;
        const char* script;
    } cases[] = {
        {2, kMaxUid, "2:4", {2, 3, 4}, R"imap(
            S: * OK [CAPABILITY IMAP4rev1] fake server ready
            C: LOGIN alice secret
            S: ${tag} OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] logged in
            C: EXAMINE INBOX
            S: * 4 EXISTS
            S: * OK [UIDVALIDITY 7] ok
            S: ${tag} OK [READ-ONLY] done
            C: UID SEARCH CHARSET UTF-8 UID 2:4294967295
            # Every UID, whatever range was asked for.
            S: * SEARCH 1 2 3 4
            S: ${tag} OK search done
            C: UID FETCH 2:4 (ENVELOPE INTERNALDATE FLAGS BODY.PEEK[])
            S+ ${fetch 2 2}
            S+ ${fetch 3 3}
            S+ ${fetch 4 4}
            S: ${tag} OK fetch done
            C: LOGOUT
            S: * BYE bye
            S: ${tag} OK logout
        )imap"},
        {2, 3, "2:3", {2, 3}, R"imap(
            S: * OK [CAPABILITY IMAP4rev1] fake server ready
            C: LOGIN alice secret
            S: ${tag} OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] logged in
            C: EXAMINE INBOX
            S: * 4 EXISTS
            S: * OK [UIDVALIDITY 7] ok
            S: ${tag} OK [READ-ONLY] done
            C: UID SEARCH CHARSET UTF-8 UID 2:3
            # Every UID, whatever range was asked for.
            S: * SEARCH 1 2 3 4
            S: ${tag} OK search done
            C: UID FETCH 2:3 (ENVELOPE INTERNALDATE FLAGS BODY.PEEK[])
            S+ ${fetch 2 2}
            S+ ${fetch 3 3}
            S: ${tag} OK fetch done
            C: LOGOUT
            S: * BYE bye
            S: ${tag} OK logout
        )imap"},
        {10, kMaxUid, "", {}, R"imap(
            S: * OK [CAPABILITY IMAP4rev1] fake server ready
            C: LOGIN alice secret
            S: ${tag} OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] logged in
            C: EXAMINE INBOX
            S: * 4 EXISTS
            S: * OK [UIDVALIDITY 7] ok
            S: ${tag} OK [READ-ONLY] done
            C: UID SEARCH CHARSET UTF-8 UID 10:4294967295
            # Every UID, whatever range was asked for.
            S: * SEARCH 1 2 3 4
            S: ${tag} OK search done
            C: LOGOUT
            S: * BYE bye
            S: ${tag} OK logout
        )imap"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.start);
        FakeImap fake(ImapScript{tc.script});
        auto c = NewClient(fake.config(), kQuick);
        auto r = c->FetchBatch("INBOX", tc.start, tc.max, 10);
        // An empty remainder is a success with an empty batch, not an error. In the last case the
        // client goes from the search straight to LOGOUT, because a UID FETCH with an empty set
        // would not be valid IMAP.
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(uidsOf(*r), tc.uids);
        c->Close();
        std::vector<std::string> want = {"LOGIN alice secret", "EXAMINE INBOX",
                                         fmt::format("UID SEARCH CHARSET UTF-8 UID {}:{}", tc.start, tc.max)};
        if (!tc.fetch.empty()) want.push_back("UID FETCH " + tc.fetch + " (ENVELOPE INTERNALDATE FLAGS BODY.PEEK[])");
        want.push_back("LOGOUT");
        // sessions() is a list of lists. ElementsAre with the one vector as its argument demands
        // exactly one session whose commands equal want.
        EXPECT_THAT(fake.sessions(), ElementsAre(want));
    }
}

TEST(FakeServer, ACommandPastItsLimitFailsAndIsTriedOnANewSession) {
    FakeImap fake(ImapScript{R"imap(
        # Every connection: the fetch is never answered.
        S: * OK [CAPABILITY IMAP4rev1] fake server ready
        C: LOGIN alice secret
        S: ${tag} OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] logged in
        C: EXAMINE INBOX
        S: * 4 EXISTS
        S: * OK [UIDVALIDITY 7] ok
        S: ${tag} OK [READ-ONLY] done
        C: UID SEARCH CHARSET UTF-8 UID 1:4294967295
        S: * SEARCH 1 2 3
        S: ${tag} OK search done
        C: UID FETCH 1:3 (ENVELOPE INTERNALDATE FLAGS BODY.PEEK[])
        hang
    )imap"});
    // The script has no "--- connection" parts, so it is played on each connection. The retry
    // therefore logs in, opens INBOX and searches normally, and then hangs at the same fetch.
    auto start = std::chrono::steady_clock::now();
    auto r = NewClient(fake.config(), kQuick)->FetchBatch("INBOX", 1, kMaxUid, 10);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    // The reconnect worked, so the error is the plain timeout, without the "operation failed and
    // reconnection failed" wrapping.
    EXPECT_EQ(r.error().message(), "i/o timeout");
    // Two fetches at 2 seconds each give about 4 seconds. The margin up to 10 is for slow
    // machines; a wait without a limit would still be caught.
    EXPECT_LT(took, std::chrono::seconds(10));
    // The first attempt and one retry. The second timeout must not lead to a third session.
    EXPECT_EQ(fake.sessions().size(), 2u);
}

TEST(FakeServer, SetupStepsHaveTimeLimits) {
    // TLS completes, then no greeting ever comes; or LOGIN is never answered.
    for (std::string script : {"hang", "S: * OK [CAPABILITY IMAP4rev1] fake server ready\nC: LOGIN alice secret\nhang"}) {
        SCOPED_TRACE(script);
        FakeImap fake(ImapScript{script});
        auto start = std::chrono::steady_clock::now();
        auto r = NewClient(fake.config(), kQuick)->Connect();
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(r);
        // The prefix shows which step ran out of time. Waiting for the greeting still belongs to
        // connecting; once it has arrived, an unanswered LOGIN counts as a failed login.
        EXPECT_THAT(r.error().message(), StartsWith(script == "hang" ? "failed to connect: " : "failed to login: "));
        EXPECT_LT(took, std::chrono::seconds(8));
    }
}

// A server that never stops talking cannot make a session hold more than
// one bounded answer: the session ends with a clear error, and the retry
// goes to a new connection.
TEST(FakeServer, AnAnswerPastItsBoundEndsTheSession) {
    {
        // The greeting line starts normally and then repeats "* " without a line end. The inner
        // block ends the life of this server before the cases below start their own.
        FakeImap fake(ImapScript{R"imap(
            # A greeting line that never ends.
            flood * OK${1* }
        )imap"});
        auto start = std::chrono::steady_clock::now();
        auto r = NewClient(fake.config(), kQuick)->Connect();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), fmt::format("failed to connect: {}", kAnswerRefusedText));
        // The kind separates an answer that was too large from a lost connection, so callers need
        // not compare texts.
        EXPECT_TRUE(r.error().is(ErrorKind::AnswerRefused));
        // Under 2 seconds means less than the limit in kQuick: the size bound stopped the flood,
        // not the clock.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
    // Two ways to send without end after login: a status line that never finishes, and a literal
    // that announces 4,000,000,000 bytes and keeps sending. In both, the first connection floods
    // and the second behaves, so the operation can succeed on its retry.
    struct Case {
        std::string name;
        bool fetch;  // UID FETCH, else EXAMINE
        const char* script;
    } cases[] = {
        {"endless line", false, R"imap(
            --- connection 1
            S: * OK [CAPABILITY IMAP4rev1] fake server ready
            C: LOGIN alice secret
            S: ${tag} OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] logged in
            C: EXAMINE INBOX
            # A line that never ends.
            flood * OK [ALERT]${1* }
            --- connection 2
            S: * OK [CAPABILITY IMAP4rev1] fake server ready
            C: LOGIN alice secret
            S: ${tag} OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] logged in
            C: EXAMINE INBOX
            S: * 4 EXISTS
            S: * OK [UIDVALIDITY 7] ok
            S: ${tag} OK [READ-ONLY] done
            C: LOGOUT
            S: * BYE bye
            S: ${tag} OK logout
        )imap"},
        {"endless literal", true, R"imap(
            --- connection 1
            S: * OK [CAPABILITY IMAP4rev1] fake server ready
            C: LOGIN alice secret
            S: ${tag} OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] logged in
            C: EXAMINE INBOX
            S: * 4 EXISTS
            S: * OK [UIDVALIDITY 7] ok
            S: ${tag} OK [READ-ONLY] done
            C: UID FETCH 1:3 (ENVELOPE INTERNALDATE FLAGS BODY.PEEK[])
            # A subject literal of 4 GB that keeps coming.
            flood * 1 FETCH (UID 1 ENVELOPE ("Mon, 01 Jan 2024 10:00:00 +0000" {4000000000}\r\n
            --- connection 2
            S: * OK [CAPABILITY IMAP4rev1] fake server ready
            C: LOGIN alice secret
            S: ${tag} OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] logged in
            C: EXAMINE INBOX
            S: * 4 EXISTS
            S: * OK [UIDVALIDITY 7] ok
            S: ${tag} OK [READ-ONLY] done
            C: UID FETCH 1:3 (ENVELOPE INTERNALDATE FLAGS BODY.PEEK[])
            S+ ${fetch 1 1}
            S+ ${fetch 2 2}
            S+ ${fetch 3 3}
            S: ${tag} OK fetch done
            C: LOGOUT
            S: * BYE bye
            S: ${tag} OK logout
        )imap"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        FakeImap fake(ImapScript{tc.script});
        auto c = NewClient(fake.config(), kQuick);
        std::vector<std::string> errors;
        // The operation talks to the session directly instead of going through FetchBatch, so that
        // it can note the error of each run. Execute itself shows only the final result, which is
        // a success here and would hide the first failure.
        auto r = c->Execute([&](Session& s) -> Status {
            if (int rc = mailimap_examine(s.raw(), "INBOX"); rc != MAILIMAP_NO_ERROR) {
                errors.push_back(s.error(rc).message());
                return fail(errors.back());
            }
            if (!tc.fetch) return {};
            // The UIDs are given outright and no search is sent, which is why these scripts go
            // from EXAMINE straight to UID FETCH.
            auto got = fetchMessages(s, {1, 2, 3});
            if (!got) errors.push_back(got.error().message());
            return got ? Status{} : Status(std::unexpected(got.error()));
        });
        EXPECT_TRUE(r) << r.error().message();
        // Exactly one error, from the first connection. The second run adds none, and the text is
        // the bare one, without the "failed to connect" that a flood in the greeting gets.
        EXPECT_THAT(errors, ElementsAre(std::string(kAnswerRefusedText)));
        EXPECT_EQ(fake.sessions().size(), 2u);
    }
}

// ---------------------------------------------------------------------------
// Moves cut short and run again, on a server that keeps its folders. INBOX
// holds UIDs 1-3; each case moves UID 2 into Spam.

// The connection breaks right after a move command reached the server, its
// OK lost or not: the second run finds where the message is and finishes
// only what is missing. One copy in Spam, none flagged \Deleted, INBOX
// without it.
TEST(FakeServerMoves, AMoveCutShortEndsWithExactlyOneCopyInTheTarget) {
    // The words behind "mailbox:" shape the server: which capabilities are missing and at which
    // command the connection breaks. The rows go through the steps of a move one after another,
    // because after each of them the second run finds a different state: the message in INBOX
    // alone, in both folders, in both with the flag set, or already gone from INBOX.
    struct Case {
        std::string scenario;
        bool giveID;  // the caller knows the Message-ID (the worker does)
    } cases[] = {
        {"mailbox:nomove,cut=UID COPY", true},
        {"mailbox:nomove,cut=UID COPY", false},
        {"mailbox:nomove,cut_after=UID COPY", true},
        {"mailbox:nomove,cut=UID STORE", true},
        {"mailbox:nomove,cut_after=UID STORE", true},
        {"mailbox:nomove,cut=UID EXPUNGE", true},
        {"mailbox:nomove,nouidplus,cut_after=UID STORE", true},
        {"mailbox:nomove,nouidplus,cut=EXPUNGE", true},
        {"mailbox:cut=UID MOVE", true},
        {"mailbox:cut=UID MOVE", false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.scenario + (tc.giveID ? "" : ", no Message-ID given"));
        FakeImap fake(tc.scenario);
        auto c = NewClient(fake.config(), kQuick);
        // Without an ID the client has to learn the Message-ID from INBOX before the first COPY or
        // MOVE. Afterwards it may be too late, since a MOVE that reached the server has taken the
        // message away from there.
        auto r = tc.giveID ? c->MoveMessages("INBOX", {2}, "Spam", {"<m2@fake>"}) : c->MoveMessages("INBOX", {2}, "Spam");
        ASSERT_TRUE(r) << r.error().message();
        c->Close();
        // Spam numbers its messages from 1, so a second copy would show up as a further line "Spam
        // 2 <m2@fake>". A flag left behind would show at the end of a line.
        EXPECT_THAT(fake.mailbox(), ElementsAre("INBOX 1 <m1@fake>", "INBOX 3 <m3@fake>", "Spam 1 <m2@fake>"));
        // One break and one reconnect; the second session has to finish the job.
        EXPECT_EQ(fake.sessions().size(), 2u);
    }
}

// A move an earlier process may have begun (it stopped after the COPY):
// the copy already in Spam is kept and INBOX's is removed, or, where
// nothing was done yet, the message is moved.
TEST(FakeServerMoves, AResumedMoveFinishesWhatAnEarlierSessionBegan) {
    for (std::string scenario : {"mailbox:nomove,copied=2", "mailbox:nomove", "mailbox:copied=2", "mailbox"}) {
        SCOPED_TRACE(scenario);
        FakeImap fake(scenario);
        auto c = NewClient(fake.config(), kQuick);
        // resumeMove differs from MoveMessages in what it may assume: an earlier process may
        // already have copied the message. It has to look in the target by Message-ID first. With
        // a copy there, only the original is removed; without one, the ordinary move follows. The
        // four scenarios, with and without MOVE and with and without a copy, must end the same.
        auto r = c->resumeMove("INBOX", {2}, "Spam", {"<m2@fake>"});
        ASSERT_TRUE(r) << r.error().message();
        c->Close();
        EXPECT_THAT(fake.mailbox(), ElementsAre("INBOX 1 <m1@fake>", "INBOX 3 <m3@fake>", "Spam 1 <m2@fake>"));
    }
}

// Without MOVE, a message with no Message-ID whose COPY may have landed
// cannot be looked for in the target: it is left in INBOX, untouched,
// rather than copied a second time.
TEST(FakeServerMoves, AnUnnamedMessageIsNotCopiedTwice) {
    // noid=2 takes the Message-ID from message 2, and the connection breaks at UID COPY. The
    // second run then finds the message in INBOX but has nothing to search for in Spam.
    FakeImap fake("mailbox:nomove,noid=2,cut=UID COPY");
    auto c = NewClient(fake.config(), kQuick);
    auto r = c->MoveMessages("INBOX", {2}, "Spam", {""});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("cannot tell whether UID 2 reached \"Spam\""));
    c->Close();
    // "Spam 1" shows that the interrupted COPY did land, and "INBOX 2" that the original is still
    // there without a \Deleted flag. A blind second COPY would have added "Spam 2". Two places for
    // one message are accepted here, since the other choice risks losing it or doubling it again.
    EXPECT_THAT(fake.mailbox(), ElementsAre("INBOX 1 <m1@fake>", "INBOX 2", "INBOX 3 <m3@fake>", "Spam 1"));
}

// An OK that moved nothing is no move: a message gone from INBOX (another
// client took it while the answer was lost, or it was never there) and not
// in the target fails as gone.
TEST(FakeServerMoves, AMoveThatFoundNothingIsNotAMove) {
    // The first two rows let the message disappear at the moment of the command, the other three
    // ask for UID 9, which INBOX does not hold. IMAP answers OK to a UID command that matches
    // nothing, so the client cannot take the tagged OK as proof of a move.
    struct Case {
        std::string scenario;
        std::uint32_t uid;
        std::string id;
    } cases[] = {
        {"mailbox:steal=UID MOVE", 2, "<m2@fake>"},
        {"mailbox:nomove,steal=UID COPY", 2, "<m2@fake>"},
        {"mailbox", 9, "<m9@fake>"},
        {"mailbox:nomove", 9, "<m9@fake>"},
        {"mailbox:nomove,nouidplus", 9, "<m9@fake>"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.scenario);
        FakeImap fake(tc.scenario);
        auto c = NewClient(fake.config(), kQuick);
        auto r = c->MoveMessages("INBOX", {tc.uid}, "Spam", {tc.id});
        ASSERT_FALSE(r);
        // The kind is what callers can act on: a message that is gone will not come back on
        // another try, unlike a lost connection.
        EXPECT_TRUE(r.error().is(ErrorKind::MessageGone)) << r.error().message();
        EXPECT_THAT(r.error().message(), StartsWith("uid move to \"Spam\": "));
        c->Close();
        // The comparison text ends in a space, so it matches message lines of the folder Spam and
        // not another folder whose name merely begins that way.
        for (const auto& line : fake.mailbox()) EXPECT_THAT(line, Not(StartsWith("Spam "))) << "nothing in Spam";
    }
}

// Without MOVE and UIDPLUS, a plain EXPUNGE would purge what the user
// flagged \Deleted: while such a message is there, the moved copy stays
// flagged for the user's own client to expunge.
TEST(FakeServerMoves, WithoutUidPlusTheUsersDeletedMessageSurvives) {
    {
        // Message 1 carries \Deleted before the move begins. It stands for something the user
        // flagged and has not yet expunged.
        FakeImap fake("mailbox:nomove,nouidplus,deleted=1");
        auto c = NewClient(fake.config(), kQuick);
        auto r = c->MoveMessages("INBOX", {2}, "Spam", {"<m2@fake>"});
        ASSERT_TRUE(r) << r.error().message();
        c->Close();
        // The move counts as done: the copy is in Spam, and INBOX still shows message 2, flagged
        // like message 1. A plain EXPUNGE would have removed both.
        EXPECT_THAT(fake.mailbox(), ElementsAre("INBOX 1 <m1@fake> \\Deleted", "INBOX 2 <m2@fake> \\Deleted",
                                                "INBOX 3 <m3@fake>", "Spam 1 <m2@fake>"));
        auto sessions = fake.sessions();
        ASSERT_EQ(sessions.size(), 1u);
        // Compared as a whole command, so it is the form without a UID set that must not appear.
        for (const auto& cmd : sessions[0]) EXPECT_NE(cmd, "EXPUNGE");
    }
    // Nothing else flagged: the moved copy is expunged.
    FakeImap fake("mailbox:nomove,nouidplus");
    // The counterpart without a foreign flag: the same server type, but now message 2 is the only
    // one flagged, so EXPUNGE can hit nothing else and INBOX loses it.
    auto c = NewClient(fake.config(), kQuick);
    ASSERT_TRUE(c->MoveMessages("INBOX", {2}, "Spam", {"<m2@fake>"}));
    c->Close();
    EXPECT_THAT(fake.mailbox(), ElementsAre("INBOX 1 <m1@fake>", "INBOX 3 <m3@fake>", "Spam 1 <m2@fake>"));
}

// A folder the server will not create is reported with its words (the
// others go on: FoldersTest shows them created on Dovecot), and a move into
// the refused one fails with the same words without another CREATE.
TEST(FakeServerMoves, ARefusedCreateIsReportedAndItsMovesFailWithTheServersWords) {
    FakeImap fake(ImapScript{R"imap(
        S: * OK [CAPABILITY IMAP4rev1] fake server ready
        C: LOGIN alice secret
        S: ${tag} OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] logged in
        C: LIST "" "*"
        S: * LIST (\HasNoChildren) "/" Inbox
        S: * LIST () "/" "Entw&APw-rfe"
        S: ${tag} OK list done
        C: CREATE Spam
        S: ${tag} NO [CANNOT] CREATE refused here
        C: LSUB "" "*"
        S: * LSUB () "/" "Entw&APw-rfe"
        S: ${tag} OK lsub done
        C: SELECT INBOX
        S: * 4 EXISTS
        S: * OK [UIDVALIDITY 7] ok
        S: ${tag} OK [READ-ONLY] done
        C: LOGOUT
        S: * BYE bye
        S: ${tag} OK logout
    )imap"});
    auto c = NewClient(fake.config(), kQuick);
    std::vector<Error> notes;
    // Spam is named twice, yet the script holds a single CREATE for it, and a second one would not
    // match. Repeated names are handled once.
    auto r = c->EnsureFolders({"Spam", "Entwürfe", "Spam"}, &notes);
    ASSERT_TRUE(r) << r.error().message();
    // The call succeeds and returns the folders it could not create. One entry for Spam, although
    // it was asked for twice.
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].name, "Spam");
    EXPECT_EQ((*r)[0].cause.message(), "failed to create folder \"Spam\": CREATE refused here");
    ASSERT_EQ(notes.size(), 1u);
    // The same cause is also added to the notes, so a caller that only logs them misses nothing.
    EXPECT_EQ(notes[0].message(), (*r)[0].cause.message());
    // The session remembers the refusal with its text. The move opens INBOX, finds that its target
    // was refused and stops there: the log below goes from SELECT straight to LOGOUT.
    auto m = c->MoveMessages("INBOX", {2}, "Spam", {"<m2@fake>"});
    ASSERT_FALSE(m);
    // The server's words are the same as above, but the context is that of a move: "ensure target"
    // and "create" in place of "failed to create folder".
    EXPECT_EQ(m.error().message(), "ensure target \"Spam\": create \"Spam\": CREATE refused here");
    c->Close();
    // "Entwürfe" exists (LIST) and is subscribed already (LSUB).
    EXPECT_THAT(fake.sessions(), ElementsAre(ElementsAre("LOGIN alice secret", "LIST \"\" \"*\"", "CREATE Spam",
                                                         "LSUB \"\" \"*\"", "SELECT INBOX", "LOGOUT")));
}

// Another session made a folder between this one's LIST and its CREATE:
// "already exists" is what was wanted, the folder is subscribed and used.
TEST(FakeServerMoves, AFolderMadeMeanwhileByAnotherSessionIsNoRefusal) {
    // Spam exists on this server but is left out of LIST, so the client believes it missing and
    // sends a CREATE that must fail. To the client this looks just like another session having
    // been quicker.
    FakeImap fake("mailbox:unlisted=Spam");
    auto c = NewClient(fake.config(), kQuick);
    auto r = c->EnsureFolders({"Spam"});
    ASSERT_TRUE(r) << r.error().message();
    // The streamed text is evaluated only if the list is not empty, so index 0 is valid whenever
    // it is reached.
    EXPECT_TRUE(r->empty()) << (*r)[0].cause.message();
    // Shows that the folder was not marked as refused: a move into it would otherwise fail as in
    // the test before.
    auto m = c->MoveMessages("INBOX", {2}, "Spam", {"<m2@fake>"});
    ASSERT_TRUE(m) << m.error().message();
    c->Close();
    EXPECT_THAT(fake.mailbox(), ElementsAre("INBOX 1 <m1@fake>", "INBOX 3 <m3@fake>", "Spam 1 <m2@fake>"));
}

// Where the names go on a server with a personal prefix; byte for byte
// where the prefix is empty.
TEST(Namespace, NamesArePlacedUnderThePrefixUnlessAbsoluteThere) {
    // The first two fields are the prefix and the hierarchy delimiter. "none" has an empty prefix
    // but still a dot as delimiter, so a slash in a name is turned into a level there. "flat" has
    // the delimiter 0, no hierarchy at all, and a slash stays an ordinary character.
    const PersonalNamespace below{"INBOX.", '.', true}, none{"", '.', true}, slash{"INBOX/", '/', true},
        flat{"", 0, true};
    struct Case {
        const char* row;
        PersonalNamespace ns;
        std::string name, want;
    } cases[] = {
        {"relative", below, "Important", "INBOX.Important"},
        {"non-ASCII", below, "Финансы", "INBOX.Финансы"},
        {"under the prefix", below, "INBOX.Finance", "INBOX.Finance"},
        {"prefix in another case", below, "inbox.Finance", "INBOX.Finance"},
        {"INBOX itself", below, "inbox", "inbox"},
        {"starts like INBOX only", below, "INBOXES", "INBOX.INBOXES"},
        {"slash is a level on a dot server", below, "Rechnungen/Überweisung", "INBOX.Rechnungen.Überweisung"},
        {"below INBOX written with a slash", below, "INBOX/Finance", "INBOX.Finance"},
        {"below INBOX on a slash server", slash, "Inbox/Spam", "INBOX/Spam"},
        {"dot name on a slash server", slash, "INBOX.Spam", "INBOX/INBOX.Spam"},
        {"no prefix: as given", none, "inbox.Finance", "inbox.Finance"},
        {"no prefix: as given", none, "Spam & Junk", "Spam & Junk"},
        {"no prefix: slash is a level", none, "Rechnungen/Überweisung", "Rechnungen.Überweisung"},
        {"no hierarchy: slash kept", flat, "a/b", "a/b"},
    };
    // On the dot server "INBOX/Finance" first becomes "INBOX.Finance" and then already lies under
    // the prefix, so nothing is put in front. "INBOXES" shares only letters with the prefix, not
    // its delimiter, and becomes "INBOX.INBOXES". On the slash server the dot in "INBOX.Spam" is
    // no delimiter, so the name counts as relative and lands below INBOX as "INBOX/INBOX.Spam".
    for (const auto& tc : cases) EXPECT_EQ(placeInNamespace(tc.ns, tc.name), tc.want) << tc.row;
}

// A server that keeps every folder below INBOX: the folders are created
// there, moves and lookups go there, and a name already absolute there is
// used as it is.
TEST(FakeServerNamespace, FoldersAndMovesGoBelowInbox) {
    FakeImap fake("inbox_ns");
    auto c = NewClient(fake.config(), kQuick);
    // Six relative names and one, INBOX.Finance, that is already absolute. The latter must not
    // turn into INBOX.INBOX.Finance.
    auto r = c->EnsureFolders({"Important", "eCommerce", "Notifications", "INBOX.Finance", "Social", "Other", "Spam"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->empty()) << (*r)[0].cause.message();
    ASSERT_TRUE(c->MoveMessages("INBOX", {1}, "Important", {"<m1@fake>"}));
    ASSERT_TRUE(c->MoveMessages("INBOX", {2}, "INBOX.Finance", {"<m2@fake>"}));
    // A target that EnsureFolders was not given, written with a lower-case prefix. It is placed as
    // INBOX.Lists, and being unknown it costs a LIST, a CREATE and a SUBSCRIBE before the move.
    ASSERT_TRUE(c->MoveMessages("INBOX", {3}, "inbox.Lists", {"<m3@fake>"}));
    // The lookup takes the short name and must place it as the move did; otherwise it would search
    // a folder "Important" that does not exist on this server.
    auto found = c->findByMessageID("Important", "<m1@fake>");
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->found, MessageLookup::Found::One);
    c->Close();
    // INBOX has no line left, as its three messages were moved. Each message has UID 1 because it
    // is the first in its new folder.
    EXPECT_THAT(fake.mailbox(),
                ElementsAre("INBOX.Finance 1 <m2@fake>", "INBOX.Important 1 <m1@fake>", "INBOX.Lists 1 <m3@fake>"));
    // NAMESPACE is asked after the login and before LIST: without the prefix the client could not
    // tell which of the listed names are the ones it wants.
    std::vector<std::string> want = {"LOGIN alice secret", "NAMESPACE", "LIST \"\" \"*\""};
    const std::vector<std::string> seven = {"INBOX.Important", "INBOX.eCommerce", "INBOX.Notifications", "INBOX.Finance",
                                            "INBOX.Social",    "INBOX.Other",     "INBOX.Spam"};
    auto q = [](const std::string& f) { return "\"" + f + "\""; };  // libetpan quotes a name with a dot
    for (const auto& f : seven) want.push_back("CREATE " + q(f));
    want.push_back("LSUB \"\" \"*\"");
    for (const auto& f : seven) want.push_back("SUBSCRIBE " + q(f));
    // INBOX is open and the first two targets are known, so those moves are single commands. The
    // third brings its preparation along, and the closing EXAMINE belongs to the lookup.
    for (std::string cmd : {std::string("SELECT INBOX"), "UID MOVE 1 " + q("INBOX.Important"), "UID MOVE 2 " + q("INBOX.Finance"),
                            std::string("LIST \"\" \"*\""), "CREATE " + q("INBOX.Lists"), "SUBSCRIBE " + q("INBOX.Lists"),
                            "UID MOVE 3 " + q("INBOX.Lists"), "EXAMINE " + q("INBOX.Important")}) {
        want.push_back(cmd);
    }
    auto s = fake.sessions();
    ASSERT_EQ(s.size(), 1u);
    // resize only cuts if the log is longer than want. On a shorter log it would append empty
    // strings and blur the comparison, so the length is asserted first.
    ASSERT_GT(s[0].size(), want.size());
    s[0].resize(want.size());  // the lookup's search and fetch, then LOGOUT
    EXPECT_EQ(s[0], want);
}

// An idle session opens only where IDLE is offered; a BYE while idle shows
// on the socket and ends the session with an error.
TEST(FakeServerIdle, NoIdleCapabilityIsRefusedAndAByeWhileIdleEndsTheSession) {
    {
        FakeImap fake(ImapScript{R"imap(
            S: * OK [CAPABILITY IMAP4rev1] fake server ready
            C: LOGIN alice secret
            S: ${tag} OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] logged in
            C: LOGOUT
            S: * BYE bye
            S: ${tag} OK logout
        )imap"});
        auto s = IdleSession::open(fake.config(), kQuick);
        // open() logs in, finds no IDLE among the capabilities and gives up with the kind Invalid:
        // the server lacks a feature, and a retry would not change that. The script still expects
        // a LOGOUT, so the session is ended properly.
        ASSERT_FALSE(s.has_value());
        EXPECT_TRUE(s.error().is(ErrorKind::Invalid)) << s.error().message();
        EXPECT_THAT(s.error().message(), HasSubstr("IDLE"));
        auto cmds = fake.sessions();
        ASSERT_EQ(cmds.size(), 1u);
        for (const auto& c : cmds[0]) EXPECT_THAT(c, Not(StartsWith("IDLE"))) << "no IDLE sent";
    }
    // The 0.3-second pause puts the BYE after the client has gone idle, which is the situation to
    // be tested. The short pause before close lets the BYE arrive as data of its own.
    FakeImap fake(ImapScript{R"imap(
        S: * OK [CAPABILITY IMAP4rev1] fake server ready
        C: LOGIN alice secret
        S: ${tag} OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE IDLE] logged in
        C: EXAMINE INBOX
        S: * 4 EXISTS
        S: * OK [UIDVALIDITY 7] ok
        S: ${tag} OK [READ-ONLY] done
        C: IDLE
        S: + idling
        pause 0.3
        S: * BYE server shutting down
        pause 0.05
        close
    )imap"});
    auto s = IdleSession::open(fake.config(), kQuick);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    pollfd p{(*s)->fd(), POLLIN, 0};
    const auto t0 = std::chrono::steady_clock::now();
    // buffered() has to be asked before poll. Bytes that were already read from the socket and
    // decrypted no longer make it readable, so poll alone could wait 3 seconds for something that
    // is already there.
    ASSERT_TRUE((*s)->buffered() || ::poll(&p, 1, 3000) == 1) << "the BYE wakes the waiter";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    // Reads what woke the waiter. The BYE makes this an error rather than an empty result, so a
    // caller knows it has to open a new session instead of waiting again.
    auto r = (*s)->collect();
    EXPECT_FALSE(r.has_value()) << "the session is gone after BYE";
    auto cmds = fake.sessions();
    ASSERT_EQ(cmds.size(), 1u);
    ASSERT_GE(cmds[0].size(), 2u);
    // IDLE is the last command: after the BYE the client sends neither DONE nor LOGOUT, as nobody
    // is left to answer. Before it stands the EXAMINE, because IDLE reports on the folder that is
    // open.
    EXPECT_EQ(cmds[0][cmds[0].size() - 1], "IDLE");
    EXPECT_THAT(cmds[0][cmds[0].size() - 2], StartsWith("EXAMINE"));
}


// ---------------------------------------------------------------------------
// Hostile answers: what one would make libetpan build (a recursion per
// parenthesis, a heap block per element) is bounded before libetpan reads
// it. The session fails with its own kind; the process goes on.

TEST(HostileServer, AnAnswerTooDeepOrTooLargeEndsTheSessionWithItsKind) {
    // Every connection: the same conversation.
    const struct {
        // In these scripts ${n*text} repeats a text. In ${400000** 1 EXISTS\r\n} the second star
        // already belongs to the IMAP line, 12 bytes long, which makes 4,800,000 bytes.
        // ${15728640* 1} repeats the two bytes " 1" and gives 31,457,280 bytes, or 30 MiB. The
        // four cases cover depth, the number of answers and sheer size, before and after a folder
        // is open.
        const char* name;
        const char* script;
    } cases[] = {
        {"nest_after_login", R"imap(
            S: * OK [CAPABILITY IMAP4rev1] fake server ready
            C: LOGIN alice secret
            S: ${tag} OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] logged in
            C: EXAMINE INBOX
            # An unsolicited FETCH whose BODYSTRUCTURE opens 20,000 parentheses.
            S: * 1 FETCH (BODYSTRUCTURE ${20000*(}
            hang
        )imap"},
        {"nest_fetch", R"imap(
            S: * OK [CAPABILITY IMAP4rev1] fake server ready
            C: LOGIN alice secret
            S: ${tag} OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] logged in
            C: EXAMINE INBOX
            S: * 4 EXISTS
            S: * OK [UIDVALIDITY 7] ok
            S: ${tag} OK [READ-ONLY] done
            C: UID SEARCH CHARSET UTF-8 UID 1:4294967295
            S: * SEARCH 1 2 3
            S: ${tag} OK search done
            C: UID FETCH 1:3 (ENVELOPE INTERNALDATE FLAGS BODY.PEEK[])
            # A BODYSTRUCTURE nested 20,000 deep, closed again.
            S: * 1 FETCH (UID 1 FLAGS () BODYSTRUCTURE ${20000*(}${20000*)})
            S: ${tag} OK fetch done
        )imap"},
        {"exists_flood", R"imap(
            S: * OK [CAPABILITY IMAP4rev1] fake server ready
            C: LOGIN alice secret
            S: ${tag} OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] logged in
            C: EXAMINE INBOX
            # 400,000 EXISTS lines (4.8 MB).
            S+ ${400000** 1 EXISTS\r\n}${tag} OK [READ-ONLY] done\r\n
        )imap"},
        {"huge_search", R"imap(
            S: * OK [CAPABILITY IMAP4rev1] fake server ready
            C: LOGIN alice secret
            S: ${tag} OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] logged in
            C: EXAMINE INBOX
            S: * 4 EXISTS
            S: * OK [UIDVALIDITY 7] ok
            S: ${tag} OK [READ-ONLY] done
            C: UID SEARCH CHARSET UTF-8 UID 1:4294967295
            # A 30 MiB SEARCH answer.
            S+ * SEARCH${15728640* 1}\r\n${tag} OK search done\r\n
        )imap"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        FakeImap fake(ImapScript{tc.script});
        auto start = std::chrono::steady_clock::now();
        auto r = NewClient(fake.config(), kQuick)->FetchBatch("INBOX", 1, kMaxUid, 10);
        ASSERT_FALSE(r);
        // The refusal must keep its own kind. A crash would end the test process, and a kind such
        // as Closed would hide that it was the client that broke off.
        EXPECT_TRUE(r.error().is(ErrorKind::AnswerRefused)) << r.error().message();
        // Only the end is compared, since the cases fail at different steps and may carry
        // different context in front.
        EXPECT_THAT(r.error().message(), EndsWith(std::string(kAnswerRefusedText)));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
}

// A TLS setting that does not match the port is told in seconds: a plain
// greeting is no handshake, and a server that stays silent on a plain
// connection is asked on a second one whether it waits for TLS.
TEST(HostileServer, ATlsSettingThatDoesNotMatchThePortIsToldInSeconds) {
    // tls is the client's setting and is the opposite of what the script speaks: a plain server
    // for a client that starts with TLS, and a TLS server for one that waits for a plain greeting.
    struct Case {
        std::string script;
        bool tls;
        std::string says;
    } cases[] = {
        {"plain\nS: * OK [CAPABILITY IMAP4rev1] fake server ready\nhang", true,
         "failed to connect: tls handshake failed: the server does not speak TLS on this port"},
        {"S: * OK [CAPABILITY IMAP4rev1] fake server ready\nhang", false,
         "failed to connect: tls: the server expects TLS from the start on this port"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.script);
        FakeImap fake(ImapScript{tc.script});
        auto start = std::chrono::steady_clock::now();
        // The limits are 20 seconds here, not kQuick's 2. Staying under 5 seconds then proves that
        // the mismatch was recognised and not merely ended by a timeout.
        auto r = NewClient(fake.config(tc.tls), {std::chrono::seconds(20), std::chrono::seconds(20)})->Connect();
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error().message(), StartsWith(tc.says));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
}

// An empty capability list is no list: nothing is offered (it used to be
// walked as one, and the process died).
TEST(HostileServer, AnEmptyCapabilityCodeOffersNothing) {
    FakeImap fake(ImapScript{R"imap(
        S: * OK [CAPABILITY] fake server ready
        C: LOGIN alice secret
        S: ${tag} OK [CAPABILITY] logged in
        C: LOGOUT
        S: * BYE bye
        S: ${tag} OK logout
    )imap"});
    auto c = NewClient(fake.config(), kQuick);
    // Starts as true so that the check at the end means something: it becomes false only if the
    // operation ran and hasCapability said no.
    bool move = true;
    auto r = c->Execute([&](Session& s) -> Status {
        move = s.hasCapability("MOVE");
        return {};
    });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(move);
}

// Parentheses in a literal, a quoted string and a status text do not nest,
// however many.
TEST(HostileServer, ParenthesesInStringsAndTextAreNoNesting) {
    FakeImap fake(ImapScript{R"imap(
        # UID 1's subject is a literal of 30,000 "(" and another field a quoted
        # string of 300; the tagged OK's text holds 300 more.
        S: * OK [CAPABILITY IMAP4rev1] fake server ready
        C: LOGIN alice secret
        S: ${tag} OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] logged in
        C: EXAMINE INBOX
        S: * 4 EXISTS
        S: * OK [UIDVALIDITY 7] ok
        S: ${tag} OK [READ-ONLY] done
        C: UID SEARCH CHARSET UTF-8 UID 1:4294967295
        S: * SEARCH 1 2 3
        S: ${tag} OK search done
        C: UID FETCH 1:3 (ENVELOPE INTERNALDATE FLAGS BODY.PEEK[])
        S: * 1 FETCH (UID 1 ENVELOPE ("Mon, 01 Jan 2024 10:00:00 +0000" {30000}
        S: ${30000*(} (("Someone" NIL "alice" "example.com")) (("Someone" NIL "alice" "example.com")) (("Someone" NIL "alice" "example.com")) NIL NIL NIL "${300*(}" "<m1@fake>") INTERNALDATE "01-Jan-2024 10:00:01 +0200" FLAGS () BODY[] {86}
        S: From: alice@example.com
        S: Subject: Alpha
        S: Message-ID: <m1@fake>
        S: 
        S: Body of message 1.
        S: )
        S+ ${fetch 2 2}
        S+ ${fetch 3 3}
        S: ${tag} OK fetch done ${300*(}
        C: LOGOUT
        S: * BYE bye
        S: ${tag} OK logout
    )imap"});
    auto r = NewClient(fake.config(), kQuick)->FetchBatch("INBOX", 1, kMaxUid, 10);
    ASSERT_TRUE(r) << r.error().message();
    // Getting all three messages shows that the bound counts parentheses of the syntax alone, and
    // that reading stays in step behind the 30,000-byte literal and the long quoted string.
    EXPECT_THAT(uidsOf(*r), ElementsAre(1u, 2u, 3u));
    // The start is compared, not the full length. It shows that the literal ended up as the
    // subject and was not skipped.
    EXPECT_THAT((*r)[0].Subject, StartsWith("(((((((((("));
}

// A clean TLS close in the middle of a literal is an end like any other:
// the read fails at once (it used to return 0, read again forever).
TEST(HostileServer, CloseNotifyInsideALiteralFailsTheCommandAtOnce) {
    // The literal announces 1000 bytes, and 100 arrive before the close_notify. TCP stays open, so
    // the end is visible in the TLS layer only; a client that watched just the socket would keep
    // waiting for the other 900.
    FakeImap fake(ImapScript{R"imap(
        # Every connection:
        S: * OK [CAPABILITY IMAP4rev1] fake server ready
        C: LOGIN alice secret
        S: ${tag} OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] logged in
        C: EXAMINE INBOX
        S: * 4 EXISTS
        S: * OK [UIDVALIDITY 7] ok
        S: ${tag} OK [READ-ONLY] done
        C: UID SEARCH CHARSET UTF-8 UID 1:4294967295
        S: * SEARCH 1 2 3
        S: ${tag} OK search done
        C: UID FETCH 1:3 (ENVELOPE INTERNALDATE FLAGS BODY.PEEK[])
        # The start of a literal, then TLS's close_notify with TCP left open.
        S+ * 1 FETCH (UID 1 BODY[] {1000}\r\n${100*x}
        close_notify
    )imap"});
    auto start = std::chrono::steady_clock::now();
    // With limits of 20 seconds, an answer within 5 cannot come from a timeout. The script is the
    // same on each connection, so a retry meets the same end and has to be just as quick.
    auto r = NewClient(fake.config(), {std::chrono::seconds(20), std::chrono::seconds(20)})
                 ->FetchBatch("INBOX", 1, kMaxUid, 10);
    ASSERT_FALSE(r);
    // The kind Closed, not a timeout: the TLS end counts as the end of the connection, even in the
    // middle of a literal.
    EXPECT_TRUE(r.error().is(ErrorKind::Closed)) << r.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace quillet::imap
