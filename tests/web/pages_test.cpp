// The sign-in, dashboard and settings pages through the router, with the
// real database and session manager.
#include <chrono>
#include <map>
#include <optional>

#include "auth/smtp_peers.hpp"
#include "http/url.hpp"
#include "metrics/metrics.hpp"
#include "web_fixture.hpp"

namespace quillet::test {
namespace {

// Posts forms and fetches pages as a browser would, then checks status, headers and markup, and
// often the record left in the database. Markup is matched as plain substrings, so the expected
// text depends on attribute order and escaping. A Browser carries the session cookie from one
// request to the next: the sign-in tests walk from /login over /verify to the dashboard, while the
// others start with a session from SetUp. Settings tests save through the form, read the record
// back directly, and sometimes change it there to see what the next page or save makes of it.
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

class LoginPages : public WebFixture {};

TEST_F(LoginPages, LoginFormMessagesAndRedirect) {
    auto empty = postForm("/login", Form().add("email", ""));
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.headers.get("Content-Type").value_or(""), "text/html; charset=utf-8");
    EXPECT_TRUE(contains(empty.body, "Email address is required"));

    // The address travels percent-encoded, so "+" survives the round trip;
    // it goes on trimmed and in lower case, the one spelling of the account.
    auto ok = postForm("/login", Form().add("email", " Ann+news@Example.com "));
    EXPECT_EQ(ok.status, 303);
    EXPECT_EQ(ok.headers.get("Location").value_or(""), "/verify?email=ann%2Bnews%40example.com");
    auto page = get(ok.headers.get("Location").value_or(""));
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(contains(page.body, "ann+news@example.com"));
    EXPECT_EQ(user("Ann+news@Example.com").Email, "ann+news@example.com");
}

// The code page's part about the mail, with the address taken out.
std::string codeMailPart(const std::string& page, const std::string& email) {
    auto from = page.find("<div id=\"code-mail\"");
    if (from == std::string::npos) return {};
    std::string part = page.substr(from, page.find("<form", from) - from);
    for (auto at = part.find(email); at != std::string::npos; at = part.find(email)) part.replace(at, email.size(), "@");
    const std::string escaped = http::queryEscape(email);
    for (auto at = part.find(escaped); at != std::string::npos; at = part.find(escaped)) {
        part.replace(at, escaped.size(), "@");
    }
    return part;
}

// The code page tells what became of the mail, against a real SMTP server
// that accepts or refuses the recipient and a port where nothing listens:
// "sent", or that it could not be sent, with the failure counted. An
// address outside the allow-list reads as sent, and while a code is being
// sent every address reads alike. Only the browser that asked can tell.
TEST_F(LoginPages, TheCodePageSaysWhetherTheCodeWasSent) {
    test::Aiosmtpd server(false, "refused.example");
    using metrics::CodeMailFailure;
    struct Row {
        const char* email;
        bool deadServer;
        std::optional<CodeMailFailure> failure;
    };
    const Row rows[] = {
        {"ann@example.org", false, std::nullopt},
        {"bob@refused.example", false, CodeMailFailure::Rejected},
        {"cid@example.org", true, CodeMailFailure::Unreachable},
        {"dan@elsewhere.example", false, std::nullopt},  // outside the allow-list: no mail by design
    };
    std::map<bool, std::string> sendingParts;  // by failure
    for (const std::chrono::milliseconds settle : {std::chrono::milliseconds(0), std::chrono::milliseconds(3600000)}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.email) + " settle " + std::to_string(settle.count()));
            auth::AuthOptions opts;
            opts.allowedEmails = {"@example.org", "@refused.example"};
            opts.mailInBackground = true;
            opts.codeMailSettle = settle;
            useAuthOptions(opts, row.deadServer ? 0 : server.port());
            const std::uint64_t failuresBefore =
                row.failure ? metrics::process().loginCodeMailFailures(*row.failure) : 0;

            Browser browser;
            auto sent = postForm("/login", Form().add("email", row.email), &browser);
            ASSERT_EQ(sent.status, 303);
            auth_->flushMail();
            const std::string target = sent.headers.get("Location").value_or("");
            auto page = get(target, &browser);
            ASSERT_EQ(page.status, 200);
            const std::string status = "/verify/status?email=" + http::queryEscape(row.email);
            auto answer = get(status, &browser);
            EXPECT_EQ(answer.headers.get("Cache-Control").value_or(""), "no-store");

