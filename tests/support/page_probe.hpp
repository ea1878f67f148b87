// Waiting for a service started by a test to serve its pages.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace quillet::test {

// True once GET /login on the loopback port answers 200 (tried for about
// 10 s); a probe that only connects would leave an empty connection behind.
inline bool waitForLoginPage(int port) {
    for (int i = 0; i < 200; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            const std::string req = "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
            char buf[16] = {};
            bool ok = ::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size()) &&
                      ::read(fd, buf, sizeof buf - 1) > 0 && std::string(buf).starts_with("HTTP/1.1 200");
            ::close(fd);
            if (ok) return true;
        } else {
            ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace quillet::test
