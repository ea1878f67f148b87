// FetchBatch against a private Dovecot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

#include "imap_test_helpers.hpp"

namespace quillet::imap {
namespace {

using testing::DovecotTest;
using testing::simpleMessage;

constexpr std::uint32_t kMaxUid = 4294967295u;

class FetchTest : public DovecotTest {
protected:
    // Each call uses a client of its own and closes it. A failure is recorded with EXPECT, as
    // gtest's ASSERT macros cannot be used in a function that returns a value, and an empty list
    // is returned; so an empty result without a recorded failure means that nothing matched.
    std::vector<EmailSummary> fetch(std::uint32_t start, std::int64_t batch, bool tls = true) {
        auto c = client(tls);
        auto r = c->FetchBatch("INBOX", start, kMaxUid, batch);
        EXPECT_TRUE(r) << (r ? "" : r.error().message());
        c->Close();
        return r ? *r : std::vector<EmailSummary>{};
    }
};

TEST_F(FetchTest, BuildsSummariesWithoutChangingFlags) {
    const std::time_t received = 1700000000;  // 2023-11-14 22:13:20 UTC; the Date header says 2001
    auto u1 = dovecot.append("alice", simpleMessage("=?UTF-8?B?R3LDvMOfZSBhdXMgS8O2bG4=?=", "\"Ann Example\" <ann@example.com>"),
                             "INBOX", "", received);
    auto u2 = dovecot.append("alice", simpleMessage("=?KOI8-R?B?8NLJ18XU?=", "=?UTF-8?Q?J=C3=BCrgen?= <j@b=C3=BCro.example>"),
                             "INBOX", "\\Seen");
    auto u3 = dovecot.append("alice", "Subject: no sender\r\n\r\nx\r\n");
    auto u4 = dovecot.append("alice", simpleMessage("=?iso-8859-1?q?caf=E9?="), "INBOX", "\\Flagged");

    // Both passes read the same four messages and expect the same result, so the second one would
    // also notice anything the first had changed in the summaries.
    for (bool tls : {true, false}) {
        SCOPED_TRACE(tls ? "implicit TLS" : "STARTTLS");
        auto got = fetch(1, 100, tls);
        ASSERT_EQ(got.size(), 4u);
        EXPECT_EQ(got[0].UID, u1);
        EXPECT_EQ(got[0].Subject, "Grüße aus Köln");
        EXPECT_EQ(got[0].From, "ann@example.com");
        // The helper's Message-ID contains the hash of the subject as passed in, so the hash is
        // taken over the encoded form and not over the decoded "Grüße aus Köln".
        EXPECT_EQ(got[0].MessageID, "<" + std::to_string(std::hash<std::string>{}("=?UTF-8?B?R3LDvMOfZSBhdXMgS8O2bG4=?=")) +
                                        "@example.com>");
        EXPECT_EQ(got[0].Date.unixSeconds(), received);  // arrival, not the Date header
        // Compared with what Time yields for the same instant, so no particular time zone is
        // assumed for the machine running the test.
        EXPECT_EQ(got[0].Date.offsetSeconds(), Time::fromUnix(received).offsetSeconds());
        EXPECT_EQ(got[1].UID, u2);
        // The KOI8-R subject is handed on undecoded, while the UTF-8 and ISO-8859-1 ones are
        // decoded.
        EXPECT_EQ(got[1].Subject, "=?KOI8-R?B?8NLJ18XU?=");
        EXPECT_EQ(got[2].UID, u3);
        EXPECT_EQ(got[2].From, "");
        EXPECT_EQ(got[2].MessageID, "");
        EXPECT_EQ(got[2].Body, "Subject: no sender\r\n\r\nx\r\n");
        EXPECT_EQ(got[3].UID, u4);
        EXPECT_EQ(got[3].Subject, "café");
    }

    // Read from the mailbox after both fetches: a fetch that set \Seen would show on the first,
    // third and fourth message.
    auto flags = dovecot.messages("alice");
    ASSERT_EQ(flags.size(), 4u);
    EXPECT_EQ(flags[0].flags, "");  // still unread
    EXPECT_EQ(flags[1].flags, "\\Seen");
    EXPECT_EQ(flags[2].flags, "");
    EXPECT_EQ(flags[3].flags, "\\Flagged");
}

TEST_F(FetchTest, KeepsTheFirst4000BytesOfAnyMessage) {
    std::string small = simpleMessage("small", "a@b.example", std::string(1300, 's') + "\r\n");
    ASSERT_LT(small.size(), 4000u);
    std::string big = simpleMessage("big", "a@b.example", "");
    while (big.size() < 10 * 1024 * 1024) big += std::string(998, 'x') + "\r\n";
    std::string exact = simpleMessage("exact", "a@b.example", "");
    // Fills the message up to exactly 4000 bytes, the largest size that comes back uncut. The
    // headers must be shorter than that, or the unsigned subtraction would wrap around.
    exact += std::string(4000 - exact.size(), 'e');

    dovecot.append("alice", small);
    dovecot.append("alice", big);
    dovecot.append("alice", exact);
    auto got = fetch(1, 10);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].Body, small);
    // More than 10 MiB on the server, yet the body is the plain 4000-byte prefix, headers included
    // and with no mark where it was cut.
    EXPECT_EQ(got[1].Body, big.substr(0, 4000));
    EXPECT_EQ(got[1].Subject, "big");
    EXPECT_EQ(got[2].Body, exact);
}

TEST_F(FetchTest, TakesTheFirstBatchSizeUidsFromStartUid) {
    std::vector<test::Dovecot::NewMessage> many;
    for (int i = 0; i < 250; ++i) many.push_back({simpleMessage("m" + std::to_string(i)), "", {}});
    // The tests index the UIDs the server assigned instead of assuming that they run from 1 to
    // 250.
    auto uids = dovecot.appendMany("alice", many);
    ASSERT_EQ(uids.size(), 250u);

    auto first = fetch(uids[0], 100);
    ASSERT_EQ(first.size(), 100u);
    for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].UID, uids[i]);

    // Indexes 240 to 249 are left, ten messages, so a batch size of 100 is an upper limit and not
    // a demand.
    auto tail = fetch(uids[240], 100);
    ASSERT_EQ(tail.size(), 10u);
    EXPECT_EQ(tail.front().UID, uids[240]);
    EXPECT_EQ(tail.back().UID, uids[249]);
    EXPECT_EQ(tail.back().Subject, "m249");

    EXPECT_TRUE(fetch(uids[249] + 1, 100).empty());  // nothing above: empty, no error
}

TEST_F(FetchTest, MissingMailboxFailsWithTheServersText) {
    auto c = client();
    auto r = c->FetchBatch("Nope", 1, kMaxUid, 10);
    ASSERT_FALSE(r);
    // Text only: no tag, status word or [NONEXISTENT] code.
    EXPECT_THAT(r.error().message(), ::testing::StartsWith("select \"Nope\": Mailbox doesn't exist: Nope"));
    EXPECT_THAT(r.error().message(), ::testing::Not(::testing::HasSubstr("[")));
}

}  // namespace
}  // namespace quillet::imap
