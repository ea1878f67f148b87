// The queries of table message_states: one row per message with what became
// of it, written in the same commit as each of its records (the records
// stay as its history). Counts, filters and the dashboard read these rows,
// so a message tried six times is one message, counted once.
#include <fmt/format.h>

#include "db/backend.hpp"
#include "db/columns.hpp"
#include "db/database.hpp"
#include "db/writes.hpp"

namespace quillet::db {
namespace {

// A record's state and who filed it, as SQL over a processed_emails row
// aliased p: the same rules as stateOf and filedBy.
constexpr const char* kStateExpr =
    "CASE WHEN COALESCE(p.`error`, '') <> '' THEN 'failed' "
    "WHEN COALESCE(p.`classified_folder`, '') = '' THEN 'gone' "
    "WHEN p.`test_mode` = TRUE AND p.`moved` = FALSE THEN 'test' ELSE 'filed' END";
constexpr const char* kFiledByExpr =
    "CASE WHEN COALESCE(p.`error`, '') <> '' OR COALESCE(p.`classified_folder`, '') = '' "
    "OR (p.`test_mode` = TRUE AND p.`moved` = FALSE) THEN '' "
    "WHEN COALESCE(p.`corrected_from`, '') <> '' THEN 'user' "
    "WHEN p.`ai_response` = 'rule' THEN 'rule' ELSE 'model' END";

std::string keyOf(const char* alias) {
    return fmt::format("(CASE WHEN {0}.`message_id` <> '' THEN {0}.`message_id` ELSE 'uid:' || {0}.`uid` END)", alias);
}

}  // namespace

const char* stateName(MessageState s) {
    switch (s) {
    case MessageState::Moved: return "filed";
    case MessageState::Test: return "test";
    case MessageState::Failed: return "failed";
    case MessageState::Gone: return "gone";
    }
    return "filed";
}

const char* filedBy(const ProcessedEmail& e) {
    if (stateOf(e) != MessageState::Moved) return "";
    if (!e.CorrectedFrom.empty()) return "user";
    if (e.AIResponse == "rule") return "rule";
    return "model";
}

std::string messageKey(const ProcessedEmail& e) {
    return e.MessageID.empty() ? fmt::format("uid:{}", e.UID) : e.MessageID;
}

WriteFn messageStateWrite(const ProcessedEmail& email) {
    return [&email](Session& s) -> Status {
        const MessageState state = stateOf(email);
        const bool failed = state == MessageState::Failed;
        // A failure after a failure is one more try; anything else starts
        // the count again.
        auto r = s.run(
            {"INSERT INTO `message_states` (`user_id`,`message_key`,`message_id`,`uid_validity`,`uid`,`state`,"
             "`folder`,`filed_by`,`tries`,`record_id`,`updated_at`) VALUES (?,?,?,?,?,?,?,?,?,?,?) "
             "ON CONFLICT (`user_id`,`message_key`) DO UPDATE SET `message_id` = excluded.`message_id`, "
             "`uid_validity` = CASE WHEN excluded.`uid_validity` <> 0 THEN excluded.`uid_validity` "
             "ELSE `message_states`.`uid_validity` END, `uid` = excluded.`uid`, `state` = excluded.`state`, "
             "`folder` = excluded.`folder`, `filed_by` = excluded.`filed_by`, "
             "`tries` = CASE WHEN excluded.`state` = 'failed' THEN (CASE WHEN `message_states`.`state` = 'failed' "
             "THEN `message_states`.`tries` ELSE 0 END) + 1 ELSE 0 END, "
             "`record_id` = excluded.`record_id`, `updated_at` = excluded.`updated_at`",
             {idArg(email.UserID), SqlArg::of(messageKey(email)), SqlArg::of(email.MessageID),
              SqlArg::of(std::int64_t(email.UIDValidity)), SqlArg::of(std::int64_t(email.UID)),
              SqlArg::of(std::string(stateName(state))), SqlArg::of(email.ClassifiedFolder),
              SqlArg::of(std::string(filedBy(email))), SqlArg::of(std::int64_t(failed ? 1 : 0)), idArg(email.ID),
              timeArg(email.ProcessedAt)}});
        if (!r) return fail(r.error());
        return {};
    };
}

Status Database::deriveMessageStates() {
    // Records without any state: a file from before the states were kept.
    // Once derived (or on a fresh file) this read is all a start costs.
    bool needed = false;
    auto gate = backend_->read({"SELECT EXISTS (SELECT 1 FROM `processed_emails`) AND NOT EXISTS "
                                "(SELECT 1 FROM `message_states`)",
                                {}, Mode::SingleRow, [&](const Row& row) -> Status {
                                    needed = intCol(row, 0) != 0;
                                    return {};
                                }});
    if (!gate) return wrapFail("failed to derive the messages' states", gate.error());
    if (!needed) return {};
    auto st = backend_->write1([](Session& s) -> Status {
        // Each message's latest record gives its state; a failed one has
        // failed as often as its records say. Another instance starting at
        // the same moment may have written them: its rows stand.
        auto r = s.run({fmt::format(
            "INSERT INTO `message_states` (`user_id`,`message_key`,`message_id`,`uid_validity`,`uid`,`state`,"
            "`folder`,`filed_by`,`tries`,`record_id`,`updated_at`) "
            "SELECT p.`user_id`, {0}, p.`message_id`, 0, p.`uid`, {1}, p.`classified_folder`, {2}, "
            "CASE WHEN COALESCE(p.`error`, '') <> '' THEN (SELECT count(*) FROM `processed_emails` q WHERE "
            "q.`user_id` = p.`user_id` AND {3} = {0} AND COALESCE(q.`error`, '') <> '') ELSE 0 END, "
            "p.`id`, p.`processed_at` FROM `processed_emails` p WHERE p.`id` IN (SELECT max(r.`id`) FROM "
            "`processed_emails` r GROUP BY r.`user_id`, {4}) "
            "ON CONFLICT (`user_id`,`message_key`) DO NOTHING",
            keyOf("p"), kStateExpr, kFiledByExpr, keyOf("q"), keyOf("r")), {}});
        if (!r) return fail(r.error());
        return {};
    });
    if (!st) return wrapFail("failed to derive the messages' states", st.error());
    return {};
}

Result<std::optional<FiledMessage>> Database::getLastFiled(std::uint64_t userID) {
    std::optional<FiledMessage> last;
    auto r = backend_->read({"SELECT s.`updated_at`, p.`subject`, s.`folder` FROM `message_states` s "
                             "JOIN `processed_emails` p ON p.`id` = s.`record_id` WHERE s.`user_id` = ? AND "
                             "s.`state` = 'filed' ORDER BY s.`updated_at` DESC, s.`record_id` DESC LIMIT 1",
                             {idArg(userID)}, Mode::Rows, [&](const Row& row) -> Status {
                                 auto at = timeCol(row, 0);
                                 if (!at) return fail(at.error());
                                 last = FiledMessage{*at, textCol(row, 1), textCol(row, 2)};
                                 return {};
                             }});
    if (!r) return wrapFail("failed to get the last filed message", r.error());
    return last;
}

Result<std::optional<std::string>> Database::getInboxCorrection(std::uint64_t userID, const std::string& messageID) {
    std::optional<std::string> from;
    if (messageID.empty()) return from;
    auto r = backend_->read({"SELECT p.`corrected_from` FROM `message_states` s "
                             "JOIN `processed_emails` p ON p.`id` = s.`record_id` WHERE s.`user_id` = ? AND "
                             "s.`message_key` = ? AND s.`state` = 'filed' AND s.`folder` = 'INBOX' AND "
                             "s.`filed_by` = 'user'",
                             {idArg(userID), SqlArg::of(messageID)}, Mode::Rows, [&](const Row& row) -> Status {
                                 from = textCol(row, 0);
                                 return {};
                             }});
    if (!r) return wrapFail("failed to read the message's correction", r.error());
    return from;
}

}  // namespace quillet::db
