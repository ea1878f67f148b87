// Finding a filed message again by its Message-ID and moving it on, against
// a private Dovecot.
#include <algorithm>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "imap_test_helpers.hpp"

namespace quillet::imap {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using testing::DovecotTest;
using Found = MessageLookup::Found;

// A message whose header block begins with idField (a whole Message-ID
// field as written, folding included).
std::string withField(const std::string& idField, const std::string& subject) {
    return "From: a@example.com\r\nSubject: " + subject + "\r\n" + idField + "\r\n\r\nbody\r\n";
}
std::string withID(const std::string& id, const std::string& subject) {
    return withField("Message-ID: " + id, subject);
}

std::vector<std::uint32_t> uidsOf(const std::vector<test::Dovecot::Message>& messages) {
    std::vector<std::uint32_t> uids;
    for (const auto& m : messages) uids.push_back(m.uid);
    return uids;
}

std::vector<std::uint32_t> without(std::vector<std::uint32_t> uids, std::uint32_t gone) {
    std::erase(uids, gone);
    return uids;
}

class RelocateTest : public DovecotTest {};

// Dovecot's HEADER search matches substrings, in any case: ">" names every
// message, "<bill@x.example>" its look-alikes. Only the one whose field is
// that id, as the worker recorded it from the envelope, is found.
TEST_F(RelocateTest, FindsExactlyTheMessageWithThatID) {
    dovecot.createFolder("alice", "Finance");
    struct Row {
        const char* name;
        std::string field;  // as written in the message
        std::string id;     // as looked for
    };
    const Row rows[] = {
        {"plain", "Message-ID: <bill@x.example>", "<bill@x.example>"},
        {"look-alike", "Message-ID: <xbill@x.example>", "<xbill@x.example>"},
        {"other case", "Message-ID: <BILL@x.example>", "<BILL@x.example>"},
        {"lone bracket", "Message-ID: >", ">"},
        {"quote inside", "Message-ID: <q\"uote@x.example>", "<q\"uote@x.example>"},
        {"folded, odd name case", "message-id:\r\n   <fold@x.example>  ", "<fold@x.example>"},
    };
    std::vector<std::uint32_t> uids;
    for (const Row& row : rows) uids.push_back(dovecot.append("alice", withField(row.field, row.name), "Finance"));
    dovecot.append("alice", withID("<bill@x.example>", "same id in INBOX"));

    auto c = client();
    // What the worker records is what finds the message again.
    auto fetched = c->FetchBatch("Finance", 1, 1000, 100);
    ASSERT_TRUE(fetched) << fetched.error().message();
    ASSERT_THAT(*fetched, SizeIs(std::size(rows)));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        // Dovecot's envelope keeps the blanks around a folded id.
        for (const std::string& id : {(*fetched)[i].MessageID, rows[i].id}) {
            auto found = c->findByMessageID("Finance", id);
            ASSERT_TRUE(found) << rows[i].name << ": " << found.error().message();
            EXPECT_EQ(found->found, Found::One) << rows[i].name << " as " << quote(id);
            EXPECT_EQ(found->UID, uids[i]) << rows[i].name << " as " << quote(id);
        }
    }
    auto none = c->findByMessageID("Finance", "<ill@x.example>");
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_EQ(none->found, Found::None) << "a substring of an id is not that id";
    EXPECT_EQ(none->UID, 0u);
}

TEST_F(RelocateTest, MovesOnlyThatMessage) {
    dovecot.createFolder("alice", "Finance");
    const std::uint32_t bracket = dovecot.append("alice", withID(">", "lone bracket"), "Finance");
    dovecot.append("alice", withID("<bill@x.example>", "bill"), "Finance");
    dovecot.append("alice", withID("<a>b@x.example>", "has one too"), "Finance");
    const auto before = uidsOf(dovecot.messages("alice", "Finance"));

    auto c = client();
    auto moved = c->moveByMessageID("Finance", ">", "Spam");
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(moved->found, Found::One);
    EXPECT_EQ(moved->UID, bracket);
    EXPECT_THAT(dovecot.messages("alice", "Spam"), SizeIs(1));
    EXPECT_THAT(uidsOf(dovecot.messages("alice", "Finance")), ElementsAreArray(without(before, bracket)));

    // Gone from the folder already: nothing found, nothing moved, no error.
    auto again = c->moveByMessageID("Finance", ">", "Spam");
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->found, Found::None);
    EXPECT_THAT(dovecot.messages("alice", "Spam"), SizeIs(1));
}

