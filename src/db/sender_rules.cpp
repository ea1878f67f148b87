// The queries of table sender_rules: where one user's mail from one sender,
// or from one domain, goes, learnt from that user's corrections or written
// by hand. Every query names the user, so a rule never reaches another
// user's mail.
#include <algorithm>

#include <fmt/format.h>

#include "db/backend.hpp"
#include "db/columns.hpp"
#include "db/database.hpp"

namespace quillet::db {
namespace {

// readRule reads these by position, 0 to 5, so a change of order or a new column must be made in
// both places. `deleted_at` is not among them: a SenderRule doesn't tell whether its row is
// deleted, so each query has to settle that in its WHERE.
constexpr const char* kRuleColumns = "`id`,`user_id`,`sender`,`folder`,`created_at`,`updated_at`";
// What a domain rule's `sender` begins with; no address does.
constexpr char kDomainMark = '@';
// A domain name is at most 253 characters (RFC 1035), so it has at most
// 127 labels: longer From domains are no DNS name, and their suffixes are
// not looked up.
constexpr std::size_t kMaxDomainLength = 253;

Result<SenderRule> readRule(const Row& row) {
    SenderRule r;
    r.ID = static_cast<std::uint64_t>(intCol(row, 0));
    r.UserID = static_cast<std::uint64_t>(intCol(row, 1));
    r.Sender = textCol(row, 2);
    if (!r.Sender.empty() && r.Sender.front() == kDomainMark) {
        r.Kind = RuleKind::Domain;
        r.Sender.erase(0, 1);
    }
    r.Folder = textCol(row, 3);
    auto created = timeCol(row, 4);
    if (!created) return fail(created.error());
    auto updated = timeCol(row, 5);
    if (!updated) return fail(updated.error());
    r.CreatedAt = *created;
    r.UpdatedAt = *updated;
    return r;
}

// Changes A to Z only and ignores the locale, so the bytes of UTF-8 characters pass through
// untouched.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Creates or replaces the user's row for a stored match (an address, or
// the mark and a domain) and reads it back.
Result<SenderRule> saveRule(Backend& backend, std::uint64_t userID, const std::string& match, const std::string& folder) {
    SenderRule saved;
    auto st = backend.write1([&](Session& s) -> Status {
        // One time for both columns, so a new row starts with equal created and updated times.
        const Time now = Time::now();
        auto r = s.run({"INSERT INTO `sender_rules` (`user_id`,`sender`,`folder`,`created_at`,`updated_at`) "
                        "VALUES (?,?,?,?,?) ON CONFLICT (`user_id`,`sender`) "
                        "DO UPDATE SET `folder` = excluded.`folder`, `updated_at` = excluded.`updated_at`, "
                        // A deleted row taken up again is a new rule.
                        "`created_at` = CASE WHEN `sender_rules`.`deleted_at` IS NULL THEN `sender_rules`.`created_at` "
                        "ELSE excluded.`created_at` END, `deleted_at` = NULL",
                        {idArg(userID), SqlArg::of(match), SqlArg::of(folder), timeArg(now), timeArg(now)}});
        if (!r) return fail(r.error());
        // Read back because on a conflict the row keeps its old id, and its old creation time if
        // it was live, neither of which is known here.
        auto back = s.run({fmt::format("SELECT {} FROM `sender_rules` WHERE `user_id` = ? AND `sender` = ?", kRuleColumns),
                           {idArg(userID), SqlArg::of(match)}, Mode::SingleRow, [&](const Row& row) -> Status {
                               auto rule = readRule(row);
                               if (!rule) return fail(rule.error());
                               saved = std::move(*rule);
                               return {};
                           }});
        if (!back) return fail(back.error());
        return {};
    });
    if (!st) return fail(st.error());
    return saved;
}

}  // namespace

std::string senderAddress(std::string_view from) {
    if (auto open = from.rfind('<'); open != std::string_view::npos) {
        auto close = from.find('>', open);
        if (close != std::string_view::npos) from = from.substr(open + 1, close - open - 1);
    }
    while (!from.empty() && (from.front() == ' ' || from.front() == '\t')) from.remove_prefix(1);
    while (!from.empty() && (from.back() == ' ' || from.back() == '\t')) from.remove_suffix(1);
    std::string out;
    out.reserve(from.size());
    for (char c : from) out += lowerAscii(c);
    return out;
}

// Takes what follows the last "@", since a quoted local part may hold one itself. Empty when there
// is no "@" or when ruleDomain refuses the rest.
std::string senderDomain(std::string_view from) {
    const std::string address = senderAddress(from);
    const auto at = address.rfind('@');
    if (at == std::string::npos) return {};
    return ruleDomain(std::string_view(address).substr(at + 1));
}

// Brings a domain, typed by hand or cut from an address, to its stored spelling without the mark:
// " @Example.com. " gives "example.com". An empty result means it is no domain name, and callers
// must test for it.
std::string ruleDomain(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    // Only one mark is dropped: "@@x.org" leaves "@x.org", which the loop below refuses.
    if (!text.empty() && text.front() == kDomainMark) text.remove_prefix(1);
    if (!text.empty() && text.back() == '.') text.remove_suffix(1);  // the root: "example.com."
    // Measured after the mark and the final dot are gone, so neither counts towards the limit.
    if (text.empty() || text.size() > kMaxDomainLength) return {};
    std::string out;
    out.reserve(text.size());
    // True while the current label has no character yet, so a dot or the end of the text met in
    // that state means an empty label.
    bool labelStart = true;
    for (char c : text) {
        // Plain char may be signed, and a byte of a UTF-8 name would then be negative and fail the
        // test for 0x80 and above.
        const auto u = static_cast<unsigned char>(c);
        if (c == '.') {
            if (labelStart) return {};  // an empty label: ".x", "x..y"
            labelStart = true;
        } else if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || c == '-' ||
                   c == '_' || u >= 0x80) {
            labelStart = false;
        } else {
            return {};  // a space, "@", "<", a control character...
        }
        out += lowerAscii(c);
    }
    if (labelStart) return {};  // ends in a dot
    return out;
}

