/*
 * Runs the static file handler against a small directory tree, calling it directly with a Request
 * and inspecting the Response, so no socket is involved. SetUp writes the files, adds symbolic
 * links, fixes two modification times and then builds the handler; get() parses a target into a
 * request and passes it through that handler. For a file, the tests look at the path, offset and
 * length recorded in the response; for listings and refusals they look at the body. The last test
 * calls the content type and date functions on their own.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/time.hpp"
#include "http/static_files.hpp"
#include "http/url.hpp"
#include "support/tempdir.hpp"

namespace quillet::http {
namespace {
namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so a file added by one test, such as
// empty.txt in the range test, is not seen by another.
class StaticFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The root lies one level below the temporary directory, which leaves room for secret.txt
        // beside it: a real file that exists but must not be reachable.
        root = tmp.path() / "static";
        fs::create_directories(root / "sub");
        fs::create_directories(root / "empty");
        write("style.css", "body { color: red }");
        write("notes", "plain words\n");
        // The length must be given because the literal starts with a NUL; without it the string
        // would be empty. Four control bytes, a space and six letters make 11.
        write("blob", std::string("\x00\x01\x02\x03 binary", 11));
        // With no extension and two leading spaces, this name yields text/html only if the content
        // is sniffed past the white space.
        write("page", "  <!DOCTYPE html><html></html>");
        write("a&b<c>.txt", "x");
        write("sub/index.html", "<p>sub index</p>");
        std::string big;
        for (int i = 0; i < 1000; ++i) big.push_back(static_cast<char>('a' + i % 26));
        write("big.txt", big);
        tmp.write("secret.txt", "outside");
        // Two links lead out of the root, one to a file and one to the parent directory, while
        // inside-link.txt stays within it and must still be served.
        fs::create_symlink(tmp.path() / "secret.txt", root / "escape.txt");
        fs::create_symlink(tmp.path(), root / "escape-dir");
        fs::create_symlink(root / "notes", root / "inside-link.txt");
        // A fixed modification time makes the date tests exact.
        for (const char* f : {"big.txt", "style.css"}) {
            // The second entry is the modification time. Zero nanoseconds let it match an HTTP
            // date, which has whole seconds. This has to follow the writes, which would set the
            // current time again.
            struct timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
            ::utimensat(AT_FDCWD, (root / f).c_str(), times, 0);
        }
        handler = staticFileHandler(root, "/static/");
    }

    void write(const std::string& name, const std::string& content) { tmp.write("static/" + name, content); }

    // A fatal ASSERT needs a function returning void, so a target that fails to parse is only
    // recorded here and the handler still runs.
    Response get(std::string target, std::initializer_list<std::pair<const char*, std::string>> headers = {},
                 std::string method = "GET") {
        Request req;
        req.method = std::move(method);
        EXPECT_TRUE(parseTarget(target, req));
        for (const auto& [k, v] : headers) req.headers.add(k, v);
        Response res;
        handler(req, res);
        return res;
    }

    static constexpr std::int64_t kMtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
    test::TempDir tmp;
    fs::path root;
    Handler handler;
};

TEST_F(StaticFilesTest, ContentTypeByExtensionThenContent) {
    struct Row { const char* target; const char* type; } rows[] = {
        {"/static/style.css", "text/css; charset=utf-8"},
        {"/static/notes", "text/plain; charset=utf-8"},
        {"/static/blob", "application/octet-stream"},
        {"/static/page", "text/html; charset=utf-8"},
        {"/static/inside-link.txt", "text/plain; charset=utf-8"},
        {"/static/sub/", "text/html; charset=utf-8"},
    };
    for (const auto& r : rows) {
        Response res = get(r.target);
        EXPECT_EQ(res.status, 200) << r.target;
        EXPECT_EQ(res.headers.get("Content-Type"), r.type) << r.target;
    }
    Response css = get("/static/style.css");
    // The handler reports the resolved path, so the expected one is made canonical too; a
    // temporary directory may itself be reached through a link.
    EXPECT_EQ(fs::path(css.filePath), fs::canonical(root / "style.css"));
    EXPECT_EQ(css.fileOffset, 0u);
    EXPECT_EQ(css.fileLength, 19u);
    EXPECT_EQ(css.headers.get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
}

TEST_F(StaticFilesTest, IfModifiedSince) {
    // The file counts as unchanged when its time is equal to or earlier than the header's, so one
    // second less (22:13:19) gives 200. All three HTTP date forms are read, and an unreadable date
    // is ignored.
    struct Row { const char* ims; int status; } rows[] = {
        {"Tue, 14 Nov 2023 22:13:20 GMT", 304},
        {"Wed, 15 Nov 2023 00:00:00 GMT", 304},
        {"Tue, 14 Nov 2023 22:13:19 GMT", 200},
        {"Tuesday, 14-Nov-23 22:13:20 GMT", 304},
        {"Tue Nov 14 22:13:20 2023", 304},
        {"not a date", 200},
    };
    for (const auto& r : rows) {
        Response res = get("/static/style.css", {{"If-Modified-Since", r.ims}});
        EXPECT_EQ(res.status, r.status) << r.ims;
        if (r.status == 304) {
            EXPECT_TRUE(res.filePath.empty());
            EXPECT_FALSE(res.headers.has("Content-Type"));
        }
    }
    // Only reads are conditional on it.
    EXPECT_EQ(get("/static/style.css", {{"If-Modified-Since", "Wed, 15 Nov 2023 00:00:00 GMT"}}, "POST").status, 200);
}

TEST_F(StaticFilesTest, Ranges) {
    // Both ends of a range are inclusive, so 10-19 is 10 bytes. A suffix counts from the end (1000
    // - 5 = 995), and an end past the file is cut to 999. Offset and length are not compared in
    // the 416 rows.
    struct Row {
        const char* range;
        int status;
        std::uint64_t offset, length;
        const char* contentRange;
    } rows[] = {
        {"bytes=10-19", 206, 10, 10, "bytes 10-19/1000"},
        {"bytes=995-", 206, 995, 5, "bytes 995-999/1000"},
        {"bytes=-5", 206, 995, 5, "bytes 995-999/1000"},
        {"bytes=990-5000", 206, 990, 10, "bytes 990-999/1000"},
        {"bytes=0-0,5-6", 200, 0, 1000, nullptr},  // several ranges: the whole file
        {"bytes=1000-", 416, 0, 0, "bytes */1000"},
        {"bytes=-0", 416, 0, 0, "bytes */1000"},
        {"bytes=9-3", 416, 0, 0, "bytes */1000"},
        {"items=1-2", 416, 0, 0, "bytes */1000"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.range);
        Response res = get("/static/big.txt", {{"Range", r.range}});
        EXPECT_EQ(res.status, r.status);
        // A null contentRange requires the header to be absent, not merely empty.
        EXPECT_EQ(res.headers.get("Content-Range"),
                  r.contentRange ? std::optional<std::string>(r.contentRange) : std::nullopt);
        if (r.status == 416) {
            EXPECT_TRUE(res.filePath.empty());
        } else {
            EXPECT_EQ(res.fileOffset, r.offset);
            EXPECT_EQ(res.fileLength, r.length);
        }
    }
    // Offset 0 is already at the end of an empty file, the position that gives 416 for bytes=1000-
    // above, yet here the answer is an ordinary 200 of length 0.
    write("empty.txt", "");
    Response empty = get("/static/empty.txt", {{"Range", "bytes=0-"}});
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.fileLength, 0u);
    EXPECT_FALSE(empty.filePath.empty());
    // The range holds only while the If-Range date matches the file's time; an older date yields
    // the whole file.
    EXPECT_EQ(get("/static/big.txt", {{"Range", "bytes=1-2"}, {"If-Range", "Tue, 14 Nov 2023 22:13:20 GMT"}}).status, 206);
    EXPECT_EQ(get("/static/big.txt", {{"Range", "bytes=1-2"}, {"If-Range", "Mon, 13 Nov 2023 00:00:00 GMT"}}).status, 200);
}

