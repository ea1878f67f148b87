#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "web/page_cache.hpp"

namespace quillet::web {
namespace {

// A page with the token in two places, and a count of its renderings.
struct Page {
    std::string text = "<form><input value=\"{}\"></form><form><input value=\"{}\"></form>";
    int renderings = 0;
    bool fails = false;
    std::optional<std::string> operator()(const std::string& token) {
        ++renderings;
        if (fails) return std::nullopt;
        return with(token);
    }
    std::string with(const std::string& token) const {
        std::string out = text;
        for (std::size_t at; (at = out.find("{}")) != std::string::npos;) out.replace(at, 2, token);
        return out;
    }
};

const std::string tokenA(43, 'A'), tokenB = "q-_9" + std::string(39, 'z');

TEST(PageCache, RenderedOncePerKeyAndFilledWithEachToken) {
    PageCache cache;
    Page login, verify;
    for (const std::string& token : {tokenA, tokenB, tokenA}) {
        EXPECT_EQ(cache.page("login", token, login), login.with(token)) << token;
        EXPECT_EQ(cache.page("verify", token, verify), verify.with(token)) << token;
    }
    EXPECT_EQ(login.renderings, 1);
    EXPECT_EQ(verify.renderings, 1);

    Page without;
    without.text = "<p>no form</p>";
    EXPECT_EQ(cache.page("plain", tokenA, without), "<p>no form</p>");
}

// A token HTML escaping could change, or of another length than a form
// token, is left to the usual rendering; so is a page whose rendering
// fails, and nothing of it is kept.
TEST(PageCache, OnlyFormTokensAndPagesThatRender) {
    PageCache cache;
    Page page;
    for (const std::string& token :
         {std::string(), std::string("<not&plain>"), std::string(42, 'A'), std::string(44, 'A'),
          "a+b/" + std::string(39, 'c'), std::string(42, 'A') + "="}) {
        EXPECT_EQ(cache.page("login", token, page), std::nullopt) << token;
    }
    EXPECT_EQ(page.renderings, 0);

    page.fails = true;
    EXPECT_EQ(cache.page("login", tokenA, page), std::nullopt);
    page.fails = false;
    EXPECT_EQ(cache.page("login", tokenA, page), page.with(tokenA));
    EXPECT_EQ(page.renderings, 2);
}

}  // namespace
}  // namespace quillet::web