// Stores a rule for one address, normalised the same way findSenderRule normalises incoming mail,
// without which the two would not match. Saving again for the same address replaces the folder.
Result<SenderRule> Database::saveSenderRule(std::uint64_t userID, std::string_view sender, const std::string& folder) {
    const std::string address = senderAddress(sender);
    if (address.empty()) return fail("failed to save sender rule: the message has no sender address");
    // Stored so, it would read as a domain rule.
    if (address.front() == kDomainMark) return fail("failed to save sender rule: the address has no local part");
    auto saved = saveRule(*backend_, userID, address, folder);
    if (!saved) return wrapFail("failed to save sender rule", saved.error());
    return saved;
}

Result<SenderRule> Database::saveDomainRule(std::uint64_t userID, std::string_view domain, const std::string& folder) {
    const std::string name = ruleDomain(domain);
    if (name.empty()) return fail("failed to save domain rule: not a domain name");
    // ruleDomain strips the mark, so it is put back here; it alone tells a domain rule from an
    // address rule in the shared `sender` column. "X.org" and "@x.org" both end up as "@x.org",
    // hence as one row.
    auto saved = saveRule(*backend_, userID, kDomainMark + name, folder);
    if (!saved) return wrapFail("failed to save domain rule", saved.error());
    return saved;
}

