/*
 * Runs a real Server on loopback sockets and checks what clients see: replies, their order, timing
 * and closed connections. The fixture fills options and router first; a test may then adjust them,
 * calls start(), which listens and runs serve() on another thread, and talks to the port through
 * Conn or test::fetch. Handlers that enter the gate stay blocked until it opens, so a test can
 * hold pool threads and connections busy at a known moment. TearDown opens the gate before it
 * shuts the server down. Parameterised fixtures repeat the tests of connection bounds and loops
 * with several I/O thread counts.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "client.hpp"
#include "http/server.hpp"
#include "http/static_files.hpp"
#include "support/tempdir.hpp"

namespace quillet::http {
namespace {

using namespace std::chrono_literals;
using test::Conn;
using Clock = std::chrono::steady_clock;

// Holds handlers until the test opens it.
class Gate {
public:
    // Counts the arrival before blocking, so that waitEntered() can see handlers that are held
    // right now. The one condition variable serves both directions, hence notify_all() for
    // arrivals as well as for opening.
    void wait() {
        std::unique_lock lock(mu_);
        ++entered_;
        cv_.notify_all();
        cv_.wait(lock, [this] { return open_; });
    }
    // The gate does not close again: a handler that arrives later passes straight through.
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    // Returns false when fewer than n handlers have arrived within the limit. The count is a
    // running total that does not drop when handlers leave, so n includes earlier arrivals in the
    // same test.
    bool waitEntered(int n, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return entered_ >= n; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
    int entered_ = 0;
};

// extra holds whole header lines, each with its own line break, since the "\r\n" appended after it
// is the blank line that ends the header. get("/a", "X: 1\r\n") thus ends in "X: 1\r\n\r\n".
std::string get(const std::string& target, const std::string& extra = {}) {
    return "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

// Declared here because a timeout test uses it ahead of its definition among the connection bound
// tests.
bool served(Conn& c);

class ServerTest : public ::testing::Test {
protected:
    // Prepares options and routes but starts nothing, which leaves a test free to change limits or
    // add routes before start().
    void SetUp() override {
        // Port 0 lets the system pick a free port, so several servers can run side by side;
        // start() reads the real one.
        options.address = "127.0.0.1:0";
        // Short limits keep the timeout tests quick. Tests in which a close must have another
        // cause raise them first.
        options.readTimeout = 400ms;
        options.writeTimeout = 400ms;
        options.idleTimeout = 300ms;
        options.ioThreads = 1;
        options.handlerThreads = 3;
        // Echoes path, raw query and peer address, which lets a test tell pipelined replies apart
        // and see that the query is passed on undecoded.
        router.handle("/hello", {"GET", "HEAD"}, [](const Request& req, Response& res) {
            res.headers.set("Content-Type", "text/plain");
            res.body = "hello " + req.path + " " + req.rawQuery + " " + req.remoteAddress;
        });
        router.handle("/echo", {"POST"}, [](const Request& req, Response& res) { res.body = req.formValue("a"); });
        router.handle("/fields", {"POST"}, [](const Request& req, Response& res) {
            for (const auto& [name, values] : req.form()) {
                for (const auto& v : values) res.body += name + "=" + v + ";";
            }
            // An end mark: a form without fields gives "|" instead of an empty body.
            res.body += "|";
        });
        router.handle("/slow", {}, [this](const Request&, Response& res) {
            gate.wait();
            res.body = "slow done";
        });
        router.handle("/throw", {}, [](const Request&, Response&) { throw std::runtime_error("boom"); });
        router.handle(
            "/quick", {"GET"},
            [](const Request& req, Response& res) {
                if (req.rawQuery == "throw") throw std::runtime_error("boom");
                // The predicate after this handler says whether a request can be answered without
                // blocking; one with X-Blocks goes to the handler pool instead.
                res.body = "quick";
            },
            [](const Request& req) { return !req.headers.has("X-Blocks"); });
        router.handle("/huge-header", {}, [](const Request&, Response& res) {
            // 70000 characters are more than a Beast field value can hold, so this response has no
            // sendable head.
            res.redirect("/verify?email=" + std::string(70000, 'a'));
        });
        router.handle("/split-header", {}, [](const Request&, Response& res) {
            // Written out as it is, the line break would turn the rest of the target into a
            // Set-Cookie line of its own.
            res.redirect("/verify\r\nSet-Cookie: s=evil");
        });
        router.handle("/file", {}, [this](const Request&, Response& res) {
            // Read from the fixture at request time, so a test can set the file after SetUp().
            res.filePath = filePath;
            res.fileOffset = fileOffset;
            res.fileLength = fileLength;
        });
        router.handlePrefix("/static/", {}, staticFileHandler(dir.path(), "/static/"));
    }

    void start() {
        server = std::make_unique<Server>(options, router.handler(), router.nonBlocking());
        // Listening comes before the serving thread starts: the port is then known, and a client
        // that connects early waits in the listen queue instead of being turned away.
        auto st = server->listen();
        ASSERT_TRUE(st) << st.error().message();
        port = server->port();
        ASSERT_GT(port, 0);
        // serve() runs until shutdown and therefore needs a thread of its own; the future tells
        // when it has returned.
        serving = std::async(std::launch::async, [this] { server->serve(); });
    }

    void TearDown() override {
        // Must come first: a handler still held in the gate would keep shutdown() waiting up to
        // its deadline.
        gate.open();
        // Null when a test has already shut down and destroyed the server itself.
        if (server) {
            (void)server->shutdown(Clock::now() + 5s);
            // The result of shutdown() is ignored because some tests have called it before; what
            // counts here is that serve() has returned before the server is destroyed.
            ASSERT_EQ(serving.wait_for(5s), std::future_status::ready);
        }
    }

    // Members are destroyed in reverse order: serving goes first, and its destructor waits for
    // serve() to return, then server. Router, gate and directory, which the handlers use, must
    // stay declared above server to outlive it.
    ServerOptions options;
    Router router;
    Gate gate;
    quillet::test::TempDir dir;
    std::string filePath;
    std::uint64_t fileOffset = 0, fileLength = 0;
    std::unique_ptr<Server> server;
    std::future<void> serving;
    int port = 0;
};

TEST_F(ServerTest, KeepAlivePipeliningHeadAndHttp10) {
    start();
    Conn c(port);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send(get("/hello?x=%41")));
    auto r1 = c.read();
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->status, 200);
    // Compared up to the colon, because the client's port differs from run to run.
    EXPECT_TRUE(r1->body.starts_with("hello /hello x=%41 127.0.0.1:")) << r1->body;
    EXPECT_TRUE(r1->headers.has("Date"));
    EXPECT_FALSE(r1->headers.has("Connection"));

    // Two requests in one packet, then HEAD: answered in order on the same connection.
    ASSERT_TRUE(c.send(get("/hello?n=2") + get("/nowhere")));
    auto r2 = c.read();
    auto r3 = c.read();
    ASSERT_TRUE(r2 && r3);
    EXPECT_TRUE(r2->body.starts_with("hello /hello n=2")) << r2->body;
    EXPECT_EQ(r3->status, 404);
    EXPECT_EQ(r3->body, "404 page not found\n");

    // The GET right behind HEAD shows that no body was sent: stray body bytes would be read as the
    // start of the next reply.
    ASSERT_TRUE(c.send("HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n" + get("/hello?after=head")));
    // headOnly stops the client after the header; it would otherwise wait for the bytes that
    // Content-Length announces.
    auto head = c.read(5s, /*headOnly=*/true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    // Cuts off the 19 characters "hello /hello x=%41 " and keeps the address and port, which are
    // the same for later requests on this connection.
    std::string remote = r1->body.substr(std::string("hello /hello x=%41 ").size());
    // HEAD must announce the length GET would have. With no query, two blanks stand between the
    // path and the address.
    EXPECT_EQ(head->headers.get("Content-Length"), std::to_string(("hello /hello  " + remote).size()));
    auto after = c.read();
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->body.starts_with("hello /hello after=head")) << after->body;

    // An HTTP/1.0 client that does not ask to keep the connection gets one answer and a close.
    Conn old(port);
    ASSERT_TRUE(old.send("GET /hello HTTP/1.0\r\n\r\n"));
    auto r10 = old.read();
    ASSERT_TRUE(r10);
    EXPECT_EQ(r10->headers.get("Connection"), "close");
    EXPECT_TRUE(old.closedWithin(1s));

    Conn kept(port);
    ASSERT_TRUE(kept.send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto k1 = kept.read();
    ASSERT_TRUE(k1);
    EXPECT_EQ(k1->headers.get("Connection"), "keep-alive");
    // Sent on the same connection, so the answer shows that the keep-alive just announced was
    // meant.
    ASSERT_TRUE(kept.send("GET /hello HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(kept.read());
}

TEST_F(ServerTest, BodiesContinueAndErrors) {
    options.bodyLimit = 1024;
    start();
    Conn c(port);
    std::string form = "a=x%20y&a=2";
    ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                       "Expect: 100-continue\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n"));
    // The body is held back until the interim 100 arrives; a server that ignored Expect would
    // leave both sides waiting.
    auto cont = c.read();
    ASSERT_TRUE(cont);
    EXPECT_EQ(cont->status, 100);
    ASSERT_TRUE(c.send(form));
    auto echoed = c.read();
    ASSERT_TRUE(echoed);
    // "a=x%20y&a=2" has two values for a; formValue() gives the first one, decoded.
    EXPECT_EQ(echoed->body, "x y");
    EXPECT_EQ(echoed->headers.get("Content-Type"), "text/plain; charset=utf-8");  // sniffed

    // These failures arise in handlers after the request was read in full, so the same connection
    // goes on to serve the later requests, ending with a plain 200.
    ASSERT_TRUE(c.send(get("/throw")));
    auto thrown = c.read();
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->status, 500);
    // A header the wire format cannot carry is a 500, not a dead I/O
    // thread or a second header line.
    for (const char* target : {"/huge-header", "/split-header"}) {
        ASSERT_TRUE(c.send(get(target)));
        auto bad = c.read();
        ASSERT_TRUE(bad) << target;
        EXPECT_EQ(bad->status, 500) << target;
        EXPECT_FALSE(bad->headers.has("Location")) << target;
        EXPECT_FALSE(bad->headers.has("Set-Cookie")) << target;
    }
    ASSERT_TRUE(c.send(get("/hello")));
    auto after = c.read();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);

    // A new connection per row, because after these errors the server closes: where the next
    // request would start is no longer known. The last row exceeds the bodyLimit of 1024 with 2000
    // bytes.
    struct Row { std::string request; int status; } rows[] = {
        {"GARBAGE\r\n\r\n", 400},
        {"GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: t\r\nContent-Length: 12x\r\n\r\n", 400},
        {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'a'), 413},
    };
    for (const auto& r : rows) {
        Conn e(port);
        ASSERT_TRUE(e.send(r.request));
        auto reply = e.read();
        ASSERT_TRUE(reply) << r.request;
        EXPECT_EQ(reply->status, r.status) << r.request;
        EXPECT_EQ(reply->headers.get("Connection"), "close") << r.request;
        EXPECT_TRUE(e.closedWithin(2s)) << r.request;
    }
}

