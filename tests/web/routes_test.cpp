// The route table and both middlewares, through the real router.
#include <regex>

#include "http/server.hpp"
#include "metrics/metrics.hpp"
#include "web_fixture.hpp"

namespace quillet::test {
namespace {

class Routes : public WebFixture {};

TEST_F(Routes, AnswersOfTheRouterAndTheLoginCheck) {
    struct Case {
        std::string method, target;
        bool signedIn;
        int status;
        std::string location;  // expected Location, empty: none
        std::string logged;    // expected log line (method and path), empty: none
    };
    const std::vector<Case> cases = {
        {"HEAD", "/login", false, 405, "", ""},
        {"POST", "/", false, 405, "", ""},
        {"GET", "/resend-otp", false, 405, "", ""},
        {"GET", "/dashboard/", false, 404, "", ""},
        {"GET", "//dashboard", false, 301, "/dashboard", ""},
        {"GET", "/static/../dashboard", false, 301, "/dashboard", ""},
        {"GET", "/static", false, 404, "", ""},
        {"GET", "/dashboard", false, 303, "/login", "GET /dashboard "},
        {"GET", "/dashboard?tab=x", false, 303, "/login", "GET /dashboard "},
        {"POST", "/test-connection", false, 303, "/login", "POST /test-connection "},
        {"POST", "/settings", false, 303, "/login", "POST /settings "},
        {"POST", "/toggle-test-mode", false, 303, "/login", "POST /toggle-test-mode "},
        {"POST", "/process-now", false, 303, "/login", "POST /process-now "},
        {"GET", "/logout", false, 303, "/login", "GET /logout "},
        {"GET", "/", false, 200, "", "GET / "},
        {"GET", "/login", false, 200, "", "GET /login "},
        {"GET", "/verify", false, 303, "/login", "GET /verify "},
        {"GET", "/dashboard?tab=x", true, 200, "", "GET /dashboard "},
        {"GET", "/static/style.css", false, 200, "", "GET /static/style.css "},
    };
    Browser session = signIn("routes@example.com");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        Browser b = c.signedIn ? session : Browser{};
        // The form token is fetched before the log is watched.
        std::string target = c.target;
        if (c.method == "POST") target += "?csrf_token=" + tokenFor(b);
        // Counted as the log line is written: routed requests only.
        const std::string path = c.target.substr(0, c.target.find('?'));
        const std::uint64_t countedBefore = metrics::process().httpRequests(path, c.status);
        FdCapture err(2);
        auto res = request(c.method, target, "", "", &b);
        std::string log = err.text();
        EXPECT_EQ(res.status, c.status) << res.body;
        EXPECT_EQ(metrics::process().httpRequests(path, c.status) - countedBefore, c.logged.empty() ? 0u : 1u);
        EXPECT_EQ(res.headers.get("Location").value_or(""), c.location);
        if (c.status == 405 || c.status == 301) {
            EXPECT_EQ(res.body, "");
        }
        if (c.status == 404) {
            EXPECT_EQ(res.body, "404 page not found\n");
        }
        if (c.logged.empty()) {
            EXPECT_EQ(log, "");
        } else {
            // "2026/04/05 10:11:12 GET /dashboard 1.234ms": date, time,
            // method, path without the query, compact duration.
            std::regex line("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d " + std::regex_replace(c.logged, std::regex("[/.?]"), "\\$&") +
                            "[0-9.]+(ns|µs|ms|s)\n$");
            EXPECT_TRUE(std::regex_match(log, line)) << log;
        }
    }
}

// What a signed-in page shows is that person's: no cache may keep it, also
// not the dashboard answered again from memory, nor any POST's answer.
// The public pages need no such word.
TEST_F(Routes, SignedInPagesAreNotKeptByCaches) {
    struct Case {
        std::string method, target;
        bool signedIn;
        bool noStore;
    };
    const std::vector<Case> cases = {
        {"GET", "/dashboard", true, true},
        {"GET", "/dashboard", true, true},  // answered again from memory
        {"GET", "/settings", true, true},
        {"POST", "/settings", true, true},
        {"GET", "/activity?page=2", true, true},
        {"POST", "/activity/move", true, true},
        {"GET", "/rules", true, true},
        {"POST", "/rules/delete", true, true},
        {"POST", "/rules", true, true},
        {"POST", "/rules/edit", true, true},
        {"POST", "/rules/restore", true, true},
        {"GET", "/status", true, true},
        {"POST", "/toggle-test-mode", true, true},
        {"POST", "/test-connection", true, true},
        {"POST", "/process-now", true, true},
        {"POST", "/apply-test-results", true, true},
        {"GET", "/logout", true, true},
        {"POST", "/logout", true, true},  // last: ends the session
        {"GET", "/", false, false},
        {"GET", "/login", false, false},
        {"POST", "/login", false, false},
        {"GET", "/verify", false, false},
        {"GET", "/static/style.css", false, false},
    };
    Browser session = signIn("cache@example.com");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        Browser scratch;
        Browser& b = c.signedIn ? session : scratch;
        auto res = request(c.method, c.target, "", "", &b);
        if (c.signedIn && c.target != "/logout") {  // a sign-out goes to /login itself
            EXPECT_NE(res.headers.get("Location").value_or(""), "/login") << "reached the handler";
        }
        if (c.noStore) {
            EXPECT_EQ(res.headers.get("Cache-Control").value_or(""), "no-store");
        } else {
            EXPECT_FALSE(res.headers.get("Cache-Control").has_value());
        }
    }
}

