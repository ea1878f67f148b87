// The connection test against a private Dovecot, through the router.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <regex>

#include <fmt/format.h>

#include "fixtures/dovecot.hpp"
#include "web_fixture.hpp"

namespace quillet::test {
namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

class ConnectionTest : public WebFixture {
protected:
    static void SetUpTestSuite() {
        dovecot_ = new Dovecot();
        dovecot_->trustCa();
        dovecot_->addUser("mailbox", "right-pass");
    }
    static void TearDownTestSuite() {
        delete dovecot_;
        dovecot_ = nullptr;
    }
    void SetUp() override { b_ = signIn("tester@example.com"); }

    Form imapsForm(const std::string& pass) {
        return Form()
            .add("imap_host", "localhost")
            .add("imap_port", std::to_string(dovecot_->imapsPort()))
            .add("imap_user", "mailbox")
            .add("imap_pass", pass)
            .add("imap_tls", "on");
    }
    void expectAnswer(const http::Response& res, const std::string& body) {
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.headers.get("Content-Type").value_or(""), "application/json");
        EXPECT_EQ(res.body, body);
    }

    static Dovecot* dovecot_;
    Browser b_;
};
Dovecot* ConnectionTest::dovecot_ = nullptr;

TEST_F(ConnectionTest, NotSignedIn) {
    // The login check redirects before the handler is reached ...
    auto routed = postMultipart("/test-connection", imapsForm("right-pass"));
    EXPECT_EQ(routed.status, 303);
    EXPECT_EQ(routed.headers.get("Location").value_or(""), "/login");
    // ... and the handler answers on its own when called without one.
    http::Response w;
    handler_->TestConnectionHandler(makeRequest("POST", "/test-connection", "", "", ""), w);
    expectAnswer(w, "{\"error\":\"Not authenticated\",\"success\":false}\n");
}

TEST_F(ConnectionTest, FormProblems) {
    auto encoded = postForm("/test-connection", imapsForm("right-pass"), &b_);
    expectAnswer(encoded,
                 "{\"error\":\"Invalid form data: request Content-Type isn't multipart/form-data\",\"success\":false}\n");

    // A multipart body that breaks off gives the parser's reason.
    auto truncated = post("/test-connection",
                          "--XyZ\r\nContent-Disposition: form-data; name=\"imap_host\"\r\n\r\nlocalhost",
                          "multipart/form-data; boundary=XyZ", &b_);
    expectAnswer(truncated,
                 "{\"error\":\"Invalid form data: multipart: unexpected end of body\",\"success\":false}\n");
    auto noBoundary = post("/test-connection", "", "multipart/form-data", &b_);
    expectAnswer(noBoundary,
                 "{\"error\":\"Invalid form data: no multipart boundary param in Content-Type\",\"success\":false}\n");

    // No password and nothing stored to fall back on.
    auto noPass = postMultipart("/test-connection", imapsForm(""), &b_);
    expectAnswer(noPass,
                 "{\"error\":\"IMAP host, user, and password are required. Got host=\\\"localhost\\\" "
                 "user=\\\"mailbox\\\" pass=false\",\"success\":false}\n");

    // Query values take no part: the host below stays empty. Of the form's
    // fields only the host, port and login reach standard output.
    const std::string token = tokenFor(b_);
    ASSERT_FALSE(token.empty());
    const std::string pin(64, 'c');
    FdCapture out(1);
    auto noHost = postMultipart("/test-connection?imap_host=from-query",
                                Form()
                                    .add("imap_user", "a\"b")
                                    .add("imap_pass", "never-shown-pw")
                                    .add("csrf_token", token)
                                    .add("imap_cert_sha256", pin)
                                    .add("note", "never-shown-field"),
                                &b_);
    std::string diag = out.text();
    for (const std::string& hidden : {token, pin, std::string("never-shown-field"),
                                      std::string("csrf_token"), std::string("note=")}) {
        EXPECT_FALSE(contains(diag, hidden)) << hidden << " in " << diag;
    }
    expectAnswer(noHost,
                 "{\"error\":\"IMAP host, user, and password are required. Got host=\\\"\\\" "
                 "user=\\\"a\\\\\\\"b\\\" pass=true\",\"success\":false}\n");
    EXPECT_FALSE(contains(noHost.body, "never-shown-pw"));
    EXPECT_FALSE(contains(diag, "never-shown-pw")) << diag;
    EXPECT_TRUE(contains(diag, "TestConnection Content-Type: \"multipart/form-data; boundary=")) << diag;
    EXPECT_TRUE(contains(diag, "TestConnection MultipartForm keys: ")) << diag;
    EXPECT_TRUE(contains(diag, "imap_user=\"a\\\"b\" ")) << diag;
    EXPECT_TRUE(contains(diag, "TestConnection: host=\"\" port=993 user=\"a\\\"b\" username=\"\" login=\"a\\\"b\" "
                               "pass=true tls=false\n"))
        << diag;
}

