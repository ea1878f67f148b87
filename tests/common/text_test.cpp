/*
 * Checks the shared text helpers: quoting and cutting text for messages, JSON strings, ASCII
 * folding and trimming, and the printed forms of durations and counts. Tests put inputs beside
 * expected results in tables and loop over them with EXPECT, so a wrong row is reported and the
 * next ones still run. No state passes from one test to another.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

namespace quillet {
namespace {

using namespace std::chrono_literals;

TEST(Quote, Escapes) {
    struct Row { std::string in, want; };
    const Row rows[] = {
        {"INBOX", "\"INBOX\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"tab\there\n", "\"tab\\there\\n\""},
        {"\x01\x7f", "\"\\x01\\x7f\""},
        {"Gr\xc3\xbc\xc3\x9f" "e", "\"Gr\xc3\xbc\xc3\x9f" "e\""},
        {"bad\xff", "\"bad\\xff\""},
        {"\xc2\x85", "\"\\u0085\""},
        {"", "\"\""},
    };
    for (const auto& r : rows) EXPECT_EQ(quote(r.in), r.want) << "input " << r.want;
}

// Outside text kept in an error or a log line: whole up to the bound,
// else cut where no character is split, with the count of what was left.
TEST(CutText, BoundsAtACharacterBoundary) {
    struct Row {
        const char* name;
        std::string in;
        std::size_t limit;
        std::string want;
    };
    // The limit counts kept bytes, not the note. With limit 3 the cut in "ab\xc3\xbc" "cd" would
    // split the two-byte character, so it moves back to 2 and 6 - 2 = 4 bytes are reported.
    const Row rows[] = {
        {"short", "abc", 3, "abc"},
        {"ascii", "abcdef", 4, "abcd [... 2 more bytes]"},
        {"inside a 2-byte character", "ab\xc3\xbc" "cd", 3, "ab [... 4 more bytes]"},
        {"after a 2-byte character", "ab\xc3\xbc" "cd", 4, "ab\xc3\xbc [... 2 more bytes]"},
        {"inside a 4-byte character", "a\xf0\x9f\x98\x80" "b", 4, "a [... 5 more bytes]"},
        {"empty bound", "abc", 0, " [... 3 more bytes]"},
    };
    for (const Row& r : rows) EXPECT_EQ(cutText(r.in, r.limit), r.want) << r.name;
    const std::string huge(20 << 20, 'x');
    // The note for 20 MiB takes at most 26 bytes, its count having up to eight digits, so 32
    // leaves room.
    EXPECT_LE(cutText(huge).size(), kOutsideTextLimit + 32);
}

TEST(JsonString, EscapesForPagesAndScripts) {
    struct Row { std::string in, want; };
    const Row rows[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\b\f\n\r\t\x01\x1f\x7f", "\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\""},
        {"<a>&", "\"\\u003ca\\u003e\\u0026\""},
        {"sep\u2028par\u2029", "\"sep\\u2028par\\u2029\""},
        {"caf\u00e9 \U0001F600", "\"caf\u00e9 \U0001F600\""},
        // Invalid UTF-8: each byte of a broken sequence is one U+FFFD, a lead
        // byte past F4 included.
        {"bad\xff\xc3", "\"bad\\ufffd\\ufffd\""},
        {"\xf8\x88\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
    };
    for (const auto& r : rows) {
        // Starting with a character shows that the function appends and keeps what the buffer
        // held.
        std::string out = "x";
        appendJsonString(out, r.in);
        EXPECT_EQ(out, "x" + r.want) << quote(r.in);
    }
}

TEST(Ascii, FoldsOnlyAsciiLetters) {
    EXPECT_EQ(lowerAscii("Content-TYPE \xC3\x84"), "content-type \xC3\x84");
    EXPECT_EQ(upperAscii("utf-8 \xC3\xA4"), "UTF-8 \xC3\xA4");
    EXPECT_TRUE(equalFoldAscii("Content-Disposition", "content-DISPOSITION"));
    EXPECT_FALSE(equalFoldAscii("\xC3\x84", "\xC3\xA4"));
    EXPECT_FALSE(equalFoldAscii("ab", "abc"));
    EXPECT_EQ(trimBlanks(" \t a b \t"), "a b");
    EXPECT_EQ(trimBlanks("\r\na\n"), "\r\na\n");
    EXPECT_EQ(trimBlanks(" \t "), "");
    // '/' and ':' stand directly beside '0' and '9' in ASCII and catch a range that is one too
    // wide.
    const std::pair<char, int> hex[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', -1}, {'/', -1}, {':', -1}};
    for (auto [c, v] : hex) EXPECT_EQ(hexValue(c), v) << c;
}

TEST(Duration, CompactForm) {
    struct Row { std::chrono::nanoseconds d; std::string want; };
    const Row rows[] = {
        {0ns, "0s"},
        {1ns, "1ns"},
        {999ns, "999ns"},
        {512us, "512µs"},
        {1500ns, "1.5µs"},
        {1234567ns, "1.234567ms"},
        {1s, "1s"},
        {1500ms, "1.5s"},
        {2h, "2h0m0s"},
        {1h + 2min + 3500ms, "1h2m3.5s"},
        {61s, "1m1s"},
        {1s + 1ns, "1.000000001s"},
        {-1500ms, "-1.5s"},
    };
    for (const auto& r : rows) EXPECT_EQ(formatDuration(r.d), r.want) << r.want;
}

TEST(CountText, OneIsSingularEveryOtherCountPlural) {
    struct Row { std::int64_t n; std::string want; };
    const Row rows[] = {{1, "1 minute"}, {0, "0 minutes"}, {2, "2 minutes"}};
    for (const auto& r : rows) EXPECT_EQ(countText(r.n, "minute"), r.want) << r.n;
}

}  // namespace
}  // namespace quillet
