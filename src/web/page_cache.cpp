#include "web/page_cache.hpp"

#include <algorithm>

#include <openssl/rand.h>

#include "common/base64.hpp"

namespace quillet::web {
namespace {

// 32 random bytes as base64url: the length and alphabet of a form token.
std::string newStandIn() {
    unsigned char raw[32];
    if (RAND_bytes(raw, sizeof raw) != 1) return {};
    return base64Encode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw), kBase64Url);
}

bool plainToken(std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// n occurrences give n + 1 parts, empty ones included: "aXbX" cut at "X" gives "a", "b", "".
// standIn must not be empty, since an empty one matches at 0 forever; fits refuses every token in
// that case.
std::vector<std::string> cutAt(std::string_view page, std::string_view standIn) {
    std::vector<std::string> parts;
    for (std::size_t at; (at = page.find(standIn)) != std::string_view::npos;) {
        parts.emplace_back(page.substr(0, at));
        page.remove_prefix(at + standIn.size());
    }
    parts.emplace_back(page);
    return parts;
}

std::string joinWith(const std::vector<std::string>& parts, std::string_view token) {
    // cutAt always adds the tail, so parts has at least one element and the subtraction cannot
    // wrap.
    std::size_t size = token.size() * (parts.size() - 1);
    for (const std::string& p : parts) size += p.size();
    std::string out;
    out.reserve(size);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += token;
        out += parts[i];
    }
    return out;
}

}  // namespace

PageCache::PageCache() : standIn_(newStandIn()) {}

bool PageCache::fits(std::string_view token) const {
    return !standIn_.empty() && token.size() == standIn_.size() && plainToken(token);
}

std::shared_ptr<const PageCache::Cut> PageCache::find(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = pages_.find(key);
    return it == pages_.end() ? nullptr : it->second;
}

std::shared_ptr<const PageCache::Cut> PageCache::keep(const std::string& key, std::string_view page) const {
    auto fresh = std::make_shared<Cut>();
    fresh->parts = cutAt(page, standIn_);
    std::lock_guard lock(mu_);
    // When two threads miss the same key, the first insert stays and the later caller gets that
    // cut, not its own.
    return pages_.try_emplace(key, std::move(fresh)).first->second;
}

std::string PageCache::fill(const Cut& cut, std::string_view token) { return joinWith(cut.parts, token); }

}  // namespace quillet::web
