/*
 * Checks SMTPSender from the configuration to the final QUIT: what it puts on the wire, the
 * message it builds and the error text of each step that can fail. Aiosmtpd takes real deliveries
 * and records them, which shows the message as a receiver sees it. ScriptedSMTP answers from a
 * short script and records the client's raw lines, which shows the dialogue itself and allows
 * refusals, nonsense and silence. Trust in a certificate authority is set through the environment
 * with EnvVar.
 */
#include "auth/smtp.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <openssl/evp.h>

#include "smtp_peers.hpp"

namespace quillet::auth {
namespace {

using test::Aiosmtpd;
using test::ScriptedSMTP;

constexpr const char* kFrom = "mailer@quillet.test";

// The fields are filled by position: host, port, user name, password, sender. The password can be
// replaced to provoke a refused login.
SMTPConfig configFor(const std::string& host, int port, std::string password = test::kSMTPPassword) {
    return SMTPConfig{host, port, test::kSMTPUser, std::move(password), kFrom};
}

// Short limits: no test waits for the real 10 s / 30 s.
constexpr SMTPTimeouts kFast{std::chrono::milliseconds(2000), std::chrono::milliseconds(400)};

// The expected message is spelled out here, with CRLF at every line end, so a change of wording or
// line ends in the sender shows up as a difference.
std::string expectedOTPMessage(const std::string& to, const std::string& code) {
    return "From: mailer@quillet.test\r\nTo: " + to +
           "\r\nSubject: Your Quillet Login Code\r\n\r\n"
           "Your one-time password for Quillet is: " + code +
           "\r\n\r\nThis code will expire in 10 minutes.\r\n\r\n"
           "If you didn't request this code, please ignore this email.\r\n";
}

// Sets an environment variable for the length of a scope and then puts the earlier state back. The
// environment belongs to the whole process, so a value left behind would reach later tests.
class EnvVar {
public:
    EnvVar(const char* name, const std::string& value) : name_(name) {
        // The old value is copied before setenv runs, because the pointer from getenv may no
        // longer be valid afterwards.
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    // A variable that did not exist is removed again, since setting it to an empty string would be
    // a different state.
    ~EnvVar() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(AuthSMTPConfigTest, ValidateNamesEveryMissingField) {
    // An empty configuration reports all its gaps in one message, in the order host, port, user
    // name, password, sender.
    auto st = SMTPConfig{}.ValidateConfig();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "invalid SMTP configuration: SMTP host is required, SMTP port is required, SMTP username is "
              "required, SMTP password is required, From address is required");
    auto partial = SMTPConfig{"smtp.example.org", 0, "u", "", "u"}.ValidateConfig();
    ASSERT_FALSE(partial);
    EXPECT_EQ(partial.error().message(),
              "invalid SMTP configuration: SMTP port is required, SMTP password is required");
    // The sender address is checked for presence, not for form. The extra parentheses keep the
    // macro from splitting the braces at their commas.
    EXPECT_TRUE((SMTPConfig{"h", 587, "u", "p", "not an address"}.ValidateConfig()));
}

TEST(AuthSMTPHelo, NameFromSenderDomainOrHost) {
    struct Row { const char* from; const char* host; const char* want; };
    // The domain after the last "@" is used if it contains a dot, otherwise the server's host
    // without port or brackets. "::1" shows that colons alone do not mean a port.
    const Row rows[] = {
        {"mailer@quillet.example", "smtp.example.org", "quillet.example"},
        {"mailer", "smtp.example.org", "smtp.example.org"},             // no "@"
        {"mailer@localhost", "smtp.example.org", "smtp.example.org"},   // no dot after "@"
        {"a@b@mail.example", "h", "mail.example"},                      // last "@"
        {"mailer", "smtp.example.org:587", "smtp.example.org"},
        {"mailer", "[::1]:25", "::1"},
        {"mailer", "::1", "::1"},
        {"", "127.0.0.1", "127.0.0.1"},
    };
    for (const auto& r : rows) EXPECT_EQ(heloHostname(r.from, r.host), r.want) << r.from << " " << r.host;
}

TEST(AuthSMTPAiosmtpd, PlainLoopbackDeliversTheCodeMessage) {
    Aiosmtpd server(false);
    SMTPSender sender(configFor("127.0.0.1", server.port()), kFast);
    auto st = sender.SendOTP("user@example.org", "012345");
    ASSERT_TRUE(st) << st.error().message();

    auto msgs = server.messages();
    ASSERT_EQ(msgs.size(), 1u);
    const auto& m = msgs[0];
    // The greeting name is the domain of the sender address, not the host that was connected to.
    EXPECT_EQ(m["helo"], "quillet.test");
    EXPECT_EQ(m["tls"], false);
    EXPECT_EQ(m["login"], test::kSMTPUser);
    EXPECT_EQ(m["mail_from"], kFrom);
    // These parameters depend on what the server offers: after a plain HELO, as tested further
    // down, MAIL FROM carries none.
    EXPECT_EQ(m["mail_options"], nlohmann::json::array({"BODY=8BITMIME", "SMTPUTF8"}));
    EXPECT_EQ(m["rcpt_tos"], nlohmann::json::array({"user@example.org"}));
    EXPECT_EQ(m["data"], expectedOTPMessage("user@example.org", "012345"));
}

TEST(AuthSMTPAiosmtpd, DataLinesAreNormalisedAndDotsSurvive) {
    Aiosmtpd server(false);
    SMTPSender sender(configFor("localhost", server.port()), kFast);
    // Bare LF becomes CRLF; leading dots are doubled on the wire, so the
    // server's removal of one dot gives the lines back as written.
    auto st = sender.sendMail({"a@example.org", "b@example.org"}, "Subject: x\n\n.\n..two\nend\r\n.last");
    ASSERT_TRUE(st) << st.error().message();
    auto msgs = server.messages();
    ASSERT_EQ(msgs.size(), 1u);
    // Both recipients share one delivery, so there is a single message with two addresses.
    EXPECT_EQ(msgs[0]["rcpt_tos"], nlohmann::json::array({"a@example.org", "b@example.org"}));
    // "end" already had CRLF and does not get a second one, while ".last" had no line end and
    // receives one. The lone "." in the middle must not end the message early.
    EXPECT_EQ(msgs[0]["data"], "Subject: x\r\n\r\n.\r\n..two\r\nend\r\n.last\r\n");
}

TEST(AuthSMTPAiosmtpd, RecipientWithLineBreakIsRefusedBeforeData) {
    Aiosmtpd server(false);
    SMTPSender sender(configFor("127.0.0.1", server.port()), kFast);
    // A line break inside the address would end the RCPT command and turn the rest into a command
    // of its own. The second case has only a trailing CR, so a single CR is enough to be refused.
    for (const char* bad : {"victim@example.org\nRCPT TO:<other@example.org>", "victim@example.org\r"}) {
        auto st = sender.SendOTP(bad, "123456");
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(),
                  std::string("failed to set recipient ") + bad + ": address contains CR or LF");
    }
    // The same rule holds for the sender address, which is checked before MAIL FROM goes out.
    auto from = SMTPSender(SMTPConfig{"127.0.0.1", server.port(), test::kSMTPUser, test::kSMTPPassword,
                                      "mailer@quillet.test\r\nRCPT TO:<x@y>"},
                           kFast)
                    .SendOTP("user@example.org", "123456");
    ASSERT_FALSE(from);
    EXPECT_EQ(from.error().message(), "failed to set sender: address contains CR or LF");
    EXPECT_TRUE(server.messages().empty());
}

TEST(AuthSMTPAiosmtpd, StartTLSWithTrustedTestCA) {
    Aiosmtpd server(true);
    // SSL_CERT_FILE names the file from which OpenSSL takes its default authorities, so it has to
    // be set before the sender loads them. The object restores it at the end of the test.
    EnvVar trust("SSL_CERT_FILE", server.caFile());
    // One name checked against the DNS entry, one against the IP entry.
    for (const char* host : {"localhost", "127.0.0.1"}) {
        SMTPSender sender(configFor(host, server.port()), kFast);
        auto st = sender.SendOTP("user@example.org", "987654");
        ASSERT_TRUE(st) << host << ": " << st.error().message();
    }
    auto msgs = server.messages();
    // One message from each host name, both delivered to the same server.
    ASSERT_EQ(msgs.size(), 2u);
    for (const auto& m : msgs) {
        EXPECT_EQ(m["tls"], true);
        EXPECT_EQ(m["login"], test::kSMTPUser);
        EXPECT_EQ(m["data"], expectedOTPMessage("user@example.org", "987654"));
    }
}

TEST(AuthSMTPAiosmtpd, StartTLSRefusesAnUntrustedCertificate) {
    Aiosmtpd server(true);
    test::TempDir other;
    // Makes a second authority with the test script, so the trust file is valid but did not sign
    // the server's certificate.
    ASSERT_EQ(test::run({"bash", std::string(QUILLET_FIXTURES_DIR) + "/make_test_ca.sh", other.file("ca")}), 0);
    EnvVar trust("SSL_CERT_FILE", other.file("ca/ca.pem"));  // some other CA
    SMTPSender sender(configFor("localhost", server.port()), kFast);
    auto st = sender.SendOTP("user@example.org", "987654");
    ASSERT_FALSE(st);
    // rfind with position 0 matches at the start only, which makes this a prefix test. The rest of
    // the text comes from the TLS library, so just its telling phrase is searched for.
    EXPECT_EQ(st.error().message().rfind("STARTTLS upgrade failed: ", 0), 0u) << st.error().message();
    EXPECT_NE(st.error().message().find("certificate verify failed"), std::string::npos) << st.error().message();
    EXPECT_TRUE(server.messages().empty());
}

TEST(AuthSMTPAiosmtpd, StartTLSChecksTheCertificateAgainstHost) {
    Aiosmtpd server(true);
    // The right authority is trusted here, which leaves the host name as the only reason for the
    // handshake to fail.
    EnvVar trust("SSL_CERT_FILE", server.caFile());
    // "127.1" reaches 127.0.0.1, whose certificate is trusted, but names
    // neither its DNS entry (localhost) nor its IP entry.
    SMTPSender sender(configFor("127.1", server.port()), kFast);
    auto st = sender.SendOTP("user@example.org", "987654");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind("STARTTLS upgrade failed: ", 0), 0u) << st.error().message();
    EXPECT_NE(st.error().message().find("certificate verify failed"), std::string::npos) << st.error().message();
    EXPECT_TRUE(server.messages().empty());
}

std::string b64(std::string_view s) {
    // Base64 turns each started group of three bytes into four characters: 5 bytes give 4 * ((5 +
    // 2) / 3) = 8.
    std::string out(4 * ((s.size() + 2) / 3), '\0');
    // EVP_EncodeBlock also writes a terminating zero, which lands on the string's own terminator.
    // The length it returns leaves that zero out.
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

TEST(AuthSMTPScripted, NoPasswordOverPlainTextToAnotherHost) {
    // 127.0.0.2 is loopback too, but not one of the names that count as local.
    ScriptedSMTP fake("send 220 fake.test ESMTP\nrecv\nsend 250-fake.test\nsend 250 AUTH PLAIN LOGIN\n"
                      "recv\nsend 221 bye\n",
                      "127.0.0.2");
    SMTPSender sender(configFor("127.0.0.2", fake.port()), kFast);
    auto st = sender.SendOTP("user@example.org", "123456");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "SMTP authentication failed: unencrypted connection");
    // The server offers AUTH, yet no AUTH line appears: the sender gives up before the password is
    // sent and still says QUIT.
    EXPECT_EQ(fake.transcript(), "EHLO quillet.test\r\nQUIT\r\n");
}

TEST(AuthSMTPScripted, RefusedLoginIsFollowedByQuit) {
    // AUTH PLAIN carries an empty identity, a zero byte, the user name, another zero byte and the
    // password. The explicit length 1 is needed because a string built from "\0" alone would be
    // empty.
    const std::string authLine = "AUTH PLAIN " + b64(std::string("\0", 1) + test::kSMTPUser + '\0' + "wrong") + "\r\n";
    struct Row {
        const char* name;
        const char* reply;
        const char* wantError;
        std::string wantTranscript;
    };
    // Code 334 asks for more data, which PLAIN does not have, so the client cancels the exchange
    // with "*" before QUIT. After 535 the exchange is already over and QUIT follows directly.
    const Row rows[] = {
        {"rejected", "send 535 5.7.8 Authentication credentials invalid",
         "SMTP authentication failed: 535 5.7.8 Authentication credentials invalid",
         "EHLO quillet.test\r\n" + authLine + "QUIT\r\n"},
        {"further challenge", "send 334 VXNlcm5hbWU6",
         "SMTP authentication failed: unexpected server challenge",
         "EHLO quillet.test\r\n" + authLine + "*\r\nQUIT\r\n"},
    };
    for (const auto& r : rows) {
        // The end of the script serves both rows. In the first, 501 answers QUIT; in the second it
        // answers "*", and QUIT gets 221. Neither reply may replace the login error that is
        // returned.
        ScriptedSMTP fake(std::string("send 220 fake.test ESMTP\nrecv\nsend 250-fake.test\nsend 250 AUTH PLAIN\n"
                                      "recv\n") +
                          r.reply + "\nrecv\nsend 501 cancelled\nrecv\nsend 221 bye\n");
        SMTPSender sender(configFor("127.0.0.1", fake.port(), "wrong"), kFast);
        auto st = sender.SendOTP("user@example.org", "123456");
        ASSERT_FALSE(st) << r.name;
        EXPECT_EQ(st.error().message(), r.wantError) << r.name;
        EXPECT_EQ(fake.transcript(), r.wantTranscript) << r.name;
    }
}

TEST(AuthSMTPScripted, EhloRefusedFallsBackToHeloAndMailGoesThrough) {
    ScriptedSMTP fake(
        "send 220 fake.test\nrecv\nsend 502 5.5.1 no EHLO here\nrecv\nsend 250 fake.test\n"
        "recv\nsend 235 ok\nrecv\nsend 250 ok\nrecv\nsend 250 ok\nrecv\nsend 354 go\n"
        "recvdata\nsend 250 queued\nrecv\nsend 221 bye\n");
    SMTPSender sender(configFor("127.0.0.1", fake.port()), kFast);
    // The transcript holds raw bytes, so ".hidden" shows up as "..hidden" here, while the real
    // server would have removed the extra dot. The last line gets its CRLF before the closing dot.
    auto st = sender.sendMail({"user@example.org"}, "A: b\n\n.hidden\nx");
    ASSERT_TRUE(st) << st.error().message();
    // No extensions after HELO: MAIL FROM carries no parameters.
    EXPECT_EQ(fake.transcript(),
              "EHLO quillet.test\r\nHELO quillet.test\r\nAUTH PLAIN " +
                  b64(std::string("\0", 1) + test::kSMTPUser + '\0' + test::kSMTPPassword) +
                  "\r\nMAIL FROM:<mailer@quillet.test>\r\nRCPT TO:<user@example.org>\r\nDATA\r\n"
                  "A: b\r\n\r\n..hidden\r\nx\r\n.\r\nQUIT\r\n");
}

// Starts the search at size - 2 to step over the final line feed. In "A\r\nDATA\r\n" it begins at
// 7, finds the one at 2 and returns "DATA\r\n". Shorter texts return early, as the subtraction
// would wrap around for an empty one.
std::string lastLine(const std::string& t) {
    if (t.size() < 2) return t;
    auto nl = t.rfind('\n', t.size() - 2);
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

TEST(AuthSMTPScripted, FailuresNameTheirStep) {
    // Takes the client through greeting, EHLO and login, so that a script appended to it begins at
    // MAIL FROM.
    const std::string hello = "send 220 fake.test\nrecv\nsend 250-fake.test\nsend 250 AUTH PLAIN\nrecv\nsend 235 ok\n";
    struct Row {
        const char* name;
        std::string script;
        std::string wantError;
        const char* wantLastLine;  // the last line the client sent
    };
    // Where a recv follows the failing reply, it would record a further line, so the last line
    // shows that no QUIT is sent after these failures. Nonsense or a closed connection after EHLO
    // also ends the attempt, without the fallback to HELO that a 502 brings.
    const Row rows[] = {
        {"greeting not 220", "send 554 no service\nrecv\n", "failed to create SMTP client: 554 no service", ""},
        {"sender refused", hello + "recv\nsend 553 bad sender\nrecv\n", "failed to set sender: 553 bad sender",
         "MAIL FROM:<mailer@quillet.test>\r\n"},
        {"recipient refused", hello + "recv\nsend 250 ok\nrecv\nsend 550 5.1.1 no such user\nrecv\n",
         "failed to set recipient user@example.org: 550 5.1.1 no such user", "RCPT TO:<user@example.org>\r\n"},
        {"data refused", hello + "recv\nsend 250 ok\nrecv\nsend 250 ok\nrecv\nsend 451 try later\nrecv\n",
         "failed to start data transfer: 451 try later", "DATA\r\n"},
        {"message refused", hello + "recv\nsend 250 ok\nrecv\nsend 250 ok\nrecv\nsend 354 go\nrecvdata\n"
                                    "send 554 5.7.1 spam\nrecv\n",
         "failed to close message body: 554 5.7.1 spam", ".\r\n"},
        // The message was accepted; the bare QUIT error is still returned.
        {"quit refused", hello + "recv\nsend 250 ok\nrecv\nsend 250 ok\nrecv\nsend 354 go\nrecvdata\n"
                                 "send 250 queued\nrecv\nsend 500 what\n",
         "500 what", "QUIT\r\n"},
        {"multi-line reply", hello + "recv\nsend 550-first line\nsend 550 second line\nrecv\n",
         "failed to set sender: 550 first line second line", "MAIL FROM:<mailer@quillet.test>\r\n"},
        {"garbage reply", "send 220 fake\nrecv\nsend hello there\nrecv\n",
         "failed to send HELO: malformed SMTP reply \"hello there\"", "EHLO quillet.test\r\n"},
        {"server closes", "send 220 fake\nrecv\n", "failed to send HELO: connection closed by server",
         "EHLO quillet.test\r\n"},
    };
    for (const auto& r : rows) {
        ScriptedSMTP fake(r.script);
        SMTPSender sender(configFor("127.0.0.1", fake.port()), kFast);
        auto st = sender.SendOTP("user@example.org", "123456");
        ASSERT_FALSE(st) << r.name;
        EXPECT_EQ(st.error().message(), r.wantError) << r.name;
        std::string t = fake.transcript();
        EXPECT_EQ(lastLine(t), r.wantLastLine) << r.name << "\n" << t;
    }
}

TEST(AuthSMTPScripted, SilentServerIsBounded) {
    struct Row { const char* name; const char* script; const char* wantPrefix; };
    // The 400 ms apply to a whole reply and not to a single read, otherwise the dripping server
    // could keep the client waiting forever.
    const Row rows[] = {
        // A server that expects TLS from the first byte says nothing.
        {"no greeting", "hang\n", "failed to create SMTP client: timed out after 400ms"},
        {"no EHLO answer", "send 220 fake\nrecv\nhang\n", "failed to send HELO: timed out after 400ms"},
        // Each line comes in time, but the reply never ends.
        {"endless EHLO reply", "send 220 fake\nrecv\ndrip 250-more\n", "failed to send HELO: timed out after 400ms"},
        {"no answer to the final dot",
         "send 220 f\nrecv\nsend 250 f\nrecv\nsend 235 ok\nrecv\nsend 250 ok\nrecv\nsend 250 ok\nrecv\n"
         "send 354 go\nrecvdata\nhang\n",
         "failed to close message body: timed out after 400ms"},
    };
    for (const auto& r : rows) {
        ScriptedSMTP fake(r.script);
        SMTPSender sender(configFor("127.0.0.1", fake.port()), kFast);
        // Taken once the fake is running, so the start of the Python process does not count.
        auto start = std::chrono::steady_clock::now();
        auto st = sender.SendOTP("user@example.org", "123456");
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(st) << r.name;
        // The complete message is compared, although the field is called wantPrefix.
        EXPECT_EQ(st.error().message(), r.wantPrefix) << r.name;
        // The kind lets a caller recognise a timeout without reading the message text.
        EXPECT_TRUE(st.error().is(ErrorKind::Timeout)) << r.name;
        // Well above 400 ms to allow for a slow machine, but low enough to catch a limit that
        // starts again with every line.
        EXPECT_LT(took, std::chrono::seconds(2)) << r.name;
    }
}

TEST(AuthSMTPConnect, RefusedAndUnresolvable) {
    int port = test::freePort();  // nothing listens there
    auto st = SMTPSender(configFor("127.0.0.1", port), kFast).SendOTP("user@example.org", "123456");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind("failed to connect to SMTP server: ", 0), 0u) << st.error().message();
    // The .invalid domain is reserved and never resolves, so this fails in the name lookup, before
    // any connection.
    auto bad = SMTPSender(configFor("no-such-host.invalid", 25), kFast).SendOTP("user@example.org", "123456");
    ASSERT_FALSE(bad);
    // Only the prefix is fixed, since the reason after it depends on the system. Both kinds of
    // failure share it.
    EXPECT_EQ(bad.error().message().rfind("failed to connect to SMTP server: ", 0), 0u) << bad.error().message();
}

}  // namespace
}  // namespace quillet::auth
