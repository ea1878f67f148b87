/*
 * Runs the web handler inside the test process: requests are built as structs and handed to the
 * router, so no HTTP connection is made. The constructor opens the database and sets up the
 * sessions, then useAuthOptions builds the auth service, handler and router on top of them and may
 * be called again to replace those three. The request helpers lead to one request(), which adds
 * the form token, serves the request and keeps the cookies in the Browser, so a Browser passed
 * from call to call acts as one visitor. FdCapture is separate and redirects a file descriptor to
 * a temporary file while it lives.
 */
#include "web_fixture.hpp"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "db/otp_store.hpp"
#include "http/url.hpp"
#include "support/process.hpp"

namespace quillet::test {

// The separator depends on whether anything has been written yet, which works because each pair
// writes at least its equals sign.
std::string Form::urlencoded() const {
    std::string out;
    for (const auto& [k, v] : fields) {
        if (!out.empty()) out += '&';
        out += http::queryEscape(k) + "=" + http::queryEscape(v);
    }
    return out;
}

// Names and values go in unescaped, so a value must not contain the boundary line nor a name a
// quote. Without fields only the closing line is left.
std::string Form::multipart(const std::string& boundary) const {
    std::string out;
    for (const auto& [k, v] : fields) {
        out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    }
    out += "--" + boundary + "--\r\n";
    return out;
}

WebFixture::WebFixture() : WebFixture(std::string(), std::string()) {}

WebFixture::WebFixture(const std::string& path, const std::string& url) {
    cfg_.Server.Host = "127.0.0.1";
    cfg_.Server.Port = 8080;
    cfg_.Server.SessionSecret = kSecret;
    cfg_.IMAPDefaults = config::IMAPConfig{"imap.defaults.test", 993, true, 10, 5};

    // Only when both are empty does the fixture use a file in its own directory. Otherwise the two
    // are passed on as given, so a test with a URL leaves the path empty.
    auto database = db::Database::open(path.empty() && url.empty() ? dir_.file("quillet.db") : path, url, kSecret);
    if (!database) throw std::runtime_error(database.error().message());
    db_ = std::move(*database);

    sessions_ = auth::NewSessionManager(kSecret);
    // Both callbacks hold this and read db_ when they are called, so the fixture must outlive
    // their use. A failed read is passed on as an error and not as an empty row.
    sessions_->setGenerations({[this](const std::string& e) -> Result<auth::SessionRow> {
                                   auto k = db_->getUserKey(e);
                                   if (!k) return std::unexpected(std::move(k.error()));
                                   return auth::SessionRow{k->SessionGeneration, k->SessionKey, k->CreatedAt};
                               },
                               [this](const std::string& e) { return db_->bumpSessionGeneration(e); }});
    // Nothing listens on this port: the mail fails at once and is only
    // logged, while the code (always kCode) stays stored.
    useAuthOptions({});
}

// The database and the session manager are left as they are, so users and cookies from before a
// second call remain. Port 0 asks for a free one.
void WebFixture::useAuthOptions(auth::AuthOptions opts, int smtpPort) {
    auto smtp = auth::NewSMTPSender(auth::SMTPConfig{"127.0.0.1", smtpPort != 0 ? smtpPort : freePort(),
                                                     "mailer@quillet.test", "s3cret-pass", "mailer@quillet.test"});
    // Replaces any random source the caller put in opts. Constant bytes make the sign-in code the
    // same in every run, which is what lets signIn use kCode.
    opts.random = [](unsigned char* buf, std::size_t len) {
        std::memset(buf, 7, len);
        return true;
    };
    auth_ = auth::NewAuthService(smtp, sessions_, db::NewDatabaseOTPStore(*db_), opts);

    // The routes of an earlier call lead to the handler that is replaced below, so the router
    // starts empty again.
    router_ = http::Router();
    auto h = web::NewHandler(*auth_, *db_, cfg_, [this] { ++processNowCalls_; });
    if (!h) throw std::runtime_error(h.error().message());
    handler_ = std::move(*h);
    handler_->RegisterRoutes(router_);
    router_.use(web::loggingMiddleware);
    router_.use(web::authMiddleware(*auth_));
    router_.use(web::securityMiddleware(*auth_, cfg_));
}

http::Request WebFixture::makeRequest(const std::string& method, const std::string& target, const std::string& body,
                                      const std::string& contentType, const std::string& cookie) {
    http::Request r;
    r.method = method;
    r.target = target;
    std::size_t q = target.find('?');
    // Without a question mark q is npos, and substr then takes the whole target. "/verify?email=x"
    // splits into "/verify" and "email=x".
    r.rawPath = target.substr(0, q);
    // A path that cannot be unescaped is kept raw, so a test can still send it.
    r.path = http::pathUnescape(r.rawPath).value_or(r.rawPath);
    if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
    r.headers.set("Host", "127.0.0.1:8080");
    if (!contentType.empty()) r.headers.set("Content-Type", contentType);
    if (!cookie.empty()) r.headers.set("Cookie", cookie);
    r.body = body;
    r.remoteAddress = "127.0.0.1:40000";
    return r;
}

// With neither cookie the result is empty, and makeRequest then sends no Cookie header.
std::string Browser::header() const {
    if (cookie.empty()) return preSession;
    if (preSession.empty()) return cookie;
    return cookie + "; " + preSession;
}

// Loading the page may also store a new pre-session cookie in b, so the token belongs to what b
// sends next. This is a GET, for which request() adds no token, so the two do not call each other
// without end.
std::string WebFixture::tokenFor(Browser& b) {
    http::Response page = request("GET", "/login", "", "", &b, {});
    const std::string marker = "name=\"csrf_token\" value=\"";
    auto at = page.body.find(marker);
    if (at == std::string::npos) return {};
    at += marker.size();
    return page.body.substr(at, page.body.find('"', at) - at);
}

http::Response WebFixture::request(const std::string& method, const std::string& target, const std::string& body,
                                   const std::string& contentType, Browser* b) {
    return request(method, target, body, contentType, b, {});
}

http::Response WebFixture::request(const std::string& method, const std::string& target, const std::string& body,
                                   const std::string& contentType, Browser* b,
                                   const std::function<void(http::Request&)>& edit) {
    Browser scratch;
    // A POST without a browser gets one for this single call, so that the token and the cookie it
    // came with travel together.
    if (b == nullptr && method == "POST" && autoToken_) b = &scratch;
    std::string t = target;
    // A body or target that mentions csrf_token is left alone, which lets a test send a wrong
    // token of its own.
    if (method == "POST" && autoToken_ && body.find("csrf_token") == std::string::npos &&
        t.find("csrf_token") == std::string::npos) {
        // As a page's form would: the token of the browser's current page.
        t += (t.find('?') == std::string::npos ? "?" : "&") + std::string("csrf_token=") + tokenFor(*b);
    }
    // The cookies are read only now, because tokenFor above may have changed them. The edit comes
    // after this and can override anything set here.
    http::Request r = makeRequest(method, t, body, contentType, b ? b->header() : "");
    if (edit) edit(r);
    http::Response w;
    router_.serve(r, w);
    if (b) {
        // Only the name and value are kept: "quillet_csrf=abc; Path=/" is stored as
        // "quillet_csrf=abc". Max-Age=0 empties the slot, and a cookie of any other name goes to
        // the session slot.
        for (const std::string& sc : w.headers.values("Set-Cookie")) {
            std::string pair = sc.substr(0, sc.find(';'));
            bool expired = sc.find("Max-Age=0") != std::string::npos;
            std::string& slot = pair.starts_with("quillet_csrf=") ? b->preSession : b->cookie;
            slot = expired ? "" : pair;
        }
    }
    return w;
}

http::Response WebFixture::get(const std::string& target, Browser* b) { return request("GET", target, "", "", b); }

http::Response WebFixture::post(const std::string& target, const std::string& body, const std::string& contentType,
                                Browser* b) {
    return request("POST", target, body, contentType, b);
}

http::Response WebFixture::postForm(const std::string& target, const Form& f, Browser* b) {
    return post(target, f.urlencoded(), "application/x-www-form-urlencoded", b);
}

http::Response WebFixture::postMultipart(const std::string& target, const Form& f, Browser* b) {
    const std::string boundary = "----quilletTestBoundary7MA4YWxk";
    return post(target, f.multipart(boundary), "multipart/form-data; boundary=" + boundary, b);
}

// The same Browser goes through both steps, as the cookies of the first are sent with the second.
// The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
Browser WebFixture::signIn(const std::string& email) {
    Browser b;
    auto login = postForm("/login", Form().add("email", email), &b);
    EXPECT_EQ(login.status, 303) << login.body;
    auto verify = postForm("/verify?email=" + http::queryEscape(email), Form().add("otp", kCode), &b);
    EXPECT_EQ(verify.status, 303) << verify.body;
    EXPECT_EQ(verify.headers.get("Location").value_or(""), "/dashboard");
    EXPECT_FALSE(b.cookie.empty());
    return b;
}

Browser WebFixture::sessionFor(const std::string& email) {
    // Signed as a session would be, for a user who may no longer exist.
    auto value = sessions_->encode(
        {{"user_email", email}, {"logged_in", true}, {"generation", std::string("0")}}, Time::now());
    EXPECT_TRUE(value.has_value());
    Browser b;
    // Written as request() would have stored it, name and value without attributes.
    b.cookie = "quillet_session=" + value.value_or("");
    return b;
}

db::User WebFixture::user(const std::string& email) {
    auto u = db_->GetUserByEmail(email);
    if (!u) throw std::runtime_error("no user " + email);
    return *u;
}

FdCapture::FdCapture(int fd) : fd_(fd) {
    char tmpl[] = "/tmp/quillet-web-capture-XXXXXX";
    int f = ::mkstemp(tmpl);
    path_ = tmpl;
    // What was printed earlier may still be buffered, so it is flushed to the old target before
    // the descriptor is switched.
    std::fflush(fd == 1 ? stdout : stderr);
    saved_ = ::dup(fd);
    ::dup2(f, fd);
    ::close(f);
}

FdCapture::~FdCapture() {
    // The flush comes first so that captured text goes to the file and does not appear on the
    // restored output.
    std::fflush(fd_ == 1 ? stdout : stderr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    ::unlink(path_.c_str());
}

std::string FdCapture::text() {
    // Without the flush, text still in the buffer would be missing. Reading by path leaves the
    // capture running.
    std::fflush(fd_ == 1 ? stdout : stderr);
    return readFile(path_);
}

}  // namespace quillet::test
