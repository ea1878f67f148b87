/*
 * Turns an announcement into one line of text and back, both directions sharing one table of kinds
 * and words. Encoding appends the kind's word and the user id to the sender; decoding looks at
 * what follows the last blank and takes the whole text as a cycle's sender when none of the
 * table's words begins it.
 */
#include "worker/announcement.hpp"

#include <array>
#include <charconv>
#include <utility>

namespace quillet::worker {
namespace {

// Each per-user kind and the word that names it on the wire.
constexpr std::array<std::pair<Announcement::Kind, std::string_view>, 3> kWords{{
    {Announcement::Kind::Pass, "user="},
    {Announcement::Kind::Saved, "saved="},
    {Announcement::Kind::Removed, "removed="},
}};

}  // namespace

std::string Announcement::encode() const {
    if (kind == Kind::Cycle) return sender;
    for (const auto& [k, word] : kWords) {
        if (k == kind) return sender + " " + std::string(word) + std::to_string(userID);
    }
    return sender;
}

std::optional<Announcement> Announcement::decode(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // For "/srv/a b user=7" this is the blank before "user=", so the sender keeps its own blank:
    // "/srv/a b", id 7.
    const auto space = text.rfind(' ');
    if (space != std::string_view::npos) {
        const std::string_view last = text.substr(space + 1);
        for (const auto& [kind, word] : kWords) {
            if (!last.starts_with(word)) continue;
            const std::string_view digits = last.substr(word.size());
            std::uint64_t id = 0;
            const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
            // For an unsigned value from_chars takes no sign and stops at the first non-digit:
            // "7x" fails on end, 2^64 on ec.
            if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || id == 0) {
                return std::nullopt;
            }
            if (space == 0) return std::nullopt;  // no sender
            return Announcement{kind, std::string(text.substr(0, space)), id};
        }
    }
    return Announcement{Kind::Cycle, std::string(text), 0};
}

}  // namespace quillet::worker
