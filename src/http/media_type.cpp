/*
 * Splits a media type header at its first ";" and looks up parameters in the remaining text only
 * when asked.
 */
#include "http/media_type.hpp"

#include "common/text.hpp"

namespace quillet::http {

MediaType parseMediaType(std::string_view header) {
    MediaType mt;
    std::size_t semi = header.find(';');
    // Without a ";" semi is npos, and substr then takes the whole header.
    mt.type = lowerAscii(trimBlanks(header.substr(0, semi)));
    if (semi != std::string_view::npos) mt.params = std::string(header.substr(semi + 1));
    return mt;
}

// Names match without regard to ASCII case, and the first match wins. A missing parameter and an
// empty one both give an empty string.
std::string MediaType::param(std::string_view name) const {
    std::string_view rest = params;
    while (!rest.empty()) {
        rest = trimBlanks(rest);
        std::size_t eq = rest.find('=');
        if (eq == std::string_view::npos) return {};
        std::string key = lowerAscii(trimBlanks(rest.substr(0, eq)));
        rest = trimBlanks(rest.substr(eq + 1));
        std::string value;
        if (!rest.empty() && rest.front() == '"') {
            std::size_t k = 1;
            for (; k < rest.size() && rest[k] != '"'; ++k) {
                // A backslash takes the next character literally, so "a\"b" yields a"b, and a ";"
                // inside quotes does not end the value.
                if (rest[k] == '\\' && k + 1 < rest.size()) ++k;
                value.push_back(rest[k]);
            }
            rest = k < rest.size() ? rest.substr(k + 1) : std::string_view{};
            std::size_t semi = rest.find(';');
            rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
        } else {
            std::size_t semi = rest.find(';');
            value = std::string(trimBlanks(rest.substr(0, semi)));
            rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
        }
        if (key == lowerAscii(name)) return value;
    }
    return {};
}

}  // namespace quillet::http
