// EnsureFolders and MoveMessages against a private Dovecot, with and
// without the MOVE (and UIDPLUS) capability.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "imap_test_helpers.hpp"

namespace quillet::imap {
namespace {

using ::testing::Contains;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using testing::DovecotTest;
using testing::simpleMessage;

class FoldersTest : public DovecotTest {};

// A name Dovecot refuses to create (an empty level between two dots).
constexpr std::string_view kRefusedName = "Lists..Social";

TEST_F(FoldersTest, CreatesExactlyTheMissingNames) {
    dovecot.createFolder("alice", "spam");
    dovecot.createFolder("alice", "Lists.Social");  // below another folder: not "Social"
    auto c = client();
    const std::vector<std::string> wanted = {"Important", "eCommerce", "Spam", "Social", "Entwürfe", "日本語"};
    auto r = c->EnsureFolders(wanted);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_THAT(dovecot.folders("alice"),
                UnorderedElementsAre("INBOX", "spam", "Lists", "Lists.Social", "Important", "eCommerce", "Spam",
                                     "Social", "Entwürfe", "日本語"));

    // Listed back through modified UTF-7 and found: Dovecot would refuse a
    // second CREATE of any of them.
    r = c->EnsureFolders(wanted);
    EXPECT_TRUE(r) << r.error().message();
}

TEST_F(FoldersTest, SubscribesEachListedFolderCreatedOrNot) {
    dovecot.createFolder("alice", "Spam");  // exists, not subscribed
    dovecot.createFolder("alice", "Lists");
    ASSERT_TRUE(dovecot.subscribed("alice").empty());
    std::vector<Error> notes;
    auto r = client()->EnsureFolders({"INBOX", "Spam", "Social", "Entwürfe"}, &notes);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(notes.empty()) << notes.front().message();
    EXPECT_THAT(dovecot.subscribed("alice"), UnorderedElementsAre("Spam", "Social", "Entwürfe"));
    // Already subscribed: nothing to report the second time either.
    r = client()->EnsureFolders({"Spam", "Social"}, &notes);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(notes.empty());
}

TEST_F(FoldersTest, AMissingNameGivenTwiceIsCreatedOnce) {
    auto r = client()->EnsureFolders({"Finance", "Finance"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->empty());
    EXPECT_THAT(dovecot.folders("alice"), Contains("Finance"));
}

// One folder the server will not create (or one we cannot even name on
// the wire) does not stop the others: they are created and subscribed, and
// the refusals come back with their reasons.
TEST_F(FoldersTest, ARefusedCreateLeavesTheOthersCreatedAndSubscribed) {
    const std::string refusedByServer = std::string(kRefusedName);
    std::vector<Error> notes;
    auto c = client();
    auto r = c->EnsureFolders({"Important", refusedByServer, "bad\x01name", "Social"}, &notes);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].name, refusedByServer);
    EXPECT_THAT((*r)[0].cause.message(), StartsWith("failed to create folder " + quote(refusedByServer) + ": "));
    EXPECT_THAT((*r)[1].cause.message(), StartsWith("failed to create folder \"bad\\x01name\": "));
    EXPECT_EQ(notes.size(), 2u);
    EXPECT_THAT(dovecot.folders("alice"), UnorderedElementsAre("INBOX", "Important", "Social"));
    EXPECT_THAT(dovecot.subscribed("alice"), UnorderedElementsAre("Important", "Social"));

    // A message for the refused folder fails with the server's words; the
    // others move.
    auto keep = dovecot.append("alice", simpleMessage("for the refused folder"));
    auto go = dovecot.append("alice", simpleMessage("important"));
    auto m = c->MoveMessages("INBOX", {keep}, refusedByServer, {"<keep@x>"});
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "ensure target " + quote(refusedByServer) + ": create " + quote(refusedByServer) +
                                       ": " + (*r)[0].cause.cause()->message());
    ASSERT_TRUE(c->MoveMessages("INBOX", {go}, "Important"));
    EXPECT_EQ(dovecot.messages("alice", "Important").size(), 1u);
    EXPECT_EQ(dovecot.messages("alice").size(), 1u);
}

class MoveTest : public DovecotTest {
protected:
    explicit MoveTest(test::Dovecot::Options o = {}) : DovecotTest(o) {}