TEST_F(ConnectionTest, AgainstDovecot) {
    // Typed credentials, implicit TLS.
    expectAnswer(postMultipart("/test-connection", imapsForm("right-pass"), &b_),
                 "{\"error\":null,\"success\":true}\n");

    // STARTTLS on the plain port; the first of two values counts.
    Form starttls = Form()
                        .add("imap_host", "127.0.0.1")
                        .add("imap_host", "nowhere.invalid")
                        .add("imap_port", std::to_string(dovecot_->imapPort()))
                        .add("imap_user", "mailbox")
                        .add("imap_pass", "right-pass");
    expectAnswer(postMultipart("/test-connection", starttls, &b_), "{\"error\":null,\"success\":true}\n");

    auto wrong = postMultipart("/test-connection", imapsForm("wrong-pass"), &b_);
    EXPECT_EQ(wrong.status, 200);
    // Words a person reads, the server's own answer after them.
    EXPECT_EQ(wrong.body.rfind("{\"error\":\"The mail server refused the password (the server said: ", 0), 0u)
        << wrong.body;
    EXPECT_TRUE(wrong.body.ends_with(",\"success\":false}\n"));
    EXPECT_FALSE(contains(wrong.body, "wrong-pass"));
}

TEST_F(ConnectionTest, StoredPasswordAndLoginName) {
    // Stored: a login name and the right password; the form then carries
    // neither and still logs in, as the stored login name is used.
    Form save = Form()
                    .add("imap_host", "localhost")
                    .add("imap_port", std::to_string(dovecot_->imapsPort()))
                    .add("imap_user", "someone-else")
                    .add("imap_username", "mailbox")
                    .add("imap_pass", "right-pass")
                    .add("imap_tls", "on");
    ASSERT_EQ(postForm("/settings", save, &b_).status, 200);

    FdCapture out(1);
    Form typed = Form()
                     .add("imap_host", "localhost")
                     .add("imap_port", std::to_string(dovecot_->imapsPort()))
                     .add("imap_user", "someone-else")
                     .add("imap_tls", "on");
    expectAnswer(postMultipart("/test-connection", typed, &b_), "{\"error\":null,\"success\":true}\n");
    std::string diag = out.text();
    EXPECT_TRUE(contains(diag, "user=\"someone-else\" username=\"\" login=\"mailbox\" pass=true tls=true")) << diag;
    EXPECT_FALSE(contains(diag, "right-pass"));

    // A typed login name wins over the stored one, and the stored password
    // is not sent for another login name.
    typed.add("imap_username", "someone-else");
    auto res = postMultipart("/test-connection", typed, &b_);
    EXPECT_EQ(res.body, web::connectionTestAnswer(std::string(web::kRetypePassword), false)) << res.body;

    // Letters in the port test 993, where nothing of ours listens.
    Form letters = Form()
                       .add("imap_host", "127.0.0.1")
                       .add("imap_port", "imaps")
                       .add("imap_user", "mailbox")
                       .add("imap_pass", "x")
                       .add("imap_tls", "on");
    FdCapture out2(1);
    auto port = postMultipart("/test-connection", letters, &b_);
    EXPECT_TRUE(contains(out2.text(), "port=993 "));
    EXPECT_TRUE(contains(port.body, "\"success\":false")) << port.body;
}

// Allocations made while alive are not reported as leaks.
struct LeakCheckPause {
#if defined(__SANITIZE_ADDRESS__)
    LeakCheckPause() { __lsan_disable(); }
    ~LeakCheckPause() { __lsan_enable(); }
#endif
};

