// Connecting, logging in and the retry rule, against a private Dovecot.
#include <poll.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fmt/format.h>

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

// Returns a Status instead of asserting, so the tests can hand it to Execute as an operation. A
// libetpan code other than MAILIMAP_NO_ERROR becomes the session's own error, which is what
// Execute gets to see.
Status noop(Session& s) {
    if (int rc = mailimap_noop(s.raw()); rc != MAILIMAP_NO_ERROR) return fail(s.error(rc));
    return {};
}

// SHA-256 of a PEM certificate's DER, in lower-case hex.
std::string fingerprintOf(const std::string& pemFile) {
    std::FILE* f = std::fopen(pemFile.c_str(), "r");
    // A file that cannot be opened or parsed gives an empty string. Callers must rule that out,
    // because an empty CertSHA256 stands for no pin in the cases below.
    if (f == nullptr) return {};
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (cert == nullptr) return {};
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    // SHA-256 sets len to 32, so the loop yields 64 hex digits; {:02x} keeps the leading zero of a
    // byte such as 0x0a.
    X509_digest(cert, EVP_sha256(), md, &len);
    X509_free(cert);
    std::string hex;
    for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
    return hex;
}

class ClientTest : public DovecotTest {};

TEST_F(ClientTest, LogsInOverImplicitTlsAndStartTls) {
    for (bool tls : {true, false}) {
        SCOPED_TRACE(tls ? "implicit TLS" : "STARTTLS");
        auto c = client(tls);
        auto ok = c->Connect();
        // gtest evaluates the streamed text only when the check fails, so error() is not called on
        // a result that holds a value.
        ASSERT_TRUE(ok) << ok.error().message();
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

    // After the failed Connect there is no session, so Execute has to log in first. That login
    // fails too, the lambda is not entered and the counter stays 0.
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
    // A second CA from the fixture script replaces the trusted one. OpenSSL takes its default CA
    // file from SSL_CERT_FILE, so the Dovecot certificate, which this CA did not sign, has no
    // trusted issuer. The variable is process-wide and must be set before Connect.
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
    // doveadm may return before the server's BYE is on its way: wait for it,
    // or a NOOP could still slip through on the old session.
    ASSERT_TRUE(c->Execute([](Session& s) -> Status {
        // The operation waits up to 5 seconds for the socket to become readable and reads nothing.
        // It reports success, so Execute has no cause to replace the session, and the ended one is
        // left for the next call to run into.
        pollfd p{s.connection()->fd(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 5000), 1);
        return {};
    }));

    std::vector<Session*> sessions;
    auto r = c->Execute([&](Session& s) {
        sessions.push_back(&s);
        return noop(s);
    });
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    // One entry is the run that failed on the ended session, the other the run that succeeded.
    // Only the count is compared, as a new Session may be allocated at the old one's address.
    ASSERT_EQ(sessions.size(), 2u);
}

// A server whose certificate comes from a CA nobody trusts: refused with
// the leaf's details, accepted once exactly that leaf is pinned, refused
// again when the pin names another certificate.
TEST_F(ClientTest, UntrustedCertificateIsDescribedAndAcceptedOnlyWhenPinned) {
    // The CA file's name, "ca.pem", is six characters long; cutting it off leaves the directory,
    // where cert.pem holds the server's leaf.
    const std::string ownLeaf = fingerprintOf(dovecot.caFile().substr(0, dovecot.caFile().size() - 6) + "cert.pem");
    ASSERT_EQ(ownLeaf.size(), 64u);
    test::TempDir other;
    ASSERT_EQ(test::run({"bash", QUILLET_FIXTURES_DIR "/make_test_ca.sh", other.file("ca"), "localhost"}), 0);
    ::setenv("SSL_CERT_FILE", other.file("ca/ca.pem").c_str(), 1);
    const std::string otherLeaf = fingerprintOf(other.file("ca/cert.pem"));

    // The pin decides alone: ownLeaf is accepted though its CA is untrusted, and otherLeaf is
    // refused although SSL_CERT_FILE now names the CA that signed it.
    struct Case {
        std::string pin;
        bool accepted;
    } cases[] = {{"", false}, {ownLeaf, true}, {otherLeaf, false}};
    for (const auto& tc : cases) {
        for (bool tls : {true, false}) {
            SCOPED_TRACE((tc.pin.empty() ? "no pin" : tc.pin) + (tls ? ", implicit TLS" : ", STARTTLS"));
            Config cfg = configFor(dovecot, tls);
            cfg.CertSHA256 = tc.pin;
            auto c = NewClient(cfg, kShort);
            auto r = c->Connect();
            if (tc.accepted) {
                EXPECT_TRUE(r) << r.error().message();
                EXPECT_FALSE(c->lastCertificateFailure());
                EXPECT_TRUE(c->Execute(noop));
                continue;
            }
            ASSERT_FALSE(r);
            EXPECT_THAT(r.error().message(), StartsWith("failed to connect: tls: failed to verify certificate: "));
            EXPECT_TRUE(r.error().is(ErrorKind::Certificate));
            const auto& info = c->lastCertificateFailure();
            ASSERT_TRUE(info);
            EXPECT_EQ(info->subject, "CN=localhost");
            EXPECT_EQ(info->issuer, "CN=Quillet Test CA");
            // The reported hash is that of the certificate the server presented, also when the pin
            // named another one.
            EXPECT_EQ(info->sha256, ownLeaf);
            const std::regex utc(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)");
            EXPECT_TRUE(std::regex_match(info->notBefore, utc)) << info->notBefore;
            EXPECT_TRUE(std::regex_match(info->notAfter, utc)) << info->notAfter;
            // The fixed-width form runs from year to second, so comparing the strings compares the
            // times.
            EXPECT_LT(info->notBefore, info->notAfter);
        }
    }
    // A failure for another reason leaves no certificate behind.
    Config cfg = configFor(dovecot, true);
    cfg.Port = test::freePort();
    auto c = NewClient(cfg, kShort);
    EXPECT_FALSE(c->Connect());
    EXPECT_FALSE(c->lastCertificateFailure());
}

#ifndef NDEBUG
TEST(ClientThreads, AClientUsedFromASecondThreadIsCaught) {
    // The threadsafe style runs the test binary afresh for the child instead of going on from a
    // bare fork, which matters where threads are involved. The join below keeps the child alive
    // until the second Close has run; if that call returns, the child does not die and the test
    // fails.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto c = NewClient(Config{"127.0.0.1", test::freePort(), "u", "p", true, {}}, kShort);
            (void)c->Close();  // binds it to this thread
            std::thread([&] { (void)c->Close(); }).join();
        },
        "thread other than its owner");
}
#endif

}  // namespace
}  // namespace quillet::imap