TEST_F(ServerTest, AmbiguousFramingIsRefused) {
    options.bodyLimit = 1024;
    start();
    auto post = [](const std::string& headers, const std::string& body) {
        return "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n" + headers +
               "\r\n" + body;
    };
    // A null body marks a refusal, which must also close the connection. With both framings
    // present, a reader that trusts the length 3 takes "3\r\n" as the body and "a=1" as the start
    // of the next request, while a chunked reader takes "a=1" as the body. In the last row the
    // chunk size 800 is hexadecimal, 2048 bytes against a limit of 1024.
    struct Row { std::string request; int status; const char* body; } rows[] = {
        // Chunked bodies are read; the framing below lets two parsers disagree.
        {post("Transfer-Encoding: chunked\r\n", "3\r\na=1\r\n0\r\n\r\n"), 200, "1"},
        {post("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "3\r\na=1\r\n0\r\n\r\n"), 400, nullptr},
        {post("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", "3\r\na=1\r\n0\r\n\r\n"), 400, nullptr},
        {post("Content-Length: 3\r\nContent-Length: 4\r\n", "a=12"), 400, nullptr},
        {post("Content-Length: 3, 4\r\n", "a=12"), 400, nullptr},
        {post("Transfer-Encoding: gzip\r\n", "a=1"), 400, nullptr},
        {post("Transfer-Encoding: chunked, gzip\r\n", "3\r\na=1\r\n0\r\n\r\n"), 400, nullptr},
        {post("Content-Length: -1\r\n", ""), 400, nullptr},
        {post("Content-Length: +3\r\n", "a=1"), 400, nullptr},
        {post("Transfer-Encoding: chunked\r\n", "800\r\n" + std::string(2048, 'a') + "\r\n0\r\n\r\n"), 413, nullptr},
    };
    for (const auto& r : rows) {
        // Shortened because one request carries over 2000 bytes of body.
        SCOPED_TRACE(r.request.substr(0, 120));
        auto reply = test::fetch(port, r.request);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, r.status);
        if (r.body) {
            EXPECT_EQ(reply->body, r.body);
        } else {
            EXPECT_EQ(reply->headers.get("Connection"), "close");
        }
    }
}

// A multipart body reaches the reader whole however the network splits it:
// each body is sent in two chunks of a chunked request, cut at every byte,
// and again with the header and a plain length.
TEST_F(ServerTest, MultipartFieldsWhateverTheSplit) {
    const std::string part = "Content-Disposition: form-data; name=";
    // The file part f is left out of the form, "--not-b" is ordinary text although it starts with
    // dashes, and q comes from the URL. A malformed body contributes no fields at all, not even
    // the part before the damage, so q alone remains.
    struct Row { const char* label; std::string body; std::string fields; } rows[] = {
        {"two fields, a line break and a file",
         "--b\r\n" + part + "\"a\"\r\n\r\nx\r\ny\r\n--b\r\n" + part +
             "\"f\"; filename=\"t.txt\"\r\n\r\nfile\r\n--b\r\n" + part + "\"c\"\r\n\r\n--not-b\r\n--b--\r\n",
         "a=x\r\ny;c=--not-b;q=1;|"},
        {"no closing delimiter", "--b\r\n" + part + "\"a\"\r\n\r\nx\r\n", "q=1;|"},
        {"part headers that never end", "--b\r\n" + part + "\"a\"\r\nx--b--\r\n", "q=1;|"},
    };
    start();
    Conn c(port);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        // Ends without the blank line, since the framing header is still to be appended. The
        // boundary b makes "--b" the delimiter.
        const std::string head = "POST /fields?q=1 HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=b\r\n";
        // Chunk sizes are written in hexadecimal: a piece of 26 bytes is preceded by "1a".
        auto chunk = [](std::string_view piece) {
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            return std::string(size) + std::string(piece) + "\r\n";
        };
        // Runs from 1 to size - 1 so that neither piece is empty; an empty chunk would have size
        // 0, which ends the body.
        for (std::size_t cut = 1; cut < r.body.size(); ++cut) {
            ASSERT_TRUE(c.send(head + "Transfer-Encoding: chunked\r\n\r\n" + chunk(r.body.substr(0, cut))));
            ASSERT_TRUE(c.send(chunk(r.body.substr(cut)) + "0\r\n\r\n"));
            auto reply = c.read();
            ASSERT_TRUE(reply) << "cut at " << cut;
            // Stops at the first mismatch, as all cuts share one connection and later replies
            // could then be out of step.
            ASSERT_EQ(reply->body, r.fields) << "cut at " << cut;
        }
        ASSERT_TRUE(c.send(head + "Content-Length: " + std::to_string(r.body.size()) + "\r\n"));
        // The pauses give the server time to read the pieces separately: the header lines, then
        // the blank line with half the body, then the rest. They stay far below the 400ms read
        // limit.
        std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(c.send("\r\n" + r.body.substr(0, r.body.size() / 2)));
        std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(c.send(r.body.substr(r.body.size() / 2)));
        auto whole = c.read();
        ASSERT_TRUE(whole);
        EXPECT_EQ(whole->body, r.fields);
    }
}

