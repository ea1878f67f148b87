// The server's life: its loops and acceptor, the accept loop that admits
// connections into the registry, serve's threads and the graceful
// shutdown. The connection itself is in session.cpp, opening the listening
// socket in listener.cpp, the bounds and eviction in connection_registry.hpp.
#include "http/server.hpp"

#include <sched.h>

#include <algorithm>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "common/address.hpp"
#include "common/log.hpp"
#include "http/listener.hpp"
#include "http/session.hpp"

namespace quillet::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;


std::vector<std::unique_ptr<asio::io_context>> makeLoops(int n) {
    std::vector<std::unique_ptr<asio::io_context>> v;
    if (n <= 0) n = defaultIOThreads();
    for (int i = 0; i < n; ++i) v.push_back(std::make_unique<asio::io_context>(1));
    return v;
}

std::vector<detail::ServerImpl::WorkGuard> makeWorks(const std::vector<std::unique_ptr<asio::io_context>>& loops) {
    std::vector<detail::ServerImpl::WorkGuard> v;
    for (const auto& l : loops) v.push_back(asio::make_work_guard(*l));
    return v;
}

}  // namespace

int defaultIOThreads() {
    // The cores this process may run on (taskset, a container's cpuset),
    // not every core of the machine.
    cpu_set_t set;
    int cores = 0;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
    if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(cores, 1, kMaxDefaultIOThreads);
}

detail::ServerImpl::ServerImpl(ServerOptions o, Handler h, NonBlocking nb)
    : opt(std::move(o)),
      handler(std::move(h)),
      nonBlocking(std::move(nb)),
      registry({.maxConnections = opt.maxConnections,
                .maxPerClient = opt.maxConnectionsPerClient,
                .slowReaderAfter = opt.slowReaderAfter},
               static_cast<std::size_t>(opt.ioThreads > 0 ? opt.ioThreads : defaultIOThreads())),
      loops(makeLoops(opt.ioThreads)),
      works(makeWorks(loops)),
      acceptor(asio::make_strand(*loops.front())),
      pool(static_cast<std::size_t>(std::max(1, opt.handlerThreads)),
           static_cast<std::size_t>(std::max(1, opt.maxHandlerThreads))) {
    for (const auto& text : opt.trustedProxies) {
        if (isIPAddress(text)) trustedProxies.push_back(canonicalIP(text));
    }
}

bool detail::ServerImpl::trusted(const std::string& canonical) const {
    return std::find(trustedProxies.begin(), trustedProxies.end(), canonical) != trustedProxies.end();
}

void detail::ServerImpl::doAccept() {
    const std::size_t index = nextLoop++ % loops.size();
    acceptor.async_accept(loops[index]->get_executor(), [this, index](beast::error_code ec, tcp::socket socket) {
        onAccept(ec, std::move(socket), index);
    });
}

void detail::ServerImpl::retryAccept(std::chrono::milliseconds after) {
    acceptRetry.emplace(acceptor.get_executor(), after);
    acceptRetry->async_wait([this](beast::error_code e) {
        if (!e && acceptor.is_open()) doAccept();
    });
}