// Requests the server may answer on its I/O threads: only those that wait
// on nothing. A session cookie's check reads the database unless the
// user's session generation is kept in memory (SQLite, once read); the
// dashboard also needs its figures kept.
TEST_F(Routes, OnlyRequestsThatWaitOnNothingStayOnTheIOThreads) {
    const std::string forged = std::string(auth::kSessionCookieName) + "=anything";
    const std::string ann = signIn("ann@example.com").cookie;  // signing in reads her generation
    const std::string ghost = sessionFor("ghost@example.com").cookie;  // no such user: nothing kept
    struct Case { std::string method, target, cookie; bool quick; };
    auto check = [&](const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            EXPECT_EQ(router_.isNonBlocking(makeRequest(c.method, c.target, "", "", c.cookie)), c.quick)
                << c.method << " " << c.target << " " << c.cookie;
        }
    };
    check({
        {"GET", "/static/style.css", "", true},
        {"GET", "/login", "", true},
        {"GET", "/", "", true},
        {"GET", "/verify?email=a%40b.c", "quillet_csrf=x", true},
        {"GET", "//login", ghost, true},  // a redirect
        {"GET", "/nowhere", ghost, true},
        {"GET", "/static/style.css", forged, true},  // a cookie that does not verify is no session
        {"GET", "/static/style.css", ghost, false},
        {"GET", "/login", ghost, false},
        {"GET", "/login", ann, true},
        {"GET", "/dashboard", "", true},  // the redirect to /login
        {"GET", "/dashboard", ghost, false},
        {"GET", "/dashboard", ann, false},  // her figures are not read yet
        {"POST", "/login", "", false},
        {"POST", "/verify", "", false},
        {"POST", "/test-connection", "", false},
    });
    Browser b{ann, ""};
    ASSERT_EQ(get("/dashboard", &b).status, 200);
    check({{"GET", "/dashboard", ann, true}, {"POST", "/toggle-test-mode", ann, false}});
}

// Strangers get the small body bound wherever they post; a browser with a
// valid session gets the settings form's, except on the sign-in forms.
TEST_F(Routes, BodyBoundFollowsTheSession) {
    Browser alice = signIn("alice@example.com");
    const std::string forged = "quillet_session=" + alice.cookie.substr(alice.cookie.find('=') + 1, 20) + ".AAAA";
    struct Case {
        const char* name;
        std::string method, target, cookie;
        std::size_t want;
    };
    const Case cases[] = {
        {"stranger, settings", "POST", "/settings", "", web::kPublicBodyLimit},
        {"stranger, login", "POST", "/login", "", web::kPublicBodyLimit},
        {"stranger, unknown path", "POST", "/nowhere", "", web::kPublicBodyLimit},
        {"forged cookie, settings", "POST", "/settings", forged, web::kPublicBodyLimit},
        {"signed in, settings", "POST", "/settings", alice.cookie, http::kFormBodyLimit},
        {"signed in, connection test", "POST", "/test-connection", alice.cookie, http::kFormBodyLimit},
        {"signed in, login", "POST", "/login", alice.cookie, web::kPublicBodyLimit},
        {"signed in, verify", "POST", "/verify", alice.cookie, web::kPublicBodyLimit},
        {"signed in, resend", "POST", "/resend-otp", alice.cookie, web::kPublicBodyLimit},
    };
    EXPECT_EQ(web::kPublicBodyLimit, 16u * 1024);
    for (const Case& c : cases) {
        http::Request r = makeRequest(c.method, c.target, "", "application/x-www-form-urlencoded", c.cookie);
        EXPECT_EQ(handler_->requestBodyLimit(r), c.want) << c.name;
    }
}

