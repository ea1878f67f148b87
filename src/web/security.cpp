// Who is asking (the client address behind trusted proxies) and the checks
// that keep other sites' pages from acting through a signed-in browser.
#include <arpa/inet.h>

#include <cstring>

#include "web/handler.hpp"

namespace quillet::web {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The canonical text of an IP address, so "::ffff:10.0.0.1", "10.0.0.1"
// and a differently written IPv6 address compare as one; other text as it is.
std::string canonicalIP(std::string_view text) {
    text = trim(text);
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    const std::string t(text);
    char buf[INET6_ADDRSTRLEN] = {};
    unsigned char v4[4], v6[16];
    if (::inet_pton(AF_INET, t.c_str(), v4) == 1) return ::inet_ntop(AF_INET, v4, buf, sizeof buf);
    if (::inet_pton(AF_INET6, t.c_str(), v6) != 1) return t;
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6, kMapped, sizeof kMapped) == 0) return ::inet_ntop(AF_INET, v6 + 12, buf, sizeof buf);
    return ::inet_ntop(AF_INET6, v6, buf, sizeof buf);
}

}  // namespace

std::string peerIP(std::string_view remoteAddress) {
    if (remoteAddress.starts_with('[')) {
        auto end = remoteAddress.find(']');
        return canonicalIP(remoteAddress.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
    }
    auto colon = remoteAddress.rfind(':');
    // One colon is "ip:port"; more would be a bare IPv6 address.
    if (colon != std::string_view::npos && remoteAddress.find(':') == colon) remoteAddress = remoteAddress.substr(0, colon);
    return canonicalIP(remoteAddress);
}

std::string clientAddress(const http::Request& r, const std::vector<std::string>& trustedProxies) {
    std::string peer = peerIP(r.remoteAddress);
    auto trusted = [&](const std::string& ip) {
        for (const std::string& p : trustedProxies) {
            if (canonicalIP(p) == ip) return true;
        }
        return false;
    };
    if (!trusted(peer)) return peer;
    // Each proxy appends the address it saw, so the list is read from the
    // right: the first entry that is not a listed proxy was written by one
    // and cannot be chosen by the client.
    std::vector<std::string> hops;
    for (const std::string& value : r.headers.values("X-Forwarded-For")) {
        std::string_view rest = value;
        while (true) {
            auto comma = rest.find(',');
            std::string_view item = trim(rest.substr(0, comma));
            if (!item.empty()) hops.push_back(canonicalIP(item.substr(0, 64)));
            if (comma == std::string_view::npos) break;
            rest = rest.substr(comma + 1);
        }
    }
    for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
        if (!trusted(*it)) return *it;
    }
    // Only proxies (or nothing) named: the leftmost one is the best we know.
    return hops.empty() ? peer : hops.front();
}

}  // namespace quillet::web