TEST_F(RelocateTest, AnIDTwoMessagesShareMovesNothing) {
    dovecot.append("alice", withID("<twin@x.example>", "first"));
    dovecot.append("alice", withID("<twin@x.example>", "second"));
    dovecot.append("alice", withID("<other@x.example>", "other"));

    auto c = client();
    auto found = c->findByMessageID("INBOX", "<twin@x.example>");
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->found, Found::Several);
    EXPECT_EQ(found->UID, 0u);
    auto moved = c->moveByMessageID("INBOX", "<twin@x.example>", "Spam");
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(moved->found, Found::Several);
    EXPECT_THAT(dovecot.messages("alice", "INBOX"), SizeIs(3));
    EXPECT_THAT(dovecot.folders("alice"), ::testing::Not(::testing::Contains("Spam"))) << "not even the target";
}

// A copy flagged \Deleted beside the message (what a move without MOVE
// and UIDPLUS leaves while the user has \Deleted mail of their own) is no
// second match; two flagged ones, or two live ones, still are.
TEST_F(RelocateTest, AFlaggedCopyBesideTheMessageIsNoSecondMatch) {
    struct Case {
        std::string firstFlags, secondFlags;
        Found found;
        int uidOf;  // 1 or 2: which of the two is found; 0: none
    };
    for (const Case& k : std::vector<Case>{{"\\Deleted", "", Found::One, 2},
                                           {"", "\\Deleted \\Seen", Found::One, 1},
                                           {"\\Deleted", "\\Deleted", Found::Several, 0}}) {
        SCOPED_TRACE(k.firstFlags + " / " + k.secondFlags);
        const std::string folder = fmt::format("Case{}{}", k.firstFlags.size(), k.secondFlags.size());
        dovecot.createFolder("alice", folder);
        const std::uint32_t first = dovecot.append("alice", withID("<twin@x.example>", "left"), folder, k.firstFlags);
        const std::uint32_t second = dovecot.append("alice", withID("<twin@x.example>", "back"), folder, k.secondFlags);
        auto found = client()->findByMessageID(folder, "<twin@x.example>");
        ASSERT_TRUE(found) << found.error().message();
        EXPECT_EQ(found->found, k.found);
        EXPECT_EQ(found->UID, k.uidOf == 1 ? first : k.uidOf == 2 ? second : 0u);
    }
}

// Past one FETCH of candidates: a short id that names a large folder still
// finds its one message, and a second match further on is still seen.
TEST_F(RelocateTest, ManyCandidates) {
    std::vector<test::Dovecot::NewMessage> many;
    for (int i = 0; i < 600; ++i) many.push_back({withID(fmt::format("<m{}@x.example>", i), "m"), "", {}});
    many[550].raw = withID(">", "the one");
    const auto uids = dovecot.appendMany("alice", many);
    auto c = client();
    auto found = c->findByMessageID("INBOX", ">");
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->found, Found::One);
    EXPECT_EQ(found->UID, uids[550]);

    dovecot.append("alice", withID(">", "another one"));
    auto two = c->findByMessageID("INBOX", ">");
    ASSERT_TRUE(two) << two.error().message();
    EXPECT_EQ(two->found, Found::Several);
}

TEST_F(RelocateTest, RefusesIDsThatWouldMatchTooMuchOrCannotBeQuoted) {
    dovecot.append("alice", withID("<a@x.example>", "a"));
    auto c = client();
    struct Row {
        const char* name;
        std::string id;
        const char* error;
    };
    const Row rows[] = {
        {"empty", "", "message has no Message-ID"},
        {"blank", " \t ", "message has no Message-ID"},
        {"line break", "<a@x>\r\nA1 LOGOUT", "cannot be searched for"},
        {"eight-bit", "<\xC3\xA9@x>", "cannot be searched for"},
    };
    for (const Row& row : rows) {
        auto r = c->moveByMessageID("INBOX", row.id, "Spam");
        ASSERT_FALSE(r) << row.name;
        EXPECT_THAT(r.error().message(), HasSubstr(row.error)) << row.name;
    }
    EXPECT_THAT(dovecot.messages("alice", "INBOX"), SizeIs(1));
    auto missing = c->findByMessageID("NoSuchFolder", "<a@x.example>");
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().message(), HasSubstr("examine \"NoSuchFolder\""));
}

}  // namespace
}  // namespace quillet::imap