            const bool failed = row.failure.has_value();
            // Shown exactly when the hand-over failed (the script shows it too when it learns so later).
            EXPECT_EQ(contains(page.body, "id=\"code-mail-failed\">We could not send the code just now; try again in a "
                                          "few minutes.</div>"),
                      failed);
            if (failed) {
                EXPECT_TRUE(contains(page.body, "id=\"code-mail-sent\" hidden>"));
                EXPECT_EQ(answer.body, "{\"state\":\"failed\",\"final\":true}\n");
                EXPECT_EQ(metrics::process().loginCodeMailFailures(*row.failure) - failuresBefore, 1u);
            } else if (settle.count() == 0) {
                EXPECT_TRUE(contains(page.body, "id=\"code-mail-failed\" hidden>"));
                EXPECT_TRUE(contains(page.body, "id=\"code-mail-sent\">We sent a six-digit code to"));
                EXPECT_EQ(answer.body, "{\"state\":\"sent\",\"final\":false}\n");
            } else {
                EXPECT_TRUE(contains(page.body, "id=\"code-mail-sending\">We are sending a six-digit code to"));
                EXPECT_TRUE(contains(page.body, "<noscript><meta http-equiv=\"refresh\""));
                EXPECT_EQ(answer.body, "{\"state\":\"sending\",\"final\":false}\n");
            }
            // Every address that gets no failure reads alike, whether a mail went out or not.
            if (!failed) {
                auto [kept, fresh] = sendingParts.try_emplace(settle.count() == 0, codeMailPart(page.body, row.email));
                if (!fresh) {
                    EXPECT_EQ(codeMailPart(page.body, row.email), kept->second);
                }
            }

            // Another browser asking about the same address learns nothing.
            Browser stranger;
            (void)get("/login", &stranger);
            EXPECT_EQ(get(status, &stranger).body, "{\"state\":\"unknown\",\"final\":true}\n");
            auto theirs = get(target, &stranger);
            EXPECT_TRUE(contains(theirs.body, "id=\"code-mail-failed\" hidden>"));
            EXPECT_TRUE(contains(theirs.body, "id=\"code-mail-sent\">We sent a six-digit code to"));
        }
    }
    std::vector<std::string> mailed;
    for (const auto& m : server.messages()) mailed.push_back(m["rcpt_tos"][0]);
    EXPECT_EQ(mailed, (std::vector<std::string>{"ann@example.org", "ann@example.org"}));
}

// The order matters: /login has to come first so that there is a code to enter, and the wrong
// tries come before the right one to show that they neither open a session nor use the code up.
TEST_F(LoginPages, VerifyMessagesAndSession) {
    const std::string email = "verify@example.com";
    const std::string target = "/verify?email=" + http::queryEscape(email);
    ASSERT_EQ(postForm("/login", Form().add("email", email)).status, 303);

    struct Case {
        std::string otp, message;
    };
    // Only a wrong length gets its own message: 5 and 7 characters are asked for a 6-digit code.
    // "abcdef" has six characters and so gets the same answer as the wrong number "000000".
    for (const Case& c : std::vector<Case>{{"12345", "Please enter a valid 6-digit code"},
                                           {"1234567", "Please enter a valid 6-digit code"},
                                           {"000000", "Invalid or expired code. Please try again."},
                                           {"abcdef", "Invalid or expired code. Please try again."}}) {
        SCOPED_TRACE(c.otp);
        auto res = postForm(target, Form().add("otp", c.otp));
        EXPECT_EQ(res.status, 200);
        EXPECT_TRUE(contains(res.body, c.message)) << res.body;
        EXPECT_TRUE(res.headers.values("Set-Cookie").empty());
    }

    // Handing the browser to the request keeps the cookie from the answer, which the dashboard
    // request below and the later sign-out depend on.
    Browser b;
    auto good = postForm(target, Form().add("otp", kCode), &b);
    EXPECT_EQ(good.status, 303);
    EXPECT_EQ(good.headers.get("Location").value_or(""), "/dashboard");
    EXPECT_FALSE(b.cookie.empty());
    EXPECT_EQ(get("/dashboard", &b).status, 200);

    // The code is used up; the page says no more than for a wrong code, and
    // the same for an address that never asked for one.
    for (const std::string& t : {target, std::string("/verify?email=never%40example.com")}) {
        // Sent without a browser, so the session just opened plays no part in the answer.
        auto again = postForm(t, Form().add("otp", kCode));
        EXPECT_EQ(again.status, 200);
        EXPECT_TRUE(contains(again.body, "Invalid or expired code. Please try again.")) << again.body;
        EXPECT_FALSE(contains(again.body, "not found")) << again.body;
    }

    // The address may also come as a form field instead of the query.
    EXPECT_EQ(postForm("/verify", Form().add("email", email).add("otp", "12")).status, 200);
    // With no address in the query or the form there is nothing to check the code against, so even
    // the right code leads back to /login. The 200 just above therefore shows that the form field
    // was read.
    EXPECT_EQ(postForm("/verify", Form().add("otp", kCode)).headers.get("Location").value_or(""), "/login");

    // Signing out clears the cookie; the dashboard is closed again.
    auto out = get("/logout", &b);
    EXPECT_EQ(out.status, 303);
    EXPECT_EQ(out.headers.get("Location").value_or(""), "/login");
    EXPECT_TRUE(b.cookie.empty());
    EXPECT_EQ(get("/dashboard", &b).status, 303);
}

