// Opening the server's listening socket from ServerOptions::address.
// Internal to quillet_http.
#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "common/error.hpp"

namespace quillet::http::detail {

// "host:port" taken apart: the host without IPv6 brackets (empty: all
// interfaces), the port's text as given and its number.
struct ListenAddress {
    std::string host;
    std::string portText;
    unsigned short port = 0;
};
// "listen tcp <address>: missing port in address" or "...: invalid port
// \"x\"" when it cannot be.
Result<ListenAddress> parseListenAddress(const std::string& address);

// Opens, binds and listens acceptor on address: a literal address as it
// is, a name by its IPv4 addresses first, all interfaces as IPv6 with IPv4
// mapped in (IPv4 alone where the system has no IPv6). The error carries
// the step and the operating system's text ("listen tcp 127.0.0.1:8080:
// bind: Address already in use"); the acceptor is then closed.
Status listenOn(boost::asio::ip::tcp::acceptor& acceptor, const std::string& address);

}  // namespace quillet::http::detail
