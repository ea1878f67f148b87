/*
 * Converts, checks and escapes text byte by byte, for logs, JSON, HTML and protocol names.
 * decodeUtf8 is the base of the JSON and quoted forms: both walk the input by the length it
 * returns, and on 0 they write a substitute for one byte and move on by one, so malformed input
 * cannot stall them. The case helpers touch ASCII letters only, which leaves multi-byte characters
 * intact. The functions share no mutable state.
 */
#include "common/text.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace quillet {
namespace {

bool printable(char32_t cp) {
    if (cp < 0x20 || cp == 0x7F) return false;
    if (cp == 0x061C || cp == 0x180E) return false;        // Arabic letter mark, Mongolian vowel separator
    if (cp >= 0x200B && cp <= 0x200F) return false;        // zero-width and direction marks
    if (cp >= 0x80 && cp < 0xA0) return false;            // C1 controls
    if (cp == 0xAD) return false;                          // soft hyphen
    if (cp >= 0x2028 && cp <= 0x202E) return false;        // separators, bidi
    if (cp >= 0x2060 && cp <= 0x206F) return false;        // word joiner, invisible operators, bidi isolates
    if (cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB)) return false;
    if (cp >= 0xE000 && cp <= 0xF8FF) return false;        // private use
    // The mask keeps the low 16 bits except the last, so the final two code points of every plane
    // match: 0x1FFFF & 0xFFFE is 0xFFFE.
    if ((cp & 0xFFFE) == 0xFFFE) return false;             // non-characters
    if (cp >= 0xE0000 && cp <= 0xE007F) return false;      // language tags
    return true;
}

// Appends a fraction's digits without trailing zeros, e.g. 500 of 3 -> ".5".
void appendFraction(std::string& out, std::uint64_t frac, int digits) {
    if (frac == 0) return;
    // Zero-padding to the full width keeps the place value: 45 of 3 becomes "045" and then ".045",
    // not ".45". As frac is not 0, a nonzero digit remains after the trimming.
    std::string d = fmt::format("{:0{}}", frac, digits);
    while (!d.empty() && d.back() == '0') d.pop_back();
    out += '.';
    out += d;
}

void appendHex4(std::string& out, unsigned v) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    out += kHex[(v >> 12) & 0xF];
    out += kHex[(v >> 8) & 0xF];
    out += kHex[(v >> 4) & 0xF];
    out += kHex[v & 0xF];
}

}  // namespace

bool printableCodePoint(char32_t cp) { return printable(cp); }

std::string cutText(std::string_view s, std::size_t limit) {
    if (s.size() <= limit) return std::string(s);
    // Back to the start of the character the bound falls in, which is at
    // most three bytes before it.
    std::size_t end = limit;
    // The floor bounds the search when the input is not UTF-8 and has a long run of continuation
    // bytes. With limit 2048 and a three-byte character at 2047, end moves from 2048 to 2047, and
    // the count of remaining bytes starts there. The suffix comes on top of the limit.
    const std::size_t floor = limit >= 3 ? limit - 3 : 0;
    while (end > floor && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return fmt::format("{} [... {} more bytes]", s.substr(0, end), s.size() - end);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Compares against fixed ranges rather than using the locale, so bytes of 0x80 and above come back
// unchanged.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lowerAscii(c);
    return out;
}

std::string upperAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
    // ASCII folding never changes a length, so texts of different sizes cannot match.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    }
    return true;
}

// The result is a view into the caller's text and must not outlive it; text made only of blanks
// gives an empty view.
std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

void appendJsonString(std::string& out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        // Runs of plain ASCII, most of any mail, go out in one piece.
        std::size_t run = i;
        while (run < s.size()) {
            auto b = static_cast<unsigned char>(s[run]);
            if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&') break;
            ++run;
        }
        if (run > i) {
            out.append(s.substr(i, run - i));
            i = run;
            continue;
        }
        // What arrives here is a byte that stopped the run above: a control, one of the special
        // ASCII characters, or the first byte of something outside ASCII.
        char32_t cp;
        std::size_t len = decodeUtf8(s, i, cp);
        if (len == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        switch (cp) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // Kept out of the text so the body is safe to embed in HTML.
        case '<': case '>': case '&': appendHex4(out, cp); break;
        // Line and paragraph separators end a JavaScript string literal.
        case 0x2028: case 0x2029: appendHex4(out, cp); break;
        default:
            // JSON demands escapes only below 0x20, so DEL and the C1 controls pass through as
            // they are, unlike in quote().
            if (cp < 0x20) appendHex4(out, cp);
            else out.append(s.substr(i, len));
        }
        i += len;
    }
    out += '"';
}