TEST_F(ServerTest, EndlessChunkLineIsCutShort) {
    // Raised so that a close within 5s cannot come from the read limit.
    options.readTimeout = 10s;
    options.headerLimit = 8 * 1024;
    start();
    Conn c(port);
    // "1;x=" opens a chunk extension, and with no line break after it the size line never
    // completes.
    ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;x="));
    auto t0 = Clock::now();
    // Far more than any header may be, on a line that never ends; the
    // server stops reading long before its read limit.
    std::string filler(64 * 1024, 'a');
    // At most 64 pieces of 64 KiB, 4 MiB in all; the loop ends early once sending fails because
    // the server has closed.
    for (int i = 0; i < 64 && c.send(filler); ++i) {
    }
    EXPECT_TRUE(c.closedWithin(5s));
    EXPECT_LT(Clock::now() - t0, 5s);
}

TEST_F(ServerTest, HeaderLimit) {
    start();  // the default limit, 60 KiB
    // 50 KiB in one field is still under the limit, so a long header line alone is no reason for
    // refusal.
    auto fits = test::fetch(port, get("/hello", "X-Big: " + std::string(50 * 1024, 'b') + "\r\n"));
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->status, 200);
    // Over the limit, and one field longer than the parser can store even
    // with a larger limit asked for: an answer, not a dropped connection.
    for (std::size_t limit : {std::size_t(60) << 10, std::size_t(1) << 20}) {
        options.headerLimit = limit;
        // A second server beside the fixture's; both ask for port 0, so they do not collide.
        Server s(options, router.handler());
        ASSERT_TRUE(s.listen());
        auto serving = std::async(std::launch::async, [&] { s.serve(); });
        // 66 KiB is 67584 bytes: above the first limit of 61440, and below the second of 1048576
        // but more than a parsed field can hold.
        auto big = test::fetch(s.port(), get("/hello", "X-Big: " + std::string(66 * 1024, 'b') + "\r\n"));
        ASSERT_TRUE(big) << limit;
        EXPECT_EQ(big->status, 431) << limit;
        // Has to happen before the loop body ends: the future's destructor waits for serve(),
        // which returns once the server is shut down.
        EXPECT_TRUE(s.shutdown(Clock::now() + 2s));
        EXPECT_EQ(serving.wait_for(5s), std::future_status::ready);
    }
}