void detail::ServerImpl::onAccept(beast::error_code ec, tcp::socket socket, std::size_t loop) {
    if (!acceptor.is_open() || ec == asio::error::operation_aborted) return;
    if (ec == asio::error::no_descriptors) {
        // Out of descriptors: the longest-idle connection gives its own up
        // for the waiting visitor; with none idle, pause instead of spinning.
        std::shared_ptr<Session> victim = registry.evictOne(Clock::now());
        if (victim) victim->postEvict();
        return retryAccept(std::chrono::milliseconds(victim ? 5 : 100));
    }
    if (ec) return retryAccept(std::chrono::milliseconds(100));
    beast::error_code ignored;
    if (stopping.load()) {
        socket.close(ignored);
        return;
    }
    tcp::endpoint peer = socket.remote_endpoint(ignored);
    const std::string client = canonicalIP(peer.address().to_string());
    // One subscriber usually holds a whole IPv6 /64: its addresses share one bound.
    const std::string clientKey = clientLimitKey(client);
    // Responses go out as header and body writes; with Nagle's algorithm
    // the second waits for the client's delayed ACK (~40 ms per request).
    socket.set_option(tcp::no_delay(true), ignored);
    std::vector<std::shared_ptr<Session>> evict;
    std::shared_ptr<Session> s =
        registry.admit(clientKey, !trusted(client), loop, Clock::now(), evict, [&](detail::Registry::Entry& e) {
            return std::make_shared<Session>(*this, e, std::move(socket));
        });
    for (auto& e : evict) e->postEvict();
    if (s) {
        s->start();
    } else {
        // Every connection it competes with is busy: refused at once
        // rather than left waiting in the backlog.
        socket.close(ignored);
    }
    doAccept();
}

Server::Server(ServerOptions options, Handler handler, NonBlocking nonBlocking)
    : impl_(std::make_unique<detail::ServerImpl>(std::move(options), std::move(handler), std::move(nonBlocking))) {}

Server::~Server() = default;

Status Server::listen() {
    detail::ServerImpl& m = *impl_;
    // shutdown may come from another thread before the server task gets
    // here; then there is nothing to listen for, and the acceptor is not
    // touched by both at once.
    std::lock_guard lock(m.mu);
    if (m.shutDown) return {};
    if (auto st = detail::listenOn(m.acceptor, m.opt.address); !st) return st;
    beast::error_code ec;
    m.boundPort = m.acceptor.local_endpoint(ec).port();
    m.listening = true;
    asio::post(m.acceptor.get_executor(), [&m] { m.doAccept(); });
    return {};
}

void Server::serve() {
    detail::ServerImpl& m = *impl_;
    {
        std::lock_guard lock(m.mu);
        if (!m.listening || m.shutDown) return;
        m.serving = true;
    }
    // A completion handler that throws must not take an I/O thread with it:
    // the loop would stop serving and shutdown would wait on it forever.
    auto run = [](asio::io_context& loop) {
        for (;;) {
            try {
                loop.run();
                return;
            } catch (const std::exception& e) {
                log::info("http: serving failed: {}", e.what());
            } catch (...) {
                log::info("http: serving failed");
            }
        }
    };
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < m.loops.size(); ++i) threads.emplace_back(run, std::ref(*m.loops[i]));
    run(*m.loops.front());
    for (auto& t : threads) t.join();
}

Status Server::shutdown(std::chrono::steady_clock::time_point deadline) {
    detail::ServerImpl& m = *impl_;
    m.stopping = true;
    bool serving, again;
    {
        std::lock_guard lock(m.mu);
        serving = m.serving;
        again = m.shutDown;
        m.shutDown = true;
    }
    // Only the first call shuts down; the loop may have ended since.
    if (again) return {};
    if (serving) {
        std::promise<void> closed;
        asio::post(m.acceptor.get_executor(), [&m, &closed] {
            beast::error_code ec;
            m.acceptor.close(ec);
            if (m.acceptRetry) m.acceptRetry->cancel();
            closed.set_value();
        });
        closed.get_future().wait();
    } else {
        std::lock_guard lock(m.mu);
        beast::error_code ec;
        m.acceptor.close(ec);
    }

    for (auto& s : m.registry.live()) s->postShutdown();
    const std::size_t left = m.registry.waitUntilEmpty(deadline);
    if (left > 0) {
        for (auto& s : m.registry.live()) s->postForceClose();
    }
    // With no work left the I/O threads end and serve returns; a handler
    // that is still running posts its answer to a loop nobody runs.
    m.works.clear();
    if (left > 0) {
        return fail(fmt::format("server shutdown: deadline exceeded with {} connection(s) still active", left));
    }
    return {};
}

int Server::port() const { return impl_->boundPort.load(); }

}  // namespace quillet::http
