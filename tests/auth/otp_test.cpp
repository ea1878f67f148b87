/*
 * Checks how login codes are made and judged, without database or mail. A scripted byte source
 * stands in for the random one, so generateRandomDigits and GenerateOTP give known codes, and the
 * OTP that GenerateOTP returns is then passed to VerifyOTP with chosen times. Both the code's text
 * and its expiry must hold for a match.
 */
#include "auth/otp.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

namespace quillet::auth {
namespace {

// A random source that hands out the given bytes in order.
RandomSource scripted(std::deque<unsigned char> bytes) {
    // The lambda is mutable because each call uses up bytes from its own queue. When fewer are
    // left than asked for it fails without taking any, so a generator that draws more than planned
    // is noticed.
    return [bytes = std::move(bytes)](unsigned char* buf, std::size_t len) mutable {
        if (bytes.size() < len) return false;
        for (std::size_t i = 0; i < len; ++i) {
            buf[i] = bytes.front();
            bytes.pop_front();
        }
        return true;
    };
}

TEST(AuthOTPDigits, SixDigitsLeadingZerosKept) {
    for (int i = 0; i < 200; ++i) {
        auto d = generateRandomDigits(6);
        ASSERT_TRUE(d);
        ASSERT_EQ(d->size(), 6u);
        for (char c : *d) ASSERT_TRUE(c >= '0' && c <= '9') << *d;
    }
    // 0, 10, 250 (dropped: above the last full ten), 100, 7, 20, 33.
    auto d = generateRandomDigits(6, scripted({0, 10, 250, 100, 7, 20, 33}));
    ASSERT_TRUE(d);
    // Each byte gives its last decimal digit: 0, 10 and 100 give 0, 250 gives none, then 7, 20 and
    // 33 give 7, 0 and 3.
    EXPECT_EQ(*d, "000703");
}

TEST(AuthOTPDigits, FailingRandomSourceFails) {
    auto d = generateRandomDigits(6, [](unsigned char*, std::size_t) { return false; });
    ASSERT_FALSE(d);
    auto g = GenerateOTP([](unsigned char*, std::size_t) { return false; }, Time::now());
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message(), "secure random source failed");
}

TEST(AuthOTPDigits, DigitsAreEvenlySpread) {
    // Every byte value once: with bytes 250..255 dropped each digit comes 25 times.
    std::deque<unsigned char> all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<unsigned char>(b));
    auto d = generateRandomDigits(250, scripted(all));
    ASSERT_TRUE(d);
    // The bytes 0 to 249 hold each last digit 25 times; 7, for instance, comes from 7, 17 and so
    // on up to 247.
    for (char digit = '0'; digit <= '9'; ++digit) {
        EXPECT_EQ(std::count(d->begin(), d->end(), digit), 25) << digit;
    }
}

TEST(AuthOTP, GenerateHashesWithBcrypt2aCost10) {
    Time now(1'700'000'000, 0, 0);
    // Six bytes are just enough for the digits, so the bcrypt salt has to come from elsewhere.
    auto g = GenerateOTP(scripted({1, 2, 3, 4, 5, 6}), now);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->code, "123456");
    EXPECT_EQ(g->otp.Hash.size(), 60u);
    EXPECT_EQ(g->otp.Hash.substr(0, 7), "$2a$10$");
    EXPECT_EQ(g->otp.Expiry, now.addSeconds(600));
    EXPECT_EQ(g->otp.Hash.find("123456"), std::string::npos);
    // A fresh salt every time.
    auto h = GenerateOTP(scripted({1, 2, 3, 4, 5, 6}), now);
    ASSERT_TRUE(h);
    // Code and time are the same in both calls, so only the salt can make the hashes differ.
    EXPECT_NE(g->otp.Hash, h->otp.Hash);
}

TEST(AuthOTP, VerifyChecksCodeAndExpiry) {
    Time now(1'700'000'000, 0, 0);
    auto g = GenerateOTP(scripted({0, 0, 4, 2, 1, 9}), now);
    ASSERT_TRUE(g);
    ASSERT_EQ(g->code, "004219");
    const OTP& otp = g->otp;
    struct Row {
        const char* name;
        std::string code;
        std::optional<OTP> stored;
        Time at;
        bool want;
    };
    OTP malformed{"not-a-bcrypt-hash", otp.Expiry};
    // One character short of a full bcrypt string. Damaged hashes must give a plain false.
    OTP truncated{otp.Hash.substr(0, 59), otp.Expiry};
    // The expiry instant is still valid, and one nanosecond more is not. The NUL row has the right
    // code before the NUL, so a comparison that stopped there as C strings do would accept it.
    const Row rows[] = {
        {"right code", "004219", otp, now, true},
        {"at the instant of expiry", "004219", otp, now.addSeconds(600), true},
        {"one second late", "004219", otp, now.addSeconds(601), false},
        {"one nanosecond late", "004219", otp, Time(now.unixSeconds() + 600, 1, 0), false},
        {"wrong code", "004218", otp, now, false},
        {"without leading zeros", "4219", otp, now, false},
        {"code with suffix", "004219 ", otp, now, false},
        {"NUL inside", std::string("004219\0x", 8), otp, now, false},
        {"empty", "", otp, now, false},
        {"nothing stored", "004219", std::nullopt, now, false},
        {"malformed hash", "004219", malformed, now, false},
        {"truncated hash", "004219", truncated, now, false},
    };
    for (const auto& r : rows) EXPECT_EQ(VerifyOTP(r.code, r.stored, r.at), r.want) << r.name;
    // Without a time given, the current time decides.
    auto fresh = GenerateOTP(scripted({5, 5, 5, 5, 5, 5}), Time::now());
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(VerifyOTP("555555", fresh->otp));
    EXPECT_FALSE(VerifyOTP("004219", otp));  // expired long ago
}

}  // namespace
}  // namespace quillet::auth
