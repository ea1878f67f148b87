/*
 * Checks path cleaning, route matching and middleware order by calling the router directly, with
 * no network. The fixture writes a small static directory and registers named handlers; serve
 * builds a request, runs it through the router and returns the response. Handlers put their own
 * name and the path in the body, so a test can tell which route answered. Middlewares are added by
 * single tests, and each test gets a fresh fixture, so none carry over.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "http/router.hpp"
#include "http/static_files.hpp"
#include "http/url.hpp"
#include "support/tempdir.hpp"

namespace quillet::http {
namespace {

// Parses the target as a request line would carry it, so the router sees both the decoded path and
// the raw parts.
Request makeRequest(std::string method, std::string target) {
    Request req;
    req.method = std::move(method);
    EXPECT_TRUE(parseTarget(target, req)) << target;
    return req;
}

// A trailing slash survives cleaning, but a trailing dot does not leave one: "/a/./b/." gives
// "/a/b" and "/a/./b/./" gives "/a/b/". Going up past the root stays at the root, and the result
// starts with a slash even for empty input.
TEST(CleanPath, Table) {
    struct Row { const char* in; const char* out; } rows[] = {
        {"", "/"}, {"/", "/"}, {"a/b", "/a/b"}, {"//dashboard", "/dashboard"}, {"/a//b/", "/a/b/"},
        {"/a/./b/.", "/a/b"}, {"/a/./b/./", "/a/b/"}, {"/static/../dashboard", "/dashboard"},
        {"/..", "/"}, {"/../../x/", "/x/"}, {"/static/..", "/"}, {"/a/b/../../..", "/"},
    };
    for (const auto& r : rows) EXPECT_EQ(cleanPath(r.in), r.out) << "input " << r.in;
}

// The application's route table shape: a static prefix first, then exact routes.
class RouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir.write("index.html", "<h1>static index</h1>");
        dir.write("app.css", "body{}");
        // The empty method list accepts any method, unlike the exact routes below.
        router.handlePrefix("/static/", {}, staticFileHandler(dir.path(), "/static/"));
        router.handle("/", {"GET"}, named("login"));
        router.handle("/login", {"GET", "POST"}, named("login"));
        router.handle("/dashboard", {"GET"}, named("dashboard"));
        router.handle("/process-now", {"POST"}, named("process-now"));
        // A second route for a path: methods of both count for the match.
        router.handle("/dashboard", {"DELETE"}, named("dashboard-delete"));
    }

    // name is captured by value because the handler outlives this call.
    Handler named(std::string name) {
        return [name](const Request& req, Response& res) {
            res.body = name + " " + req.path;
        };
    }

    // Starts from a fresh Response, so an expected status of 200 is the default that a handler
    // left alone.
    Response serve(std::string method, std::string target) {
        Response res;
        router.serve(makeRequest(std::move(method), std::move(target)), res);
        return res;
    }

    test::TempDir dir;
    Router router;
};

// Methods match by exact case, and HEAD is not implied by GET: "/login" refuses it. A path that
// cleaning would change is redirected before routing, whatever the method, and keeps its raw
// query. Encoded slashes are decoded before cleaning, so "/%2F%2Fevil.example" collapses to a
// single leading slash, while backslashes and spaces are escaped again in Location.
TEST_F(RouterTest, DispatchTable) {
    struct Row {
        const char* method;
        const char* target;
        int status;
        const char* body;      // exact body
        const char* location;  // nullptr: no Location header
    } rows[] = {
        {"GET", "/", 200, "login /", nullptr},
        {"POST", "/login", 200, "login /login", nullptr},
        {"GET", "/dashboard?tab=x", 200, "dashboard /dashboard", nullptr},
        {"DELETE", "/dashboard", 200, "dashboard-delete /dashboard", nullptr},
        {"HEAD", "/login", 405, "", nullptr},
        {"POST", "/", 405, "", nullptr},
        {"get", "/dashboard", 405, "", nullptr},
        {"GET", "/process-now", 405, "", nullptr},
        {"GET", "/dashboard/", 404, "404 page not found\n", nullptr},
        {"GET", "/nowhere", 404, "404 page not found\n", nullptr},
        {"GET", "/static", 404, "404 page not found\n", nullptr},
        {"GET", "//dashboard", 301, "", "/dashboard"},
        {"GET", "/static/../dashboard", 301, "", "/dashboard"},
        {"POST", "/static/%2e%2e/dashboard", 301, "", "/dashboard"},
        {"GET", "//dashboard?tab=x&y=%20", 301, "", "/dashboard?tab=x&y=%20"},
        {"GET", "/a/./b/", 301, "", "/a/b/"},
        {"GET", "/x/../a%20b", 301, "", "/a%20b"},
        // The cleaned path never leaves the server: no "//host" or "/\\host" Location.
        {"GET", "//evil.example/..", 301, "", "/"},
        {"GET", "//evil.example/../", 301, "", "/"},
        {"GET", "///evil.example/", 301, "", "/evil.example/"},
        {"GET", "/%2F%2Fevil.example", 301, "", "/evil.example"},
        {"GET", "/.//evil.example?q=1", 301, "", "/evil.example?q=1"},
        {"GET", "/%5C%5Cevil.example/.", 301, "", "/%5C%5Cevil.example"},
        {"GET", "http://h//evil.example/..", 301, "", "/"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.method) + " " + r.target);
        Response res = serve(r.method, r.target);
        EXPECT_EQ(res.status, r.status);
        EXPECT_EQ(res.body, r.body);
        // Compares optionals, so a row with nullptr fails if a Location header appears at all.
        EXPECT_EQ(res.headers.get("Location"), r.location ? std::optional<std::string>(r.location) : std::nullopt);
        if (r.status == 404) {
            EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(res.headers.get("X-Content-Type-Options"), "nosniff");
        }
    }
    EXPECT_EQ(serve("POST", "/").headers.get("Allow"), "GET");
    // The two routes of "/dashboard" are merged in order of registration; naming just the first
    // one's GET would be wrong for DELETE.
    EXPECT_EQ(serve("PUT", "/dashboard").headers.get("Allow"), "GET, DELETE");
}

TEST_F(RouterTest, StaticPrefixServesAnyMethod) {
    for (const char* method : {"GET", "POST", "HEAD"}) {
        Response index = serve(method, "/static/");
        EXPECT_EQ(index.status, 200) << method;
        // The handler leaves a path in filePath rather than the content in body, so the file's
        // name is what can be checked here.
        EXPECT_EQ(std::filesystem::path(index.filePath).filename(), "index.html") << method;
        Response css = serve(method, "/static/app.css");
        EXPECT_EQ(css.status, 200) << method;
        EXPECT_EQ(css.headers.get("Content-Type"), "text/css; charset=utf-8");
    }
}

TEST_F(RouterTest, MiddlewaresWrapRoutedRequestsOutermostFirst) {
    std::vector<std::string> trace;
    // Builds a middleware that records its name on the way in, and its name with the status on the
    // way out. The status is read after next returns, so it shows what the inner handler set.
    auto mark = [&trace](std::string name) {
        return [&trace, name](Handler next) -> Handler {
            return [&trace, name, next](const Request& req, Response& res) {
                trace.push_back(name + ">");
                next(req, res);
                trace.push_back("<" + name + " " + std::to_string(res.status));
            };
        };
    };
    // The routes were registered in SetUp, before these calls, and are wrapped all the same. The
    // first one added becomes the outermost.
    router.use(mark("log"));
    router.use(mark("auth"));

    serve("GET", "/dashboard");
    EXPECT_EQ(trace, (std::vector<std::string>{"log>", "auth>", "<auth 200", "<log 200"}));

    trace.clear();
    serve("GET", "/static/missing.css");  // routed, even though the file is absent
    EXPECT_EQ(trace, (std::vector<std::string>{"log>", "auth>", "<auth 404", "<log 404"}));

    // Unrouted answers pass no middleware.
    trace.clear();
    // One request for each way of missing a route: unknown path, wrong method, redirect to the
    // cleaned path, and a prefix without its slash.
    for (auto [m, t] : {std::pair{"GET", "/nowhere"}, {"HEAD", "/login"}, {"GET", "//login"}, {"GET", "/static"}}) {
        serve(m, t);
    }
    EXPECT_TRUE(trace.empty());
}

TEST_F(RouterTest, MiddlewareCanAnswerWithoutCallingNext) {
    bool reached = false;
    // The handler would set reached and a body; the middleware answers "/guarded" itself and does
    // not call next, so neither may happen.
    router.handle("/guarded", {"POST"}, [&](const Request&, Response& res) { reached = true; res.body = "x"; });
    router.use([](Handler next) -> Handler {
        return [next](const Request& req, Response& res) {
            if (req.path == "/guarded") return res.redirect("/login");
            next(req, res);
        };
    });
    Response res = serve("POST", "/guarded");
    EXPECT_FALSE(reached);
    EXPECT_EQ(res.status, 303);
    EXPECT_EQ(res.headers.get("Location"), "/login");
}

}  // namespace
}  // namespace quillet::http