TEST_F(LoginPages, ResendAnswers) {
    auto none = postForm("/resend-otp", Form());
    EXPECT_EQ(none.status, 400);
    EXPECT_NE(none.body.find("Email is required"), std::string::npos) << none.body;
    EXPECT_EQ(none.headers.get("Content-Type").value_or(""), "text/html; charset=utf-8");
    EXPECT_EQ(none.headers.get("X-Content-Type-Options").value_or(""), "nosniff");

    auto ok = postForm("/resend-otp", Form().add("email", "re+send@example.com"));
    EXPECT_EQ(ok.status, 303);
    EXPECT_EQ(ok.headers.get("Location").value_or(""), "/verify?email=re%2Bsend%40example.com");
}

// queryEscape only brings the address to the handler unchanged; once decoded it holds live markup
// again, and the page has to escape it for each place it is printed in. As text, "<" becomes &lt;
// and in the form's action it becomes %3C.
TEST_F(LoginPages, MarkupInAnAddressIsEscaped) {
    const std::string email = "<b>x</b>\"'&@example.com";
    auto page = get("/verify?email=" + http::queryEscape(email));
    ASSERT_EQ(page.status, 200);
    EXPECT_FALSE(contains(page.body, "<b>x</b>"));
    EXPECT_TRUE(contains(page.body, "&lt;b&gt;x&lt;/b&gt;&quot;&apos;&amp;@example.com")) << page.body;
    // In the form's action the address is percent-encoded first.
    EXPECT_TRUE(contains(page.body, "action=\"/verify?email=%3Cb%3Ex%3C%2Fb%3E%22%27%26%40example.com\""))
        << page.body;
}

// The test framework builds a new fixture object for each test, so every test starts with its own
// freshly signed-in browser and no settings saved. Tests that need a record save one through the
// form first.
class SignedInPages : public WebFixture {
protected:
    void SetUp() override { b_ = signIn(email_); }
    // Reads the record from the database and not from a page, so a save is judged by what was
    // stored. A missing or unreadable record throws, which fails the running test; code that
    // expects no record has to ask the database itself.
    db::MailboxSettings stored() {
        auto s = db_->GetMailboxSettings(user(email_).ID);
        if (!s) throw std::runtime_error(s.error().message());
        return *s;
    }
    // The order of the fields is part of the contract: tests replace values by index, with 2 for
    // imap_user, 3 for imap_username and 4 for imap_pass. Insert a new field at the end, or adjust
    // those indexes too.
    Form fullForm() {
        return Form()
            .add("imap_host", "imap.mail.test")
            .add("imap_port", "143")
            .add("imap_user", "ann@mail.test")
            .add("imap_username", "ann")
            .add("imap_pass", "first-secret")
            .add("imap_tls", "on")
            .add("batch_size", "20")
            .add("poll_interval", "7")
            .add("auto_start", "on");
    }

    const std::string email_ = "ann@example.com";
    Browser b_;
};

TEST_F(SignedInPages, NewUserSeesDefaults) {
    auto dash = get("/dashboard", &b_);
    ASSERT_EQ(dash.status, 200);
    EXPECT_TRUE(contains(dash.body, "id=\"total-processed\">0<"));
    EXPECT_TRUE(contains(dash.body, "aria-checked=\"false\""));
    EXPECT_TRUE(contains(dash.body, "action=\"/process-now\""));
    EXPECT_TRUE(contains(dash.body, "action=\"/toggle-test-mode\""));
    EXPECT_TRUE(contains(dash.body, "href=\"/settings\""));
    EXPECT_TRUE(contains(dash.body, "href=\"/logout\""));
    // No auth.allowed_emails: anyone may sign up, and the dashboard says so.
    EXPECT_TRUE(contains(dash.body, "id=\"signup-open\""));
    cfg_.Auth.AllowedEmails = {"@example.com"};
    EXPECT_FALSE(contains(get("/dashboard", &b_).body, "id=\"signup-open\""));

    auto settings = get("/settings", &b_);
    ASSERT_EQ(settings.status, 200);
    EXPECT_TRUE(contains(settings.body, "value=\"imap.defaults.test\""));
    EXPECT_TRUE(contains(settings.body, "name=\"imap_port\" value=\"993\""));
    EXPECT_TRUE(contains(settings.body, "name=\"auto_start\" checked"));
    EXPECT_TRUE(contains(settings.body, "name=\"imap_tls\" checked"));
    EXPECT_FALSE(db_->GetMailboxSettings(user(email_).ID).has_value());
}

