// Connecting, logging in and the retry rule, against a private Dovecot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "imap/session.hpp"
#include "imap_test_helpers.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace quillet::imap {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::configFor;
using testing::DovecotTest;
using testing::kShort;

Status noop(Session& s) {
    if (int rc = mailimap_noop(s.raw()); rc != MAILIMAP_NO_ERROR) return fail(s.error(rc));
    return {};
}

class ClientTest : public DovecotTest {};

TEST_F(ClientTest, LogsInOverImplicitTlsAndStartTls) {
    for (bool tls : {true, false}) {
        SCOPED_TRACE(tls ? "implicit TLS" : "STARTTLS");
        auto c = client(tls);
        ASSERT_TRUE(c->Connect()) << c->Connect().error().message();
        EXPECT_TRUE(c->Execute(noop));
        EXPECT_TRUE(c->EnsureConnected());
        EXPECT_TRUE(c->Close());
        EXPECT_TRUE(c->Close());  // without a session: still success
    }
}

TEST_F(ClientTest, AcceptsAnIpAddressNamedInTheCertificate) {
    Config cfg = configFor(dovecot, true);
    cfg.Host = "127.0.0.1";
    auto c = NewClient(cfg, kShort);
    auto ok = c->Connect();
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().message());
}

TEST_F(ClientTest, WrongPasswordFailsToLoginAndExecuteDoesNotRunTheOperation) {
    auto c = NewClient(configFor(dovecot, true, "alice", "wrong"), kShort);
    auto r = c->Connect();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to login: Authentication failed.");

    int runs = 0;
    auto e = c->Execute([&](Session&) -> Status {
        ++runs;
        return {};
    });
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "failed to login: Authentication failed.");  // not wrapped again
    EXPECT_EQ(runs, 0);
}

TEST_F(ClientTest, RefusesACertificateFromAnUntrustedCa) {
    test::TempDir other;
    ASSERT_EQ(test::run({"bash", QUILLET_FIXTURES_DIR "/make_test_ca.sh", other.file("ca"), "localhost"}), 0);
    ::setenv("SSL_CERT_FILE", other.file("ca/ca.pem").c_str(), 1);
    for (bool tls : {true, false}) {
        auto c = client(tls);
        auto r = c->Connect();
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error().message(), StartsWith("failed to connect: tls: failed to verify certificate: "));
    }
}

TEST_F(ClientTest, ImplicitTlsAgainstAPlainPortFailsToConnect) {
    Config cfg = configFor(dovecot, true);
    cfg.Port = dovecot.imapPort();
    auto r = NewClient(cfg, kShort)->Connect();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith("failed to connect: "));
}

TEST_F(ClientTest, NothingListeningFailsToConnect) {
    Config cfg = configFor(dovecot, true);
    cfg.Port = test::freePort();
    auto r = NewClient(cfg, kShort)->Connect();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith("failed to connect: "));
}

TEST_F(ClientTest, RunsTheOperationAgainOnANewSessionAfterTheServerEndedIt) {
    auto c = client();
    ASSERT_TRUE(c->Connect());
    dovecot.kick("alice");

    std::vector<Session*> sessions;
    auto r = c->Execute([&](Session& s) {
        sessions.push_back(&s);
        return noop(s);
    });
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    ASSERT_EQ(sessions.size(), 2u);
}

}  // namespace
}  // namespace quillet::imap
