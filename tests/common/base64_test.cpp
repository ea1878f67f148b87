/*
 * Drives the Base64 encoder and decoder through tables of cases for three forms: standard, URL and
 * MIME. Valid pairs go through both directions, then each form gets text that its own rules refuse
 * or tolerate. Decoding yields either the bytes or an error, so the tests check the result before
 * they dereference it.
 */
#include "common/base64.hpp"

#include <gtest/gtest.h>

namespace quillet {
namespace {

TEST(Base64, EachFormRoundTrips) {
    struct Row { const char* form; Base64Form f; std::string raw, text; };
    // The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, so those rows reach the two
    // characters in which the standard and URL alphabets differ.
    const Row rows[] = {
        {"std", kBase64Std, "", ""},
        {"std", kBase64Std, "f", "Zg=="},
        {"std", kBase64Std, "fo", "Zm8="},
        {"std", kBase64Std, "foo", "Zm9v"},
        {"std", kBase64Std, "foobar", "Zm9vYmFy"},
        {"std", kBase64Std, "\xfb\xff\xbf", "+/+/"},
        {"url", kBase64Url, "f", "Zg"},
        {"url", kBase64Url, "fo", "Zm8"},
        {"url", kBase64Url, "\xfb\xff\xbf", "-_-_"},
        {"mime", kBase64Mime, "fo", "Zm8="},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(base64Encode(r.raw, r.f), r.text) << r.form << " " << r.text;
        auto back = base64Decode(r.text, r.f);
        ASSERT_TRUE(back) << r.form << " " << r.text << ": " << back.error().message();
        EXPECT_EQ(*back, r.raw) << r.form << " " << r.text;
    }
}

// The offset in the message is the first byte at fault, or the length when
// the text stops inside a quantum.
TEST(Base64, StandardFormRefusesWithOffset) {
    struct Row { std::string text; std::size_t at; };
    // Where padding is wrong, its first '=' is blamed: "Zg==Zg==" reports 2, not 4 where the
    // second group starts.
    const Row rows[] = {
        {"Zg", 2}, {"Zg=", 2}, {"Zm9", 3}, {"Z===", 1}, {"Zg==Zg==", 2}, {"Zm9v\n", 4},
        {"Zm-v", 2}, {"Zm_v", 2}, {"Zm9v Zm9v", 4}, {"=Zm9", 0}, {"Zm9vZ", 5}, {"Zm=v", 2},
    };
    for (const auto& r : rows) {
        auto d = base64Decode(r.text);
        ASSERT_FALSE(d) << "accepted " << r.text;
        EXPECT_EQ(d.error().message(), "illegal base64 data at input byte " + std::to_string(r.at)) << r.text;
    }
    // Unused low bits are not judged in the stored form.
    EXPECT_EQ(base64Decode("Zh=="), "f");
}

TEST(Base64, UrlFormIsUnpaddedAndCanonical) {
    // "Zh" fails because h is 33, binary 100001, and its low four bits fall outside the single
    // decoded byte; they must be zero, as in "Zg".
    for (std::string bad : {"Zg==", "Zh", "Z", "Zm9vY", "Zm+v", "Zm/v", "Zm9v\n"}) {
        EXPECT_FALSE(base64Decode(bad, kBase64Url)) << "accepted " << bad;
    }
}

TEST(Base64, MimeFormToleratesPaddingRuns) {
    // A lone sixth-bit group is dropped, so "Zm9vY" gives "foo", but after the first '=' only more
    // '=' may follow.
    struct Row { std::string text; std::optional<std::string> want; };
    const Row rows[] = {
        {"Zg", "f"}, {"Zg=", "f"}, {"Zg=====", "f"}, {"Zh", "f"}, {"Zm9vY", "foo"},
        {"Zg=a", std::nullopt}, {"Zg==Zg", std::nullopt}, {"Z-9v", std::nullopt},
    };
    for (const auto& r : rows) {
        auto d = base64Decode(r.text, kBase64Mime);
        ASSERT_EQ(d.has_value(), r.want.has_value()) << r.text;
        if (d) {
            EXPECT_EQ(*d, *r.want) << r.text;
        }
    }
}

}  // namespace
}  // namespace quillet