// A TCP server of the test's own: greets with the given bytes (none: says
// nothing) and records whether anything connected and what it sent.
class Listener {
public:
    explicit Listener(const std::string& greeting) {
        port_ = freePort();
        proc_ = Process({kPython, "-c",
                         "import socket,sys\n"
                         "s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                         "s.bind(('127.0.0.1'," + std::to_string(port_) + "));s.listen()\n"
                         "open(sys.argv[1],'w').close()\n"
                         "while True:\n"
                         "  c,_=s.accept();c.settimeout(1)\n"
                         "  c.sendall(bytes.fromhex(sys.argv[2]))\n"
                         "  d=b''\n"
                         "  try: d=c.recv(65536)\n"
                         "  except Exception: pass\n"
                         "  open(sys.argv[1],'ab').write(b'CONNECT '+d+b'\\n');c.close()\n",
                         dir_.file("log"), hex(greeting)});
        EXPECT_TRUE(waitForPort(port_));  // the probe shows up as one CONNECT
    }
    int port() const { return port_; }
    // What arrived after the readiness probe.
    std::string log() const {
        std::string all = readFile(dir_.file("log"));
        return all.substr(std::min(all.size(), all.find('\n') + 1));
    }

private:
    static std::string hex(const std::string& s) {
        static const char* d = "0123456789abcdef";
        std::string out;
        for (unsigned char c : s) out += {d[c >> 4], d[c & 15]};
        return out;
    }
    TempDir dir_;
    int port_ = 0;
    Process proc_;
};

TEST_F(ConnectionTest, StoredPasswordStaysWithItsServer) {
    ASSERT_EQ(postForm("/settings", imapsForm("right-pass").add("auto_start", "on"), &b_).status, 200);
    const db::MailboxSettings saved = *db_->GetMailboxSettings(user("tester@example.com").ID);
    Listener elsewhere("* OK IMAP4rev1 ready\r\n");

    // The connection test with an empty password for another server, port
    // or login name: refused before anything connects.
    struct Case {
        const char* name;
        std::string host, port, user, pin;
    };
    const std::string imaps = std::to_string(dovecot_->imapsPort()), other = std::to_string(elsewhere.port());
    // The pin of someone on the path: with it the test would accept their
    // certificate on the saved host, port and login.
    const std::string theirPin(64, 'e');
    for (const Case& c : std::vector<Case>{{"another host", "127.0.0.1", other, "mailbox", ""},
                                           {"another port", "localhost", other, "mailbox", ""},
                                           {"another login", "localhost", imaps, "someone", ""},
                                           {"another pin", "localhost", imaps, "mailbox", theirPin}}) {
        Form f = Form().add("imap_host", c.host).add("imap_port", c.port).add("imap_user", c.user).add("imap_tls", "on");
        if (!c.pin.empty()) f.add("imap_cert_sha256", c.pin);
        auto res = postMultipart("/test-connection", f, &b_);
        EXPECT_EQ(res.body, web::connectionTestAnswer(std::string(web::kRetypePassword), false)) << c.name;

        // Saving it so, to reuse the password later, is refused the same way.
        auto page = postForm("/settings", f, &b_);
        EXPECT_TRUE(contains(page.body, "id=\"imap_pass-error\"")) << c.name;
        EXPECT_TRUE(contains(page.body, "trusted certificate it was saved for")) << c.name;
        auto now = *db_->GetMailboxSettings(saved.UserID);
        EXPECT_EQ(now.IMAPHost, saved.IMAPHost) << c.name;
        EXPECT_EQ(now.IMAPPort, saved.IMAPPort) << c.name;
        EXPECT_EQ(now.IMAPCertSHA256, saved.IMAPCertSHA256) << c.name;
    }
    EXPECT_EQ(elsewhere.log(), "") << "nothing may reach the other server";
    // The same server still tests with the stored password, and a typed one
    // may go anywhere.
    expectAnswer(postMultipart("/test-connection", imapsForm(""), &b_), "{\"error\":null,\"success\":true}\n");
    Form typed = Form().add("imap_host", "127.0.0.1").add("imap_port", other).add("imap_user", "x").add("imap_pass", "typed");
    (void)postMultipart("/test-connection", typed, &b_);
    EXPECT_TRUE(contains(elsewhere.log(), "CONNECT")) << elsewhere.log();
}

TEST_F(ConnectionTest, LineBreaksInCredentialsAreRefused) {
    Listener server("* OK IMAP4rev1 ready\r\n");
    struct Case {
        const char* field;
        std::string value;
    };
    for (const Case& c : std::vector<Case>{{"imap_host", "127.0.0.1\r\nX"},
                                           {"imap_user", "ann\r\nA1 DELETE INBOX"},
                                           {"imap_pass", "pw\nA1 DELETE INBOX"},
                                           {"imap_pass", std::string("p\0w", 3)}}) {
        Form f = Form().add("imap_host", "127.0.0.1").add("imap_port", std::to_string(server.port()))
                     .add("imap_user", "ann").add("imap_pass", "pw");
        for (auto& [k, v] : f.fields) {
            if (k == c.field) v = c.value;
        }
        auto res = postMultipart("/test-connection", f, &b_);
        EXPECT_TRUE(contains(res.body, "must not contain line breaks or NUL characters")) << c.field << res.body;
        auto page = postForm("/settings", f, &b_);
        EXPECT_TRUE(contains(page.body, std::string("id=\"") + c.field + "-error\"")) << c.field;
    }
    EXPECT_EQ(server.log(), "");
    EXPECT_FALSE(db_->GetMailboxSettings(user("tester@example.com").ID));
}

