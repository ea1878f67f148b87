/*
 * Pins down how requests are parsed and responses built, with no server or socket involved.
 * makeRequest runs a target through parseTarget and attaches a content type and body, and the
 * tests then read the path, cookies, query and form values from the result. The form tests share
 * one rule: body values come before query values, and a body that cannot be used leaves the query
 * values in place.
 */
#include <gtest/gtest.h>

#include <string>

#include "http/message.hpp"
#include "http/url.hpp"

namespace quillet::http {
namespace {

// A target that does not parse marks the test as failed but still returns the request, so a test
// that expects a parse failure calls parseTarget directly. An empty contentType adds no header at
// all.
Request makeRequest(std::string method, std::string target, std::string contentType = {}, std::string body = {}) {
    Request req;
    req.method = std::move(method);
    EXPECT_TRUE(parseTarget(target, req)) << target;
    if (!contentType.empty()) req.headers.add("Content-Type", contentType);
    req.body = std::move(body);
    return req;
}

TEST(QueryEscape, RoundTripsAndRejectsBadEscapes) {
    // The escaping works on bytes: é is two bytes in UTF-8 and becomes %C3%A9, while a space
    // becomes a plus and ~ _ . - pass unchanged.
    EXPECT_EQ(queryEscape("a b&c=d/é~_.-"), "a+b%26c%3Dd%2F%C3%A9~_.-");
    EXPECT_EQ(queryUnescape("a+b%26c%3Dd%2F%C3%A9"), "a b&c=d/é");
    EXPECT_EQ(queryUnescape("%41%62"), "Ab");
    for (const char* bad : {"%", "%4", "%zz", "a%g1"}) EXPECT_EQ(queryUnescape(bad), std::nullopt) << bad;
}

TEST(Headers, NamesIgnoreCaseAndKeepOrder) {
    Headers h;
    h.add("Set-Cookie", "a=1");
    h.add("set-cookie", "b=2");
    h.set("Content-Type", "text/plain");
    EXPECT_EQ(h.get("SET-COOKIE"), "a=1");
    EXPECT_EQ(h.values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
    // Unlike add, set replaces: the old text/plain value is gone although the name is spelled in
    // another case. After the cookies are removed below, this one entry is what remains.
    h.set("content-type", "text/html");
    EXPECT_EQ(h.values("Content-Type"), std::vector<std::string>{"text/html"});
    h.remove("SET-cookie");
    EXPECT_FALSE(h.has("Set-Cookie"));
    EXPECT_EQ(h.all().size(), 1u);
}

TEST(Request, TargetIsSplitAndDecoded) {
    // The encoded slash is decoded in path but kept in rawPath, so code that must tell %2F from a
    // real separator needs rawPath.
    Request r = makeRequest("GET", "/verify%2Fx?email=a%40b&x=1");
    EXPECT_EQ(r.path, "/verify/x");
    EXPECT_EQ(r.rawPath, "/verify%2Fx");
    EXPECT_EQ(r.rawQuery, "email=a%40b&x=1");
    EXPECT_EQ(r.target, "/verify%2Fx?email=a%40b&x=1");
    // The absolute form loses its scheme and host. The plus stays a plus in a path, whereas
    // queryUnescape turns it into a space.
    Request abs = makeRequest("GET", "http://example.org/a+b?q");
    EXPECT_EQ(abs.path, "/a+b");
    EXPECT_EQ(abs.rawQuery, "q");

    Request bad;
    EXPECT_FALSE(parseTarget("/a%zz", bad));
    EXPECT_FALSE(parseTarget("relative", bad));
}

TEST(Request, CookieFirstMatchAcrossHeaders) {
    Request r;
    r.headers.add("Cookie", "theme=dark; sid=\"abc\"; bad=x y");
    r.headers.add("Cookie", "sid=second; other=1");
    // The first sid wins over the one in the second header, and its surrounding quotes are
    // stripped.
    EXPECT_EQ(r.cookie("sid"), "abc");
    EXPECT_EQ(r.cookie("other"), "1");
    EXPECT_EQ(r.cookie("bad"), std::nullopt);  // a space is not allowed in a value
    EXPECT_EQ(r.cookie("missing"), std::nullopt);
}

TEST(Request, UrlEncodedBodyComesBeforeQuery) {
    Request r = makeRequest("POST", "/login?email=query%40x&next=%2Fd", "application/x-www-form-urlencoded",
                            "email=body%40x&email=second&code=12+34&semi=a;b&bad=%zz");
    EXPECT_EQ(r.formValue("email"), "body@x");
    // Both body values come first, in body order, then the query's; formValue returns the front of
    // this list.
    EXPECT_EQ(r.form().at("email"), (std::vector<std::string>{"body@x", "second", "query@x"}));
    EXPECT_EQ(r.formValue("code"), "12 34");
    EXPECT_EQ(r.formValue("next"), "/d");
    // A pair with a bare semicolon or a broken escape is dropped by itself; the other pairs of the
    // same body survive.
    EXPECT_EQ(r.form().count("semi"), 0u);
    EXPECT_EQ(r.form().count("bad"), 0u);
    EXPECT_EQ(r.formValue("absent"), "");
    // query() sees the URL alone, so the body's values for the same name do not leak into it.
    EXPECT_EQ(r.query().at("email"), std::vector<std::string>{"query@x"});
}

TEST(Request, BodyIgnoredWithoutFormTypeOrForGet) {
    Request get = makeRequest("GET", "/x?a=q", "application/x-www-form-urlencoded", "a=body");
    EXPECT_EQ(get.formValue("a"), "q");
    Request json = makeRequest("POST", "/x", "application/json", "a=body");
    EXPECT_EQ(json.formValue("a"), "");
    Request upper = makeRequest("POST", "/x", "Application/X-WWW-Form-Urlencoded; charset=UTF-8", "a=body");
    EXPECT_EQ(upper.formValue("a"), "body");
}

// Builds a body with the cases a parser may trip over: text before the first delimiter, a file
// part, a lower-case header name, a value with a line break inside, and a repeated field name.
std::string multipartBody(const std::string& boundary) {
    return "preamble to skip\r\n"
           "--" + boundary + "\r\n"
           "Content-Disposition: form-data; name=\"imap_host\"\r\n"
           "\r\n"
           "mail.example.org\r\n"
           "--" + boundary + "\r\n"
           "Content-Disposition: form-data; name=\"upload\"; filename=\"a.txt\"\r\n"
           "Content-Type: text/plain\r\n"
           "\r\n"
           "file content\r\n"
           "--" + boundary + "\r\n"
           "content-disposition: form-data; name=\"note\"\r\n"
           "\r\n"
           "two\r\nlines\r\n"
           "--" + boundary + "\r\n"
           "Content-Disposition: form-data; name=\"imap_host\"\r\n"
           "\r\n"
           "second\r\n"
           "--" + boundary + "--\r\n";
}

TEST(Request, MultipartFieldsFirstValueAndFilesLeftOut) {
    // The boundary is quoted in the header but bare in the body, so the quotes must be removed
    // before matching.
    Request r = makeRequest("POST", "/settings?imap_host=fromquery&q=1", "multipart/form-data; boundary=\"xYz-1\"",
                            multipartBody("xYz-1"));
    EXPECT_EQ(r.formValue("imap_host"), "mail.example.org");
    EXPECT_EQ(r.form().at("imap_host"), (std::vector<std::string>{"mail.example.org", "second", "fromquery"}));
    EXPECT_EQ(r.formValue("note"), "two\r\nlines");
    EXPECT_EQ(r.form().count("upload"), 0u);
    EXPECT_EQ(r.formValue("q"), "1");
}

TEST(Request, MalformedOrOversizedMultipartGivesOnlyQuery) {
    std::string cut = multipartBody("b");
    // The closing line "--b--\r\n" is 7 bytes; cutting 10 also takes the CRLF before it and the
    // last letter of "second". The complete fields ahead of the cut must not be returned either.
    cut.resize(cut.size() - 10);  // no closing delimiter
    Request truncated = makeRequest("POST", "/s?q=1", "multipart/form-data; boundary=b", cut);
    EXPECT_EQ(truncated.formValue("imap_host"), "");
    EXPECT_EQ(truncated.formValue("q"), "1");

    Request noBoundary = makeRequest("POST", "/s", "multipart/form-data", multipartBody("b"));
    EXPECT_EQ(noBoundary.formValue("imap_host"), "");

    // The value alone is 32 MiB plus one byte, 33554433 bytes, while the framing is well formed,
    // so size is the reason for the refusal.
    std::string big = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" + std::string((32u << 20) + 1, 'x') +
                      "\r\n--b--\r\n";
    Request oversized = makeRequest("POST", "/s?q=1", "multipart/form-data; boundary=b", std::move(big));
    EXPECT_EQ(oversized.form().count("a"), 0u);
    EXPECT_EQ(oversized.formValue("q"), "1");
}

TEST(Request, MultipartPartCountIsBounded) {
    // Repeats one field name n times, so at the limit a single list holds the 1000 values and one
    // more part makes the parse fail instead of dropping the extra.
    auto parts = [](int n, const std::string& tail) {
        std::string body;
        for (int i = 0; i < n; ++i) body += "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n" + std::to_string(i) + "\r\n";
        return body + tail + "--b--\r\n";
    };
    auto atLimit = parseMultipartForm(makeRequest("POST", "/s", "multipart/form-data; boundary=b", parts(1000, "")));
    ASSERT_TRUE(atLimit) << atLimit.error().message();
    EXPECT_EQ(atLimit->at("f").size(), 1000u);
    auto over = parseMultipartForm(makeRequest("POST", "/s", "multipart/form-data; boundary=b", parts(1001, "")));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "multipart: too many parts");

}

TEST(Response, Helpers) {
    Response r;
    r.plainError(404, "404 page not found");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8");
    // nosniff goes with the plain text type, and plainError adds the line feed at the end of the
    // body.
    EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.body, "404 page not found\n");

    Response h;
    h.html("<p>x</p>");
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.headers.get("Content-Type"), "text/html; charset=utf-8");

    Response d;
    d.redirect("/login");
    // 303 makes the browser follow with a GET, even after a POST.
    EXPECT_EQ(d.status, 303);
    EXPECT_EQ(d.headers.get("Location"), "/login");
}

}  // namespace
}  // namespace quillet::http
