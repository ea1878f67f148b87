// Sender and domain rules: the address or domain a rule is keyed by, which
// rule a From text finds, and rules kept per user.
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

TEST(RuleDomain, TakesADomainAsTypedOrFromAnAddress) {
    struct Row {
        const char* text;
        const char* domain;  // ruleDomain; empty: refused
        const char* ofFrom;  // senderDomain of the same text
    };
    const Row rows[] = {
        {"Example.COM", "example.com", ""},
        {"@example.com", "example.com", "example.com"},
        {" example.com. ", "example.com", ""},
        {"Bank <Alerts@Mail.Bank.TEST>", "", "mail.bank.test"},
        {"a@b@c.test", "", "c.test"},
        {"localhost", "localhost", ""},
        {"xn--bcher-kva.test", "xn--bcher-kva.test", ""},
        {"exa mple.com", "", ""},
        {".example.com", "", ""},
        {"example..com", "", ""},
        {"a@example.com", "", "example.com"},
        {"a@", "", ""},
        {"a@.com", "", ""},
        {"", "", ""},
        {"@", "", ""},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ruleDomain(row.text), row.domain) << row.text;
        EXPECT_EQ(senderDomain(row.text), row.ofFrom) << row.text;
    }
}

class SenderRules : public StoreTest {};
INSTANTIATE_TEST_SUITE_P(Engines, SenderRules, kEngines, engineName);

TEST_P(SenderRules, BelongToOneUserAndAreReplacedNotDoubled) {
    auto db = open();
    ASSERT_TRUE(db);
    Database& d = *db;

    auto first = d.saveSenderRule(1, "Shop <news@shop.test>", "Spam");
    ASSERT_TRUE(first.has_value()) << first.error().message();
    auto second = d.saveSenderRule(1, "NEWS@shop.test", "Important");
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_EQ(second->ID, first->ID) << "one rule per sender, replaced";
    EXPECT_EQ(second->Folder, "Important");
    EXPECT_FALSE(d.saveSenderRule(1, "  ", "Spam").has_value()) << "no address, no rule";

    auto mine = d.findSenderRule(1, "news@SHOP.test");
    ASSERT_TRUE(mine.has_value());
    ASSERT_TRUE(mine->has_value());
    EXPECT_EQ((*mine)->Folder, "Important");
    auto theirs = d.findSenderRule(2, "news@shop.test");
    ASSERT_TRUE(theirs.has_value());
    EXPECT_FALSE(theirs->has_value()) << "a rule never applies to another user";

    EXPECT_FALSE(*d.deleteSenderRule(2, first->ID)) << "another user's rule is not theirs to delete";
    EXPECT_EQ(d.getSenderRules(1)->size(), 1u);
    EXPECT_FALSE(*d.updateSenderRuleFolder(2, first->ID, "Spam")) << "nor to change";
    EXPECT_EQ((*d.findSenderRule(1, "news@shop.test"))->Folder, "Important");
    EXPECT_TRUE(*d.updateSenderRuleFolder(1, first->ID, "Finance"));
    EXPECT_EQ((*d.findSenderRule(1, "news@shop.test"))->Folder, "Finance");
    EXPECT_TRUE(*d.deleteSenderRule(1, first->ID));
    EXPECT_TRUE(d.getSenderRules(1)->empty());
    EXPECT_FALSE(d.findSenderRule(1, "news@shop.test")->has_value()) << "a deleted rule files nothing";
    EXPECT_FALSE(*d.deleteSenderRule(1, first->ID)) << "deleted once";
    EXPECT_FALSE(*d.updateSenderRuleFolder(1, first->ID, "Spam")) << "a deleted rule is not changed";

    // The delete can be undone by its user only, and gives the rule back as it was.
    EXPECT_FALSE(d.getDeletedSenderRule(2, first->ID)->has_value());
    EXPECT_FALSE(*d.restoreSenderRule(2, first->ID));
    auto deleted = d.getDeletedSenderRule(1, first->ID);
    ASSERT_TRUE(deleted.has_value() && deleted->has_value());
    EXPECT_EQ((*deleted)->Sender, "news@shop.test");
    EXPECT_TRUE(*d.restoreSenderRule(1, first->ID));
    EXPECT_FALSE(*d.restoreSenderRule(1, first->ID)) << "restored once";
    auto back = d.findSenderRule(1, "news@shop.test");
    ASSERT_TRUE(back.has_value() && back->has_value());
    EXPECT_EQ((*back)->ID, first->ID);
    EXPECT_EQ((*back)->Folder, "Finance");
    EXPECT_EQ((*back)->CreatedAt, first->CreatedAt);

    // Only the latest delete waits for its undo; a rule made again for the
    // same sender is a new one, not the deleted one back.
    auto other = d.saveDomainRule(1, "shop.test", "Spam");
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE(*d.deleteSenderRule(1, first->ID));
    ASSERT_TRUE(*d.deleteSenderRule(1, other->ID));
    EXPECT_FALSE(*d.restoreSenderRule(1, first->ID)) << "gone for good";
    auto again = d.saveDomainRule(1, "shop.test", "Important");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->Folder, "Important");
    EXPECT_FALSE(*d.restoreSenderRule(1, other->ID)) << "taken up again, not deleted";
    EXPECT_EQ(d.getSenderRules(1)->size(), 1u);
}