TEST_F(Routes, LogoutWithoutSessionSetsNoCookie) {
    auto res = get("/logout");
    EXPECT_EQ(res.status, 303);
    EXPECT_TRUE(res.headers.values("Set-Cookie").empty());
}

TEST_F(Routes, StaticFilesComeFromWebStatic) {
    auto css = get("/static/style.css");
    ASSERT_EQ(css.status, 200);
    EXPECT_EQ(css.headers.get("Content-Type").value_or("").rfind("text/css", 0), 0u);
    EXPECT_EQ(get("/static/settings.js").status, 200);
    EXPECT_EQ(get("/static/missing.css").status, 404);
    // The directory itself is listed (there is no index.html).
    EXPECT_EQ(get("/static/").status, 200);
}

}  // namespace
}  // namespace quillet::test

namespace quillet::test {
namespace {

TEST(ClientAddress, ForwardedForCountsOnlyBehindTrustedProxies) {
    struct Case {
        const char* name;
        std::string peer;
        std::vector<std::string> forwarded;  // X-Forwarded-For header values
        std::vector<std::string> trusted;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"no proxy configured: the header is ignored", "203.0.113.7:5000", {"198.51.100.1"}, {}, "203.0.113.7"},
        {"untrusted peer: the header is ignored", "203.0.113.7:5000", {"198.51.100.1"}, {"127.0.0.1"}, "203.0.113.7"},
        {"trusted proxy: the address it appended", "127.0.0.1:5000", {"198.51.100.1"}, {"127.0.0.1"},
         "198.51.100.1"},
        {"a client's own entry on the left is not believed", "127.0.0.1:5000", {"6.6.6.6, 198.51.100.1"},
         {"127.0.0.1"}, "198.51.100.1"},
        {"two proxies: read from the right past both", "127.0.0.1:5000", {"6.6.6.6, 198.51.100.1, 10.0.0.2"},
         {"127.0.0.1", "10.0.0.2"}, "198.51.100.1"},
        {"several header lines count as one list", "127.0.0.1:5000", {"6.6.6.6", "198.51.100.1"}, {"127.0.0.1"},
         "198.51.100.1"},
        {"trusted proxy without the header", "127.0.0.1:5000", {}, {"127.0.0.1"}, "127.0.0.1"},
        {"IPv6 peer written another way", "[::1]:5000", {"2001:db8::1"}, {"0:0:0:0:0:0:0:1"}, "2001:db8::1"},
        {"an entry with a port is its address", "127.0.0.1:5000", {"198.51.100.1:5678"}, {"127.0.0.1"},
         "198.51.100.1"},
        {"a bracketed IPv6 entry with a port", "127.0.0.1:5000", {"[2001:DB8::1]:443"}, {"127.0.0.1"},
         "2001:db8::1"},
        {"a proxy's entry with a port is still the proxy", "127.0.0.1:5000", {"198.51.100.1, 10.0.0.2:8080"},
         {"127.0.0.1", "10.0.0.2"}, "198.51.100.1"},
    };
    for (const Case& c : cases) {
        http::Request r;
        r.remoteAddress = c.peer;
        for (const std::string& v : c.forwarded) r.headers.add("X-Forwarded-For", v);
        EXPECT_EQ(web::clientAddress(r, c.trusted), c.want) << c.name;
    }
}

}  // namespace
}  // namespace quillet::test

namespace quillet::test {
namespace {

TEST_F(Routes, NothingFromOutsideForgesALogLine) {
    FdCapture err(2);
    get("/static/a%0A2026/01/01%2000:00:00%20GET%20/dashboard%200s%0D%1B[2J");
    // An address with a line break is refused, and its log line stays one line.
    postForm("/login", Form().add("email", "a@b.example\n2026/01/01 00:00:00 OTP sent to victim@example.com"));
    std::string log = err.text();
    std::size_t lines = 0;
    for (char c : log) lines += c == '\n';
    EXPECT_EQ(lines, 4u) << log;  // the static file, the token page, the refusal, the login post
    EXPECT_EQ(log.find("\n2026/01/01 00:00:00"), std::string::npos) << log;
    EXPECT_NE(log.find("GET /static/a\\n2026/01/01 00:00:00 GET /dashboard 0s\\r\\x1b[2J "), std::string::npos) << log;
    // (The address is logged in lower case, as every address is taken.)
    EXPECT_NE(log.find("\\n2026/01/01 00:00:00 otp sent to victim"), std::string::npos) << log;
}

}  // namespace
}  // namespace quillet::test
