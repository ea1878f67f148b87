// Our client against IMAP servers other than Dovecot, as Debian ships them:
// Cyrus IMAP (its default namespace, and with MOVE and UIDPLUS suppressed)
// and Courier-IMAP, each a private instance of the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <libetpan/libetpan.h>

#include "fixtures/courier.hpp"
#include "fixtures/cyrus.hpp"
#include "imap/idle.hpp"
#include "imap/session.hpp"
#include "imap_test_helpers.hpp"

namespace quillet::imap {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using testing::kShort;
using testing::simpleMessage;

// One row of the parameter table: how to tell whether a server can run here, how to start it, and
// what it is then expected to announce.
struct Variant {
    std::string name;
    // SetUp hands the result to the skip macro before it calls start, so a text here means that no
    // server is launched for the row.
    std::function<std::optional<std::string>()> unavailable;
    // quickIdle: new mail reaches an IDLE session within a second or two.
    std::function<std::unique_ptr<test::ImapPeer>(bool quickIdle)> start;
    // Compared for equality with the capability list, so false demands that the extension is
    // absent; it does not mean "don't care".
    bool move;
    bool uidPlus;
    std::string loginInLog;  // how the server's log shows alice's login over TLS
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Variant. Without it a failing test would print the parameter as a dump of bytes.
void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

// The name becomes the last part of the test name through variantName, so it must be unique and
// made of letters and digits. The two functions of a row are stored here and called in SetUp, not
// while the table is built.
const Variant kVariants[] = {
    {"CyrusDefault", test::Cyrus::unavailable,
     [](bool quick) { return std::make_unique<test::Cyrus>(test::Cyrus::Options{.idlePollSeconds = quick ? 1 : 60}); },
     true, true, "alice plaintext+TLS User logged in"},
    {"CyrusWithoutMoveOrUidPlus", test::Cyrus::unavailable,
     [](bool quick) {
         // Designated initialisers must follow the order in which Options declares its members.
         return std::make_unique<test::Cyrus>(
             test::Cyrus::Options{.offerMoveAndUidPlus = false, .idlePollSeconds = quick ? 1 : 60});
     },
     false, false, "alice plaintext+TLS User logged in"},
    {"Courier", test::Courier::unavailable,
     [](bool quick) { return std::make_unique<test::Courier>(test::Courier::Options{.enhancedIdle = quick}); }, false,
     true, "LOGIN, user=alice"},
};

// The defaults differ from the expected "INBOX.", '.' and IDLE, so a value that announced() never
// reaches fails the comparison.
struct Announced {
    bool move = false, uidPlus = false, idle = false;
    std::string prefix;
    char delimiter = 0;
    std::vector<std::string> inboxNames;  // LIST "" "*"
};

// Asks for the capabilities afresh (Courier sends none with its LOGIN
// answer), the personal namespace and the folder list.
Status announced(Session& s, Announced& out) {
    // The returned list is freed right away. The three questions below go to the session, which
    // has seen the fresh answer by then.
    mailimap_capability_data* caps = nullptr;
    if (int rc = mailimap_capability(s.raw(), &caps); rc != MAILIMAP_NO_ERROR) return fail(s.error(rc));
    mailimap_capability_data_free(caps);
    out.move = s.hasCapability("MOVE");
    out.uidPlus = s.hasCapability("UIDPLUS");
    out.idle = s.hasCapability("IDLE");

    mailimap_namespace_data* ns = nullptr;
    if (int rc = mailimap_namespace(s.raw(), &ns); rc != MAILIMAP_NO_ERROR) return fail(s.error(rc));
    // A server may answer NIL or an empty list for the personal namespace. The prefix then stays
    // empty and the delimiter 0, which the test reports as a mismatch instead of following a null
    // pointer.
    if (ns != nullptr && ns->ns_personal != nullptr && !clist_isempty(ns->ns_personal->ns_data_list)) {
        auto* info = static_cast<mailimap_namespace_info*>(clist_content(clist_begin(ns->ns_personal->ns_data_list)));
        // Copied into the std::string, because the char array belongs to ns and goes away with the
        // free below.
        out.prefix = info->ns_prefix;
        out.delimiter = info->ns_delimiter;
    }
    mailimap_namespace_data_free(ns);

    clist* list = nullptr;
    if (int rc = mailimap_list(s.raw(), "", "*", &list); rc != MAILIMAP_NO_ERROR) return fail(s.error(rc));
    for (clistiter* it = clist_begin(list); it != nullptr; it = clist_next(it)) {
        // Copies the name as well; the list owns its entries until mailimap_list_result_free.
        out.inboxNames.push_back(static_cast<mailimap_mailbox_list*>(clist_content(it))->mb_name);
    }
    mailimap_list_result_free(list);
    return {};
}

class InteropTest : public ::testing::TestWithParam<Variant> {
protected:
    void SetUp() override {
        // Must precede start, since the macro is what stops the set-up for a server that cannot
        // run here.
        QUILLET_SKIP_UNLESS_RUNNABLE(GetParam().name, GetParam().unavailable());
        // quickIdle() is virtual and takes effect because SetUp runs on the finished object; in a
        // constructor of this class the override of InteropIdleTest would not be reached.
        server = GetParam().start(quickIdle());
        server->trustCa();
        server->addUser("alice", "secret");
    }