// One user's rules for example.com, mail.example.com and one address of
// example.com, another user's for a domain of their own: which rule each
// From finds. A domain covers itself and its subdomains, label by label,
// and never a domain that merely ends in the same letters.
TEST_P(SenderRules, ADomainRuleMatchesItsDomainAndSubdomainsAndTheAddressRuleWins) {
    auto db = open();
    ASSERT_TRUE(db);
    Database& d = *db;
    ASSERT_TRUE(d.saveDomainRule(1, "Example.COM", "Important"));
    ASSERT_TRUE(d.saveDomainRule(1, "@mail.example.com", "Finance"));
    ASSERT_TRUE(d.saveSenderRule(1, "Boss <BOSS@example.com>", "Social"));
    ASSERT_TRUE(d.saveDomainRule(2, "notexample.com", "Spam"));
    EXPECT_FALSE(d.saveDomainRule(1, "exa mple.com", "Spam").has_value());
    EXPECT_FALSE(d.saveSenderRule(1, "<@example.com>", "Spam").has_value()) << "it would read as a domain rule";

    struct Row {
        const char* from;
        const char* folder;  // empty: no rule applies
    };
    const Row rows[] = {
        {"a@example.com", "Important"},
        {"Ann <A@EXAMPLE.COM>", "Important"},
        {"a@Example.Com.", "Important"},
        {"a@news.example.com", "Important"},
        {"a@x.mail.example.com", "Finance"},  // the nearer domain
        {"a@mail.example.com", "Finance"},
        {"boss@example.com", "Social"},       // the address's own rule
        {"x@evil-example.com", ""},
        {"x@notexample.com", ""},             // user 2's domain only
        {"x@example.com.evil.test", ""},
        {"x@example.co", ""},
        {"x@ample.com", ""},
        {"example.com", ""},                  // no address
        {"x@example.com@evil.test", ""},
        {"@example.com", "Important"},
        {"", ""},
    };
    for (const Row& row : rows) {
        auto found = d.findSenderRule(1, row.from);
        ASSERT_TRUE(found.has_value()) << row.from << ": " << found.error().message();
        EXPECT_EQ(*found ? (*found)->Folder : "", row.folder) << row.from;
    }
    auto theirs = d.findSenderRule(2, "x@notexample.com");
    ASSERT_TRUE(theirs.has_value() && theirs->has_value());
    EXPECT_EQ((*theirs)->Folder, "Spam");
    EXPECT_FALSE(d.findSenderRule(2, "a@example.com")->has_value()) << "user 1's rules are theirs";

    auto mine = d.getSenderRules(1);
    ASSERT_TRUE(mine.has_value());
    ASSERT_EQ(mine->size(), 3u);
    std::vector<std::pair<RuleKind, std::string>> listed;
    for (const auto& r : *mine) listed.emplace_back(r.Kind, r.Sender);
    EXPECT_EQ(listed, (std::vector<std::pair<RuleKind, std::string>>{{RuleKind::Domain, "example.com"},
                                                                      {RuleKind::Domain, "mail.example.com"},
                                                                      {RuleKind::Sender, "boss@example.com"}}));

    // Without its own rule the address falls to its domain's.
    ASSERT_TRUE(d.deleteSenderRuleFor(1, "BOSS@example.com"));
    EXPECT_EQ((*d.findSenderRule(1, "boss@example.com"))->Folder, "Important");
}

// Rows written before domain rules existed hold bare addresses: they stay
// sender rules, found by their address and by no domain.
TEST_P(SenderRules, RowsFromBeforeDomainRulesReadAsSenderRules) {
    {
        auto db = open();
        ASSERT_TRUE(db);
    }
    sql("INSERT INTO `sender_rules` (`user_id`,`sender`,`folder`,`created_at`,`updated_at`) VALUES "
        "(1,'old@shop.test','Spam','2026-01-02 03:04:05+00:00','2026-01-02 03:04:05+00:00'),"
        "(1,'shop.test','Finance','2026-01-02 03:04:05+00:00','2026-01-02 03:04:05+00:00')");
    auto db = open();
    ASSERT_TRUE(db);
    auto rules = db->getSenderRules(1);
    ASSERT_TRUE(rules.has_value()) << rules.error().message();
    ASSERT_EQ(rules->size(), 2u);
    for (const auto& r : *rules) EXPECT_EQ(r.Kind, RuleKind::Sender) << r.Sender;
    EXPECT_EQ((*db->findSenderRule(1, "Old@Shop.test"))->Folder, "Spam");
    EXPECT_FALSE(db->findSenderRule(1, "new@shop.test")->has_value());
}

}  // namespace
}  // namespace quillet::db
