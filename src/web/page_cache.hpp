// The sign-in pages, rendered once: they differ from one visitor to the
// next only by the form token, so each is rendered with a stand-in token
// (random, shaped like a real one, so it renders as one does), kept cut at
// it, and answered by putting the request's own token in. Rendering the
// login page is most of what a GET /login costs the service; without this
// the answer rate falls well below what serving the same bytes as a file
// gives (bench/web_load).
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::web {

class PageCache {
public:
    PageCache();
    PageCache(const PageCache&) = delete;
    PageCache& operator=(const PageCache&) = delete;

    // The page kept under key with token put in; rendered by render (the
    // page's text for a token, nullopt when it fails) with the stand-in and
    // kept the first time. nullopt, without rendering, when token is not
    // shaped as a form token is (base64url text of its length, which HTML
    // escaping leaves as it is), and nullopt when the rendering fails
    // (nothing is kept): the caller then renders the usual way. key must
    // name everything the page shows but the token.
    template <class Render>
    std::optional<std::string> page(const std::string& key, std::string_view token, Render&& render) const {
        if (!fits(token)) return std::nullopt;
        std::shared_ptr<const Cut> cut = find(key);
        if (!cut) {
            std::optional<std::string> text = render(standIn_);
            if (!text) return std::nullopt;
            cut = keep(key, *text);
        }
        return fill(*cut, token);
    }

private:
    struct Cut {
        std::vector<std::string> parts;  // the page's text around each place of the token
    };

    bool fits(std::string_view token) const;
    std::shared_ptr<const Cut> find(const std::string& key) const;
    std::shared_ptr<const Cut> keep(const std::string& key, std::string_view page) const;
    static std::string fill(const Cut& cut, std::string_view token);

    const std::string standIn_;  // empty when the random source failed: nothing is kept
    mutable std::mutex mu_;
    mutable std::map<std::string, std::shared_ptr<const Cut>, std::less<>> pages_;  // under mu_
};

}  // namespace quillet::web
