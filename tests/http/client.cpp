/*
 * Connects one TCP socket, sends raw request bytes over it and parses the answers. Received bytes
 * collect in buf_ through fill; read cuts one answer off its front and leaves the rest for the
 * next call. A failed connect or bind leaves fd_ at -1, so callers check ok() before sending. Time
 * limits become one deadline that is shared by every fill within a call.
 */
#include "client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace quillet::http::test {

Conn::Conn(int port, const char* from, const char* to) {
    // An IPv6 source means an IPv6 connection (to ::1 unless told).
    const bool v6 = from != nullptr && std::string_view(from).find(':') != std::string_view::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage local{}, addr{};
    socklen_t len = 0;
    if (v6) {
        auto* l = reinterpret_cast<sockaddr_in6*>(&local);
        l->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, from, &l->sin6_addr);
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        a->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, to != nullptr ? to : "::1", &a->sin6_addr);
        a->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof(sockaddr_in6);
    } else {
        auto* l = reinterpret_cast<sockaddr_in*>(&local);
        l->sin_family = AF_INET;
        if (from != nullptr) ::inet_pton(AF_INET, from, &l->sin_addr);
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (to != nullptr) ::inet_pton(AF_INET, to, &a->sin_addr);
        a->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof(sockaddr_in);
    }
    // The local port stays zero, so the kernel picks a free one and several connections can share
    // one source address. Without from, the kernel chooses the address too.
    if (from != nullptr && ::bind(fd_, reinterpret_cast<sockaddr*>(&local), len) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    // Each send leaves at once: a test that splits a request must not wait
    // for the server's delayed acknowledgement of the first piece.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Conn::~Conn() {
    if (fd_ >= 0) ::close(fd_);
}

bool Conn::send(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write
        // to a closed connection into an error return instead of a SIGPIPE that would end the test
        // process.
        ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

bool Conn::fill(std::chrono::steady_clock::time_point deadline) {
    if (eof_ || fd_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Zero milliseconds left still polls once, so bytes that have already arrived are picked up.
    if (left.count() < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    // A reset counts as the end just like an orderly close; a time-out returns earlier and leaves
    // eof_ unset, which closedWithin relies on.
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
}

std::optional<Reply> Conn::read(std::chrono::milliseconds limit, bool headOnly) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(deadline)) return std::nullopt;
    }
    Reply r;
    // Keeps the last header's own line end, so every line in the loop below finds one. For
    // "HTTP/1.1 200 OK", "A: b" and the blank line, end is 21, head has 23 bytes, and pos goes
    // from 17 to 23 and stops.
    std::string head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    std::size_t eol = head.find("\r\n");
    r.statusLine = head.substr(0, eol);
    // Twelve characters is "HTTP/1.1 200"; the code starts at offset 9.
    if (r.statusLine.size() < 12) return std::nullopt;
    r.status = std::atoi(r.statusLine.c_str() + 9);
    std::size_t pos = eol + 2;
    while (pos < head.size()) {
        std::size_t next = head.find("\r\n", pos);
        std::string line = head.substr(pos, next - pos);
        pos = next + 2;
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers.add(line.substr(0, colon), value);
    }
    std::size_t length = 0;
    if (auto cl = r.headers.get("Content-Length")) length = std::strtoull(cl->c_str(), nullptr, 10);
    if (headOnly || r.status == 304 || r.status == 204) length = 0;
    while (buf_.size() < length) {
        if (!fill(deadline)) return std::nullopt;
    }
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
}

bool Conn::closedWithin(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!eof_) {
        // False with eof_ set means the close has come and ends the loop; false without it means
        // time ran out.
        if (!fill(deadline) && !eof_) return false;
    }
    return true;
}

std::optional<Reply> fetch(int port, const std::string& request) {
    Conn c(port);
    if (!c.ok() || !c.send(request)) return std::nullopt;
    return c.read();
}

}  // namespace quillet::http::test
