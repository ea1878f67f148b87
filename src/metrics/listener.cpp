/*
 * Serves one text, produced by a callback, over HTTP from a single thread. start binds a socket,
 * makes a pipe and launches serve, which polls both and passes each accepted connection to handle;
 * that answers one request and returns, and the socket closes after it. A byte in the pipe tells
 * the loop to end, so stop writes it, joins the thread and only then drops the listening socket.
 * Reading and writing share one deadline per connection, kept by polling for the time left.
 */
#include "metrics/listener.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "common/handle.hpp"

namespace quillet::metrics {

namespace {

using Clock = std::chrono::steady_clock;

Error listenerError(std::string text) { return Error::wrap("metrics listener", Error(std::move(text))); }

// Splits "host:port" (host may be empty or "[v6]").
bool splitAddress(const std::string& address, std::string& host, std::string& port) {
    // The last colon is the separator, so "[::1]:9464" splits into "[::1]" and "9464"; the
    // brackets come off below because getaddrinfo takes the bare address.
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return false;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // Digits only and at most five keep std::stoi from throwing: the largest text it can see is
    // 99999, which the range check then refuses.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    return std::stoi(port) <= 65535;
}

// Clamped at 0 because poll takes a negative timeout as wait forever; at 0 it checks once and
// returns.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Writes all of data before the deadline; false on error or time-out.
bool writeAll(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        // MSG_DONTWAIT makes a full send buffer show up as EAGAIN, so the waiting happens in poll,
        // where the deadline applies; MSG_NOSIGNAL turns a closed peer into an error return
        // instead of SIGPIPE.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, remainingMs(deadline)) <= 0) return false;
            continue;
        }
        return false;
    }
    return true;
}

// Each header line in extra must bring its own line end, since the blank line that closes the head
// follows directly. Content-Length is the body's size even for HEAD, where the body itself is left
// off.
std::string answer(int status, std::string_view reason, std::string_view contentType, const std::string& body,
                   bool head, std::string_view extra = {}) {
    std::string out = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
        "Connection: close\r\n{}\r\n",
        status, reason, contentType, body.size(), extra);
    if (!head) out += body;
    return out;
}

}  // namespace

Result<std::unique_ptr<Listener>> Listener::start(ListenerOptions options, std::function<std::string()> body) {
    std::string host, port;
    if (!splitAddress(options.address, host, port)) {
        return fail(listenerError(fmt::format("invalid address \"{}\" (want host:port)", options.address)));
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        return fail(listenerError(fmt::format("cannot resolve \"{}\": {}", host, ::gai_strerror(rc))));
    }
    CHandle<addrinfo, ::freeaddrinfo> list(found);
    // An empty host means every interface: prefer the IPv6 wildcard, which
    // takes IPv4 too unless the system says otherwise.
    std::string lastError = "no address";
    UniqueFd fd;
    // With an empty host the first pass tries only IPv6 addresses and the second only the rest, so
    // IPv4 is used when no IPv6 socket can be bound. With a named host neither pass skips an
    // address, and the first that binds and listens wins.
    for (int pass = 0; pass < 2 && !fd; ++pass) {
        for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
            if (host.empty() && (pass == 0) != (ai->ai_family == AF_INET6)) continue;
            UniqueFd s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
            if (!s) {
                lastError = std::strerror(errno);
                continue;
            }
            int one = 1;
            ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (ai->ai_family == AF_INET6 && host.empty()) {
                int zero = 0;
                ::setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
            }
            if (::bind(s.get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(s.get(), 16) != 0) {
                lastError = std::strerror(errno);
                continue;
            }
            fd = std::move(s);
            break;
        }
    }
    if (!fd) return fail(listenerError(fmt::format("cannot listen on {}: {}", options.address, lastError)));

    // Asks the socket for its port instead of using the parsed one: with port 0 in the address the
    // system picks a free port, and this is where it becomes known.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len);
    int boundPort = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                                : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(listenerError("cannot create a pipe"));
    std::unique_ptr<Listener> l(new Listener(std::move(options), std::move(body), std::move(fd), UniqueFd(pipeFds[0]),
                                             UniqueFd(pipeFds[1]), boundPort));
    // Started last, once the members serve reads are in place. The thread keeps the raw pointer,
    // which stays valid when the unique_ptr is moved, and the destructor joins the thread before
    // the members go.
    l->thread_ = std::thread([p = l.get()] { p->serve(); });
    return l;
}

Listener::Listener(ListenerOptions options, std::function<std::string()> body, UniqueFd listenFd,
                   UniqueFd wakeRead, UniqueFd wakeWrite, int port)
    : options_(std::move(options)),
      body_(std::move(body)),
      listen_(std::move(listenFd)),
      wakeRead_(std::move(wakeRead)),
      wakeWrite_(std::move(wakeWrite)),
      port_(port) {}

Listener::~Listener() { stop(); }

void Listener::stop() {
    // Held through the join, so a second caller returns only after the thread has ended, and then
    // finds it no longer joinable.
    std::lock_guard lk(stopMu_);
    if (!thread_.joinable()) return;
    char b = 1;
    [[maybe_unused]] auto n = ::write(wakeWrite_.get(), &b, 1);
    thread_.join();
    listen_.reset();  // refuse connections from now on
}

void Listener::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The pipe is looked at before the listening socket, so a stop wins over connections still
        // waiting in the backlog.
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        UniqueFd conn(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!conn) continue;  // the peer went away, or out of descriptors for now
        handle(conn.get());
    }
}

void Listener::handle(int fd) {
    const auto deadline = Clock::now() + options_.connectionDeadline;
    std::string request;
    char buf[2048];
    while (request.find("\r\n\r\n") == std::string::npos) {
        // Checked between reads, so a head may pass the limit by up to one buffer: at 8192 bytes
        // another 2048 can still be added, and if they complete the head it is served.
        if (request.size() > options_.maxRequestBytes) {
            writeAll(fd, answer(431, "Request Header Fields Too Large", "text/plain; charset=utf-8",
                                "request too large\n", false),
                     deadline);
            return;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, remainingMs(deadline)) <= 0) return;  // time-out: drop it
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return;
        request.append(buf, static_cast<std::size_t>(n));
    }

    std::string_view line(request.data(), request.find("\r\n"));
    auto sp1 = line.find(' ');
    // A missing first space is carried on as npos, so one test below catches a line with either
    // space missing, such as "GET /metrics".
    auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("HTTP/1.")) {
        writeAll(fd, answer(400, "Bad Request", "text/plain; charset=utf-8", "bad request\n", false), deadline);
        return;
    }
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view path = target.substr(0, target.find('?'));
    const bool head = method == "HEAD";
    if (path != "/metrics") {
        writeAll(fd, answer(404, "Not Found", "text/plain; charset=utf-8", "404 page not found\n", head), deadline);
        return;
    }
    if (method != "GET" && !head) {
        writeAll(fd, answer(405, "Method Not Allowed", "text/plain; charset=utf-8", "method not allowed\n", false,
                            "Allow: GET, HEAD\r\n"),
                 deadline);
        return;
    }
    writeAll(fd, answer(200, "OK", "text/plain; version=0.0.4; charset=utf-8", body_(), head), deadline);
}

}  // namespace quillet::metrics
