/*
 * Exercises the sealing of stored passwords. Sealed text is Base64 over a nonce, the encrypted
 * bytes and an authentication tag, and open() reverses seal() under the same key. The tests cover
 * the stored length, the empty password, the fresh nonce, and the error for each way in which
 * stored text can be unusable.
 */
#include "db/crypto.hpp"

#include <gtest/gtest.h>

#include "common/base64.hpp"

namespace quillet::db::crypto {
namespace {

const std::string kKey(32, 'k');

TEST(Seal, StoredLengthFollowsPasswordLength) {
    struct Row { std::size_t n, len; bool padded; };
    // Nonce and tag add 28 bytes to the password. One byte gives 29, which takes ten groups of
    // four, 40 characters with one '='; nine give 37, hence 52 characters ending in "==".
    const Row rows[] = {{1, 40, true}, {8, 48, false}, {9, 52, true}, {20, 64, false}};
    for (const auto& r : rows) {
        auto s = seal(kKey, std::string(r.n, 'p'));
        ASSERT_TRUE(s) << s.error().message();
        EXPECT_EQ(s->size(), r.len) << r.n << " bytes";
        EXPECT_EQ(s->ends_with('='), r.padded) << r.n << " bytes: " << *s;
        if (r.n == 9) {
            EXPECT_TRUE(s->ends_with("==")) << *s;
        }
        auto raw = base64Decode(*s);
        ASSERT_TRUE(raw);
        EXPECT_EQ(raw->size(), kNonceSize + r.n + kTagSize);
    }
}

// Empty input succeeds even with an empty key, while any real password needs a key of the right
// length, so "short" is refused.
TEST(Seal, EmptyStaysEmptyWithoutAKey) {
    auto s = seal("", "");
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, "");
    auto o = open("", "");
    ASSERT_TRUE(o);
    EXPECT_EQ(*o, "");
    EXPECT_FALSE(seal("short", "x"));
}

TEST(Seal, FreshNonceEachTimeAndRoundTrip) {
    // The length is passed explicitly because the password contains a NUL, at which a plain
    // literal would end.
    const std::string pw("pa\xc3\x9f-w\0rd", 9);
    auto a = seal(kKey, pw);
    auto b = seal(kKey, pw);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    // Sixteen characters decode to exactly twelve bytes, the size of the nonce.
    EXPECT_NE(a->substr(0, 16), b->substr(0, 16));  // the nonce leads
    for (const auto& s : {*a, *b}) {
        auto back = open(kKey, s);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, pw);
    }
}

TEST(Open, FailuresByInput) {
    auto good = seal(kKey, "password");
    auto padded = seal(kKey, "password9");
    ASSERT_TRUE(good && padded);
    std::string altered = *good;
    // The replacement is still in the alphabet, so decoding succeeds and authentication has to
    // catch it. Character 20 falls in byte 15, past the nonce and inside the encrypted password.
    altered[20] = altered[20] == 'A' ? 'B' : 'A';
    struct Row { std::string name, stored, want; };
    // Only input shorter than the nonce counts as too short. From 12 to 27 bytes there is no room
    // for a full tag, yet the error is the same as for a wrong one.
    const Row rows[] = {
        {"11 bytes", base64Encode(std::string(11, 'x')), "ciphertext too short"},
        {"12 bytes", base64Encode(std::string(12, 'x')), "message authentication failed"},
        {"20 bytes", base64Encode(std::string(20, 'x')), "message authentication failed"},
        {"27 bytes", base64Encode(std::string(27, 'x')), "message authentication failed"},
        {"28 random bytes", base64Encode(std::string(28, 'x')), "message authentication failed"},
        {"altered", altered, "message authentication failed"},
        {"other key", *seal(std::string(32, 'o'), "password"), "message authentication failed"},
        {"outside alphabet", "abc$", "illegal base64 data at input byte 3"},
        {"missing padding", padded->substr(0, padded->size() - 2), "illegal base64 data"},
    };
    for (const auto& r : rows) {
        auto o = open(kKey, r.stored);
        ASSERT_FALSE(o) << r.name;
        EXPECT_NE(o.error().message().find(r.want), std::string::npos) << r.name << ": " << o.error().message();
    }
}

}  // namespace
}  // namespace quillet::db::crypto
