// The number reader of the numeric form fields (settings, connection test).
#include <limits>

#include "web/handler.hpp"

namespace quillet::web {
namespace {

// The byte length of the blank at s[i], 0 when there is none there. Line
// breaks (LF, CR, U+0085, U+2028, U+2029) are not blanks.
std::size_t blankLength(std::string_view s, std::size_t i) {
    if (i >= s.size()) return 0;
    auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    const unsigned c = at(0);
    if (c == ' ' || c == '\t' || c == '\v' || c == '\f') return 1;
    if (c == 0xc2 && at(1) == 0xa0) return 2;                  // U+00A0
    if (c == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return 3; // U+1680
    if (c == 0xe2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8a) || at(2) == 0xaf)) return 3;  // U+2000-200A, U+202F
    if (c == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return 3; // U+205F
    if (c == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return 3; // U+3000
    return 0;
}

}  // namespace

std::int64_t parseInt(std::string_view s, std::int64_t def) {
    if (s.empty()) return def;
    std::size_t i = 0;
    // Blanks, but not line breaks: "\n42" is no number.
    while (std::size_t n = blankLength(s, i)) i += n;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return def;
    // Accumulated as a negative number so that the smallest int64 fits.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        int digit = s[i] - '0';
        if (value < (kMin + digit) / 10) return def;
        value = value * 10 - digit;
    }
    if (i < s.size() && s[i] == '_') return def;
    if (!negative) {
        if (value == kMin) return def;
        value = -value;
    }
    return value;
}

}  // namespace quillet::web
