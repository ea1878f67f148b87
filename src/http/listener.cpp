/*
 * Turns an address text into a listening socket. The text is split into host and port, the host
 * becomes an ordered list of endpoints, and these are tried in turn until one gets as far as bind.
 * The error code and the name of the step last tried outlive the loop, and the final message is
 * built from them.
 */
#include "http/listener.hpp"

#include <stdexcept>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <fmt/format.h>

#include "common/text.hpp"

namespace quillet::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Result<ListenAddress> parseListenAddress(const std::string& address) {
    // The last colon splits, as an IPv6 host has colons of its own: "[::1]:8080" splits at index 5
    // and gives "::1" and "8080".
    std::size_t colon = address.rfind(':');
    if (colon == std::string::npos) return fail(fmt::format("listen tcp {}: missing port in address", address));
    ListenAddress out;
    out.host = address.substr(0, colon);
    out.portText = address.substr(colon + 1);
    if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
        out.host = out.host.substr(1, out.host.size() - 2);
    }
    try {
        std::size_t used = 0;
        unsigned long number = std::stoul(out.portText, &used);
        // stoul stops at the first character that is no digit: "80a" gives 80 with used 2 of 3,
        // and is refused. The throw joins stoul's own exceptions, such as the one for an empty
        // port, in the catch below.
        if (used != out.portText.size() || number > 65535) throw std::out_of_range("port");
        out.port = static_cast<unsigned short>(number);
    } catch (const std::exception&) {
        return fail(fmt::format("listen tcp {}: invalid port {}", address, quote(out.portText)));
    }
    return out;
}

Status listenOn(tcp::acceptor& acceptor, const std::string& address) {
    auto parsed = parseListenAddress(address);
    if (!parsed) return std::unexpected(parsed.error());
    const auto& [host, portText, port] = *parsed;

    std::vector<tcp::endpoint> candidates;
    if (host.empty()) {
        // All interfaces: IPv6 with IPv4 mapped in, or IPv4 alone without IPv6.
        candidates.emplace_back(tcp::v6(), port);
        candidates.emplace_back(tcp::v4(), port);
    } else {
        boost::system::error_code ec;
        auto addr = asio::ip::make_address(host, ec);
        if (!ec) {
            candidates.emplace_back(addr, port);
        } else {
            asio::io_context resolverContext;
            tcp::resolver resolver(resolverContext);
            auto results = resolver.resolve(host, portText, ec);
            if (ec) return fail(fmt::format("listen tcp {}: lookup {}: {}", address, host, ec.message()));
            for (const auto& r : results) {
                if (r.endpoint().address().is_v4()) candidates.push_back(r.endpoint());
            }
            for (const auto& r : results) {
                if (r.endpoint().address().is_v6()) candidates.push_back(r.endpoint());
            }
        }
    }

    boost::system::error_code ec;
    std::string step;
    for (const auto& ep : candidates) {
        ec = {};
        // An acceptor that is already open cannot be opened again, so the socket of the previous
        // candidate goes first.
        acceptor.close(ec);
        ec = {};
        step = "socket";
        acceptor.open(ep.protocol(), ec);
        if (ec) continue;
        // Both options must be set before bind to have effect. Their errors are dropped: ec is
        // cleared before the next step.
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (ep.address().is_v6() && host.empty()) acceptor.set_option(asio::ip::v6_only(false), ec);
        ec = {};
        step = "bind";
        acceptor.bind(ep, ec);
        if (ec) {
            // Without IPv6 the IPv4 form is tried; any other failure is final.
            if (host.empty() && ep.address().is_v6() && ec == asio::error::address_family_not_supported) continue;
            // For a name with several addresses, a later one is tried only when opening the socket
            // failed, not when bind did.
            break;
        }
        step = "listen";
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
        break;
    }
    // Also reached when the last candidate could not be opened; step then still says "socket".
    if (ec) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        return fail(fmt::format("listen tcp {}: {}: {}", address, step, ec.message()));
    }
    return {};
}

}  // namespace quillet::http::detail