    // Moves one message from INBOX while another one carries \Deleted, and
    // returns whether that other message is still there.
    bool moveKeepsDeletedMessage(const std::string& target) {
        auto keep = dovecot.append("alice", simpleMessage("keep"));
        auto deleted = dovecot.append("alice", simpleMessage("marked by the user"), "INBOX", "\\Deleted");
        auto move = dovecot.append("alice", simpleMessage("move me"));
        auto r = client()->MoveMessages("INBOX", {move}, target);
        EXPECT_TRUE(r) << r.error().message();

        auto target_messages = dovecot.messages("alice", target);
        EXPECT_EQ(target_messages.size(), 1u);
        if (!target_messages.empty()) {
            EXPECT_THAT(target_messages[0].flags, Not(::testing::HasSubstr("Deleted")));
        }
        std::vector<std::uint32_t> inbox;
        for (auto& m : dovecot.messages("alice")) inbox.push_back(m.uid);
        EXPECT_THAT(inbox, Contains(keep));
        EXPECT_THAT(inbox, Not(Contains(move)));
        return std::find(inbox.begin(), inbox.end(), deleted) != inbox.end();
    }
};

TEST_F(MoveTest, MovesIntoATargetItCreates) {
    EXPECT_TRUE(moveKeepsDeletedMessage("Écoles"));
    EXPECT_THAT(dovecot.folders("alice"), Contains("Écoles"));
}

TEST_F(MoveTest, AMissingSourceFailsAtSelect) {
    auto r = client()->MoveMessages("Nope", {1}, "Spam");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith("select source \"Nope\": Mailbox doesn't exist"));
    EXPECT_THAT(dovecot.folders("alice"), Not(Contains("Spam")));  // no LIST/CREATE after a failed SELECT
}

// The session remembers the target as existing; the user deletes it in
// between (another mail client): the next move still lands, in the folder
// made again, and nothing is left behind in INBOX.
TEST_F(MoveTest, ATargetDeletedBetweenTwoMovesIsCreatedAgain) {
    auto first = dovecot.append("alice", simpleMessage("first"));
    auto second = dovecot.append("alice", simpleMessage("second"));
    auto c = client();
    ASSERT_TRUE(c->EnsureFolders({"Spam"}));
    ASSERT_TRUE(c->MoveMessages("INBOX", {first}, "Spam"));
    dovecot.deleteFolder("alice", "Spam");
    ASSERT_THAT(dovecot.folders("alice"), Not(Contains("Spam")));
    auto r = c->MoveMessages("INBOX", {second}, "Spam");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(dovecot.messages("alice", "Spam").size(), 1u);
    EXPECT_TRUE(dovecot.messages("alice").empty());
}

class MoveWithoutMoveTest : public MoveTest {
protected:
    MoveWithoutMoveTest() : MoveTest(test::Dovecot::Options{.offerMove = false}) {}
};

TEST_F(MoveWithoutMoveTest, CopiesAndExpungesOnlyTheMovedUid) {
    EXPECT_TRUE(moveKeepsDeletedMessage("Spam"));
}

class MoveWithoutUidPlusTest : public MoveTest {
protected:
    MoveWithoutUidPlusTest() : MoveTest(test::Dovecot::Options{.offerMove = false, .offerUidPlus = false}) {}
};

// Without UID EXPUNGE a plain EXPUNGE would purge the user's \Deleted
// mail: the moved copy stays flagged instead.
TEST_F(MoveWithoutUidPlusTest, LeavesTheUsersDeletedMessageAlone) {
    auto deleted = dovecot.append("alice", simpleMessage("marked by the user"), "INBOX", "\\Deleted");
    auto move = dovecot.append("alice", simpleMessage("move me"));
    auto r = client()->MoveMessages("INBOX", {move}, "Spam");
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(dovecot.messages("alice", "Spam").size(), 1u);
    EXPECT_THAT(dovecot.messages("alice", "Spam")[0].flags, Not(::testing::HasSubstr("Deleted")));
    auto inbox = dovecot.messages("alice");
    ASSERT_EQ(inbox.size(), 2u);
    EXPECT_EQ(inbox[0].uid, deleted);
    EXPECT_EQ(inbox[1].uid, move);
    EXPECT_THAT(inbox[1].flags, ::testing::HasSubstr("Deleted"));
}

}  // namespace
}  // namespace quillet::imap
