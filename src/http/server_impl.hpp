// What a Server holds: its event loops, the acceptor, the connection
// registry and the handler pool, shared by the accept loop (server.cpp)
// and the sessions (session.cpp). Internal to quillet_http: Beast and Asio
// stay out of server.hpp.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include "http/connection_registry.hpp"
#include "http/handler_pool.hpp"
#include "http/server.hpp"

namespace quillet::http {

class Session;

namespace detail {

using Registry = ConnectionRegistry<Session>;

struct ServerImpl {
    using tcp = boost::asio::ip::tcp;

    ServerImpl(ServerOptions o, Handler h, NonBlocking nb);
    // Handlers may still be running after a missed deadline; they post
    // their answers to the stopped loop, which the loop's destruction then
    // drops together with the sessions.
    ~ServerImpl() { pool.join(); }

    void doAccept();
    void onAccept(boost::beast::error_code ec, tcp::socket socket, std::size_t loop);
    void retryAccept(std::chrono::milliseconds after);
    bool trusted(const std::string& canonical) const;  // canonicalIP's text

    const ServerOptions opt;
    const Handler handler;
    const NonBlocking nonBlocking;  // may be empty: everything on the pool
    std::vector<std::string> trustedProxies;  // canonicalIP's text

    // Live connections; declared before the loops so they outlive them.
    Registry registry;

    // Listen, Serve and Shutdown take turns under mu.
    std::mutex mu;
    bool serving = false;   // Serve has started its threads
    bool shutDown = false;  // Shutdown has begun
    bool listening = false;

    std::atomic<bool> stopping{false};  // read by sessions on their loops
    std::atomic<int> boundPort{0};

    // One event loop per I/O thread: a connection stays on the loop it was
    // accepted for, so its completions never wake another thread (with one
    // shared loop that hand-off cost more than the answers themselves).
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<std::unique_ptr<boost::asio::io_context>> loops;
    std::vector<WorkGuard> works;  // cleared by Shutdown, so the loops end
    std::size_t nextLoop = 0;      // the loop of the next connection (acceptor strand)
    tcp::acceptor acceptor;        // on its own strand of the first loop
    std::optional<boost::asio::steady_timer> acceptRetry;
    HandlerPool pool;
};

}  // namespace detail
}  // namespace quillet::http
