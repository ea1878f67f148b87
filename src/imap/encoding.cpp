#include "imap/encoding.hpp"

#include <cctype>
#include <cstdint>
#include <vector>

#include "common/base64.hpp"
#include "common/text.hpp"

namespace quillet::imap {

namespace {

// Modified base64 of UTF-16BE: "," for "/", no padding.
constexpr Base64Form kUtf7Base64{'+', ',', Base64Padding::None, false};

// Next code point of UTF-8 text, or nullopt on an invalid sequence.
std::optional<char32_t> nextCodePoint(std::string_view s, std::size_t& i) {
    char32_t cp = 0;
    std::size_t len = decodeUtf8(s, i, cp);
    if (len == 0) return std::nullopt;
    i += len;
    return cp;
}

void flushUtf16(std::string& out, std::vector<std::uint16_t>& units) {
    if (units.empty()) return;
    std::string bytes;
    bytes.reserve(units.size() * 2);
    for (auto u : units) {
        bytes += static_cast<char>(u >> 8);
        bytes += static_cast<char>(u & 0xFF);
    }
    out += '&';
    out += base64Encode(bytes, kUtf7Base64);
    out += '-';
    units.clear();
}

}  // namespace

Result<std::string> encodeMailboxName(std::string_view utf8) {
    std::string out;
    std::vector<std::uint16_t> pending;
    for (std::size_t i = 0; i < utf8.size();) {
        auto cp = nextCodePoint(utf8, i);
        if (!cp) return fail("mailbox name is not valid UTF-8");
        if (*cp == 0) return fail("mailbox name contains a NUL character");
        if (*cp >= 0x20 && *cp <= 0x7E) {
            flushUtf16(out, pending);
            if (*cp == '&') {
                out += "&-";
            } else {
                out += static_cast<char>(*cp);
            }
        } else if (*cp >= 0x10000) {
            char32_t v = *cp - 0x10000;
            pending.push_back(static_cast<std::uint16_t>(0xD800 | (v >> 10)));
            pending.push_back(static_cast<std::uint16_t>(0xDC00 | (v & 0x3FF)));
        } else {
            pending.push_back(static_cast<std::uint16_t>(*cp));
        }
    }
    flushUtf16(out, pending);
    return out;
}

std::optional<std::string> decodeMailboxName(std::string_view s) {
    std::string out;
    // End of the last encoded run: a run that starts right there could have
    // been written as part of it, so two names would decode alike.
    std::size_t lastRunEnd = std::string_view::npos;
    for (std::size_t i = 0; i < s.size();) {
        char c = s[i];
        if (static_cast<unsigned char>(c) > 0x7E || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
        if (c != '&') {
            out += c;
            ++i;
            continue;
        }
        auto end = s.find('-', i + 1);
        if (end == std::string_view::npos) return std::nullopt;
        if (end == i + 1) {
            out += '&';
            i = end + 1;
            continue;
        }
        if (i == lastRunEnd) return std::nullopt;
        std::uint32_t acc = 0;
        int bits = 0;
        std::vector<std::uint16_t> units;
        for (std::size_t k = i + 1; k < end; ++k) {
            int v = base64Digit(s[k], kUtf7Base64.c62, kUtf7Base64.c63);
            if (v < 0) return std::nullopt;
            acc = (acc << 6) | static_cast<std::uint32_t>(v);
            bits += 6;
            if (bits >= 16) {
                bits -= 16;
                units.push_back(static_cast<std::uint16_t>((acc >> bits) & 0xFFFF));
            }
        }
        // What is left over must be fewer than 6 zero bits of padding.
        if (bits >= 6 || (acc & ((1u << bits) - 1)) != 0 || units.empty()) return std::nullopt;
        for (std::size_t k = 0; k < units.size(); ++k) {
            char32_t u = units[k];
            if (u >= 0xD800 && u <= 0xDBFF) {
                if (k + 1 >= units.size() || units[k + 1] < 0xDC00 || units[k + 1] > 0xDFFF) return std::nullopt;
                u = 0x10000 + ((u - 0xD800) << 10) + (units[k + 1] - 0xDC00);
                ++k;
            } else if (u >= 0xDC00 && u <= 0xDFFF) {
                return std::nullopt;
            } else if (u == 0 || (u >= 0x20 && u <= 0x7E)) {
                // Printable ASCII stands for itself and NUL names nothing:
                // encoding either is not the canonical form (RFC 3501).
                return std::nullopt;
            }
            appendUtf8(out, u);
        }
        i = end + 1;
        lastRunEnd = i;
    }
    return out;
}

namespace {

enum class Charset { Utf8, Latin1, Ascii, Other };

Charset charsetOf(std::string_view name) {
    // RFC 2231 allows a language after an asterisk: "utf-8*en".
    if (auto star = name.find('*'); star != std::string_view::npos) name = name.substr(0, star);
    std::string lower = lowerAscii(name);
    // Only these three names: an alias ("utf8", "latin1") counts as another
    // charset and keeps the text as sent.
    if (lower == "utf-8") return Charset::Utf8;
    if (lower == "iso-8859-1") return Charset::Latin1;
    if (lower == "us-ascii") return Charset::Ascii;
    return Charset::Other;
}

std::optional<std::string> decodeB(std::string_view text) {
    auto out = base64Decode(text, kBase64Mime);
    if (!out) return std::nullopt;
    return std::move(*out);
}

std::optional<std::string> decodeQ(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '_') {
            out += ' ';
        } else if (c == '=') {
            if (i + 2 >= text.size()) return std::nullopt;
            int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

struct Word {
    std::size_t begin = 0, end = 0;  // span in the value, "=?" to "?="
    Charset charset = Charset::Other;
    std::optional<std::string> bytes;  // decoded bytes; nullopt when malformed
};

// Finds the encoded word that starts at or after `from`.
std::optional<Word> nextWord(std::string_view v, std::size_t from) {
    while (true) {
        auto start = v.find("=?", from);
        if (start == std::string_view::npos) return std::nullopt;
        auto q1 = v.find('?', start + 2);
        if (q1 == std::string_view::npos) return std::nullopt;
        if (q1 + 2 < v.size() && v[q1 + 2] == '?') {
            auto endMark = v.find("?=", q1 + 3);
            if (endMark != std::string_view::npos) {
                Word w;
                w.begin = start;
                w.end = endMark + 2;
                std::string_view cs = v.substr(start + 2, q1 - start - 2);
                char enc = static_cast<char>(std::toupper(static_cast<unsigned char>(v[q1 + 1])));
                std::string_view text = v.substr(q1 + 3, endMark - q1 - 3);
                bool spaced = text.find(' ') != std::string_view::npos;
                if (!cs.empty() && !spaced && (enc == 'B' || enc == 'Q')) {
                    w.charset = charsetOf(cs);
                    w.bytes = enc == 'B' ? decodeB(text) : decodeQ(text);
                    return w;
                }
            }
        }
        from = start + 2;
    }
}

std::string toUtf8(Charset cs, const std::string& bytes) {
    if (cs == Charset::Utf8) return bytes;
    std::string out;
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        // An 8-bit byte is no US-ASCII character: U+FFFD, never a stray byte.
        appendUtf8(out, cs == Charset::Ascii && b >= 0x80 ? U'\uFFFD' : static_cast<char32_t>(b));
    }
    return out;
}

}  // namespace

std::string displayName(std::string_view phrase) {
    const std::string decoded = decodeEncodedWords(phrase);
    std::string out;
    bool space = false;
    for (std::size_t i = 0; i < decoded.size();) {
        char32_t cp = 0;
        std::size_t n = decodeUtf8(decoded, i, cp);
        if (n == 0) {
            cp = 0xFFFD;
            n = 1;
        }
        i += n;
        // A name is one line of plain text: nothing in it may reorder or
        // hide the address shown after it.
        if (cp == ' ' || !printableCodePoint(cp)) {
            space = !out.empty();
            continue;
        }
        std::string ch;
        appendUtf8(ch, cp);
        if (out.size() + (space ? 1 : 0) + ch.size() > kDisplayNameLimit) break;
        if (space) out += ' ';
        space = false;
        out += ch;
    }
    return out;
}

std::string decodeEncodedWords(std::string_view value) {
    std::string out;
    std::size_t pos = 0;
    bool lastWasWord = false;
    while (auto w = nextWord(value, pos)) {
        std::string_view between = value.substr(pos, w->begin - pos);
        if (!w->bytes) {
            // A malformed word is plain text.
            out.append(value.substr(pos, w->end - pos));
            pos = w->end;
            lastWasWord = false;
            continue;
        }
        if (w->charset == Charset::Other) return std::string(value);
        // White space between two encoded words is not part of the text.
        bool onlySpace = between.find_first_not_of(" \t\r\n") == std::string_view::npos;
        if (!(lastWasWord && onlySpace)) out.append(between);
        out += toUtf8(w->charset, *w->bytes);
        pos = w->end;
        lastWasWord = true;
    }
    out.append(value.substr(pos));
    return out;
}

}  // namespace quillet::imap
