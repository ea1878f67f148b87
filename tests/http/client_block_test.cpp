// The per-client connection bound counts an IPv6 client by its /64. The
// addresses of one /64 need a network of the test's own: the test enters a
// fresh network namespace (a user namespace too where it is not root) and
// puts them on its loopback device. This binary holds nothing else, since
// entering the namespaces needs a process with one thread.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "client.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace quillet::http {
namespace {

using namespace std::chrono_literals;
using test::Conn;

constexpr const char* kServer = "2001:db8:1:2::1";
constexpr const char* kA1 = "2001:db8:1:2::a";  // one /64 ...
constexpr const char* kA2 = "2001:db8:1:2::b";  // ... the same /64
constexpr const char* kB = "2001:db8:1:3::a";   // another /64

// The layout of the kernel's in6_ifreq (linux/ipv6.h clashes with netinet/in.h).
struct In6Ifreq {
    in6_addr addr;
    std::uint32_t prefixLength;
    int ifindex;
};

// Enters a network namespace whose loopback is up and carries the test's
// addresses; empty, or why not.
std::string enterPrivateNetwork() {
    if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        return std::string("no network namespace: ") + std::strerror(errno);
    }
    int s4 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(s4, SIOCGIFFLAGS, &lo) != 0) return std::string("lo: ") + std::strerror(errno);
    lo.ifr_flags |= IFF_UP;
    if (::ioctl(s4, SIOCSIFFLAGS, &lo) != 0) return std::string("lo up: ") + std::strerror(errno);
    ::close(s4);
    // Without this the new addresses stay "tentative" for a moment while
    // duplicate address detection runs, and a bind to one fails meanwhile.
    for (const char* knob : {"/proc/sys/net/ipv6/conf/all/accept_dad", "/proc/sys/net/ipv6/conf/lo/accept_dad"}) {
        if (std::FILE* f = std::fopen(knob, "w")) {
            std::fputs("0", f);
            std::fclose(f);
        }
    }
    int s6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (const char* a : {kServer, kA1, kA2, kB}) {
        In6Ifreq r{};
        ::inet_pton(AF_INET6, a, &r.addr);
        r.prefixLength = 128;
        r.ifindex = static_cast<int>(::if_nametoindex("lo"));
        if (::ioctl(s6, SIOCSIFADDR, &r) != 0) return std::string("address ") + a + ": " + std::strerror(errno);
    }
    ::close(s6);
    // A new address can still refuse a bind for a moment; wait for it.
    for (const char* a : {kServer, kA1, kA2, kB}) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, a, &sa.sin6_addr);
        bool bound = false;
        for (int i = 0; i < 500 && !bound; ++i) {
            int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
            bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
            ::close(fd);
            if (!bound) ::usleep(10'000);
        }
        if (!bound) return std::string("address ") + a + " never became usable";
    }
    return {};
}

bool served(Conn& c) {
    if (!c.send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n")) return false;
    auto r = c.read();
    return r && r->status == 200;
}

TEST(ClientBlocks, AnIPv6ClientsConnectionsCountByItsSlash64) {
    if (std::string why = enterPrivateNetwork(); !why.empty()) GTEST_SKIP() << why;

    // Two connections per client; a third one of the same client takes the
    // place of its longest-idle one, a newcomer of another client takes none.
    struct Row {
        const char* first;
        const char* second;
        const char* newcomer;
        bool sharesTheBound;
    };
    const Row rows[] = {
        {kA1, kA1, kA1, true},   // one address
        {kA1, kA2, kA2, true},   // two /128s of one /64
        {kA1, kA2, kB, false},   // another /64
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.first) + ", " + row.second + ", then " + row.newcomer);
        Router router;
        router.handle("/hello", {"GET"}, [](const Request&, Response& res) { res.body = "hello"; });
        ServerOptions options;
        options.address = std::string("[") + kServer + "]:0";
        options.idleTimeout = 30s;
        options.maxConnectionsPerClient = 2;
        auto server = std::make_unique<Server>(options, router.handler(), router.nonBlocking());
        auto listening = server->listen();
        ASSERT_TRUE(listening) << listening.error().message();
        auto serving = std::async(std::launch::async, [&] { server->serve(); });
        const int port = server->port();

        Conn first(port, row.first, kServer);
        ASSERT_TRUE(served(first));
        Conn second(port, row.second, kServer);
        ASSERT_TRUE(served(second));
        Conn newcomer(port, row.newcomer, kServer);
        ASSERT_TRUE(served(newcomer));
        if (row.sharesTheBound) {
            EXPECT_TRUE(first.closedWithin(2s)) << "the longest-idle connection of the client makes room";
        } else {
            EXPECT_TRUE(served(first)) << "another client's connections are not touched";
        }
        EXPECT_TRUE(served(second));
        EXPECT_TRUE(served(newcomer));

        ASSERT_TRUE(server->shutdown(std::chrono::steady_clock::now() + 5s));
        ASSERT_EQ(serving.wait_for(5s), std::future_status::ready);
    }
}

}  // namespace
}  // namespace quillet::http