TEST_F(ConnectionTest, AnswersQuoteNoServerBanner) {
    struct Case {
        const char* name;
        std::string greeting;
        std::string answer;  // the whole "error" text
    };
    const std::vector<Case> cases = {
        {"a greeting BYE", "* BYE secret-banner go away\r\n", ""},
        {"not an IMAP server", "SSH-2.0-OpenSSH_9.2p1 secret-banner\r\n", ""},
    };
    for (Case c : cases) {
        Listener server(c.greeting);
        c.answer = web::failureText(ErrorKind::Unreachable, "", {"127.0.0.1", server.port()});
        EXPECT_EQ(c.answer.rfind(fmt::format("Nothing answers at 127.0.0.1 port {}: ", server.port()), 0), 0u);
        Form f = Form().add("imap_host", "127.0.0.1").add("imap_port", std::to_string(server.port()))
                     .add("imap_user", "ann").add("imap_pass", "pw");
        http::Response res;
        {
            // libetpan 1.9 does not free the greeting it refuses on a BYE
            // (62 bytes per connection, inside mailimap_connect).
            [[maybe_unused]] LeakCheckPause pause;
            res = postMultipart("/test-connection", f, &b_);
        }
        EXPECT_FALSE(contains(res.body, "secret-banner")) << c.name << ": " << res.body;
        EXPECT_EQ(res.body, web::connectionTestAnswer(c.answer, false)) << c.name;
    }
    // Nothing listens: the words, not the dialler's ("dial tcp ...").
    const std::int64_t closedPort = freePort();
    Form nobody = Form().add("imap_host", "127.0.0.1").add("imap_port", std::to_string(closedPort))
                      .add("imap_user", "ann").add("imap_pass", "pw");
    auto none = postMultipart("/test-connection", nobody, &b_);
    EXPECT_EQ(none.body, web::connectionTestAnswer(web::failureText(ErrorKind::Unreachable, "", {"127.0.0.1", closedPort}),
                                                   false));
    EXPECT_FALSE(contains(none.body, "dial tcp")) << none.body;
    // A server's NO to LOGIN is its own text, which is shown.
    auto wrong = postMultipart("/test-connection", imapsForm("wrong-pass"), &b_);
    EXPECT_TRUE(contains(wrong.body, "The mail server refused the password")) << wrong.body;
    EXPECT_TRUE(contains(wrong.body, "uthentication failed")) << wrong.body;
}

// The leaf's SHA-256 as the service writes it, from openssl's own output.
std::string fingerprintOf(const std::string& certFile) {
    std::string out;
    EXPECT_EQ(run({"openssl", "x509", "-in", certFile, "-noout", "-fingerprint", "-sha256"}, &out), 0);
    return web::normalizeFingerprint(out.substr(out.find('=') + 1, 95));
}

std::string jsonField(const std::string& body, const std::string& key) {
    std::smatch m;
    if (!std::regex_search(body, m, std::regex("\"" + key + "\":\"([^\"]*)\""))) return {};
    return m[1];
}

