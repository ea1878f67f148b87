/*
 * Checks response heads without opening a socket. One table pairs a Response and its HeadContext
 * with a recipe for the same message in Boost.Beast; writeResponseHead produces one head, Beast's
 * serializer the other, and the two must match byte for byte. The same pass checks the returned
 * outcome: whether the connection stays open and how many body bytes are to follow. A second table
 * gives sendableHead statuses and fields at and beyond its limits; the first table requires that
 * same check to pass before a head is written.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/response_head.hpp"
#include "http/server.hpp"

namespace quillet::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Fields = std::vector<std::pair<std::string, std::string>>;

// A fixed date keeps the heads comparable byte for byte: the context and the expected fields both
// take it from here.
constexpr std::string_view kDate = "Mon, 04 Jan 2027 22:49:16 GMT";

// Fields are added in the given order and repeated names are kept, which the row with two
// Set-Cookie fields depends on. The vector comes by value so that its strings can be moved out
// even when the caller passes an entry of a const table.
Response response(int status, Fields fields, std::string body = {}) {
    Response r;
    r.status = status;
    for (auto& [name, value] : fields) r.headers.add(std::move(name), std::move(value));
    r.body = std::move(body);
    return r;
}

// The body stays empty and the length is carried by fileLength; the rows give the same number
// again as the context's bodyLength, with bodyInMemory false.
Response file(std::uint64_t length) {
    Response r;
    r.headers.add("Content-Type", "text/css; charset=utf-8");
    r.filePath = "/srv/style.css";
    r.fileLength = length;
    return r;
}

// The head Beast's serializer writes for a message.
template <class Body>
std::string beastHead(bhttp::response<Body>& m) {
    bhttp::response_serializer<Body> sr{m};
    // Split mode hands out the header apart from the body, so the loop can stop at
    // is_header_done() with no body bytes in out.
    sr.split(true);
    std::string out;
    beast::error_code ec;
    while (!sr.is_header_done() && !ec) {
        sr.next(ec, [&](beast::error_code&, const auto& buffers) {
            for (auto b : beast::buffers_range_ref(buffers)) out.append(static_cast<const char*>(b.data()), b.size());
            // next() offers the same buffers again until they are consumed; without this the loop
            // would append the head over and over.
            sr.consume(beast::buffer_bytes(buffers));
        });
    }
    EXPECT_FALSE(ec) << ec.message();
    return out;
}

enum class Framing {
    Body,    // Beast frames Response::body (prepare_payload)
    Length,  // a body of bodyLength bytes sent from elsewhere (a file)
    None,    // a status without a body: no Content-Length
};

struct Row {
    std::string name;
    Response response;
    HeadContext context;
    // The same answer built with Beast: these fields in this order, then
    // its framing, then "Connection: close" unless it stays open.
    Fields beastFields;
    Framing framing;
    // Empty means that no guess is expected: the handler gave a type, or there is no body to guess
    // from.
    std::string sniffedType;  // a Content-Type the server guesses, after the length
    bool keepAlive;
    // Can differ from Content-Length: for HEAD the sign-in page's head announces 37 bytes while 0
    // are to be sent.
    std::uint64_t bodyToSend;
    Fields last = {};  // after all that
};

// Each row's head, byte for byte what Beast's serializer writes for the
// same message, and what it tells the connection.
TEST(ResponseHead, BytesAsBeastSerializesThem) {
    const HeadContext open{.bodyLength = 0, .bodyInMemory = true, .date = kDate};
    // The defaults describe an HTTP/1.1 request, not HEAD, whose connection may stay open and
    // whose body is in memory; a row spells out just the arguments up to the last one it changes.
    auto with = [&](std::uint64_t length, bool keepAlive = true, bool http10 = false, bool inMemory = true,
                    bool head = false) {
        HeadContext c = open;
        c.headRequest = head;
        c.bodyLength = length;
        c.keepAlive = keepAlive;
        c.http10 = http10;
        c.bodyInMemory = inMemory;
        return c;
    };
    const std::string page = "<!DOCTYPE html><title>Sign in</title>";
    const Fields html = {{"Content-Type", "text/html; charset=utf-8"}};
    const Fields plain = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
    const Fields date = {{"Date", std::string(kDate)}};
    auto plus = [](Fields a, const Fields& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Lengths written as plain numbers count the whole body: "404 page not found\n" is 19 bytes
    // and the 413 text 29, newline included. The file of 10'000'000'000 bytes does not fit in 32
    // bits, so a length narrowed on the way would show up in Content-Length or in bodyToSend.
    std::vector<Row> rows = {
        {"a page, kept open", response(200, html, page), with(page.size()), plus(html, date), Framing::Body, "", true,
         page.size()},
        {"a page to HEAD: the same head, no body", response(200, html, page),
         with(page.size(), true, false, true, true), plus(html, date), Framing::Body, "", true, 0},
        {"HEAD of an error, closing", response(404, plain, "404 page not found\n"), with(19, false, false, true, true),
         plus(plain, date), Framing::Body, "", false, 0},
        {"a page, closing", response(200, html, page), with(page.size(), false), plus(html, date), Framing::Body, "",
         false, page.size()},
        {"an empty 200", response(200, {}), with(0), date, Framing::Body, "", true, 0},
        {"text without a type: guessed", response(200, {}, "hello"), with(5), date, Framing::Body,
         "text/plain; charset=utf-8", true, 5},
        {"markup without a type: guessed", response(200, {}, "<html><p>x"), with(10), date, Framing::Body,
         "text/html; charset=utf-8", true, 10},
        {"a redirect with an empty body", response(303, {{"Location", "/login"}}), with(0),
         plus({{"Location", "/login"}}, date), Framing::Body, "", true, 0},
        {"an error text, closing", response(413, plain, "413 Request Entity Too Large\n"), with(29, false),
         plus(plain, date), Framing::Body, "", false, 29},
        {"204: no length", response(204, {{"X-A", "1"}}), with(0), plus({{"X-A", "1"}}, date), Framing::None, "",
         true, 0},
        {"304: no length, none of the handler's", response(304, {{"ETag", "\"x\""}, {"Content-Length", "99"}}),
         with(0), plus({{"ETag", "\"x\""}}, date), Framing::None, "", true, 0},
        {"101: no length", response(101, {{"Upgrade", "x"}}), with(0), plus({{"Upgrade", "x"}}, date),
         Framing::None, "", true, 0},
        {"a status without a reason", response(299, {}, "x"), with(1), date, Framing::Body,
         "text/plain; charset=utf-8", true, 1},
        {"HTTP/1.0, kept open: said", response(200, html, page), with(page.size(), true, true), plus(html, date),
         Framing::Body, "", true, page.size(), {{"Connection", "keep-alive"}}},
        {"HTTP/1.0, closing", response(200, html, page), with(page.size(), false, true), plus(html, date),
         Framing::Body, "", false, page.size()},
        {"the handler closes", response(200, plus(html, {{"Connection", "close"}}), page), with(page.size()),
         plus(html, date), Framing::Body, "", false, page.size()},
        {"the handler's framing fields are the server's",
         response(200, plus(html, {{"Transfer-Encoding", "chunked"}, {"Content-Length", "1"}, {"Connection", "x"}}),
                  page),
         with(page.size()), plus(html, date), Framing::Body, "", true, page.size()},
        {"the handler's own Date", response(200, {{"Date", "Sun, 06 Nov 1994 08:49:37 GMT"}}, "x"), with(1),
         {{"Date", "Sun, 06 Nov 1994 08:49:37 GMT"}}, Framing::Body, "text/plain; charset=utf-8", true, 1},
        {"extra fields in the handler's order",
         response(200, {{"Cache-Control", "no-store"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"x-lower", ""}},
                  page),
         with(page.size()),
         plus({{"Cache-Control", "no-store"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"x-lower", ""}}, date),
         Framing::Body, "text/html; charset=utf-8", true, page.size()},
        {"a file: its length, no guess", file(10'000'000'000ull), with(10'000'000'000ull, true, false, false),
         plus({{"Content-Type", "text/css; charset=utf-8"}}, date), Framing::Length, "", true, 10'000'000'000ull},
        {"an empty file", file(0), with(0, true, false, false), plus({{"Content-Type", "text/css; charset=utf-8"}}, date),
         Framing::Length, "", true, 0},
    };
    for (Row& row : rows) {
        ASSERT_TRUE(sendableHead(row.response)) << row.name;
        // Starts non-empty because the head must replace what the string held, not be appended to
        // it.
        std::string got = "left over";
        const HeadOutcome outcome = writeResponseHead(row.response, row.context, got);

        bhttp::response<bhttp::string_body> m;
        // Holds for the HTTP/1.0 rows too: their expected status line still says HTTP/1.1, and the
        // Connection field alone carries the difference.
        m.version(11);
        m.result(static_cast<unsigned>(row.response.status));
        // insert() keeps repeated names, where set() would leave just the last Set-Cookie.
        for (const auto& [name, value] : row.beastFields) m.insert(name, value);
        // Framing::None touches neither call: prepare_payload() would write "Content-Length: 0"
        // for an empty body, as the empty 200 expects but a 204 or 304 does not.
        if (row.framing == Framing::Body) {
            m.body() = row.response.body;
            m.prepare_payload();
        } else if (row.framing == Framing::Length) {
            m.content_length(row.context.bodyLength);
        }
        // Has to follow the framing step, since Beast writes new fields in the order of insertion
        // and the guessed type is expected behind Content-Length.
        if (!row.sniffedType.empty()) m.insert(bhttp::field::content_type, row.sniffedType);
        // At version 11 this writes "Connection: close". Staying open needs no field there, so the
        // HTTP/1.0 row adds its keep-alive through last.
        if (!row.keepAlive) m.keep_alive(false);
        for (const auto& [name, value] : row.last) m.insert(name, value);

        EXPECT_EQ(got, beastHead(m)) << row.name;
        EXPECT_EQ(outcome.keepAlive, row.keepAlive) << row.name;
        EXPECT_EQ(outcome.bodyToSend, row.bodyToSend) << row.name;
    }
}

// What would split the answer or cannot be stored in Beast's fields is not
// sent: the server answers 500 instead.
TEST(ResponseHead, UnsendableHeads) {
    // Exactly at the limit, so one more character, in a value or in a name, is the shortest input
    // that must be refused.
    const std::string longest(kMaxFieldLength, 'v');
    struct Case {
        std::string name;
        int status;
        Fields fields;
        bool sendable;
    };
    // The NUL case passes the length 3, because a string built from the bare literal would end at
    // the NUL and hold just "a". The status rows mark the upper edge: 999 still has the three
    // digits of a status line, 1000 does not.
    const std::vector<Case> cases = {
        {"plain", 200, {{"X-A", "b c"}}, true},
        {"the longest value", 200, {{"X-A", longest}}, true},
        {"a value too long", 200, {{"X-A", longest + "v"}}, false},
        {"a name too long", 200, {{longest + "n", "v"}}, false},
        {"line feed in a value", 303, {{"Location", "/a\nSet-Cookie: s=1"}}, false},
        {"carriage return in a value", 200, {{"X-A", "a\rb"}}, false},
        {"NUL in a value", 200, {{"X-A", std::string("a\0b", 3)}}, false},
        {"empty name", 200, {{"", "v"}}, false},
        {"colon in a name", 200, {{"X:A", "v"}}, false},
        {"blank in a name", 200, {{"X A", "v"}}, false},
        {"status of four digits", 1000, {}, false},
        {"negative status", -1, {}, false},
        {"status 999", 999, {}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(sendableHead(response(c.status, c.fields)), c.sendable) << c.name;
}

}  // namespace
}  // namespace quillet::http