TEST_F(ServerTest, SlowHandlerDoesNotDelayOtherConnections) {
    start();
    // More blocked handlers than the pool starts with (3): it grows.
    std::vector<std::unique_ptr<Conn>> slow;
    for (int i = 0; i < 5; ++i) {
        slow.push_back(std::make_unique<Conn>(port));
        ASSERT_TRUE(slow.back()->send(get("/slow")));
    }
    // Five handlers inside the gate at once prove the growth; with the first three threads alone
    // the count would stop at 3.
    ASSERT_TRUE(gate.waitEntered(5));
    auto t0 = Clock::now();
    // /hello has no predicate and needs a pool thread too, on top of the five that are held.
    auto fast = test::fetch(port, get("/hello"));
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast->status, 200);
    EXPECT_LT(Clock::now() - t0, 2s);
    gate.open();
    for (auto& c : slow) {
        auto done = c->read();
        ASSERT_TRUE(done);
        EXPECT_EQ(done->body, "slow done");
    }
}

TEST_F(ServerTest, NonBlockingRoutesAnswerWhileThePoolIsFull) {
    options.handlerThreads = 1;
    // Caps the pool at its single thread, so one held handler fills it.
    options.maxHandlerThreads = 1;
    start();
    Conn slow(port);
    ASSERT_TRUE(slow.send(get("/slow")));
    ASSERT_TRUE(gate.waitEntered(1));
    Conn queued(port);  // a pool route waits behind the blocked handler
    ASSERT_TRUE(queued.send(get("/hello")));
    // No reply within 200ms shows that the request is queued; it is read again after the gate
    // opens.
    EXPECT_FALSE(queued.read(200ms));

    // Answered on the I/O thread: the route, a 404, a 405, a canonical
    // redirect, and a throwing handler's 500.
    struct Row { std::string request; int status; } rows[] = {
        {get("/quick"), 200},
        {get("/missing"), 404},
        {"POST /quick HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 405},
        {get("//quick"), 301},
        {get("/quick?throw"), 500},
    };
    // The route's predicate is asked per request: this one waits its turn.
    Conn asked(port);
    // X-Blocks makes the predicate false, so this request joins the queue although other requests
    // to the same route are answered at once.
    ASSERT_TRUE(asked.send(get("/quick", "X-Blocks: 1\r\n")));
    EXPECT_FALSE(asked.read(200ms));
    // Runs while the gate is still closed, so these replies cannot have come from the pool.
    for (const auto& r : rows) {
        auto reply = test::fetch(port, r.request);
        ASSERT_TRUE(reply) << r.request;
        EXPECT_EQ(reply->status, r.status) << r.request;
    }
    gate.open();
    ASSERT_TRUE(slow.read());
    auto late = queued.read();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, 200);
    auto quickLate = asked.read();
    ASSERT_TRUE(quickLate);
    EXPECT_EQ(quickLate->body, "quick");
}

