/*
 * Turns lists of 32-bit UIDs into IMAP set text and back. Writing goes through sorted runs, so
 * input order and duplicates leave no trace in the text. Reading expands the parts in the order
 * they stand and neither sorts nor merges, so "1:3,2" gives 1, 2, 3, 2.
 */
#include "imap/uid_set.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace quillet::imap {
namespace {

// from_chars takes no sign or leading blank and reports overflow, and the end check refuses
// trailing text, so "7x" and "4294967296" both give nullopt.
std::optional<std::uint32_t> uidOf(std::string_view s) {
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || v == 0) return std::nullopt;
    return v;
}

}  // namespace

std::vector<std::pair<std::uint32_t, std::uint32_t>> uidRuns(std::span<const std::uint32_t> uids) {
    std::vector<std::uint32_t> v;
    v.reserve(uids.size());
    for (auto u : uids) {
        if (u != 0) v.push_back(u);
    }
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
    for (std::size_t i = 0; i < v.size();) {
        std::size_t j = i;
        while (j + 1 < v.size() && v[j + 1] == v[j] + 1) ++j;
        runs.emplace_back(v[i], v[j]);
        i = j + 1;
    }
    return runs;
}

std::string uidSetText(std::span<const std::uint32_t> uids) {
    std::string out;
    for (auto [first, last] : uidRuns(uids)) {
        if (!out.empty()) out += ',';
        out += first == last ? fmt::format("{}", first) : fmt::format("{}:{}", first, last);
    }
    return out;
}

std::vector<std::uint32_t> uidsOfSetText(std::string_view text) {
    std::vector<std::uint32_t> out;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        std::string_view part = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        const std::size_t colon = part.find(':');
        auto first = uidOf(part.substr(0, colon));
        auto last = colon == std::string_view::npos ? first : uidOf(part.substr(colon + 1));
        if (!first || !last || *last < *first) continue;
        // The counter is 64-bit because a range ending at 4294967295 would wrap a 32-bit one to 0
        // and never end.
        for (std::uint64_t u = *first; u <= *last; ++u) out.push_back(static_cast<std::uint32_t>(u));
    }
    return out;
}

}  // namespace quillet::imap