// The index i must lie inside s. The lead byte gives the length and the top bits, and each
// continuation byte adds six more: E2 82 AC goes 0x2, 0x82, 0x20AC. When the result is 0, cp may
// hold a partial value and must not be used.
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len;
    char32_t min;
    if (b < 0x80) { cp = b; return 1; }
    if ((b & 0xE0) == 0xC0) { len = 2; cp = b & 0x1F; min = 0x80; }
    else if ((b & 0xF0) == 0xE0) { len = 3; cp = b & 0x0F; min = 0x800; }
    else if ((b & 0xF8) == 0xF0) { len = 4; cp = b & 0x07; min = 0x10000; }
    else return 0;
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    // min is the smallest value that needs this length, which catches overlong forms: C0 80
    // decodes to 0, below 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// The caller must pass a valid code point: surrogates and values above U+10FFFF are not filtered
// here.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Each source character is escaped once, so text that already holds "&amp;" comes out as
// "&amp;amp;". Single quotes stay, so the result does not fit a single-quoted attribute.
std::string htmlEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        std::size_t n = decodeUtf8(s, i, cp);
        if (n == 0) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        switch (cp) {
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            default:
                if (printable(cp)) {
                    out.append(s.substr(i, n));
                } else if (cp < 0x80) {
                    out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
                } else if (cp < 0x10000) {
                    out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
                } else {
                    out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
                }
        }
        i += n;
    }
    out += '"';
    return out;
}

// The magnitude picks the unit, and the remainder becomes the fraction: 1500 ns is 1 and 500 of 3
// digits, "1.5µs".
std::string formatDuration(std::chrono::nanoseconds d) {
    std::int64_t ns = d.count();
    if (ns == 0) return "0s";
    std::string out;
    // Work on the magnitude as unsigned so that the minimum value is safe.
    std::uint64_t u = ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
    if (ns < 0) out += '-';
    if (u < 1000) {
        out += fmt::format("{}ns", u);
    } else if (u < 1000000) {
        out += fmt::format("{}", u / 1000);
        appendFraction(out, u % 1000, 3);
        out += "µs";
    } else if (u < 1000000000) {
        out += fmt::format("{}", u / 1000000);
        appendFraction(out, u % 1000000, 6);
        out += "ms";
    } else {
        std::uint64_t secs = u / 1000000000;
        std::uint64_t frac = u % 1000000000;
        // For 3725 seconds: h is 1, m is 62 % 60 = 2 and s is 5, giving "1h2m5s".
        std::uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
        if (h > 0) out += fmt::format("{}h", h);
        // Zero minutes are written once there are hours, so 3605 seconds reads "1h0m5s".
        if (h > 0 || m > 0) out += fmt::format("{}m", m);
        out += fmt::format("{}", s);
        appendFraction(out, frac, 9);
        out += 's';
    }
    return out;
}

std::string countText(std::int64_t n, std::string_view one) {
    // Only exactly 1 takes the singular; 0 and negative counts, -1 included, get the "s".
    return fmt::format("{} {}{}", n, one, n == 1 ? "" : "s");
}

std::string sha256Hex(std::string_view s, std::size_t digits) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // A failed digest yields an empty string, so callers that need a hash must check for it.
    if (EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
    std::string hex;
    // Each byte adds two digits, so an odd request overshoots by one: for 5 the loop stops at 6
    // and the resize below cuts it.
    for (unsigned i = 0; i < len && hex.size() < digits; ++i) hex += fmt::format("{:02x}", md[i]);
    hex.resize(std::min(hex.size(), digits));
    return hex;
}

}  // namespace quillet