// Dovecot's certificate from a CA the service does not trust: refused with
// its details first, accepted once pinned (by the test and by a save), and
// refused again, with the new fingerprint, when the pin no longer matches
// the server's certificate.
TEST_F(ConnectionTest, TrustingAnUntrustedCertificate) {
    TempDir otherCa;
    ASSERT_EQ(run({"bash", QUILLET_FIXTURES_DIR "/make_test_ca.sh", otherCa.file("ca"), "localhost"}), 0);
    ::setenv("SSL_CERT_FILE", otherCa.file("ca/ca.pem").c_str(), 1);
    struct Restore {
        ~Restore() { dovecot_->trustCa(); }
    } restore;
    const std::string serverLeaf = fingerprintOf(dovecot_->caFile().substr(0, dovecot_->caFile().size() - 6) + "cert.pem");
    ASSERT_EQ(serverLeaf.size(), 64u);

    for (bool tls : {true, false}) {
        SCOPED_TRACE(tls ? "implicit TLS" : "STARTTLS");
        Form f = imapsForm("right-pass");
        if (!tls) {
            f.fields[1].second = std::to_string(dovecot_->imapPort());
            f.fields.pop_back();  // no imap_tls
        }
        auto refused = postMultipart("/test-connection", f, &b_);
        EXPECT_EQ(refused.body.rfind("{\"error\":\"The mail server's certificate could not be verified", 0), 0u)
            << refused.body;
        EXPECT_TRUE(contains(refused.body, "\"success\":false,\"certificate\":{\"subject\":\"CN=localhost\","
                                           "\"issuer\":\"CN=Quillet Test CA\",\"not_before\":\""))
            << refused.body;
        EXPECT_EQ(jsonField(refused.body, "sha256"), serverLeaf);

        // The fingerprint as the page's button puts it into the field.
        Form pinned = f;
        pinned.add("imap_cert_sha256", jsonField(refused.body, "sha256"));
        expectAnswer(postMultipart("/test-connection", pinned, &b_), "{\"error\":null,\"success\":true}\n");
    }

    // Saved with the mailbox, shown in the field, and used from then on.
    Form save = imapsForm("right-pass").add("imap_cert_sha256", serverLeaf);
    ASSERT_TRUE(contains(postForm("/settings", save, &b_).body, "Settings saved successfully!"));
    auto stored = db_->GetMailboxSettings(user("tester@example.com").ID);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->IMAPCertSHA256, serverLeaf);
    EXPECT_TRUE(contains(get("/settings", &b_).body, "value=\"" + serverLeaf + "\""));
    imap::Config asTheWorker{stored->IMAPHost, stored->IMAPPort, stored->IMAPUser, stored->IMAPPassEncrypted,
                             stored->IMAPTLS, stored->IMAPCertSHA256};
    EXPECT_TRUE(imap::NewClient(asTheWorker)->Connect());

    // The stored password with the pin it was saved for, however it is
    // written; without that pin it needs typing again.
    std::string written;
    for (std::size_t i = 0; i < serverLeaf.size(); i += 2) written += (i ? ":" : "") + serverLeaf.substr(i, 2);
    for (char& ch : written) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    expectAnswer(postMultipart("/test-connection", imapsForm("").add("imap_cert_sha256", written), &b_),
                 "{\"error\":null,\"success\":true}\n");
    EXPECT_EQ(postMultipart("/test-connection", imapsForm(""), &b_).body,
              web::connectionTestAnswer(std::string(web::kRetypePassword), false));
    EXPECT_TRUE(contains(postForm("/settings", imapsForm("").add("imap_cert_sha256", ""), &b_).body,
                         "id=\"imap_pass-error\""));
    EXPECT_EQ(db_->GetMailboxSettings(stored->UserID)->IMAPCertSHA256, serverLeaf);

    // The server's certificate is no longer the pinned one: refused again,
    // and the answer names the certificate it has now.
    const std::string oldPin = fingerprintOf(otherCa.file("ca/cert.pem"));
    auto changed = postMultipart("/test-connection", imapsForm("right-pass").add("imap_cert_sha256", oldPin), &b_);
    EXPECT_TRUE(contains(changed.body, "certificate could not be verified")) << changed.body;
    EXPECT_EQ(jsonField(changed.body, "sha256"), serverLeaf);

    // A fingerprint that is not one is refused before connecting; an empty
    // field is no pin.
    auto bad = postMultipart("/test-connection", imapsForm("right-pass").add("imap_cert_sha256", "abc"), &b_);
    EXPECT_TRUE(contains(bad.body, "64 hexadecimal digits")) << bad.body;
    EXPECT_TRUE(contains(postForm("/settings", imapsForm("").add("imap_cert_sha256", "xyz"), &b_).body,
                         "id=\"imap_cert_sha256-error\""));
    ASSERT_TRUE(contains(postForm("/settings", imapsForm("right-pass").add("imap_cert_sha256", ""), &b_).body,
                         "Settings saved successfully!"));
    EXPECT_EQ(db_->GetMailboxSettings(stored->UserID)->IMAPCertSHA256, "");
}

TEST_F(ConnectionTest, TenTestsPerUserPerMinute) {
    Form f = Form().add("imap_user", "ann").add("imap_pass", "pw");  // no host: answered at once
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(contains(postMultipart("/test-connection", f, &b_).body, "are required")) << i;
    }
    auto over = postMultipart("/test-connection", f, &b_);
    EXPECT_TRUE(contains(over.body, "Too many connection tests. Please try again in ")) << over.body;
    // Another user is not held back.
    Browser other = signIn("other@example.com");
    EXPECT_TRUE(contains(postMultipart("/test-connection", f, &other).body, "are required"));
}

}  // namespace
}  // namespace quillet::test
