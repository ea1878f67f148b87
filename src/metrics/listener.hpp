// The metrics listener: a small HTTP/1.x server of its own, apart from the
// web interface, answering GET (and HEAD) /metrics with the exposition.
// One thread serves one connection at a time with a deadline per
// connection; a scraper needs no more, and a stuck client cannot hold it
// longer than that deadline.
//
// Thread safety: stop (and the destructor) may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.hpp"
#include "common/fd.hpp"

namespace quillet::metrics {

struct ListenerOptions {
    // "host:port"; "[::1]:9464" for IPv6; an empty host listens on all interfaces.
    std::string address;
    // Whole time one connection may take to send its request and read the answer.
    std::chrono::milliseconds connectionDeadline = std::chrono::seconds(5);
    // Longest request head read; a longer one is answered 431.
    std::size_t maxRequestBytes = 8192;
};

class Listener {
public:
    // Binds the address and starts serving body() on GET /metrics;
    // "metrics listener: ..." when the address is malformed or cannot be bound.
    static Result<std::unique_ptr<Listener>> start(ListenerOptions options, std::function<std::string()> body);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Stops accepting and waits for the thread; the one connection in
    // progress, if any, is finished first. Idempotent.
    void stop();
    int port() const { return port_; }

private:
    Listener(ListenerOptions options, std::function<std::string()> body, UniqueFd listenFd, UniqueFd wakeRead,
             UniqueFd wakeWrite, int port);
    void serve();
    void handle(int fd);

    const ListenerOptions options_;
    const std::function<std::string()> body_;  // called on the serving thread
    UniqueFd listen_;                          // the bound, listening socket
    UniqueFd wakeRead_, wakeWrite_;            // self-pipe that ends serve()
    const int port_;
    std::mutex stopMu_;   // one stop at a time
    std::thread thread_;  // runs serve()
};

}  // namespace quillet::metrics
