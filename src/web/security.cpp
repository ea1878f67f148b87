// Who is asking (the client address behind trusted proxies) and the checks
// that keep other sites' pages from acting through a signed-in browser.
#include <any>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "common/address.hpp"
#include "common/base64.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "web/error_page.hpp"
#include "web/handler.hpp"

namespace quillet::web {

std::string peerIP(std::string_view remoteAddress) { return ipOfEndpoint(remoteAddress); }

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
            std::string_view item = trimBlanks(rest.substr(0, comma));
            // A proxy may write the port it saw too: "1.2.3.4:5678", "[2001:db8::1]:443".
            if (!item.empty()) hops.push_back(ipOfEndpoint(item.substr(0, 64)));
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

namespace {

// The pre-session cookie binds the sign-in forms' token to one browser
// before it has a session.
constexpr std::string_view kPreSessionCookie = "quillet_csrf";
constexpr std::int64_t kPreSessionMaxAge = 2 * 3600;
constexpr std::size_t kPreSessionBytes = 32;
// Key of the request's form token in its locals.
constexpr std::string_view kTokenLocal = "web.csrf_token";

constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; object-src 'none'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// scheme, host and port of an origin, a URL or a Host header.
struct Authority {
    std::string scheme;  // empty for a Host header
    std::string host;    // lower case; IPv6 with its brackets
    int port = 0;        // 0: not written
};

int defaultPort(std::string_view scheme) { return scheme == "https" ? 443 : scheme == "http" ? 80 : 0; }

std::optional<Authority> parseHostPort(std::string_view hp, Authority a) {
    std::string_view host = hp, port;
    if (hp.starts_with('[')) {
        auto end = hp.find(']');
        if (end == std::string_view::npos) return std::nullopt;
        host = hp.substr(0, end + 1);
        std::string_view rest = hp.substr(end + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return std::nullopt;
            port = rest.substr(1);
        }
    } else if (auto colon = hp.rfind(':'); colon != std::string_view::npos) {
        host = hp.substr(0, colon);
        port = hp.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    for (char c : host) a.host.push_back(lowerASCII(c));
    if (!port.empty()) {
        if (port.size() > 5) return std::nullopt;
        int p = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return std::nullopt;
            p = p * 10 + (c - '0');
        }
        a.port = p;
    }
    if (a.port == 0) a.port = defaultPort(a.scheme);
    return a;
}

// "https://host:port" with an optional path (ignored).
std::optional<Authority> parseURL(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    Authority a;
    for (char c : url.substr(0, sep)) a.scheme.push_back(lowerASCII(c));
    std::string_view rest = url.substr(sep + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (rest.find('@') != std::string_view::npos) return std::nullopt;
    return parseHostPort(rest, std::move(a));
}

// Why a state-changing request looks like it came from another site, or
// nothing when it does not.
std::optional<std::string> crossSiteReason(const http::Request& r, const std::string& publicURL) {
    if (auto origin = r.headers.get("Origin")) {
        if (*origin == "null") return "Origin null";
        auto o = parseURL(*origin);
        if (!o) return "unreadable Origin " + quote(origin->substr(0, 200));
        if (!publicURL.empty()) {
            auto want = parseURL(publicURL);
            if (!want || o->scheme != want->scheme || o->host != want->host || o->port != want->port) {
                return "Origin " + quote(origin->substr(0, 200)) + " is not server.public_url";
            }
            return std::nullopt;
        }
        Authority h;
        h.scheme = o->scheme;  // a Host without port means the origin's default
        auto host = parseHostPort(r.headers.get("Host").value_or(""), h);
        if (!host || host->host != o->host || host->port != o->port) {
            return "Origin " + quote(origin->substr(0, 200)) + " does not match Host";
        }
        return std::nullopt;
    }
    // Without Origin, browsers still say where a request came from.
    std::string site = r.headers.get("Sec-Fetch-Site").value_or("");
    if (site == "cross-site" || site == "same-site") return "Sec-Fetch-Site " + site;
    return std::nullopt;
}

bool wellFormedPreSession(std::string_view v) {
    auto raw = base64Decode(v, kBase64Url);
    return raw && raw->size() == kPreSessionBytes;
}

bool sameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// The form token a page shows and a post must return: bound to the session
// cookie when there is a session, otherwise to the pre-session cookie.
std::string expectedFormToken(auth::SessionManager& sessions, const http::Request& r, std::string_view preSession) {
    if (sessions.IsLoggedIn(r)) {
        return sessions.sign("csrf-session", r.cookie(auth::kSessionCookieName).value_or(""));
    }
    if (preSession.empty() || !wellFormedPreSession(preSession)) return {};
    return sessions.sign("csrf-pre", preSession);
}

std::string codeMailTicket(auth::SessionManager& sessions, const http::Request& r) {
    const std::string pre = r.cookie(kPreSessionCookie).value_or("");
    if (wellFormedPreSession(pre)) return sessions.sign("code-mail-pre", pre);
    if (sessions.IsLoggedIn(r)) return sessions.sign("code-mail-session", r.cookie(auth::kSessionCookieName).value_or(""));
    return {};
}

std::string formToken(const http::Request& r) {
    auto& locals = r.locals();
    if (auto it = locals.find(kTokenLocal); it != locals.end()) {
        if (const auto* t = std::any_cast<std::string>(&it->second)) return *t;
    }
    return {};
}

void setSecurityHeaders(http::Response& w) {
    w.headers.set("Content-Security-Policy", std::string(kContentSecurityPolicy));
    w.headers.set("Referrer-Policy", "same-origin");
    w.headers.set("X-Content-Type-Options", "nosniff");
}

http::Middleware securityMiddleware(auth::AuthService& authService, const config::Config& cfg) {
    return [&authService, &cfg](http::Handler next) -> http::Handler {
        return [&authService, &cfg, next = std::move(next)](const http::Request& r, http::Response& w) {
            auth::SessionManager& sessions = authService.GetSessionManager();
            setSecurityHeaders(w);
            std::string pre = r.cookie(kPreSessionCookie).value_or("");

            if (r.method != "GET" && r.method != "HEAD") {
                if (auto why = crossSiteReason(r, cfg.Server.PublicURL)) {
                    log::info("Refused {} {} from another site: {}", r.method, r.path, *why);
                    errorPage(w, 403, "Forbidden: this request came from another site");
                    return;
                }
                const std::string want = expectedFormToken(sessions, r, pre);
                const std::string got = r.formValue("csrf_token");
                if (want.empty() || got.empty() || !sameText(want, got)) {
                    const bool signIn = r.path == "/login" || r.path == "/verify" || r.path == "/resend-otp";
                    if (signIn && pre.empty() && !sessions.IsLoggedIn(r)) {
                        // The browser did not keep the cookie of the form it
                        // posts: say so on the sign-in page instead of failing.
                        w.redirect("/login?cookie=missing");
                        return;
                    }
                    log::info("Refused {} {}: missing or wrong form token", r.method, r.path);
                    errorPage(w, 403, "Forbidden: the form has expired or did not come from this site. "
                                      "Reload the page and try again.");
                    return;
                }
            }

            // Visitors without a session get the pre-session cookie with the
            // first page, so the sign-in form has a token to carry.
            if (!r.path.starts_with("/static/") && !sessions.IsLoggedIn(r) && !wellFormedPreSession(pre)) {
                unsigned char raw[kPreSessionBytes];
                if (RAND_bytes(raw, sizeof raw) == 1) {
                    pre = base64Encode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw), kBase64Url);
                    auth::CookieOptions opts;
                    opts.MaxAge = kPreSessionMaxAge;
                    opts.Secure = sessions.options().Secure;
                    w.addCookie(sessions.setCookieLine(kPreSessionCookie, pre, opts));
                }
            }
            r.locals().insert_or_assign(std::string(kTokenLocal), expectedFormToken(sessions, r, pre));
            next(r, w);
        };
    };
}

}  // namespace quillet::web