TEST_F(ServerTest, IdleAndReadTimeoutsCloseConnections) {
    start();
    Conn idle(port);
    ASSERT_TRUE(idle.send(get("/hello")));
    ASSERT_TRUE(idle.read());
    auto t0 = Clock::now();
    EXPECT_TRUE(idle.closedWithin(3s));
    // A little under the 300ms limit, because the server starts counting when it has sent the
    // reply, slightly before the client takes t0.
    EXPECT_GE(Clock::now() - t0, 250ms);

    Conn silent(port);  // never sends a byte
    EXPECT_TRUE(silent.closedWithin(3s));

    Conn partial(port);  // a header that never ends
    t0 = Clock::now();
    ASSERT_TRUE(partial.send("GET /hello HTTP/1.1\r\nHost: t\r\n"));
    // Half the 400ms read limit passes before another header line arrives, so the connection is
    // still open for it.
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(partial.send("X-More: 1\r\n"));
    EXPECT_TRUE(partial.closedWithin(3s));
    EXPECT_LT(Clock::now() - t0, 2s);  // the limit covers the whole header, not each piece
}

// A header still arriving after headerTimeout ends the connection; the
// body has what is left of readTimeout, counted from the first byte.
TEST_F(ServerTest, SlowSendersAreClosedAfterTheirBound) {
    // The two limits lie far apart so that the time of the close tells which one ended the
    // connection.
    options.headerTimeout = 300ms;
    options.readTimeout = 1200ms;
    // Keeps the idle limit out of the way during the pause between two requests below.
    options.idleTimeout = 10s;
    start();
    Conn header(port);
    auto t0 = Clock::now();
    ASSERT_TRUE(header.send("GET /hello HTTP/1.1\r\nHost: t\r\n"));
    EXPECT_TRUE(header.closedWithin(3s));
    EXPECT_GE(Clock::now() - t0, 250ms);
    EXPECT_LT(Clock::now() - t0, 1000ms) << "closed by the header bound, not the whole request's";

    // The same on a kept-alive connection, whose second request counts
    // from its own first byte.
    Conn kept(port);
    ASSERT_TRUE(served(kept));
    std::this_thread::sleep_for(400ms);  // longer than the header bound, while idle
    ASSERT_TRUE(served(kept)) << "the idle wait does not count against the header";
    t0 = Clock::now();
    // One line of a second request starts its header clock; the connection has by then been open
    // longer than 300ms.
    ASSERT_TRUE(kept.send("GET /hello HTTP/1.1\r\n"));
    EXPECT_TRUE(kept.closedWithin(3s));
    EXPECT_LT(Clock::now() - t0, 1000ms);

    Conn body(port);
    t0 = Clock::now();
    // Announces 10 bytes and sends 4, so the body stays incomplete until the 1200ms of readTimeout
    // are over.
    ASSERT_TRUE(body.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\na=12"));
    EXPECT_TRUE(body.closedWithin(4s));
    EXPECT_GE(Clock::now() - t0, 1100ms) << "the body is not held to the header's bound";
    EXPECT_LT(Clock::now() - t0, 2500ms);
}

// The application sets each request's body bound from its header: a
// longer body is refused before it is read, whatever its framing.
TEST_F(ServerTest, BodyLimitDecidedPerRequest) {
    options.bodyLimit = 4096;
    // Needs no lock: one thread writes it, and the test reads it after that thread has ended.
    std::vector<std::string> asked;  // on the one I/O thread
    // Records what is known of the request at that moment, then allows 1 MiB to requests with
    // X-Who and 16 bytes to the others.
    options.bodyLimitFor = [&asked](const Request& r) -> std::size_t {
        asked.push_back(r.method + " " + r.path + " " + r.headers.get("X-Who").value_or("") + " body:" + r.body);
        return r.headers.has("X-Who") ? 1u << 20 : 16u;
    };
    start();
    // 102 bytes: over the 16 of a stranger, within both the 1 MiB of X-Who and the bodyLimit of
    // 4096.
    const std::string form = "a=" + std::string(100, 'x');
    auto post = [&](const std::string& extra, const std::string& framing) {
        return "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n" + extra +
               framing + "\r\n";
    };
    const std::string length = "Content-Length: " + std::to_string(form.size()) + "\r\n";

    // Over the bound by its Content-Length: answered before the body is sent.
    Conn stranger(port);
    // Sends the header alone, so a server that waited for the body before deciding would not
    // answer in time.
    ASSERT_TRUE(stranger.send(post("", length)));
    auto refused = stranger.read(2s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 413);
    EXPECT_TRUE(stranger.closedWithin(2s));

    // Chunked, the bound is met while the chunks arrive.
    Conn chunked(port);
    // The first chunk of 8 bytes is within the bound of 16; the second, hexadecimal 20 or 32
    // bytes, brings the sum to 40.
    ASSERT_TRUE(chunked.send(post("", "Transfer-Encoding: chunked\r\n") + "8\r\na=xxxxxx\r\n20\r\n" +
                             std::string(32, 'x') + "\r\n0\r\n\r\n"));
    refused = chunked.read(2s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 413);

    // Within its own bound a body is read, up to the server's bodyLimit.
    Conn known(port);
    ASSERT_TRUE(known.send(post("X-Who: me\r\n", length) + form));
    auto echoed = known.read(2s);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->status, 200);
    EXPECT_EQ(echoed->body, std::string(100, 'x'));
    // 5000 bytes are within the 1 MiB granted for X-Who but over the 4096 of bodyLimit, and the
    // smaller bound counts.
    ASSERT_TRUE(known.send(post("X-Who: me\r\n", "Content-Length: 5000\r\n")));
    refused = known.read(2s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 413) << "bodyLimit stays the ceiling";

    Conn small(port);
    ASSERT_TRUE(small.send(post("", "Content-Length: 3\r\n") + "a=b"));
    echoed = small.read(2s);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->body, "b");
    // The server has to be gone before asked is read, and before asked goes out of scope, since
    // bodyLimitFor refers to it. With server null, TearDown has nothing left to shut down.
    server->shutdown(Clock::now() + 2s);
    serving.wait();
    server.reset();
    // The two blanks surround the missing X-Who. Nothing follows "body:", so the bound was asked
    // for while the body was still empty.
    EXPECT_EQ(asked.front(), "POST /echo  body:") << "asked with the header alone";
}

