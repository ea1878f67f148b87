// The one spelling of an e-mail address and of a client's IP address, so
// that two ways of writing one account or one client count as one.
#pragma once

#include <string>
#include <string_view>

namespace quillet {

// An e-mail address as accounts and limits compare it: without the blanks
// around it, and in lower case. Only ASCII letters are folded (the local
// part too: a sign-in identity does not tell "Ann" from "ann"); other bytes
// stay as written.
std::string canonicalEmail(std::string_view email);

// True for a literal IPv4 or IPv6 address (no brackets, no port).
bool isIPAddress(std::string_view text);
// The one text of an IP address: "::ffff:10.0.0.1" is "10.0.0.1", an IPv6
// address in its shortest form; brackets and blanks around it go. Text that
// is no address comes back trimmed, as it is.
std::string canonicalIP(std::string_view text);
// The address of "ip", "ip:port", "[ipv6]" or "[ipv6]:port", as canonicalIP
// writes it.
std::string ipOfEndpoint(std::string_view text);
// Whose requests a per-client limit counts together: an IPv4 address
// alone, an IPv6 address by its /64 ("2001:db8:1:2::/64"), since one
// subscriber is usually handed a whole /64. Takes canonicalIP's text.
std::string clientLimitKey(std::string_view ip);

}  // namespace quillet