TEST_F(StaticFilesTest, NothingOutsideTheDirectory) {
    // Links, plain and escaped dot-dot, a missing name and an embedded NUL all get the same status
    // and body, so the reply does not tell a forbidden file from an absent one.
    for (const char* target : {"/static/escape.txt", "/static/escape-dir/secret.txt", "/static/escape-dir/",
                               "/static/../secret.txt", "/static/%2e%2e/secret.txt", "/static/sub/../../secret.txt",
                               "/static/missing.css", "/static/a%00b"}) {
        Response res = get(target);
        EXPECT_EQ(res.status, 404) << target;
        EXPECT_EQ(res.body, "404 page not found\n") << target;
        EXPECT_TRUE(res.filePath.empty()) << target;
    }
    // An escaped form that does not itself start with the prefix is refused.
    Request req;
    req.method = "GET";
    ASSERT_TRUE(parseTarget("/%73tatic/style.css", req));
    // Proves that %73 was decoded to s, so the 404 below cannot come from a decoded path that
    // lacks the prefix.
    ASSERT_EQ(req.path, "/static/style.css");
    Response res;
    handler(req, res);
    EXPECT_EQ(res.status, 404);
}

TEST_F(StaticFilesTest, DirectoriesGetIndexOrEscapedListing) {
    Response sub = get("/static/sub/");
    EXPECT_EQ(fs::path(sub.filePath).filename(), "index.html");

    Response listing = get("/static/");
    EXPECT_EQ(listing.status, 200);
    EXPECT_EQ(listing.headers.get("Content-Type"), "text/html; charset=utf-8");
    // The name is escaped twice over: in the link, angle brackets become %3C and %3E and the
    // ampersand an HTML entity; in the text, all three become entities.
    EXPECT_NE(listing.body.find("<a href=\"./a&amp;b%3Cc%3E.txt\">a&amp;b&lt;c&gt;.txt</a>"), std::string::npos)
        << listing.body;
    EXPECT_EQ(listing.body.find("<c>"), std::string::npos);
    EXPECT_NE(listing.body.find("<a href=\"./sub/\">sub/</a>"), std::string::npos);
    EXPECT_LT(listing.body.find("big.txt"), listing.body.find("style.css"));  // sorted

    Response empty = get("/static/empty/");
    EXPECT_EQ(empty.status, 200);
    EXPECT_NE(empty.body.find("<pre>\n</pre>"), std::string::npos);

    // Locations are relative to the requested path: ../style.css seen from /static/style.css/ is
    // /static/style.css. The query string survives the added slash.
    struct Row { const char* target; const char* location; } redirects[] = {
        {"/static/sub", "sub/"},
        {"/static/sub?x=1", "sub/?x=1"},
        {"/static/style.css/", "../style.css"},
        {"/static/sub/index.html", "./"},
    };
    for (const auto& r : redirects) {
        Response res = get(r.target);
        EXPECT_EQ(res.status, 301) << r.target;
        EXPECT_EQ(res.headers.get("Location"), r.location) << r.target;
    }
}

TEST(ContentType, SniffingAndDates) {
    EXPECT_EQ(detectContentType("hello\tworld\r\n"), "text/plain; charset=utf-8");
    EXPECT_EQ(detectContentType(std::string_view("\x89PNG\r\n\x1a\n....", 12)), "image/png");
    // BASE begins with the same letter as the b tag in the next check but is not taken for HTML,
    // so matching the start of a tag name is not enough.
    EXPECT_EQ(detectContentType("<BASE href=x>"), "text/plain; charset=utf-8");
    EXPECT_EQ(detectContentType("\n <b>bold</b>"), "text/html; charset=utf-8");
    EXPECT_EQ(detectContentType(std::string_view("ab\x01", 3)), "application/octet-stream");
    EXPECT_EQ(contentTypeByExtension("APP.JS"), "text/javascript; charset=utf-8");
    EXPECT_EQ(contentTypeByExtension("noext"), "");
    EXPECT_EQ(parseHttpDate(formatHttpDate(Time(1700000000, 0, 3600))), 1700000000);
    EXPECT_EQ(parseHttpDate("Tue, 14 Nov 2023 22:13:20 GMT trailing"), std::nullopt);
}

}  // namespace
}  // namespace quillet::http