TEST_F(ServerTest, WriteTimeoutDropsAReaderThatStalls) {
    filePath = dir.file("sparse.bin");
    int fd = ::open(filePath.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // 64 MiB, far more than the socket buffers take, so the server's writing stalls while the
    // client does not read. ftruncate() sets the size without writing that much data.
    fileLength = 64u << 20;
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(fileLength)), 0);
    ::close(fd);
    start();
    Conn c(port);
    ASSERT_TRUE(c.send(get("/file")));
    // One second without reading, well past the 400ms write limit. Reading earlier would let the
    // transfer move on.
    std::this_thread::sleep_for(options.writeTimeout + 600ms);
    auto reply = c.read(5s);  // the answer is cut off: the length is never reached
    EXPECT_FALSE(reply);
    EXPECT_TRUE(c.closedWithin(1s));
}

TEST_F(ServerTest, StreamsFilesAndRanges) {
    std::string content;
    // 196608 rounds of 16 bytes make 3 MiB; with "tail" the file has 3145732 bytes and the last
    // four are recognisable.
    for (int i = 0; i < (3 << 20) / 16; ++i) content += "0123456789abcdef";
    content += "tail";
    dir.write("data.txt", content);
    start();

    Conn c(port);
    ASSERT_TRUE(c.send(get("/static/data.txt")));
    auto whole = c.read(10s);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    // Compared inside EXPECT_TRUE so that a failure does not print two 3 MiB strings.
    EXPECT_TRUE(whole->body == content);
    // A suffix range: "-4" asks for the last four bytes, not for an offset.
    ASSERT_TRUE(c.send(get("/static/data.txt", "Range: bytes=-4\r\n")));
    auto tail = c.read();
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->status, 206);
    EXPECT_EQ(tail->body, "tail");
    ASSERT_TRUE(c.send("HEAD /static/data.txt HTTP/1.1\r\nHost: t\r\n\r\n" + get("/hello")));
    auto head = c.read(5s, true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->headers.get("Content-Length"), std::to_string(content.size()));
    auto next = c.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
}

TEST_F(ServerTest, GracefulShutdownWaitsForRequestsInProgress) {
    options.idleTimeout = 30s;  // idle connections must close because of the shutdown
    start();
    Conn idle(port);
    ASSERT_TRUE(idle.send(get("/hello")));
    ASSERT_TRUE(idle.read());
    Conn busy(port);
    ASSERT_TRUE(busy.send(get("/slow")));
    // Shutdown may start once the handler is running; earlier, the request might not yet count as
    // in progress.
    ASSERT_TRUE(gate.waitEntered(1));

    // Runs on another thread because it blocks until the busy request is answered, and that needs
    // this thread to open the gate.
    auto shutdown = std::async(std::launch::async, [this] { return server->shutdown(Clock::now() + 10s); });
    EXPECT_TRUE(idle.closedWithin(2s));
    // Still waiting after 300ms, although the idle connection is already closed: the held request
    // is what delays it.
    EXPECT_EQ(shutdown.wait_for(300ms), std::future_status::timeout);
    // Depending on timing the connection is refused outright or accepted and closed; both count as
    // not served.
    Conn late(port);
    EXPECT_TRUE(!late.ok() || late.closedWithin(2s));

    gate.open();
    auto reply = busy.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "slow done");
    // The request did not ask for a close; the head is written after shutdown began and announces
    // it.
    EXPECT_EQ(reply->headers.get("Connection"), "close");
    EXPECT_TRUE(busy.closedWithin(2s));
    ASSERT_EQ(shutdown.wait_for(5s), std::future_status::ready);
    auto st = shutdown.get();
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_EQ(serving.wait_for(5s), std::future_status::ready);
}

TEST_F(ServerTest, ShutdownFailsWhenTheDeadlinePasses) {
    start();
    Conn busy(port);
    ASSERT_TRUE(busy.send(get("/slow")));
    ASSERT_TRUE(gate.waitEntered(1));
    auto t0 = Clock::now();
    // The handler stays in the gate, so the deadline has to end the wait.
    auto st = server->shutdown(Clock::now() + 300ms);
    auto took = Clock::now() - t0;
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("deadline"), std::string::npos) << st.error().message();
    EXPECT_GE(took, 280ms);
    EXPECT_LT(took, 3s);
    EXPECT_TRUE(busy.closedWithin(2s));
    // serve() returns although the handler is still held; the gate opens only afterwards.
    EXPECT_EQ(serving.wait_for(5s), std::future_status::ready);
    gate.open();
}

