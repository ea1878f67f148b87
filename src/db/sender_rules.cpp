// The queries of table sender_rules: where one user's mail from one sender
// goes, learnt from that user's corrections. Every query names the user, so
// a rule never reaches another user's mail.
#include <fmt/format.h>

#include "db/backend.hpp"
#include "db/columns.hpp"
#include "db/database.hpp"

namespace quillet::db {
namespace {

// The order here is a contract with readRule, which picks columns by position: a column added or
// moved here needs the same change there.
constexpr const char* kRuleColumns = "`id`,`user_id`,`sender`,`folder`,`created_at`,`updated_at`";

// A time column that can't be read fails the whole row, and through the callbacks below the whole
// query, instead of giving a rule with a made-up time.
Result<SenderRule> readRule(const Row& row) {
    SenderRule r;
    r.ID = static_cast<std::uint64_t>(intCol(row, 0));
    r.UserID = static_cast<std::uint64_t>(intCol(row, 1));
    r.Sender = textCol(row, 2);
    r.Folder = textCol(row, 3);
    auto created = timeCol(row, 4);
    if (!created) return fail(created.error());
    auto updated = timeCol(row, 5);
    if (!updated) return fail(updated.error());
    r.CreatedAt = *created;
    r.UpdatedAt = *updated;
    return r;
}

// Changes A to Z only, whatever the locale; other bytes, such as those of UTF-8 letters, pass
// through as they are.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Saving and finding both build their key here, so a change to this form would leave rows already
// stored under the old one unmatched. "Shop < A@B >" gives "a@b"; "<>" or blank text gives an
// empty string, which callers must handle.
std::string senderAddress(std::string_view from) {
    // The last '<' counts, so one inside the display name is passed over. Without a '>' after it
    // the whole text is taken as the address.
    if (auto open = from.rfind('<'); open != std::string_view::npos) {
        auto close = from.find('>', open);
        // In "Shop < A@B >" open is 5 and close 11, so 5 characters from 6 are kept, and the loops
        // below trim the blanks around them.
        if (close != std::string_view::npos) from = from.substr(open + 1, close - open - 1);
    }
    while (!from.empty() && (from.front() == ' ' || from.front() == '\t')) from.remove_prefix(1);
    while (!from.empty() && (from.back() == ' ' || from.back() == '\t')) from.remove_suffix(1);
    std::string out;
    out.reserve(from.size());
    for (char c : from) out += lowerAscii(c);
    return out;
}

Result<SenderRule> Database::SaveSenderRule(std::uint64_t userID, std::string_view sender, const std::string& folder) {
    const std::string address = senderAddress(sender);
    // Without this, messages lacking an address would all share one rule under the empty sender.
    if (address.empty()) return fail("failed to save sender rule: the message has no sender address");
    SenderRule saved;
    auto st = backend_->write1([&](Session& s) -> Status {
        const Time now = Time::now();
        // The conflict target relies on the unique index over user_id and sender. A repeated
        // correction replaces the folder and updated_at, while the row keeps its id and
        // created_at.
        auto r = s.run({"INSERT INTO `sender_rules` (`user_id`,`sender`,`folder`,`created_at`,`updated_at`) "
                        "VALUES (?,?,?,?,?) ON CONFLICT (`user_id`,`sender`) "
                        "DO UPDATE SET `folder` = excluded.`folder`, `updated_at` = excluded.`updated_at`",
                        {idArg(userID), SqlArg::of(address), SqlArg::of(folder), timeArg(now), timeArg(now)}});
        if (!r) return fail(r.error());
        // Read back within the same write, because after a conflict the id and created_at are the
        // older row's, not the values just passed.
        auto back = s.run({fmt::format("SELECT {} FROM `sender_rules` WHERE `user_id` = ? AND `sender` = ?", kRuleColumns),
                           {idArg(userID), SqlArg::of(address)}, Mode::SingleRow, [&](const Row& row) -> Status {
                               auto rule = readRule(row);
                               if (!rule) return fail(rule.error());
                               saved = std::move(*rule);
                               return {};
                           }});
        if (!back) return fail(back.error());
        return {};
    });
    if (!st) return wrapFail("failed to save sender rule", st.error());
    return saved;
}

// Having no rule is a success with an empty optional, as is a message without an address, which is
// answered without a query. The unique index allows one match at most.
Result<std::optional<SenderRule>> Database::FindSenderRule(std::uint64_t userID, std::string_view from) {
    const std::string address = senderAddress(from);
    if (address.empty()) return std::optional<SenderRule>();
    std::optional<SenderRule> found;
    auto r = backend_->read({fmt::format("SELECT {} FROM `sender_rules` WHERE `user_id` = ? AND `sender` = ?", kRuleColumns),
                             {idArg(userID), SqlArg::of(address)}, Mode::Rows, [&](const Row& row) -> Status {
                                 auto rule = readRule(row);
                                 if (!rule) return fail(rule.error());
                                 found = std::move(*rule);
                                 return {};
                             }});
    if (!r) return wrapFail("failed to find sender rule", r.error());
    return found;
}

// A user without rules gets an empty list; one unreadable row fails the whole call, so no partial
// list is returned.
Result<std::vector<SenderRule>> Database::GetSenderRules(std::uint64_t userID) {
    std::vector<SenderRule> rules;
    auto r = backend_->read({fmt::format("SELECT {} FROM `sender_rules` WHERE `user_id` = ? ORDER BY `sender`", kRuleColumns),
                             {idArg(userID)}, Mode::Rows, [&](const Row& row) -> Status {
                                 auto rule = readRule(row);
                                 if (!rule) return fail(rule.error());
                                 rules.push_back(std::move(*rule));
                                 return {};
                             }});
    if (!r) return wrapFail("failed to get sender rules", r.error());
    return rules;
}

Result<bool> Database::DeleteSenderRule(std::uint64_t userID, std::uint64_t ruleID) {
    std::int64_t changed = 0;
    auto st = backend_->write1([&](Session& s) -> Status {
        // The user_id condition makes another user's rule id delete nothing.
        auto r = s.run({"DELETE FROM `sender_rules` WHERE `id` = ? AND `user_id` = ?", {idArg(ruleID), idArg(userID)}});
        if (!r) return fail(r.error());
        changed = r->rows;
        return {};
    });
    if (!st) return wrapFail("failed to delete sender rule", st.error());
    // False means no such rule for this user, whether the id is unknown or belongs to someone
    // else.
    return changed > 0;
}

}  // namespace quillet::db
