// Helpers shared by the fuzz targets: the input as text, and a split of it
// into pieces the way reads would deliver them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quillet::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Splits the input at the first NUL byte: before it the one part, after it
// the other (both whole input and empty second part when there is none).
inline std::pair<std::string_view, std::string_view> halves(std::string_view in) {
    auto nul = in.find('\0');
    if (nul == std::string_view::npos) return {in, {}};
    return {in.substr(0, nul), in.substr(nul + 1)};
}

// Piece lengths for in taken from its first byte (1..16 bytes each, the
// seed varied per piece), so every split of a short input is reachable.
inline std::vector<std::string_view> pieces(std::string_view in, unsigned char seed) {
    std::vector<std::string_view> out;
    unsigned s = seed;
    while (!in.empty()) {
        std::size_t n = 1 + (s & 15);
        s = s * 33 + 7;
        if (n > in.size()) n = in.size();
        out.push_back(in.substr(0, n));
        in.remove_prefix(n);
    }
    return out;
}

}  // namespace quillet::fuzz
