// The connection test against a private Dovecot, through the router.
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

    // Query values take no part: the host below stays empty.
    FdCapture out(1);
    auto noHost = postMultipart("/test-connection?imap_host=from-query",
                                Form().add("imap_user", "a\"b").add("imap_pass", "never-shown-pw"), &b_);
    std::string diag = out.text();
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
    EXPECT_EQ(wrong.body.rfind("{\"error\":\"failed to login: ", 0), 0u) << wrong.body;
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

    // A typed login name wins over the stored one.
    typed.add("imap_username", "someone-else");
    auto res = postMultipart("/test-connection", typed, &b_);
    EXPECT_EQ(res.body.rfind("{\"error\":\"failed to login: ", 0), 0u) << res.body;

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

}  // namespace
}  // namespace quillet::test
