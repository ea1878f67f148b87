// Finding a filed message again by its Message-ID and moving it on, against
// a private Dovecot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "imap_test_helpers.hpp"

namespace quillet::imap {
namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;
using testing::DovecotTest;

// The id goes into the header exactly as given, so the caller supplies the angle brackets and any
// odd characters.
std::string withID(const std::string& id, const std::string& subject) {
    return "From: a@example.com\r\nSubject: " + subject + "\r\nMessage-ID: " + id + "\r\n\r\nbody\r\n";
}

class RelocateTest : public DovecotTest {};

// Finance starts with three messages and INBOX with one. The first move takes one out of Finance,
// which leaves two.
TEST_F(RelocateTest, MovesOnlyTheMessageWithThatID) {
    dovecot.createFolder("alice", "Finance");
    dovecot.append("alice", withID("<bill@x.example>", "bill"), "Finance");
    // Header search in IMAP matches substrings, and this id differs from the wanted one only by
    // the x after the opening bracket. A search for the id without its brackets would find both
    // messages.
    dovecot.append("alice", withID("<xbill@x.example>", "look-alike"), "Finance");
    // The id holds a real double quote, which has to be escaped inside an IMAP quoted string or
    // the string would end early.
    dovecot.append("alice", withID("<q\"uote@x.example>", "quoted"), "Finance");
    dovecot.append("alice", withID("<bill@x.example>", "same id in INBOX"));

    auto c = client();
    auto moved = c->MoveByMessageID("Finance", "<bill@x.example>", "Spam");
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(*moved, 1u);
    EXPECT_THAT(dovecot.messages("alice", "Spam"), SizeIs(1));
    EXPECT_THAT(dovecot.messages("alice", "Finance"), SizeIs(2)) << "the look-alike id stays";
    EXPECT_THAT(dovecot.messages("alice", "INBOX"), SizeIs(1)) << "other folders are not searched";

    auto quoted = c->MoveByMessageID("Finance", "<q\"uote@x.example>", "INBOX");
    ASSERT_TRUE(quoted) << quoted.error().message();
    EXPECT_EQ(*quoted, 1u);

    // Gone from the folder already: nothing found, nothing moved, no error.
    auto again = c->MoveByMessageID("Finance", "<bill@x.example>", "Spam");
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, 0u);
    EXPECT_THAT(dovecot.messages("alice", "Spam"), SizeIs(1));
}

TEST_F(RelocateTest, RefusesIDsThatWouldMatchTooMuchOrCannotBeQuoted) {
    dovecot.append("alice", withID("<a@x.example>", "a"));
    auto c = client();
    struct Row {
        const char* name;
        std::string id;
        const char* error;
    };
    // CR LF ends a command line, so the second id would otherwise turn its tail into a separate
    // command. The third holds two bytes above 127, which a plain quoted string may not carry.
    const Row rows[] = {
        {"empty", "", "message has no Message-ID"},
        {"line break", "<a@x>\r\nA1 LOGOUT", "cannot be searched for"},
        {"eight-bit", "<\xC3\xA9@x>", "cannot be searched for"},
    };
    for (const Row& row : rows) {
        auto r = c->MoveByMessageID("INBOX", row.id, "Spam");
        ASSERT_FALSE(r) << row.name;
        EXPECT_THAT(r.error().message(), HasSubstr(row.error)) << row.name;
    }
    // None of the refused calls moved the one message there.
    EXPECT_THAT(dovecot.messages("alice", "INBOX"), SizeIs(1));
    // A folder that does not exist is an error that names it, unlike an id that is merely not
    // found, which gives a count of 0.
    auto missing = c->FindByMessageID("NoSuchFolder", "<a@x.example>");
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().message(), HasSubstr("examine \"NoSuchFolder\""));
}

}  // namespace
}  // namespace quillet::imap
