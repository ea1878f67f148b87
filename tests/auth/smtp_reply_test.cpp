/*
 * Checks that SMTPReplyReader gives the same result wherever the input is cut, and that it limits
 * the length of a reply. feed plays the caller, offering a growing buffer, removing the bytes that
 * put reports as taken, and stopping at the first error or complete reply.
 */
#include "auth/smtp_reply.hpp"

#include <optional>

#include <gtest/gtest.h>

namespace quillet::auth::detail {
namespace {

struct Outcome {
    std::string text;        // the reply's text, or the error's
    std::size_t used = 0;    // bytes taken from the input (0 on failure)
    bool ok = false;
    bool operator==(const Outcome&) const = default;
    // GoogleTest finds this by argument-dependent lookup and uses it to print both outcomes when a
    // comparison fails.
    friend void PrintTo(const Outcome& o, std::ostream* os) {
        *os << (o.ok ? "ok " : "fail ") << o.text << " after " << o.used;
    }
};

// Feeds the input in the given pieces, as reads would deliver them, the way
// the mailer does: each call sees what earlier calls left over.
Outcome feed(std::string_view in, const std::vector<std::size_t>& cuts) {
    SMTPReplyReader reader;
    std::string pending;
    std::size_t from = 0, used = 0;
    auto pieces = cuts;
    // The end of the input is the last cut, so an empty list of cuts delivers everything in one
    // piece.
    pieces.push_back(in.size());
    for (std::size_t cut : pieces) {
        pending.append(in.substr(from, cut - from));
        from = cut;
        auto n = reader.put(pending);
        if (!n) return {n.error().message(), 0, false};
        used += *n;
        // Taken bytes must go, or the next call would offer them to the reader a second time.
        pending.erase(0, *n);
        if (reader.done()) return {reader.reply().text(), used, true};
    }
    return {"incomplete", used, false};
}

TEST(SMTPReplyReader, SameResultHoweverTheBytesAreSplit) {
    struct Row { const char* name; std::string in; Outcome want; };
    // Line texts are joined by one space after the code, hence two spaces for the empty
    // continuation. "what follows stays" stops at 6 + 2 = 8 bytes, leaving the second reply
    // unread. "no end yet" counts 7 + 5 = 12, so bytes of an unfinished line are taken too.
    const Row rows[] = {
        {"one line", "220 ready\r\n", {"220 ready", 11, true}},
        {"bare code", "250\r\n", {"250 ", 5, true}},
        {"bare line feed", "250 ok\n", {"250 ok", 7, true}},
        {"multi-line", "250-a.test\r\n250-8BITMIME\r\n250 STARTTLS\r\n", {"250 a.test 8BITMIME STARTTLS", 40, true}},
        {"what follows stays", "250 ok\r\n221 bye\r\n", {"250 ok", 8, true}},
        {"empty continuation", "250-\r\n250 x\r\n", {"250  x", 13, true}},
        {"code changes", "250-a\r\n251 b\r\n", {"malformed SMTP reply \"251 b\"", 0, false}},
        {"garbage", "hello there\r\n", {"malformed SMTP reply \"hello there\"", 0, false}},
        {"short", "25\r\n", {"malformed SMTP reply \"25\"", 0, false}},
        {"no separator", "250x\r\n", {"malformed SMTP reply \"250x\"", 0, false}},
        {"not digits", "2a0 ok\r\n", {"malformed SMTP reply \"2a0 ok\"", 0, false}},
        {"no end yet", "250-a\r\n250 b", {"incomplete", 12, false}},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(feed(r.in, {}), r.want) << r.name << ", whole";
        // Holds every inner position from 1 to size - 1, which makes each piece one byte long.
        std::vector<std::size_t> each;
        for (std::size_t i = 1; i < r.in.size(); ++i) each.push_back(i);
        EXPECT_EQ(feed(r.in, each), r.want) << r.name << ", byte by byte";
        for (std::size_t i = 1; i < r.in.size(); ++i) {
            EXPECT_EQ(feed(r.in, {i}), r.want) << r.name << ", split at " << i;
        }
    }
}

TEST(SMTPReplyReader, LengthIsBoundedAcrossLinesAndWithinOne) {
    // Each line has 4 + 1000 + 2 = 1006 bytes, so many ends up with 66 lines, or 66396 bytes, and
    // never a final line.
    std::string line = "250-" + std::string(1000, 'x') + "\r\n";
    std::string many;
    while (many.size() <= kMaxReplyBytes) many += line;
    // One byte over the limit and without a line feed, so the limit has to work before a line is
    // complete. Sixteen pieces of 4096 reach 65536 and the seventeenth brings the last byte.
    const std::string endless(kMaxReplyBytes + 1, '2');
    for (const std::string& in : {many, endless}) {
        SMTPReplyReader reader;
        std::optional<Error> error;
        for (std::size_t i = 0; i < in.size() && !error; i += 4096) {
            auto n = reader.put(std::string_view(in).substr(i, 4096));
            if (!n) error = n.error();
        }
        ASSERT_TRUE(error) << in.size();
        EXPECT_EQ(error->message(), "SMTP reply longer than 65536 bytes");
        EXPECT_TRUE(reader.overLimit());
    }
}

}  // namespace
}  // namespace quillet::auth::detail
