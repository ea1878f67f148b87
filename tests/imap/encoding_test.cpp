// Wire text forms: modified UTF-7 names, RFC 2047 words, UID sets.
#include <gtest/gtest.h>

#include "imap/encoding.hpp"
#include "imap/session.hpp"

namespace quillet::imap {
namespace {

TEST(MailboxName, RoundTripsThroughModifiedUtf7) {
    struct Case {
        std::string utf8, wire;
    } cases[] = {
        {"INBOX", "INBOX"},
        {"Spam", "Spam"},
        {"a&b", "a&-b"},
        {"&", "&-"},
        {"Entwürfe", "Entw&APw-rfe"},
        {"Ünïcode", "&ANw-n&AO8-code"},
        {"日本語", "&ZeVnLIqe-"},
        {"~peter/mail/台北/日本語", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
        {"😀 x", "&2D3eAA- x"},  // outside the BMP: a surrogate pair
        {"", ""},
    };
    for (const auto& c : cases) {
        auto wire = encodeMailboxName(c.utf8);
        ASSERT_TRUE(wire) << c.utf8;
        EXPECT_EQ(*wire, c.wire) << c.utf8;
        EXPECT_EQ(decodeMailboxName(c.wire), c.utf8) << c.wire;
    }
}

TEST(MailboxName, RejectsBrokenForms) {
    EXPECT_FALSE(encodeMailboxName("bad\xff"));
    EXPECT_FALSE(encodeMailboxName("\xc3"));  // cut sequence
    EXPECT_FALSE(encodeMailboxName(std::string("a\0b", 3)));
    struct Case {
        std::string wire, why;
    } cases[] = {
        {"&ANw", "unterminated"},
        {"&AN!-", "not base64"},
        {"a\xc3\xbc", "8-bit bytes"},
        {"&2D0-", "lone surrogate"},
        {"&AGE-", "printable ASCII (a) needlessly encoded"},
        {"&ACY-", "the ampersand itself encoded"},
        {"x&AOQAYQ-", "ASCII after a letter in one run"},
        {"&AAA-", "encoded NUL"},
        {"&ANx-", "non-zero padding bits"},
        {"&,UBTF,qe-&,UBTF,qe-", "two encoded runs side by side (one run is the only form)"},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeMailboxName(c.wire), std::nullopt) << c.wire << ": " << c.why;
    // Controls outside printable ASCII have no other form: they decode.
    EXPECT_EQ(decodeMailboxName("&AAk-"), "\t");
    // An encoded run followed by an encoded ampersand is the canonical form.
    EXPECT_EQ(decodeMailboxName("&AOQ-&-"), "\xc3\xa4&");
}

TEST(EncodedWords, DecodesKnownCharsetsAndKeepsOthers) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain subject", "plain subject"},
        {"=?UTF-8?B?SGVsbG8gV8O2cmxk?=", "Hello Wörld"},
        {"=?utf-8?q?caf=C3=A9_au_lait?=", "café au lait"},
        {"=?ISO-8859-1?Q?Gr=FC=DFe?=", "Grüße"},
        {"=?iso-8859-1?b?R3L832U=?=", "Grüße"},
        {"=?US-ASCII?Q?just_ascii?=", "just ascii"},
        {"=?us-ascii?Q?8=FFbit?=", "8\xEF\xBF\xBD" "bit"},  // not ASCII: U+FFFD
        // Only the three names count; aliases are other charsets.
        {"=?utf8?Q?caf=C3=A9?=", "=?utf8?Q?caf=C3=A9?="},
        {"=?latin1?Q?caf=E9?=", "=?latin1?Q?caf=E9?="},
        {"=?ascii?Q?x?=", "=?ascii?Q?x?="},
        {"Re: =?UTF-8?B?w6Q=?= and more", "Re: ä and more"},
        // Space between adjacent words is dropped, other text is kept.
        {"=?UTF-8?Q?a?= =?UTF-8?Q?b?=", "ab"},
        {"=?UTF-8?Q?a?= x =?UTF-8?Q?b?=", "a x b"},
        // Another charset anywhere keeps the whole text as sent.
        {"=?KOI8-R?B?8NLJ18XU?=", "=?KOI8-R?B?8NLJ18XU?="},
        {"=?UTF-8?Q?ok?= =?windows-1251?Q?=EF?=", "=?UTF-8?Q?ok?= =?windows-1251?Q?=EF?="},
        // Malformed words stay as they are.
        {"=?UTF-8?B?!!!?=", "=?UTF-8?B?!!!?="},
        {"=?UTF-8?X?abc?=", "=?UTF-8?X?abc?="},
        {"50% =? off", "50% =? off"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeEncodedWords(c.in), c.out) << c.in;
}

TEST(DisplayName, OneLineOfPlainTextWithinItsBound) {
    const std::string longName(300, 'x');
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Ada Lovelace", "Ada Lovelace"},
        {"  Ada \t  Lovelace ", "Ada Lovelace"},
        {"=?UTF-8?Q?Jos=C3=A9?= =?UTF-8?Q?_Mar=C3=ADa?=", "José María"},
        // A line break, a NUL or a bidi override from an encoded word cannot
        // break the line or turn the address after the name around.
        {"=?UTF-8?Q?Bank=0D=0ASupport=00?=", "Bank Support"},
        {"=?UTF-8?Q?=E2=80=AEcod.exe?=", "cod.exe"},
        {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
        {longName, longName.substr(0, kDisplayNameLimit)},
        // Cut between characters: "a" and 99 two-byte letters fill 199 bytes.
        {"a" + repeat("\xc3\xa9", 150), "a" + repeat("\xc3\xa9", 99)},
        {"", ""},
    };
    for (const auto& c : cases) {
        const std::string got = displayName(c.in);
        EXPECT_EQ(got, c.out) << c.in;
        EXPECT_LE(got.size(), kDisplayNameLimit);
    }
}

TEST(UidSet, AscendingWithRanges) {
    struct Case {
        std::vector<std::uint32_t> uids;
        std::string text;
    } cases[] = {
        {{5}, "5"},
        {{3, 1, 2}, "1:3"},
        {{9, 1, 2, 3, 7, 10}, "1:3,7,9:10"},
        {{4, 4, 4}, "4"},
        {{0, 2}, "2"},  // 0 would go out as "*"
        {{4294967295u, 4294967294u}, "4294967294:4294967295"},
        {{}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(uidSetText(c.uids), c.text);
        auto set = detail::makeUidSet(c.uids);
        ASSERT_TRUE(set);
        EXPECT_EQ(clist_count(set->set_list), static_cast<int>(std::count(c.text.begin(), c.text.end(), ',') +
                                                                (c.text.empty() ? 0 : 1)));
    }
}

TEST(UidSet, ReadBackFromItsText) {
    struct Case {
        std::string text;
        std::vector<std::uint32_t> uids;
    } cases[] = {
        {"1:3,7,9:10", {1, 2, 3, 7, 9, 10}},
        {"4294967294:4294967295", {4294967294u, 4294967295u}},
        {"", {}},
        // What is no UID or range is left out, the rest kept.
        {"x,5:3,0,2", {2}},
        {"1:,:4,3:3,-1", {3}},
        {"4294967296,8", {8}},
    };
    for (const auto& c : cases) EXPECT_EQ(uidsOfSetText(c.text), c.uids) << c.text;
}

}  // namespace
}  // namespace quillet::imap
