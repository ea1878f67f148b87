/*
 * Rewrites address text into a form that can be compared as a string. IP text is parsed to bytes
 * with inet_pton and printed again with inet_ntop, so the spelling no longer depends on the input.
 * ipOfEndpoint strips brackets and port before canonicalIP, and text that does not parse is passed
 * on as text, not reported as an error.
 */
#include "common/address.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "common/text.hpp"

namespace quillet {

std::string canonicalEmail(std::string_view email) {
    // Every ASCII blank, line breaks too: a pasted address often ends in one.
    constexpr std::string_view kBlanks = " \t\r\n\v\f";
    auto first = email.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    email = email.substr(first, email.find_last_not_of(kBlanks) - first + 1);
    return lowerAscii(email);
}

bool isIPAddress(std::string_view text) {
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string t(text);
    unsigned char buf[16];
    return ::inet_pton(AF_INET, t.c_str(), buf) == 1 || ::inet_pton(AF_INET6, t.c_str(), buf) == 1;
}

std::string canonicalIP(std::string_view text) {
    text = trimBlanks(text);
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    const std::string t(text);
    char buf[INET6_ADDRSTRLEN] = {};
    unsigned char v4[4], v6[16];
    if (::inet_pton(AF_INET, t.c_str(), v4) == 1) return ::inet_ntop(AF_INET, v4, buf, sizeof buf);
    if (::inet_pton(AF_INET6, t.c_str(), v6) != 1) return t;
    // An IPv4-mapped address starts with these 12 bytes and holds the IPv4 address in its last
    // four.
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6, kMapped, sizeof kMapped) == 0) return ::inet_ntop(AF_INET, v6 + 12, buf, sizeof buf);
    return ::inet_ntop(AF_INET6, v6, buf, sizeof buf);
}

std::string ipOfEndpoint(std::string_view text) {
    text = trimBlanks(text);
    if (text.starts_with('[')) {
        auto end = text.find(']');
        // In "[::1]:25" the ']' is at 4, so three characters, "::1", are taken; without a ']' the
        // rest is.
        return canonicalIP(text.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
    }
    auto colon = text.rfind(':');
    // One colon is "ip:port"; more would be a bare IPv6 address.
    if (colon != std::string_view::npos && text.find(':') == colon) text = text.substr(0, colon);
    return canonicalIP(text);
}

std::string clientLimitKey(std::string_view ip) {
    const std::string t(ip);
    unsigned char v6[16];
    if (t.find(':') == std::string::npos || ::inet_pton(AF_INET6, t.c_str(), v6) != 1) return t;
    // Clears the lower 64 bits, so 2001:db8:1:2:3:4:5:6 gives "2001:db8:1:2::/64".
    std::memset(v6 + 8, 0, 8);
    char buf[INET6_ADDRSTRLEN] = {};
    return std::string(::inet_ntop(AF_INET6, v6, buf, sizeof buf)) + "/64";
}

}  // namespace quillet
