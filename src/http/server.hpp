// The HTTP/1.x server: keep-alive connections with read, write and idle
// time limits, handlers on a pool of their own, graceful shutdown.
//
// listen, serve and shutdown are meant for three moments of one owner:
// listen once, serve on a thread of its own (it blocks), shutdown from any
// other thread. port() may be read from any thread after listen.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "http/router.hpp"

namespace quillet::http {

namespace detail {
struct ServerImpl;  // Beast and Asio stay out of this header
}

// The longest field name or value Beast can store (its fields keep each
// length in 16 bits, with room for the ": " or CRLF beside it); it throws
// on a longer one.
// The request header's limit is held to it, and an answer's field longer
// than it is not sent.
inline constexpr std::size_t kMaxFieldLength = 65535 - 2;

// A 32 MiB form plus its multipart framing: the settings form's bound.
inline constexpr std::size_t kFormBodyLimit = (32u << 20) + (1u << 20);

// One I/O thread per core this process may run on, up to four: a GET of a
// small page costs a few microseconds, so four loops already answer more
// than the handlers behind them, and a large machine keeps its other cores
// for the worker.
inline constexpr int kMaxDefaultIOThreads = 4;
int defaultIOThreads();

struct ServerOptions {
    // "host:port"; an empty host listens on all interfaces, port 0 on a
    // free port (see Server::port()).
    std::string address;
    // Reading one request, header and body, from its first byte on (for a
    // fresh connection: from the accept on).
    std::chrono::milliseconds readTimeout{std::chrono::seconds(10)};
    // Reading the request line and header fields alone, counted the same
    // way (at most readTimeout). A visitor's header comes in one piece; a
    // connection still sending one after this holds a place for nothing.
    std::chrono::milliseconds headerTimeout{std::chrono::seconds(5)};
    // Each write of a response; a large file may take several.
    std::chrono::milliseconds writeTimeout{std::chrono::seconds(10)};
    // A kept-alive connection waiting for its next request.
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
    // Event loops, one thread each; 0 or less: defaultIOThreads().
    int ioThreads = 0;
    // Handlers may block (database, bcrypt, IMAP); they never run on the
    // I/O threads, so a slow one does not delay another connection. The
    // pool starts with handlerThreads and grows while every thread is busy,
    // up to maxHandlerThreads; beyond that requests wait their turn.
    int handlerThreads = 8;
    int maxHandlerThreads = 512;
    // Largest request body: a 32 MiB form plus its multipart framing.
    std::size_t bodyLimit = kFormBodyLimit;
    // Decides, once a request's header is in, the largest body that request
    // may carry (never more than bodyLimit); the Request has everything but
    // its body. A longer Content-Length is a 413 before any of the body is
    // read. Empty: bodyLimit for all. Runs on an I/O thread: must not block.
    std::function<std::size_t(const Request&)> bodyLimitFor;
    // The request line and header fields together; a larger value counts as
    // kMaxFieldLength, so a longer header is a 431, never a field the parser
    // cannot store.
    std::size_t headerLimit = 60u << 10;
    // Open connections in all and from one client (0: no bound); an IPv6
    // client is its /64, as for the rate limits (clientLimitKey).
    // A newcomer over either bound takes the place of, among the
    // connections it competes with, the one that has been sending its
    // request longest, if that has taken slowReaderAfter or more; else the
    // one that has waited longest for its next request; when none waits,
    // the newcomer is closed at once.
    std::size_t maxConnections = 10000;
    std::size_t maxConnectionsPerClient = 256;
    // A request still arriving after this long is a slow one: at a bound
    // its connection is closed before any that waits between requests.
    std::chrono::milliseconds slowReaderAfter{std::chrono::milliseconds(500)};
    // Client addresses the per-client bound does not apply to (reverse
    // proxies, through which every visitor arrives); IPv4 or IPv6 text.
    std::vector<std::string> trustedProxies;
};

class Server {
public:
    // nonBlocking, when given, tells of a request whether its handling never
    // blocks (Router::nonBlocking): such requests are answered on the I/O
    // thread that read them; all others run on the handler pool.
    Server(ServerOptions options, Handler handler, NonBlocking nonBlocking = {});
    // Waits for handlers still running (possible after a shutdown that
    // missed its deadline). serve must have returned.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens; the error carries the operating system's text
    // ("listen tcp 127.0.0.1:8080: bind: Address already in use").
    Status listen();
    // Accepts and serves until shutdown has ended; returns at once if
    // listen did not succeed or shutdown already ran.
    void serve();
    // Stops accepting, closes idle connections and waits for requests in
    // progress; their connections close after the answer. When the deadline
    // passes first, the remaining connections are closed and an error is
    // returned; handlers still running finish on their own. Only the first
    // call does this; later calls return at once.
    Status shutdown(std::chrono::steady_clock::time_point deadline);
    // The bound port, after listen.
    int port() const;

private:
    std::unique_ptr<detail::ServerImpl> impl_;
};

}  // namespace quillet::http
