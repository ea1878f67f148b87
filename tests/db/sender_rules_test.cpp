// Sender rules: the address a rule is keyed by, and rules kept per user.
#include <gtest/gtest.h>

#include "db/database.hpp"
#include "db/store_fixture.hpp"

namespace quillet::db {
namespace {

TEST(SenderAddress, TakesTheAddressInAnyCase) {
    struct Row {
        const char* from;
        const char* want;
    };
    const Row rows[] = {
        {"news@shop.test", "news@shop.test"},
        {"News@Shop.TEST", "news@shop.test"},
        {"Shop News <News@Shop.test>", "news@shop.test"},
        {"\"a <b>\" <real@x.test>", "real@x.test"},
        {"  padded@x.test\t", "padded@x.test"},
        {"Ünïcode@X.test", "Ünïcode@x.test"},  // only ASCII letters fold
        {"", ""},
        {"<>", ""},
    };
    for (const Row& row : rows) EXPECT_EQ(senderAddress(row.from), row.want) << row.from;
}

class SenderRules : public StoreTest {};
INSTANTIATE_TEST_SUITE_P(Engines, SenderRules, kEngines, engineName);

TEST_P(SenderRules, BelongToOneUserAndAreReplacedNotDoubled) {
    auto db = open();
    ASSERT_TRUE(db);
    Database& d = *db;

    auto first = d.SaveSenderRule(1, "Shop <news@shop.test>", "Spam");
    ASSERT_TRUE(first.has_value()) << first.error().message();
    auto second = d.SaveSenderRule(1, "NEWS@shop.test", "Important");
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_EQ(second->ID, first->ID) << "one rule per sender, replaced";
    EXPECT_EQ(second->Folder, "Important");
    EXPECT_FALSE(d.SaveSenderRule(1, "  ", "Spam").has_value()) << "no address, no rule";

    // The outer has_value says the lookup ran without error, the inner one whether a rule was
    // found, so user 2 having no rule is a success holding nothing.
    auto mine = d.FindSenderRule(1, "news@SHOP.test");
    ASSERT_TRUE(mine.has_value());
    ASSERT_TRUE(mine->has_value());
    EXPECT_EQ((*mine)->Folder, "Important");
    auto theirs = d.FindSenderRule(2, "news@shop.test");
    ASSERT_TRUE(theirs.has_value());
    EXPECT_FALSE(theirs->has_value()) << "a rule never applies to another user";

    // User 2 passes the real ID of user 1's rule, so a delete matching on ID alone would fail
    // here. The count of one afterwards confirms that the rule survived.
    EXPECT_FALSE(*d.DeleteSenderRule(2, first->ID)) << "another user's rule is not theirs to delete";
    EXPECT_EQ(d.GetSenderRules(1)->size(), 1u);
    EXPECT_TRUE(*d.DeleteSenderRule(1, first->ID));
    EXPECT_TRUE(d.GetSenderRules(1)->empty());
}

}  // namespace
}  // namespace quillet::db