// Sends one request on c and tells whether it was answered with 200.
bool served(Conn& c) {
    if (!c.send(get("/hello"))) return false;
    auto r = c.read();
    return r && r->status == 200;
}

// The bounds with one loop, and with several, where the longest-idle
// connection must be found among every loop's waiting ones.
class ServerBoundTest : public ServerTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        // Goes first because the base sets ioThreads to 1, which would overwrite the parameter.
        ServerTest::SetUp();
        options.ioThreads = GetParam();
    }
};

INSTANTIATE_TEST_SUITE_P(IOThreads, ServerBoundTest, ::testing::Values(1, 3));

// Connections spread over every loop, each loop with a thread of its own;
// 0 is the default, one loop per core up to four.
class ServerLoopTest : public ServerTest, public ::testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(IOThreads, ServerLoopTest, ::testing::Values(1, 4, 0));

TEST_P(ServerLoopTest, ConnectionsAreServedOnEveryLoop) {
    // For the parameter 0 the expected count is the server's own default, so the test adapts to
    // the machine.
    const int loops = GetParam() > 0 ? GetParam() : defaultIOThreads();
    ASSERT_GE(loops, 1);
    ASSERT_LE(loops, kMaxDefaultIOThreads);
    std::mutex mu;
    std::set<std::thread::id> seen;
    // Answered on the I/O thread that read the request.
    router.handle(
        "/loop", {"GET"},
        [&](const Request&, Response& res) {
            // Handlers can run on several loops' threads at once, so the set needs the lock.
            std::lock_guard lk(mu);
            seen.insert(std::this_thread::get_id());
            res.body = "loop";
        },
        [](const Request&) { return true; });
    options.ioThreads = GetParam();
    start();
    // Accepted one after another, so each loop gets two of them in turn.
    std::vector<std::unique_ptr<Conn>> conns;
    // Two rounds over the loops: with 4 loops, 8 connections.
    for (int i = 0; i < 2 * loops; ++i) {
        conns.push_back(std::make_unique<Conn>(port));
        ASSERT_TRUE(conns.back()->send(get("/loop")));
        auto r = conns.back()->read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    for (auto& c : conns) {
        ASSERT_TRUE(c->send(get("/loop")));
        auto r = c->read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "loop");
    }
    std::lock_guard lk(mu);
    // As many distinct threads as loops means that no loop was left out; a second request on a
    // connection adds no new thread.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(loops));
    EXPECT_EQ(seen.count(std::this_thread::get_id()), 0u);
}

TEST_P(ServerBoundTest, PerClientBoundClosesTheLongestIdleConnection) {
    // Long limits, so that a close in this test comes from the bound and not from a timeout.
    options.readTimeout = 10s;
    options.idleTimeout = 30s;
    options.maxConnectionsPerClient = 2;
    options.trustedProxies = {"127.0.0.3"};
    start();
    // The second argument is the client's own address. Different loopback addresses make one
    // machine look like several clients.
    Conn a(port, "127.0.0.1"), b(port, "127.0.0.1");
    // The order matters: a is answered before b and so has been idle longest when the third
    // connection arrives.
    ASSERT_TRUE(served(a));
    ASSERT_TRUE(served(b));
    Conn other1(port, "127.0.0.2"), other2(port, "127.0.0.2");
    ASSERT_TRUE(served(other1));
    ASSERT_TRUE(served(other2));

    // A third connection of 127.0.0.1 is served in place of its longest-idle one.
    Conn c(port, "127.0.0.1");
    ASSERT_TRUE(served(c));
    EXPECT_TRUE(a.closedWithin(2s));
    EXPECT_TRUE(served(b));
    EXPECT_TRUE(served(c));
    EXPECT_TRUE(served(other1)) << "another client's connections are not touched";
    EXPECT_TRUE(served(other2));

    // A trusted proxy carries many visitors: no per-client bound.
    std::vector<std::unique_ptr<Conn>> proxied;
    // Five connections against a bound of 2.
    for (int i = 0; i < 5; ++i) {
        proxied.push_back(std::make_unique<Conn>(port, "127.0.0.3"));
        ASSERT_TRUE(served(*proxied.back())) << i;
    }
    for (auto& p : proxied) EXPECT_TRUE(served(*p));

    // With every connection of the client busy, the newcomer is refused at
    // once and the busy ones finish their answers.
    ASSERT_TRUE(b.send(get("/slow")));
    ASSERT_TRUE(c.send(get("/slow")));
    // Both handlers must be running before the newcomer connects; otherwise one connection could
    // still count as idle and be closed in its place.
    ASSERT_TRUE(gate.waitEntered(2));
    Conn refused(port, "127.0.0.1");
    auto t0 = Clock::now();
    EXPECT_TRUE(refused.closedWithin(2s));
    // A prompt close: the newcomer does not wait for a busy connection to finish.
    EXPECT_LT(Clock::now() - t0, 1s);
    gate.open();
    for (Conn* busy : {&b, &c}) {
        auto done = busy->read();
        ASSERT_TRUE(done);
        EXPECT_EQ(done->body, "slow done");
    }
}