TEST_F(SignedInPages, SaveReadsEveryFieldAndKeepsThePassword) {
    auto first = postForm("/settings", fullForm(), &b_);
    ASSERT_EQ(first.status, 200);
    EXPECT_TRUE(contains(first.body, "Settings saved successfully!"));
    EXPECT_FALSE(contains(first.body, "first-secret"));
    db::MailboxSettings s = stored();
    EXPECT_EQ(s.IMAPHost, "imap.mail.test");
    EXPECT_EQ(s.IMAPPort, 143);
    EXPECT_EQ(s.IMAPUser, "ann@mail.test");
    EXPECT_EQ(s.IMAPUsername, "ann");
    EXPECT_EQ(s.IMAPPassEncrypted, "first-secret");
    EXPECT_TRUE(s.IMAPTLS);
    EXPECT_EQ(s.BatchSize, 20);
    EXPECT_EQ(s.PollInterval, 7);
    EXPECT_TRUE(s.AutoStart);
    EXPECT_EQ(s.SMTPHost, "127.0.0.1");
    EXPECT_EQ(s.SMTPPort, 587);

    // Test mode and the last UID are not in the form; a save keeps them.
    ASSERT_TRUE(db_->ToggleTestMode(s.UserID, true).has_value());
    ASSERT_TRUE(db_->UpdateLastProcessedUID(s.UserID, 42).has_value());

    // Numbers read leniently; unticked boxes send nothing and read as false.
    // (The port and login change, so the password is typed again.)
    struct Case {
        std::string port, batch, poll;
        std::int64_t wantPort, wantBatch, wantPoll;
    };
    for (const Case& c : std::vector<Case>{{"", "25x", "-1", 993, 25, -1},
                                           {"abc", "", "0", 993, 10, 0},
                                           {" 2993", "_5", "x", 2993, 10, 5}}) {
        SCOPED_TRACE(c.port + "|" + c.batch + "|" + c.poll);
        auto res = postForm("/settings",
                            Form()
                                .add("imap_host", "imap.mail.test")
                                .add("imap_port", c.port)
                                .add("imap_user", "ann@mail.test")
                                .add("imap_pass", "first-secret")
                                .add("batch_size", c.batch)
                                .add("poll_interval", c.poll),
                            &b_);
        ASSERT_EQ(res.status, 200);
        EXPECT_TRUE(contains(res.body, "Settings saved successfully!"));
        s = stored();
        EXPECT_EQ(s.IMAPPort, c.wantPort);
        EXPECT_EQ(s.BatchSize, c.wantBatch);
        EXPECT_EQ(s.PollInterval, c.wantPoll);
        EXPECT_EQ(s.IMAPPassEncrypted, "first-secret");
        EXPECT_EQ(s.IMAPUsername, "");
        EXPECT_FALSE(s.IMAPTLS);
        EXPECT_FALSE(s.AutoStart);
        EXPECT_TRUE(s.TestMode);
        EXPECT_EQ(s.LastProcessedUID, 42u);
    }
    // An empty password for the same server and login keeps the stored one.
    auto kept = postForm("/settings",
                         Form().add("imap_host", "imap.mail.test").add("imap_port", "2993")
                             .add("imap_user", "ann@mail.test").add("imap_pass", "").add("batch_size", "3"),
                         &b_);
    EXPECT_TRUE(contains(kept.body, "Settings saved successfully!")) << kept.body;
    EXPECT_EQ(stored().IMAPPassEncrypted, "first-secret");
    EXPECT_EQ(stored().BatchSize, 3);

    // A new password replaces the stored one and is not shown either.
    postForm("/settings", fullForm().add("imap_pass", "ignored-second-value"), &b_);
    EXPECT_EQ(stored().IMAPPassEncrypted, "first-secret");  // first value of the field counts
    Form f = fullForm();
    f.fields[4].second = "second-secret";
    auto res = postForm("/settings", f, &b_);
    EXPECT_EQ(stored().IMAPPassEncrypted, "second-secret");
    auto page = get("/settings", &b_);
    EXPECT_FALSE(contains(res.body, "second-secret"));
    EXPECT_FALSE(contains(page.body, "second-secret"));
    EXPECT_TRUE(contains(page.body, "name=\"imap_pass\" value=\"\""));

    // The page shows no poll interval (nothing reads one); the page's save,
    // without the field, keeps the stored value.
    EXPECT_FALSE(contains(page.body, "poll_interval")) << page.body;
    ASSERT_EQ(stored().PollInterval, 7);
    Form withoutPoll;
    for (const auto& [name, value] : fullForm().fields) {
        if (name != "poll_interval") withoutPoll.add(name, value);
    }
    ASSERT_TRUE(contains(postForm("/settings", withoutPoll, &b_).body, "Settings saved successfully!"));
    EXPECT_EQ(stored().PollInterval, 7);
}

