// Cross-site request checks, form tokens and security headers, through the
// router as start-up wires it.
#include <regex>

#include "http/url.hpp"
#include "web_fixture.hpp"

namespace quillet::test {
namespace {

// The match is by exact bytes: letter case counts, and an empty part is found in any string.
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Uses /process-now as the probe for the cross-site rules, because its effect can be counted. A
// test then learns whether the handler did its work, not only what status came back.
class CrossSite : public WebFixture {
protected:
    // POST /process-now with the given headers and token; true when the
    // worker was asked (the request was let through).
    bool processNow(Browser& b, const std::string& token, const std::vector<std::pair<std::string, std::string>>& hdrs,
                    int* status = nullptr) {
        // The counter keeps growing through a test's rows, so only the difference around this one
        // request tells whether it got through.
        const int before = processNowCalls_;
        // The token travels in a form-encoded body. Unescaped, a plus sign would be read as a
        // space and an ampersand would end the value, and a good token would be refused.
        auto res = request("POST", "/process-now", "csrf_token=" + http::queryEscape(token),
                           "application/x-www-form-urlencoded", &b, [&](http::Request& r) {
                               for (const auto& [k, v] : hdrs) r.headers.set(k, v);
                           });
        // Callers that only care whether the request passed leave the pointer null.
        if (status) *status = res.status;
        return processNowCalls_ > before;
    }
};

// One session and one valid token serve all rows. Only the headers and the public URL change, so a
// refusal must come from the origin rules and not from the token.
TEST_F(CrossSite, OriginAndFetchSiteRules) {
    Browser b = signIn("ann@example.com");
    const std::string token = tokenFor(b);
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string publicURL;
        bool passes;
    };
    const std::vector<Case> cases = {
        {"same origin", {{"Origin", "http://127.0.0.1:8080"}}, "", true},
        {"host names ignore case", {{"Origin", "http://MAIL.example"}, {"Host", "mail.example"}}, "", true},
        {"another port of the same host", {{"Origin", "http://127.0.0.1:9999"}}, "", false},
        {"another host", {{"Origin", "http://evil.example"}}, "", false},
        {"a sibling subdomain", {{"Origin", "http://a.mail.example"}, {"Host", "mail.example"}}, "", false},
        {"default port written or not", {{"Origin", "https://mail.example"}, {"Host", "mail.example:443"}}, "", true},
        {"Origin null", {{"Origin", "null"}}, "", false},
        {"no Origin, same-site fetch", {{"Sec-Fetch-Site", "same-site"}}, "", false},
        {"no Origin, cross-site fetch", {{"Sec-Fetch-Site", "cross-site"}}, "", false},
        {"no Origin, same-origin fetch", {{"Sec-Fetch-Site", "same-origin"}}, "", true},
        {"no Origin, typed by the user", {{"Sec-Fetch-Site", "none"}}, "", true},
        {"neither header (a script on the server)", {}, "", true},
        {"public URL: matching", {{"Origin", "https://mail.example.com"}}, "https://mail.example.com/", true},
        {"public URL: the Host's origin is not enough", {{"Origin", "http://127.0.0.1:8080"}},
         "https://mail.example.com", false},
        {"public URL: another scheme", {{"Origin", "http://mail.example.com"}}, "https://mail.example.com", false},
    };
    for (const Case& c : cases) {
        // Set for every row, also the empty ones, so that no row inherits the URL of the row
        // before. The router is not rebuilt, so the check has to read the setting at each request.
        cfg_.Server.PublicURL = c.publicURL;
        int status = 0;
        EXPECT_EQ(processNow(b, token, c.headers, &status), c.passes) << c.name;
        // A 303 alone would prove little, as a visitor without a session is also sent to /login
        // with 303. Together with the worker's count it shows that the request reached the
        // handler.
        EXPECT_EQ(status, c.passes ? 303 : 403) << c.name;
    }
}

// There are two kinds of token: one belongs to a signed-in session, the other to the pre-session
// cookie of a browser on the sign-in forms. Neither may stand in for the other, nor may one
// holder's token serve another.
TEST_F(CrossSite, FormTokenIsBoundToTheSession) {
    Browser ann = signIn("ann@example.com");
    Browser bob = signIn("bob@example.com");
    Browser visitor;
    // Fetching the token also leaves the matching pre-session cookie in this browser. The accepted
    // login further down needs both, so it must use the same object.
    const std::string preToken = tokenFor(visitor);
    const std::string annToken = tokenFor(ann);
    EXPECT_NE(annToken, tokenFor(bob));
    EXPECT_FALSE(preToken.empty());

    struct Case {
        const char* name;
        std::string token;
        bool passes;
    };
    // The altered token drops the first character and appends an A, as "wxyz" would become "xyzA".
    // Its length stays the same, so a check of the length alone would let it pass.
    for (const Case& c : std::vector<Case>{{"its own token", annToken, true},
                                           {"no token", "", false},
                                           {"another user's token", tokenFor(bob), false},
                                           {"a sign-in form's token", preToken, false},
                                           {"one character changed", annToken.substr(1) + "A", false}}) {
        // The Origin is the right one in every row, which leaves the token as the only cause for a
        // refusal.
        EXPECT_EQ(processNow(ann, c.token, {{"Origin", "http://127.0.0.1:8080"}}), c.passes) << c.name;
    }

    // The sign-in forms: bound to the pre-session cookie of this browser.
    auto ok = request("POST", "/login", "email=ann%40example.com&csrf_token=" + http::queryEscape(preToken),
                      "application/x-www-form-urlencoded", &visitor, {});
    // The very token that was refused for Ann's session is accepted here, next to the cookie it
    // was issued with.
    EXPECT_EQ(ok.status, 303);
    // This browser fetches a token only to get a pre-session cookie of its own. Without one the
    // answer would be the redirect to /login?cookie=missing, not the 403 for a token that belongs
    // to another cookie.
    Browser other;
    (void)tokenFor(other);
    auto foreign = request("POST", "/login", "email=ann%40example.com&csrf_token=" + http::queryEscape(preToken),
                           "application/x-www-form-urlencoded", &other, {});
    EXPECT_EQ(foreign.status, 403);
    // The refusal is a page of the site: language, title, navigation, the words.
    EXPECT_EQ(foreign.headers.get("Content-Type").value_or(""), "text/html; charset=utf-8");
    for (std::string_view part : {"<html lang=\"en\">", "<title>Refused · Quillet</title>", "<nav class=\"nav\" aria-label=\"Main\">",
                                  "Skip to content",
                                  "Forbidden: the form has expired or did not come from this site. Reload the page and try again."}) {
        EXPECT_NE(foreign.body.find(part), std::string::npos) << part << "\n" << foreign.body;
    }
}

TEST_F(CrossSite, ABrowserWithoutTheCookieIsToldWhy) {
    // A browser that dropped the pre-session cookie (Secure over plain HTTP).
    Browser b;
    const std::string token = tokenFor(b);
    // Cleared after the token was fetched: the token is genuine, but the post arrives with no
    // cookie to compare it with.
    b.preSession.clear();
    auto res = request("POST", "/login", "email=ann%40example.com&csrf_token=" + http::queryEscape(token),
                       "application/x-www-form-urlencoded", &b, {});
    EXPECT_EQ(res.status, 303);
    // An accepted login answers 303 as well, so the Location is what tells the two apart.
    EXPECT_EQ(res.headers.get("Location").value_or(""), "/login?cookie=missing");
    auto page = get("/login?cookie=missing");
    EXPECT_TRUE(contains(page.body, "did not keep the sign-in cookie")) << page.body;
    // The redirect does not show that the post had no effect, so the database is asked too.
    EXPECT_FALSE(db_->GetUserByEmail("ann@example.com")) << "nothing was done";
}

// A GET to /logout carries no form token, so another site could trigger it with a mere link. Such
// a request gets a page with a form instead, and the session ends only when that form is posted.
TEST_F(CrossSite, LogoutFromAnotherSiteAsksFirst) {
    Browser b = signIn("ann@example.com");
    for (const char* site : {"cross-site", "same-site"}) {
        // Both rounds use the same browser, so the second also depends on the first having left
        // the session alone.
        auto page = request("GET", "/logout", "", "", &b,
                            [&](http::Request& r) { r.headers.set("Sec-Fetch-Site", site); });
        EXPECT_EQ(page.status, 200) << site;
        EXPECT_TRUE(contains(page.body, "action=\"/logout\"")) << page.body;
        // Without a session the dashboard would answer 303 to /login, so 200 means the session
        // still holds.
        EXPECT_EQ(get("/dashboard", &b).status, 200) << site << ": still signed in";
    }
    // The page's button signs out.
    auto out = postForm("/logout", Form().add("csrf_token", tokenFor(b)), &b);
    EXPECT_EQ(out.status, 303);
    // The browser object takes over the cookies of each answer; an empty one means the sign-out
    // removed it.
    EXPECT_TRUE(b.cookie.empty());
    // From the service's own pages (or typed), GET still signs out.
    Browser c = signIn("bob@example.com");
    // No token is sent here: the same-origin header is enough for a GET to sign out at once.
    auto own = request("GET", "/logout", "", "", &c, [](http::Request& r) { r.headers.set("Sec-Fetch-Site", "same-origin"); });
    EXPECT_EQ(own.status, 303);
    EXPECT_TRUE(c.cookie.empty());
}

TEST_F(CrossSite, SecurityHeadersOnEveryPage) {
    Browser b = signIn("ann@example.com");
    // A sign-in page, two signed-in pages and a static file, so that the headers are seen to come
    // with each kind of answer.
    for (const char* path : {"/login", "/dashboard", "/settings", "/static/style.css"}) {
        auto res = get(path, &b);
        EXPECT_EQ(res.status, 200) << path;
        std::string csp = res.headers.get("Content-Security-Policy").value_or("");
        EXPECT_TRUE(contains(csp, "script-src 'self'")) << path << ": " << csp;
        EXPECT_TRUE(contains(csp, "style-src 'self'")) << csp;
        EXPECT_TRUE(contains(csp, "frame-ancestors 'none'")) << csp;
        // With unsafe-inline in the policy, injected inline scripts or styles could run despite
        // the 'self' sources checked above.
        EXPECT_FALSE(contains(csp, "unsafe-inline")) << csp;
        // A stricter no-referrer would make browsers send "Origin: null" with form posts, which
        // OriginAndFetchSiteRules expects to be refused.
        EXPECT_EQ(res.headers.get("Referrer-Policy").value_or(""), "same-origin") << path;
    }
    // Every form of the pages carries the token.
    for (const char* path : {"/dashboard", "/settings"}) {
        auto res = get(path, &b);
        std::size_t forms = 0, tokens = 0;
        // Stepping one character past each hit keeps find from returning the same place again.
        for (std::size_t at = 0; (at = res.body.find("<form", at)) != std::string::npos; ++at) ++forms;
        for (std::size_t at = 0; (at = res.body.find("name=\"csrf_token\"", at)) != std::string::npos; ++at) ++tokens;
        // Without this a page that has no forms would pass, as 0 equals 0.
        EXPECT_GT(forms, 0u);
        // Forms are counted whatever their method, so a GET form added to these pages must carry
        // the field too.
        EXPECT_EQ(forms, tokens) << path;
    }
}

class Limits : public WebFixture {
protected:
    // Each call is a new browser with a fresh token, so two logins have only the address and the
    // email in common. An empty forwardedFor or peer leaves the fixture's value in place.
    http::Response login(const std::string& email, const std::string& forwardedFor, const std::string& peer = "") {
        Browser b;
        const std::string token = tokenFor(b);
        return request("POST", "/login", "email=" + http::queryEscape(email) + "&csrf_token=" + http::queryEscape(token),
                       "application/x-www-form-urlencoded", &b, [&](http::Request& r) {
                           if (!forwardedFor.empty()) r.headers.set("X-Forwarded-For", forwardedFor);
                           if (!peer.empty()) r.remoteAddress = peer;
                       });
    }
};

// Ways to multiply one's share of the limits: many IPv6 addresses of one
// /64, a port written after a forwarded address, other spellings of one
// address. Each row's steps run in order on fresh limits.
TEST_F(Limits, NeighboursPortsAndSpellingsShareOneLimit) {
    struct Step {
        std::string email, forwardedFor, peer;
        bool passes;
    };
    // A perClient or interval of 0 switches that limit off: in the last row several logins pass
    // from one peer although perClient is 0. Each row thus tests one limit at a time.
    struct Case {
        const char* name;
        std::int64_t perClient, interval;
        std::vector<std::string> trusted;
        std::vector<Step> steps;
    };
    // In the first row two addresses under 2001:db8:1:2 use up the 2 allowed, the third is
    // refused, and 2001:db8:1:3 starts a count of its own. The first two rows use a new email at
    // each step, so only the client can be what is counted.
    const std::vector<Case> cases = {
        {"IPv6 neighbours in one /64 are one client", 2, 0, {},
         {{"a1@example.com", "", "[2001:db8:1:2::1]:5000", true},
          {"a2@example.com", "", "[2001:db8:1:2:ffff:ffff:ffff:fffe]:5001", true},
          {"a3@example.com", "", "[2001:db8:1:2::abcd]:5002", false},
          {"a4@example.com", "", "[2001:db8:1:3::1]:5000", true}}},
        {"a forwarded entry with a port is its address", 2, 0, {"127.0.0.1"},
         {{"b1@example.com", "198.51.100.7:5678", "", true},
          {"b2@example.com", "198.51.100.7", "", true},
          {"b3@example.com", "198.51.100.7:9999", "", false},
          {"b4@example.com", "[2001:db8::1]:443", "", true},
          {"b5@example.com", "2001:db8::1", "", true},
          {"b6@example.com", "[2001:db8::1]:80", "", false}}},
        {"spellings of one address are one address", 0, 60, {},
         {{" Ann@Example.com", "", "", true},
          {"ann@example.com ", "", "", false},
          {"ANN@EXAMPLE.COM", "", "", false},
          {"bob@example.com", "", "", true}}},
    };
    for (const Case& c : cases) {
        auth::AuthOptions opts;
        opts.codeMailsPerClientHour = c.perClient;
        opts.codeMailIntervalSeconds = c.interval;
        useAuthOptions(opts);
        cfg_.Server.TrustedProxies = c.trusted;
        for (const Step& st : c.steps) {
            auto res = login(st.email, st.forwardedFor, st.peer);
            // A login over the limit is answered with 200 and a message on the page, not with an
            // error status.
            EXPECT_EQ(res.status, st.passes ? 303 : 200) << c.name << ": " << st.email << " " << st.forwardedFor << st.peer;
            if (!st.passes) {
                EXPECT_TRUE(contains(res.body, "Too many code requests.")) << c.name << ": " << st.email;
            }
        }
    }
    cfg_.Server.TrustedProxies = {};
    // Otherwise the 60 second interval of the last row would still apply to the steps below.
    useAuthOptions({});
    // The spellings share one account too, whichever one signs in.
    const db::User ann = user("ann@example.com");
    EXPECT_EQ(ann.Email, "ann@example.com");
    Browser b = signIn("ANN@example.COM");
    auto dash = get("/dashboard", &b);
    EXPECT_EQ(dash.status, 200);
    EXPECT_TRUE(contains(dash.body, "ann@example.com")) << dash.body;
    // The same ID shows that signing in with another spelling made no second account.
    EXPECT_EQ(user(" Ann@EXAMPLE.com").ID, ann.ID);
}

// The connection test's limit (10 a minute) is the account's, whatever
// spelling its sessions carry (a cookie from before names it as typed then).
TEST_F(Limits, ConnectionTestsCountPerAccountAcrossSpellings) {
    // sessionFor makes a session for the name just as written, without a sign-in, which gives a
    // cookie that still carries the capitals.
    std::vector<Browser> browsers = {signIn("Ann@Example.com"), signIn("ann@example.com "),
                                     sessionFor("ANN@EXAMPLE.COM")};
    Form f = Form().add("imap_user", "ann").add("imap_pass", "pw");  // no host: answered at once
    int answered = 0, refused = 0;
    for (int i = 0; i < 30; ++i) {
        // Three sessions take turns, 10 requests each. Were the limit kept per spelling, each
        // would stay within its 10 and all 30 would be answered.
        auto res = postMultipart("/test-connection", f, &browsers[i % browsers.size()]);
        // A form refused for its missing host still uses up one of the tests, so the limit can be
        // reached without any mail server.
        if (contains(res.body, "are required")) ++answered;
        if (contains(res.body, "Too many connection tests. Please try again in ")) ++refused;
    }
    EXPECT_EQ(answered, 10);
    EXPECT_EQ(refused, 20);
}

TEST_F(Limits, CodeRequestsPerClientBehindATrustedProxy) {
    auth::AuthOptions opts;
    opts.codeMailsPerClientHour = 2;
    useAuthOptions(opts);
    // The wait is the whole hour of the limit, since the first counted request was made only just
    // before.
    const std::string refused = "Too many code requests. Please try again in 60 minutes.";

    // The test's requests come from 127.0.0.1, here the proxy: the visitor
    // is the address it forwarded.
    cfg_.Server.TrustedProxies = {"127.0.0.1"};
    EXPECT_EQ(login("a1@example.com", "198.51.100.7").status, 303);
    EXPECT_EQ(login("a2@example.com", "198.51.100.7").status, 303);
    auto over = login("a3@example.com", "6.6.6.6, 198.51.100.7");  // a chosen left entry changes nothing
    EXPECT_EQ(over.status, 200);
    EXPECT_TRUE(contains(over.body, refused)) << over.body;
    EXPECT_FALSE(db_->GetUserByEmail("a3@example.com")) << "nothing stored over the limit";
    // The same email passes from another address: the refusal was tied to the client, not to the
    // account.
    EXPECT_EQ(login("a3@example.com", "198.51.100.8").status, 303) << "another visitor";

    // Without a trusted proxy the header is the client's own words: every
    // request counts against the peer, whatever it claims.
    cfg_.Server.TrustedProxies = {};
    useAuthOptions(opts);
    EXPECT_EQ(login("b1@example.com", "203.0.113.1").status, 303);
    EXPECT_EQ(login("b2@example.com", "203.0.113.2").status, 303);
    EXPECT_TRUE(contains(login("b3@example.com", "203.0.113.3").body, refused));
}

TEST_F(Limits, WrongCodesAndRepeatedMailsSayWhenToTryAgain) {
    auth::AuthOptions opts;
    opts.wrongCodesPerClient = 2;
    opts.codeMailIntervalSeconds = 60;
    useAuthOptions(opts);
    ASSERT_EQ(login("ann@example.com", "").status, 303);
    auto again = login("ann@example.com", "");
    // The wait is counted in whole seconds of the clock: 1 minute, or 59
    // seconds when a second turned meanwhile.
    const std::regex wait("Please try again in (1 minute|5[0-9] seconds)\\.");
    EXPECT_TRUE(contains(again.body, "Too many code requests.")) << again.body;
    EXPECT_TRUE(std::regex_search(again.body, wait)) << again.body;
    // Resend over the limit stays on the code page with the same words.
    auto resend = postForm("/resend-otp", Form().add("email", "ann@example.com"));
    // An accepted request would redirect; the 200 is the code page shown again.
    EXPECT_EQ(resend.status, 200);
    EXPECT_TRUE(std::regex_search(resend.body, wait)) << resend.body;

    const std::string target = "/verify?email=ann%40example.com";
    // Both wrong tries still get the ordinary message. They use up the 2 allowed, so the block
    // shows only at the next try.
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(contains(postForm(target, Form().add("otp", "000000")).body, "Invalid or expired code")) << i;
    }
    // Even the right code is refused now. If it still worked, a client could go on guessing during
    // the block.
    auto blocked = postForm(target, Form().add("otp", kCode));
    EXPECT_TRUE(contains(blocked.body, "Too many wrong codes. Please try again in 15 minutes.")) << blocked.body;
    EXPECT_TRUE(blocked.headers.values("Set-Cookie").size() <= 1u);  // at most the pre-session cookie
    // Reading a single Set-Cookie value is enough, because the line above allows no more than one.
    EXPECT_FALSE(contains(blocked.headers.get("Set-Cookie").value_or(""), "quillet_session=")) << "no session";
}

}  // namespace
}  // namespace quillet::test