TEST_P(ServerBoundTest, TotalBoundClosesTheLongestIdleConnectionOfAnyClient) {
    options.readTimeout = 10s;
    options.idleTimeout = 30s;
    options.maxConnections = 3;
    start();
    // A connection that never sent a byte waits too, and longest.
    Conn silent(port, "127.0.0.1");
    // A clear gap, so that silent has been waiting longest even when loops run in parallel.
    std::this_thread::sleep_for(50ms);
    Conn b(port, "127.0.0.2"), c(port, "127.0.0.3");
    ASSERT_TRUE(served(b));
    ASSERT_TRUE(served(c));

    // The bound of 3 is met by silent, b and c. d takes the place of silent, then e that of b,
    // which was answered before c.
    Conn d(port, "127.0.0.4");
    ASSERT_TRUE(served(d));
    EXPECT_TRUE(silent.closedWithin(2s));
    Conn e(port, "127.0.0.5");
    ASSERT_TRUE(served(e));
    EXPECT_TRUE(b.closedWithin(2s));
    EXPECT_TRUE(served(c));
    EXPECT_TRUE(served(d));
    EXPECT_TRUE(served(e));
}

// At the bound a connection that is still sending its request after
// slowReaderAfter goes first, before idle kept-alive ones, so half-sent
// requests cannot keep visitors out.
TEST_P(ServerBoundTest, SlowSendersAreClosedFirstAtTheBound) {
    options.readTimeout = 10s;
    options.headerTimeout = 10s;
    options.idleTimeout = 30s;
    // Filled exactly by the two idle and the two half-sent connections below.
    options.maxConnections = 4;
    options.slowReaderAfter = 100ms;
    start();
    Conn idle1(port, "127.0.0.1"), idle2(port, "127.0.0.2");
    ASSERT_TRUE(served(idle1));
    ASSERT_TRUE(served(idle2));
    Conn half1(port, "127.0.0.3"), half2(port, "127.0.0.4");
    ASSERT_TRUE(half1.send("GET /hello HTTP/1.1\r\nHost: t\r\n"));
    // One sender is stuck in its header, the other in its body with 2 of 100 bytes, so both kinds
    // of slowness are covered.
    ASSERT_TRUE(half2.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\na="));
    std::this_thread::sleep_for(250ms);  // both now past slowReaderAfter

    // Two visitors, each in place of a slow sender.
    Conn visitor1(port, "127.0.0.5");
    ASSERT_TRUE(served(visitor1));
    Conn visitor2(port, "127.0.0.6");
    ASSERT_TRUE(served(visitor2));
    EXPECT_TRUE(half1.closedWithin(2s));
    EXPECT_TRUE(half2.closedWithin(2s));
    // idle1 has waited longer than the slow senders, so going by waiting time alone would have
    // closed it.
    EXPECT_TRUE(served(idle1)) << "idle connections stay while a slow sender can go";
    EXPECT_TRUE(served(idle2));
    EXPECT_TRUE(served(visitor1));
}

// A request that has just begun is not a slow one: the longest-idle
// connection makes room instead.
TEST_P(ServerBoundTest, ARequestJustBegunKeepsItsPlace) {
    options.readTimeout = 10s;
    options.headerTimeout = 10s;
    options.idleTimeout = 30s;
    options.maxConnections = 2;
    // Far longer than the test runs, so the unfinished request does not count as slow.
    options.slowReaderAfter = 30s;
    start();
    Conn idle(port, "127.0.0.1");
    ASSERT_TRUE(served(idle));
    Conn sending(port, "127.0.0.2");
    ASSERT_TRUE(sending.send("GET /hello HTTP/1.1\r\n"));
    Conn visitor(port, "127.0.0.3");
    ASSERT_TRUE(served(visitor));
    EXPECT_TRUE(idle.closedWithin(2s));
    // Completes the header begun before the visitor came; the answer shows that the connection
    // kept its place.
    ASSERT_TRUE(sending.send("Host: t\r\n\r\n"));
    auto answered = sending.read(2s);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 200);
}

TEST_F(ServerTest, ListenErrorsAndAllInterfaces) {
    start();
    ServerOptions taken = options;
    // The port the fixture's server already holds.
    taken.address = "127.0.0.1:" + std::to_string(port);
    Server second(taken, router.handler());
    auto st = second.listen();
    ASSERT_FALSE(st);
    std::string text = st.error().message();
    // Lower case on both sides, since the system's wording may be capitalised.
    std::transform(text.begin(), text.end(), text.begin(), ::tolower);
    EXPECT_NE(text.find("address already in use"), std::string::npos) << text;
    EXPECT_NE(text.find(taken.address), std::string::npos) << text;

    // A missing port, a port given by name, and one above the maximum of 65535.
    for (const char* bad : {"nonsense", "127.0.0.1:http", "127.0.0.1:70000"}) {
        ServerOptions o = options;
        o.address = bad;
        EXPECT_FALSE(Server(o, router.handler()).listen()) << bad;
    }

    // A shutdown that comes before the server task listens leaves nothing bound.
    Server early(options, router.handler());
    EXPECT_TRUE(early.shutdown(Clock::now() + 1s));
    EXPECT_TRUE(early.listen());
    // listen() reports success without binding anything, so there is no port to give.
    EXPECT_EQ(early.port(), 0);
    early.serve();  // returns at once

    ServerOptions any = options;
    // An empty host means all interfaces.
    any.address = ":0";
    Server all(any, router.handler());
    ASSERT_TRUE(all.listen());
    auto serveAll = std::async(std::launch::async, [&] { all.serve(); });
    auto reply = test::fetch(all.port(), get("/hello"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(all.shutdown(Clock::now() + 2s));
    EXPECT_EQ(serveAll.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace quillet::http
