/*
 * Converts between escaped URL text and its decoded form, and reduces a path to one canonical
 * spelling. Both decoders share one loop and differ only in how they treat a plus sign.
 * parseTarget cuts a request-target at its first question mark and decodes the path alone; the
 * query stays raw, in the form parseQueryInto takes. parseTarget does not call cleanPath, so
 * req.path may still hold dot segments.
 */
#include "http/url.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "common/text.hpp"

namespace quillet::http {
namespace {

std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            // Both hex digits must lie inside the text: "%4" has size 2 and is rejected, while
            // "%41" passes and gives 4 * 16 + 1 = 65, "A".
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

bool unreserved(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

}  // namespace

std::string queryEscape(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        // isalnum is undefined for negative values other than EOF, and a negative byte shifted
        // right would index outside kHex; as unsigned, 0xE9 gives "%E9".
        auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::optional<std::string> queryUnescape(std::string_view s) { return unescape(s, true); }

std::optional<std::string> pathUnescape(std::string_view s) { return unescape(s, false); }

std::string pathEscape(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // "%" is absent, so a literal one becomes "%25" and pathUnescape restores the same path; "?"
    // and "#" are escaped because they would end the path.
    static constexpr std::string_view kKeep = "/!$&'()*+,;=:@";
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (unreserved(c) || kKeep.find(ch) != std::string_view::npos) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::string cleanPath(std::string_view p) {
    if (p.empty()) return "/";
    bool trailing = p.back() == '/';
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view seg = p.substr(i, j - i);
        if (seg.empty() || seg == ".") {
            // doubled slash or "." element
        } else if (seg == "..") {
            // At the root there is nothing to remove, so "/../a" becomes "/a"; "/a/b/../c/" drops
            // b and gives "/a/c/".
            if (!parts.empty()) parts.pop_back();
        } else {
            parts.push_back(seg);
        }
        i = j + 1;
    }
    std::string out;
    for (auto seg : parts) out.append("/").append(seg);
    if (out.empty()) return "/";
    if (trailing) out.push_back('/');
    return out;
}

void parseQueryInto(std::string_view query, FormValues& out) {
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        // A semicolon separator is ambiguous between parsers; such pairs are dropped.
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        // Splitting comes before decoding, so an escaped "%26" or "%3D" stays data. Only the first
        // "=" divides: "a=b=c" has the value "b=c", and "a" alone an empty one.
        std::size_t eq = pair.find('=');
        auto key = queryUnescape(pair.substr(0, eq));
        auto value = queryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
        if (!key || !value) continue;
        out[*key].push_back(std::move(*value));
    }
}

}  // namespace quillet::http

namespace quillet::http {

bool parseTarget(std::string_view target, Request& req) {
    req.target = std::string(target);
    if (target == "*") {
        req.path = req.rawPath = "*";
        req.rawQuery.clear();
        return true;
    }
    std::string_view rest = target;
    if (!rest.starts_with("/")) {
        std::size_t scheme = rest.find("://");
        if (scheme == std::string_view::npos || scheme == 0) return false;
        rest.remove_prefix(scheme + 3);
        // A query may follow the host directly: "h?x=1" leaves "?x=1", and the empty path then
        // becomes "/".
        std::size_t slash = rest.find_first_of("/?");
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    std::size_t q = rest.find('?');
    std::string_view rawPath = rest.substr(0, q);
    std::string_view rawQuery = q == std::string_view::npos ? std::string_view{} : rest.substr(q + 1);
    std::string pathText = rawPath.empty() ? std::string("/") : std::string(rawPath);
    // Decoding after the cut keeps an escaped "%3F" in the path. If it fails, only req.target has
    // changed.
    auto decoded = pathUnescape(pathText);
    if (!decoded) return false;
    req.path = std::move(*decoded);
    req.rawPath = std::move(pathText);
    req.rawQuery = std::string(rawQuery);
    return true;
}

}  // namespace quillet::http