// Finds the one rule that applies to a message: it lists each stored text that could match,
// fetches those rows in one query and picks the most specific. No usable address or no matching
// rule gives an empty optional, not an error.
Result<std::optional<SenderRule>> Database::findSenderRule(std::uint64_t userID, std::string_view from) {
    const std::string address = senderAddress(from);
    if (address.empty()) return std::optional<SenderRule>();
    // The stored matches that apply: the address itself, then "@" and each
    // domain it lies in, label by label ("a@x.y.org": "@x.y.org", "@y.org",
    // "@org"), so "@y.org" never matches "evil-y.org".
    std::vector<std::string> matches;
    // Without a local part there is no address to match, but the domain after the mark is still
    // tried below.
    if (address.front() != kDomainMark) matches.push_back(address);
    if (const auto at = address.rfind('@'); at != std::string::npos) {
        const std::string domain = ruleDomain(std::string_view(address).substr(at + 1));
        // Here `from` is an offset into domain, hiding the parameter. For "x.y.org" it goes 0, 2,
        // 4 and adds "@x.y.org", "@y.org" and "@org". A refused domain is empty and adds nothing,
        // leaving just the address.
        for (std::size_t from = 0; !domain.empty() && from < domain.size();) {
            matches.push_back(kDomainMark + domain.substr(from));
            const auto dot = domain.find('.', from);
            if (dot == std::string::npos) break;
            from = dot + 1;
        }
    }
    if (matches.empty()) return std::optional<SenderRule>();

    // Only the number of question marks varies; the texts themselves are bound as arguments. The
    // user's id goes first because its placeholder does. With at most 127 labels, no more than 129
    // values are bound: the id, the address and the suffixes.
    std::string placeholders;
    std::vector<SqlArg> args{idArg(userID)};
    for (const std::string& m : matches) {
        placeholders += placeholders.empty() ? "?" : ",?";
        args.push_back(SqlArg::of(m));
    }
    std::vector<SenderRule> found;
    auto r = backend_->read({fmt::format("SELECT {} FROM `sender_rules` WHERE `user_id` = ? AND `sender` IN ({}) "
                                         "AND `deleted_at` IS NULL",
                                         kRuleColumns, placeholders),
                             std::move(args), Mode::Rows, [&](const Row& row) -> Status {
                                 auto rule = readRule(row);
                                 if (!rule) return fail(rule.error());
                                 found.push_back(std::move(*rule));
                                 return {};
                             }});
    if (!r) return wrapFail("failed to find sender rule", r.error());
    if (found.empty()) return std::optional<SenderRule>();
    // The address's own rule wins; among domains the longest, the nearest.
    auto best = std::max_element(found.begin(), found.end(), [](const SenderRule& a, const SenderRule& b) {
        // Answers whether a ranks below b: a domain rule does against an address rule. Two domain
        // rules found here are suffixes of one name with different lengths, so there is no tie:
        // "y.org" (5) loses to "x.y.org" (7).
        if (a.Kind != b.Kind) return a.Kind == RuleKind::Domain;
        return a.Sender.size() < b.Sender.size();
    });
    return std::optional<SenderRule>(std::move(*best));
}

// The user's live rules of both kinds. Sorting goes by the stored text, mark included, though
// readRule strips the mark from what the caller sees.
Result<std::vector<SenderRule>> Database::getSenderRules(std::uint64_t userID) {
    std::vector<SenderRule> rules;
    auto r = backend_->read({fmt::format("SELECT {} FROM `sender_rules` WHERE `user_id` = ? AND `deleted_at` IS NULL "
                                         "ORDER BY `sender`", kRuleColumns),
                             {idArg(userID)}, Mode::Rows, [&](const Row& row) -> Status {
                                 auto rule = readRule(row);
                                 if (!rule) return fail(rule.error());
                                 rules.push_back(std::move(*rule));
                                 return {};
                             }});
    if (!r) return wrapFail("failed to get sender rules", r.error());
    return rules;
}

// False means that no live rule of this user has the id; a deleted rule and another user's rule
// look the same to the caller.
Result<bool> Database::updateSenderRuleFolder(std::uint64_t userID, std::uint64_t ruleID, const std::string& folder) {
    std::int64_t changed = 0;
    auto st = backend_->write1([&](Session& s) -> Status {
        auto r = s.run({"UPDATE `sender_rules` SET `folder` = ?, `updated_at` = ? "
                        "WHERE `id` = ? AND `user_id` = ? AND `deleted_at` IS NULL",
                        {SqlArg::of(folder), timeArg(Time::now()), idArg(ruleID), idArg(userID)}});
        if (!r) return fail(r.error());
        changed = r->rows;
        return {};
    });
    if (!st) return wrapFail("failed to change sender rule", st.error());
    return changed > 0;
}