    // True for tests that wait for IDLE to report new mail.
    virtual bool quickIdle() const { return false; }

    std::unique_ptr<Client> client(bool tls) {
        return NewClient(Config{"localhost", tls ? server->imapsPort() : server->imapPort(), "alice", "secret", tls, {}},
                         kShort);
    }

    // Started anew for each test, as GoogleTest builds a fixture object per test. Clients local to
    // a test body are gone before it is destroyed.
    std::unique_ptr<test::ImapPeer> server;
};

TEST_P(InteropTest, AnnouncesItsExtensionsAndPersonalNamespaceOverTlsAndStartTls) {
    const Variant& v = GetParam();
    server->createFolder("alice", "INBOX.Archive");
    for (bool tls : {true, false}) {
        SCOPED_TRACE(tls ? "implicit TLS" : "STARTTLS");
        auto c = client(tls);
        // Declared inside the loop, so that nothing learned over implicit TLS can satisfy the
        // checks of the STARTTLS round.
        Announced a;
        auto ok = c->Execute([&](Session& s) { return announced(s, a); });
        ASSERT_TRUE(ok) << ok.error().message() << "\nserver log:\n" << server->log();
        EXPECT_EQ(a.move, v.move);
        EXPECT_EQ(a.uidPlus, v.uidPlus);
        EXPECT_TRUE(a.idle);
        EXPECT_EQ(a.prefix, "INBOX.");
        EXPECT_EQ(a.delimiter, '.');
        // Checks the fixture's own answers against the server as well, since other code may build
        // folder names from them.
        EXPECT_EQ(a.prefix, server->personalPrefix());
        EXPECT_EQ(a.delimiter, server->delimiter());
        EXPECT_THAT(a.inboxNames, Contains("INBOX"));
        EXPECT_THAT(a.inboxNames, Contains("INBOX.Archive"));
        EXPECT_TRUE(c->Close());
    }
    EXPECT_THAT(server->log(), HasSubstr(v.loginInLog));
}

TEST_P(InteropTest, FetchesABatchOfAppendedMessages) {
    std::vector<std::string> raws;
    for (int i = 1; i <= 6; ++i) raws.push_back(simpleMessage("Interop message " + std::to_string(i)));
    auto uids = server->appendMany("alice", raws);
    ASSERT_EQ(uids.size(), 6u);
    // Appended last, so it has the highest UID and can serve as the upper end of the ranges below.
    const std::uint32_t flagged = server->append("alice", simpleMessage("Deleted by the user"), "INBOX", "\\Deleted");
    EXPECT_GT(flagged, uids.back());
    EXPECT_EQ(server->messageCount("alice"), 7u);

    auto c = client(true);
    std::uint32_t validity = 0;
    // Seven messages lie in the range and the limit is 4, so the first four by UID come back:
    // uids[0] to uids[3].
    auto batch = c->FetchBatch("INBOX", uids.front(), flagged, 4, &validity);
    ASSERT_TRUE(batch) << batch.error().message();
    ASSERT_EQ(batch->size(), 4u);
    for (std::size_t i = 0; i < batch->size(); ++i) {
        EXPECT_EQ((*batch)[i].UID, uids[i]);
        EXPECT_EQ((*batch)[i].Subject, "Interop message " + std::to_string(i + 1));
        EXPECT_EQ((*batch)[i].From, "alice@example.com");
    }
    // IMAP does not allow a UIDVALIDITY of 0, so any other value shows that the call filled it in.
    EXPECT_NE(validity, 0u);
    // From uids[4] on there are uids[4], uids[5] and the flagged message, hence 3: \Deleted alone
    // does not keep a message out of a batch.
    auto rest = c->FetchBatch("INBOX", uids[4], flagged, 10);
    ASSERT_TRUE(rest) << rest.error().message();
    ASSERT_EQ(rest->size(), 3u);
    EXPECT_EQ(rest->back().Subject, "Deleted by the user");

    // What the fixture reads back: flags, folders, counts.
    auto listed = server->messages("alice");
    ASSERT_EQ(listed.size(), 7u);
    EXPECT_EQ(listed.back().uid, flagged);
    EXPECT_EQ(listed.back().flags, "\\Deleted");
    // A blank and a modified UTF-7 sequence in one name: it must come back from the folder list
    // exactly as it was given.
    server->createFolder("alice", "INBOX.Rechnungen &AMQ- Belege");
    server->append("alice", simpleMessage("Filed"), "INBOX.Rechnungen &AMQ- Belege");
    EXPECT_EQ(server->messageCount("alice", "INBOX.Rechnungen &AMQ- Belege"), 1u);
    EXPECT_THAT(server->folders("alice"), Contains("INBOX.Rechnungen &AMQ- Belege"));
}

TEST_P(InteropTest, RefusesAWrongPassword) {
    auto c = NewClient(Config{"localhost", server->imapsPort(), "alice", "wrong", true, {}}, kShort);
    auto r = c->Connect();
    ASSERT_FALSE(r);
    // The text ties the failure to the login step; a failed dial or TLS handshake would not
    // satisfy the test.
    EXPECT_THAT(r.error().message(), HasSubstr("failed to login"));
}

// New mail polled every second (Cyrus) or pushed (Courier's enhanced IDLE)
// instead of the servers' 60 s as shipped.
class InteropIdleTest : public InteropTest {
protected:
    bool quickIdle() const override { return true; }
};

TEST_P(InteropIdleTest, ReportsAMessageAppendedMeanwhile) {
    // The session is open before the append, so the message has to be reported by IDLE and cannot
    // be part of the state found on opening.
    auto idle = IdleSession::open(
        Config{"localhost", server->imapsPort(), "alice", "secret", true, {}}, kShort);
    ASSERT_TRUE(idle) << idle.error().message();
    server->append("alice", simpleMessage("While idling"));
    const auto sent = std::chrono::steady_clock::now();
    bool more = false;
    while (!more && std::chrono::steady_clock::now() - sent < std::chrono::seconds(10)) {
        // Bytes already read from the socket no longer make it readable, so poll could sleep its
        // full 10 s although there is input to collect.
        if (!(*idle)->buffered()) {
            pollfd p{(*idle)->fd(), POLLIN, 0};
            // A timeout or an error ends the loop, and the check of more below reports it.
            if (::poll(&p, 1, 10000) <= 0) break;
        }
        auto r = (*idle)->collect();
        ASSERT_TRUE(r) << r.error().message();
        // False means that the input held no report of new mail, so the loop goes on waiting.
        more = *r;
    }
    EXPECT_TRUE(more) << "IDLE did not report the new message within 10 s";
    RecordProperty("idle_report_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           std::chrono::steady_clock::now() - sent)
                                                           .count()));
    (*idle)->close();
}

std::string variantName(const ::testing::TestParamInfo<Variant>& info) { return info.param.name; }

// Gives names such as Servers/InteropTest.RefusesAWrongPassword/Courier. The derived fixture is a
// suite of its own and needs its own line, or its tests would have no parameters.
INSTANTIATE_TEST_SUITE_P(Servers, InteropTest, ::testing::ValuesIn(kVariants), variantName);
INSTANTIATE_TEST_SUITE_P(Servers, InteropIdleTest, ::testing::ValuesIn(kVariants), variantName);

}  // namespace
}  // namespace quillet::imap