TEST_F(SignedInPages, FormRefusesNonsenseNextToTheFieldAndKeepsWhatWasTyped) {
    ASSERT_TRUE(contains(postForm("/settings", fullForm(), &b_).body, "Settings saved successfully!"));
    // Serves twice: refused rows are compared with it, and accepted rows are undone with it.
    const db::MailboxSettings before = stored();

    struct Case {
        const char* name;
        std::string field, value;
        std::string errorField;  // "" when the save must go through
    };
    // Each range is tried on both sides of its ends: ports 0 and 65536 are refused while 1 and
    // 65535 pass, and batch sizes 0 and 1001 are refused while 1 and 1000 pass. A host of spaces
    // only counts as empty.
    const Case cases[] = {
        {"empty host", "imap_host", "", "imap_host"},
        {"blank host", "imap_host", "  ", "imap_host"},
        {"port 0", "imap_port", "0", "imap_port"},
        {"port above range", "imap_port", "65536", "imap_port"},
        {"negative port", "imap_port", "-993", "imap_port"},
        {"batch 0", "batch_size", "0", "batch_size"},
        {"batch above range", "batch_size", "1001", "batch_size"},
        {"port 1", "imap_port", "1", ""},
        {"port 65535", "imap_port", "65535", ""},
        {"batch 1", "batch_size", "1", ""},
        {"batch 1000", "batch_size", "1000", ""},
        // Empty numbers read as their defaults (993, 10), which pass.
        {"empty port", "imap_port", "", ""},
        {"empty batch", "batch_size", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Form f = fullForm();
        // The typed user and password are set after the row's own value, so a row for either of
        // those two fields would be overwritten. The user must reappear in a refused page and the
        // password must not, hence values found nowhere else.
        for (auto& [k, v] : f.fields) {
            if (k == c.field) v = c.value;
            if (k == "imap_user") v = "typed@mail.test";
            if (k == "imap_pass") v = "typed-secret";
        }
        auto res = postForm("/settings", f, &b_);
        ASSERT_EQ(res.status, 200);
        if (c.errorField.empty()) {
            EXPECT_TRUE(contains(res.body, "Settings saved successfully!")) << res.body;
            EXPECT_FALSE(contains(res.body, "aria-invalid"));
            // An accepted row has stored the typed user and password. Without putting the first
            // record back, the check of IMAPUser after the refused login further down would
            // compare with the wrong user.
            db::MailboxSettings restore = before;  // the next row starts from the first save again
            ASSERT_TRUE(db_->SaveMailboxSettings(restore).has_value());
            continue;
        }
        EXPECT_TRUE(contains(res.body, "Settings not saved: please correct the marked fields.")) << res.body;
        EXPECT_FALSE(contains(res.body, "Settings saved successfully!"));
        // The message sits with its field, which is marked.
        EXPECT_TRUE(contains(res.body, "aria-invalid=\"true\" aria-describedby=\"" + c.errorField + "-error\""))
            << res.body;
        EXPECT_TRUE(contains(res.body, "id=\"" + c.errorField + "-error\"")) << res.body;
        EXPECT_TRUE(contains(res.body, "value=\"typed@mail.test\""));  // what was typed stays
        // The host rows sent an empty or blank host themselves, so only the other rows have this
        // value to give back.
        if (c.field != "imap_host") {
            EXPECT_TRUE(contains(res.body, "value=\"imap.mail.test\""));
        }
        EXPECT_FALSE(contains(res.body, "typed-secret"));
        // Nothing stored: the earlier record stands.
        db::MailboxSettings now = stored();
        EXPECT_EQ(now.IMAPHost, before.IMAPHost);
        EXPECT_EQ(now.IMAPPort, before.IMAPPort);
        EXPECT_EQ(now.IMAPUser, before.IMAPUser);
        EXPECT_EQ(now.BatchSize, before.BatchSize);
        EXPECT_EQ(now.IMAPPassEncrypted, "first-secret");
    }

    // No login at all: user and login name both empty. The login name alone
    // is enough.
    Form noLogin = fullForm();
    // Indexes 2 and 3 are imap_user and imap_username. Either one is enough for a login, so the
    // refusal needs both to be empty, and its message is placed with imap_user.
    noLogin.fields[2].second = "";
    noLogin.fields[3].second = "";
    auto refused = postForm("/settings", noLogin, &b_);
    EXPECT_TRUE(contains(refused.body, "id=\"imap_user-error\"")) << refused.body;
    EXPECT_EQ(stored().IMAPUser, before.IMAPUser);
    noLogin.fields[3].second = "ann-login";
    EXPECT_TRUE(contains(postForm("/settings", noLogin, &b_).body, "Settings saved successfully!"));
    EXPECT_EQ(stored().IMAPUsername, "ann-login");
}

// All faults are reported in one answer: the empty host, the port out of range and the user that
// was not sent at all. The missing batch size is no fault, because it reads as the default of 10.
TEST_F(SignedInPages, RefusedFirstSaveStoresNothing) {
    auto res = postForm("/settings", Form().add("imap_host", "").add("imap_port", "99999"), &b_);
    ASSERT_EQ(res.status, 200);
    for (const char* field : {"imap_host", "imap_port", "imap_user"}) {
        EXPECT_TRUE(contains(res.body, std::string("id=\"") + field + "-error\"")) << field << res.body;
    }
    EXPECT_FALSE(contains(res.body, "id=\"batch_size-error\""));
    // The port comes back as typed, although it was refused, so the user can correct it and need
    // not start again from the default.
    EXPECT_TRUE(contains(res.body, "name=\"imap_port\" value=\"99999\""));
    EXPECT_FALSE(db_->GetMailboxSettings(user(email_).ID).has_value());
    EXPECT_FALSE(contains(res.body, "A password is stored"));
}

TEST_F(SignedInPages, ToggleTestModeAndProcessNow) {
    // Without settings the toggle only redirects.
    auto bare = post("/toggle-test-mode", "", "", &b_);
    EXPECT_EQ(bare.status, 303);
    EXPECT_EQ(bare.headers.get("Location").value_or(""), "/dashboard");
    EXPECT_FALSE(db_->GetMailboxSettings(user(email_).ID).has_value());

    ASSERT_EQ(postForm("/settings", fullForm(), &b_).status, 200);
    EXPECT_FALSE(stored().TestMode);
    // Each switch shows on the next page, never the page seen before it.
    EXPECT_TRUE(contains(get("/dashboard", &b_).body, "aria-checked=\"false\""));
    post("/toggle-test-mode", "", "", &b_);
    EXPECT_TRUE(stored().TestMode);
    EXPECT_TRUE(contains(get("/dashboard", &b_).body, "aria-checked=\"true\""));
    post("/toggle-test-mode", "", "", &b_);
    EXPECT_FALSE(stored().TestMode);
    EXPECT_TRUE(contains(get("/dashboard", &b_).body, "aria-checked=\"false\""));

    auto now = post("/process-now", "", "", &b_);
    EXPECT_EQ(now.status, 303);
    EXPECT_EQ(now.headers.get("Location").value_or(""), "/dashboard");
    EXPECT_EQ(processNowCalls_.load(), 1);
    // A request without a session is answered with 303 too, so the status proves little here; the
    // count staying at 1 shows that no run was started.
    EXPECT_EQ(post("/process-now", "", "", nullptr).status, 303);
    EXPECT_EQ(processNowCalls_.load(), 1);
}

TEST_F(SignedInPages, DashboardShowsCountsPerFolder) {
    const std::uint64_t id = user(email_).ID;
    // Seen before the messages are filed: the page after must count them.
    ASSERT_TRUE(contains(get("/dashboard", &b_).body, "id=\"total-processed\">0<"));
    const std::vector<std::pair<std::string, int>> filed = {{"Finance", 3}, {"Spam", 1}, {"<Other>", 2}};
    // The number runs on across the folders, so each message gets its own UID and message id:
    // Finance takes 1 to 3, Spam 4 and "<Other>" 5 and 6.
    std::uint32_t uid = 1;
    for (const auto& [folder, n] : filed) {
        for (int i = 0; i < n; ++i) {
            db::ProcessedEmail e;
            e.UserID = id;
            e.UID = uid++;
            e.MessageID = "<m" + std::to_string(e.UID) + "@test>";
            e.ClassifiedFolder = folder;
            e.ReceivedDate = Time::now();
            e.ProcessedAt = Time::now();
            ASSERT_TRUE(db_->CreateProcessedEmail(e).has_value());
        }
    }
    auto dash = get("/dashboard", &b_);
    ASSERT_EQ(dash.status, 200);
    // The total is 3 + 1 + 2. The signs on both sides pin the whole number, so 16 or 60 would not
    // match.
    EXPECT_TRUE(contains(dash.body, "id=\"total-processed\">6<"));
    EXPECT_TRUE(contains(dash.body, "data-folder=\"Finance\" data-count=\"3\""));
    EXPECT_TRUE(contains(dash.body, "data-folder=\"Spam\" data-count=\"1\""));
    EXPECT_TRUE(contains(dash.body, "data-folder=\"&lt;Other&gt;\" data-count=\"2\""));
    EXPECT_TRUE(contains(dash.body, "w-100\""));  // the largest folder fills its bar
    // Bars are measured against the largest folder, not the total: Spam's 1 against Finance's 3
    // gives 33, where a share of all 6 would give 16 or 17.
    EXPECT_TRUE(contains(dash.body, "w-33\""));
    EXPECT_FALSE(contains(dash.body, "Nothing yet"));
}

// Two users' dashboards, asked in turn: each shows its own address, its own
// count and its own form token.
TEST_F(SignedInPages, DashboardsOfTwoUsersStayApart) {
    Browser bob = signIn("bob@example.com");
    db::ProcessedEmail e;
    e.UserID = user("bob@example.com").ID;
    e.UID = 1;
    e.MessageID = "<b1@test>";
    e.ClassifiedFolder = "Finance";
    e.ReceivedDate = Time::now();
    e.ProcessedAt = Time::now();
    ASSERT_TRUE(db_->CreateProcessedEmail(e).has_value());
    struct Visit {
        Browser* b;
        std::string email, total;
    };
    // The second round asks for each dashboard again after the other user's has been served, so a
    // page kept from the first round and given to the wrong user would show up.
    for (int round = 0; round < 2; ++round) {
        for (const Visit& v : {Visit{&b_, email_, "0"}, Visit{&bob, "bob@example.com", "1"}}) {
            const std::string body = get("/dashboard", v.b).body;
            const std::string token = tokenFor(*v.b);
            EXPECT_TRUE(contains(body, "<strong>" + v.email + "</strong>")) << v.email;
            EXPECT_TRUE(contains(body, "id=\"total-processed\">" + v.total + "<")) << v.email;
            EXPECT_TRUE(contains(body, "name=\"csrf_token\" value=\"" + token + "\"")) << v.email;
            // Works out the other user's token from a copy of that browser. It must be missing
            // from this page, as the check for the page's own token would not notice a second one
            // beside it.
            Browser other = v.b == &b_ ? bob : b_;
            EXPECT_FALSE(contains(body, tokenFor(other))) << v.email << " carries the other user's token";
            EXPECT_FALSE(contains(body, v.email == email_ ? "bob@example.com" : email_)) << v.email;
        }
    }
}

TEST_F(SignedInPages, UnreadableSettingsAskForThePasswordAndSavingKeepsTheRest) {
    ASSERT_EQ(postForm("/settings", fullForm(), &b_).status, 200);
    // Stored again under another key: this handler's key no longer
    // decrypts the password, so the row cannot be read.
    {
        // A second database object on the same file, with its own key. The block closes it again
        // before the handler reads the row, and the test mode set here is the value that the save
        // at the end has to preserve.
        auto other = db::NewDatabase(dir_.file("quillet.db"), "another-secret-of-at-least-32-bytes!!");
        ASSERT_TRUE(other.has_value()) << other.error().message();
        db::MailboxSettings s;
        s.UserID = user(email_).ID;
        s.IMAPHost = "imap.other-key.test";
        s.IMAPPassEncrypted = "x";
        s.TestMode = true;
        ASSERT_TRUE((*other)->SaveMailboxSettings(s).has_value());
    }
    // A row that cannot be decrypted gives no value, just as a missing row does. The checks below
    // show that the pages still report it and do not pass it off as a user without settings.
    ASSERT_FALSE(db_->GetMailboxSettings(user(email_).ID).has_value());

    auto page = get("/settings", &b_);
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(contains(page.body, "value=\"imap.defaults.test\"")) << page.body;
    // Nothing from the unreadable row reaches the form, not even the host; the defaults stand in
    // for all of it.
    EXPECT_FALSE(contains(page.body, "imap.other-key.test"));
    EXPECT_TRUE(contains(page.body, "Your stored password can no longer be read: enter it again"));
    EXPECT_TRUE(contains(get("/dashboard", &b_).body, "Your stored password can no longer be read: enter it again"));
    // The stored test mode (on) cannot be read: the dashboard shows off, and
    // a toggle without readable settings changes nothing.
    EXPECT_TRUE(contains(get("/dashboard", &b_).body, "aria-checked=\"false\""));
    EXPECT_EQ(post("/toggle-test-mode", "", "", &b_).status, 303);
    // Only the other key can read the row, so it takes this second object to see that the toggle
    // left the test mode on.
    auto other = db::NewDatabase(dir_.file("quillet.db"), "another-secret-of-at-least-32-bytes!!");
    ASSERT_TRUE(other.has_value());
    auto still = (*other)->GetMailboxSettings(user(email_).ID);
    ASSERT_TRUE(still.has_value()) << still.error().message();
    EXPECT_TRUE(still->TestMode);
    // Gives the row a progress value of its own, so that finding 41 after the save shows it was
    // carried over.
    ASSERT_TRUE((*other)->UpdateLastProcessedUID(user(email_).ID, 41).has_value());

    // Entering the password again over the unreadable row keeps its test
    // mode, progress and creation time.
    auto saved = postForm("/settings", fullForm(), &b_);
    EXPECT_TRUE(contains(saved.body, "Settings saved successfully!"));
    EXPECT_FALSE(contains(saved.body, "can no longer be read"));
    db::MailboxSettings s = stored();
    EXPECT_EQ(s.IMAPPassEncrypted, "first-secret");
    EXPECT_EQ(s.IMAPHost, "imap.mail.test");
    EXPECT_TRUE(s.TestMode);
    EXPECT_EQ(s.LastProcessedUID, 41u);
    // The creation time was read before the save, so equal values show that it was kept and not
    // set anew.
    EXPECT_EQ(s.CreatedAt, still->CreatedAt);
}

TEST_F(SignedInPages, SessionOfADeletedUserIsNoSession) {
    // A validly signed cookie whose user is gone opens nothing.
    Browser ghost = sessionFor("ghost@example.com");
    for (const char* page : {"/settings", "/dashboard"}) {
        auto res = get(page, &ghost);
        EXPECT_EQ(res.status, 303) << page;
        EXPECT_EQ(res.headers.get("Location").value_or(""), "/login") << page;
    }
    autoToken_ = false;  // no page of the ghost's would hand out a token
    for (const char* path : {"/toggle-test-mode", "/process-now", "/test-connection"}) {
        // The token is signed here from the ghost's own cookie, so the request does carry a form
        // token and the redirect to /login can be put down to the missing user.
        auto res = postForm(path, Form().add("csrf_token", sessions_->sign("csrf-session", ghost.cookie.substr(16))),
                            &ghost);
        EXPECT_EQ(res.status, 303) << path;
        EXPECT_EQ(res.headers.get("Location").value_or(""), "/login") << path;
    }
    // /process-now was among the paths, so the redirect has to come before the action and not
    // after it.
    EXPECT_EQ(processNowCalls_, 0);
}

TEST_F(SignedInPages, SignOutEndsTheSessionInEveryBrowser) {
    Browser laptop = signIn(email_);
    ASSERT_EQ(get("/dashboard", &b_).status, 200);
    ASSERT_EQ(get("/dashboard", &laptop).status, 200);
    // Only the laptop's cookie is cleared by this answer; the first browser still sends its old
    // one. Its refusal below therefore has to come from the server's side, for pages and posted
    // forms alike.
    ASSERT_EQ(get("/logout", &laptop).status, 303);
    EXPECT_EQ(get("/dashboard", &b_).status, 303) << "the other browser is signed out too";
    EXPECT_EQ(postForm("/process-now", Form(), &b_).status, 303);
    EXPECT_EQ(processNowCalls_, 0);
    // Signing in again works in both.
    Browser again = signIn(email_);
    EXPECT_EQ(get("/dashboard", &again).status, 200);
}

}  // namespace
}  // namespace quillet::test