// Marks the rule deleted and keeps its row, so that restoreSenderRule can bring it back. The purge
// of earlier deletes spares ruleID itself, so a repeated delete of the same rule doesn't destroy
// the row its undo needs.
Result<bool> Database::deleteSenderRule(std::uint64_t userID, std::uint64_t ruleID) {
    std::int64_t changed = 0;
    auto st = backend_->write1([&](Session& s) -> Status {
        // Only the latest delete can be undone: the ones before go for good.
        auto gone = s.run({"DELETE FROM `sender_rules` WHERE `user_id` = ? AND `deleted_at` IS NOT NULL AND `id` <> ?",
                           {idArg(userID), idArg(ruleID)}});
        if (!gone) return fail(gone.error());
        // A rule already deleted is not matched: it keeps the time of its first delete, and the
        // call returns false.
        auto r = s.run({"UPDATE `sender_rules` SET `deleted_at` = ? "
                        "WHERE `id` = ? AND `user_id` = ? AND `deleted_at` IS NULL",
                        {timeArg(Time::now()), idArg(ruleID), idArg(userID)}});
        if (!r) return fail(r.error());
        changed = r->rows;
        return {};
    });
    if (!st) return wrapFail("failed to delete sender rule", st.error());
    return changed > 0;
}

// Reads a rule that can still be restored. The id is the primary key, so at most one row comes
// back; none leaves the optional empty, as after a restore or a later delete of another rule.
Result<std::optional<SenderRule>> Database::getDeletedSenderRule(std::uint64_t userID, std::uint64_t ruleID) {
    std::optional<SenderRule> found;
    auto r = backend_->read({fmt::format("SELECT {} FROM `sender_rules` WHERE `id` = ? AND `user_id` = ? "
                                         "AND `deleted_at` IS NOT NULL",
                                         kRuleColumns),
                             {idArg(ruleID), idArg(userID)}, Mode::Rows, [&](const Row& row) -> Status {
                                 auto rule = readRule(row);
                                 if (!rule) return fail(rule.error());
                                 found = std::move(*rule);
                                 return {};
                             }});
    if (!r) return wrapFail("failed to read deleted sender rule", r.error());
    return found;
}

// Clears the mark and nothing else, so the rule returns with its id, folder and times. It can't
// clash with a newer rule for the same sender: the deleted row still holds that key, and saveRule
// would have revived this very row, in which case the result here is false.
Result<bool> Database::restoreSenderRule(std::uint64_t userID, std::uint64_t ruleID) {
    std::int64_t changed = 0;
    auto st = backend_->write1([&](Session& s) -> Status {
        auto r = s.run({"UPDATE `sender_rules` SET `deleted_at` = NULL "
                        "WHERE `id` = ? AND `user_id` = ? AND `deleted_at` IS NOT NULL",
                        {idArg(ruleID), idArg(userID)}});
        if (!r) return fail(r.error());
        changed = r->rows;
        return {};
    });
    if (!st) return wrapFail("failed to restore sender rule", st.error());
    return changed > 0;
}

// Removes the address's rule for good, live or marked deleted, with no undo. Domain rules covering
// the address stay in force, and having no rule to remove counts as success.
Status Database::deleteSenderRuleFor(std::uint64_t userID, std::string_view sender) {
    const std::string address = senderAddress(sender);
    // "@x.org" would equal the stored text of a domain rule and delete that instead.
    if (address.empty() || address.front() == kDomainMark) return {};
    auto st = backend_->write1([&](Session& s) -> Status {
        auto r = s.run({"DELETE FROM `sender_rules` WHERE `user_id` = ? AND `sender` = ?",
                        {idArg(userID), SqlArg::of(address)}});
        if (!r) return fail(r.error());
        return {};
    });
    if (!st) return wrapFail("failed to delete sender rule", st.error());
    return {};
}

}  // namespace quillet::db
