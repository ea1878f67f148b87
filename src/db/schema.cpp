#include "db/schema.hpp"

#include <fmt/format.h>

namespace quillet::db {

const std::vector<TableDef>& schema() {
    static const std::vector<TableDef> tables = {
        {"users",
         {{"id", "integer PRIMARY KEY AUTOINCREMENT"},
          {"email", "text NOT NULL"},
          {"hashed_otp", "text"},
          {"otp_expiry", "datetime"},
          {"created_at", "datetime"},
          {"updated_at", "datetime"},
          {"deleted_at", "datetime"},
          // Carried in the session cookie; raised by a sign-out, which so
          // ends every session of the user.
          {"session_generation", "integer NOT NULL DEFAULT 0"},
          // Checks counted against the pending code, kept beside it so that
          // every instance on one database counts into the same number; a
          // new code starts from 0.
          {"otp_attempts", "integer NOT NULL DEFAULT 0"},
          // Random per row and carried in the session cookie, so a row made
          // again for the same address never takes an older row's cookies.
          // Rows from before it get one at start.
          {"session_key", "text"}},
         {},
         {{"idx_users_email", true, {{"email"}}}, {"idx_users_deleted_at", false, {{"deleted_at"}}}}},
        {"mailbox_settings",
         {{"id", "integer PRIMARY KEY AUTOINCREMENT"},
          {"user_id", "integer NOT NULL"},
          {"imap_host", "text NOT NULL"},
          {"imap_port", "integer NOT NULL DEFAULT 993"},
          {"imap_user", "text NOT NULL"},
          {"imap_username", "text"},
          {"imap_pass_encrypted", "text NOT NULL"},
          {"imap_tls", "numeric DEFAULT true"},
          {"smtp_host", "text NOT NULL"},
          {"smtp_port", "integer NOT NULL DEFAULT 587"},
          {"smtp_user", "text NOT NULL"},
          {"smtp_pass_encrypted", "text NOT NULL"},
          {"batch_size", "integer DEFAULT 10"},
          {"poll_interval", "integer DEFAULT 5"},
          {"auto_start", "numeric DEFAULT true"},
          {"test_mode", "numeric DEFAULT false"},
          {"last_processed_uid", "integer"},
          {"created_at", "datetime"},
          {"updated_at", "datetime"},
          {"deleted_at", "datetime"},
          // SHA-256 of the IMAP server's leaf certificate the user vouched
          // for (64 lower-case hex digits); empty: none.
          {"imap_cert_sha256", "text"},
          // The INBOX UIDVALIDITY the last processed UID counts in; 0 while
          // unknown (a file written before it was kept).
          {"inbox_uidvalidity", "integer DEFAULT 0"}},
         {},
         {{"idx_mailbox_settings_user_id", true, {{"user_id"}}},
          {"idx_mailbox_settings_deleted_at", false, {{"deleted_at"}}}}},
        {"processed_emails",
         {{"id", "integer PRIMARY KEY AUTOINCREMENT"},
          {"user_id", "integer NOT NULL"},
          {"message_id", "text NOT NULL"},
          {"uid", "integer NOT NULL"},
          {"from", "text"},
          {"subject", "text"},
          {"received_date", "datetime"},
          {"classified_folder", "text NOT NULL"},
          {"confidence_score", "integer DEFAULT 0"},
          {"ai_response", "text"},
          {"moved", "numeric DEFAULT false"},
          {"test_mode", "numeric DEFAULT false"},
          {"error", "text"},
          {"processed_at", "datetime"},
          {"corrected_from", "text"},
          // What kind of failure `error` is (kindName); null on rows from
          // before kinds were kept, which read as "unknown".
          {"error_kind", "text"},
          // A hash of the model service's address and key when the failure
          // was the model's: a refused key is tried again as soon as they
          // change. Never the key itself.
          {"ai_fingerprint", "text"},
          // Not to be tried before this time (the model service's Retry-After).
          {"retry_at", "datetime"},
          // The sender's display name, shown beside `from`; empty when none.
          {"sender_name", "text"}},
         {{"fk_processed_emails_user", "user_id", "users", "id"}},
         {{"idx_processed_emails_user_id", false, {{"user_id"}}},
          {"idx_processed_emails_message_id", false, {{"message_id"}}},
          // The dashboard's per-folder counts and newest record: answered
          // from these alone, without reading or sorting a user's rows.
          {"idx_processed_emails_user_id_classified_folder", false, {{"user_id"}, {"classified_folder"}}},
          {"idx_processed_emails_user_id_processed_at", false, {{"user_id"}, {"processed_at", true}}}}},
        // Added later; created or completed at start like the tables above,
        // so a file written before they existed opens unchanged.
        {"sender_rules",
         {{"id", "integer PRIMARY KEY AUTOINCREMENT"},
          {"user_id", "integer NOT NULL"},
          {"sender", "text NOT NULL"},
          {"folder", "text NOT NULL"},
          {"created_at", "datetime"},
          {"updated_at", "datetime"},
          // Set by a delete on the rules page, which its undo clears; such a
          // row applies to no mail, and the user's next delete removes it.
          {"deleted_at", "datetime"}},
         {},
         {{"idx_sender_rules_user_id_sender", true, {{"user_id"}, {"sender"}}}}},
        {"mailbox_health",
         {{"id", "integer PRIMARY KEY AUTOINCREMENT"},
          {"user_id", "integer NOT NULL"},
          {"last_run_at", "datetime"},
          {"last_run_sorted", "integer DEFAULT 0"},
          {"last_error", "text"},
          {"last_error_at", "datetime"},
          {"retry_reset_at", "datetime"},
          // The kind of last_error (kindName); null on rows from before.
          {"last_error_kind", "text"},
          // The owner's mail about a stopped mailbox: when the current
          // stretch of runs that stop it began (null while it works), and
          // when and of what kind its owner was told (null: not told).
          {"trouble_since", "datetime"},
          {"owner_told_at", "datetime"},
          {"owner_told_kind", "text"}},
         {},
         {{"idx_mailbox_health_user_id", true, {{"user_id"}}}}},
        // Facts about the installation itself, by name ("write_check": the
        // time of the latest write made only to learn whether writes go
        // through).
        {"installation",
         {{"id", "integer PRIMARY KEY AUTOINCREMENT"}, {"name", "text NOT NULL"}, {"value", "text"}},
         {},
         {{"idx_installation_name", true, {{"name"}}}}},
        // A move about to be made, durable before the message is moved and
        // removed in the commit of the record of its outcome: one left over
        // (the process killed, the storage gone after the move) is settled
        // at the mailbox's next run by looking where the message is.
        {"move_intents",
         {{"id", "integer PRIMARY KEY AUTOINCREMENT"},
          {"user_id", "integer NOT NULL"},
          {"uid_validity", "integer DEFAULT 0"},
          {"uid", "integer NOT NULL"},
          {"message_id", "text NOT NULL"},
          {"target_folder", "text NOT NULL"},
          {"confidence_score", "integer DEFAULT 0"},
          {"ai_response", "text"},
          {"from", "text"},
          {"subject", "text"},
          {"received_date", "datetime"},
          {"created_at", "datetime"}},
         {},
         {{"idx_move_intents_user_id", false, {{"user_id"}}}}},
        // One row per message (its Message-ID, or "uid:N" without one): what
        // became of it, written in the commit of each of its records, which
        // stay as its history. A file from before it gets its rows from the
        // records once, at start.
        {"message_states",
         {{"id", "integer PRIMARY KEY AUTOINCREMENT"},
          {"user_id", "integer NOT NULL"},
          {"message_key", "text NOT NULL"},
          {"message_id", "text"},
          // Where it was last seen in INBOX; 0: not known.
          {"uid_validity", "integer DEFAULT 0"},
          {"uid", "integer DEFAULT 0"},
          // filed, test, failed or gone.
          {"state", "text NOT NULL"},
          {"folder", "text"},
          // Who filed it: model, rule or user; empty unless filed.
          {"filed_by", "text"},
          // Failed tries in a row; 0 unless failed.
          {"tries", "integer DEFAULT 0"},
          // The latest record, whose time the state took; a failed
          // message's error (and its kind) is that record's.
          {"record_id", "integer DEFAULT 0"},
          {"updated_at", "datetime"}},
         {},
         {{"idx_message_states_user_id_message_key", true, {{"user_id"}, {"message_key"}}},
          {"idx_message_states_user_id_state", false, {{"user_id"}, {"state"}}}}},
        // A user's sort of the mail already in a folder, one row per user
        // (the latest): what was counted and how far it got, so a pause or
        // a restart resumes where it stood.
        {"sort_jobs",
         {{"id", "integer PRIMARY KEY AUTOINCREMENT"},
          {"user_id", "integer NOT NULL"},
          {"folder", "text NOT NULL"},
          // "YYYY-MM-DD" or empty (all of the folder): a day, not a time.
          {"since_day", "text"},
          {"uid_validity", "integer DEFAULT 0"},
          // The counted UIDs as an IMAP set.
          {"uid_set", "text"},
          {"total", "integer DEFAULT 0"},
          {"done", "integer DEFAULT 0"},
          {"sorted", "integer DEFAULT 0"},
          {"skipped", "integer DEFAULT 0"},
          {"last_uid", "integer DEFAULT 0"},
          // counted, running, paused, done or failed.
          {"state", "text NOT NULL"},
          {"message", "text"},
          {"created_at", "datetime"},
          {"updated_at", "datetime"}},
         {},
         {{"idx_sort_jobs_user_id", true, {{"user_id"}}}, {"idx_sort_jobs_state", false, {{"state"}}}}},
    };
    return tables;
}

const TableDef& leaseTable() {
    static const TableDef table = {"mailbox_leases",
                                   {{"user_id", "integer PRIMARY KEY"},
                                    // The instance id; empty once released.
                                    {"owner", "text NOT NULL"},
                                    // Milliseconds since the epoch on the server's clock.
                                    {"expires_at", "integer NOT NULL"}},
                                   {},
                                   {}};
    return table;
}

const TableDef& rateLimitTable() {
    static const TableDef table = {"rate_limit_hits",
                                   {{"id", "integer PRIMARY KEY AUTOINCREMENT"},
                                    // The limit's name and whose hit it is (an address, a client).
                                    {"name", "text NOT NULL"},
                                    {"key", "text NOT NULL"},
                                    // Unix seconds at which the hit leaves the limit's window.
                                    {"expires_at", "integer NOT NULL"}},
                                   {},
                                   {{"idx_rate_limit_hits_name_key_expires_at", false,
                                     {{"name"}, {"key"}, {"expires_at"}}},
                                    {"idx_rate_limit_hits_expires_at", false, {{"expires_at"}}}}};
    return table;
}

const TableDef& runsUnderWayTable() {
    static const TableDef table = {"runs_under_way",
                                   {{"id", "integer PRIMARY KEY AUTOINCREMENT"},
                                    {"user_id", "integer NOT NULL"},
                                    // The instance id of the run's process.
                                    {"owner", "text NOT NULL"},
                                    // Unix milliseconds of the run's start; 0 once no run is under way.
                                    {"started_at", "integer NOT NULL DEFAULT 0"},
                                    // Stops in a row that a run of the mailbox was under way during.
                                    {"unclean_stops", "integer NOT NULL DEFAULT 0"}},
                                   {},
                                   {{"idx_runs_under_way_user_id", true, {{"user_id"}}}}};
    return table;
}

std::string createIndexSql(const TableDef& t, const IndexDef& i) {
    std::string cols;
    for (const auto& c : i.columns) {
        if (!cols.empty()) cols += ',';
        cols += fmt::format("`{}`{}", c.name, c.descending ? " DESC" : "");
    }
    return fmt::format("CREATE {}INDEX `{}` ON `{}`({})", i.unique ? "UNIQUE " : "", i.name, t.name, cols);
}

ColumnKind kindOfDecl(std::string_view decl) {
    const std::string_view word = decl.substr(0, decl.find(' '));
    if (word == "integer") return ColumnKind::Integer;
    if (word == "numeric" || word == "boolean") return ColumnKind::Boolean;
    if (word == "datetime") return ColumnKind::Time;
    if (word == "text") return ColumnKind::Text;
    return ColumnKind::Unknown;
}

const char* fillerFor(const ColumnDef& c) {
    std::string_view d = c.decl;
    if (!d.contains("NOT NULL") || d.contains("DEFAULT") || d.contains("PRIMARY KEY")) return nullptr;
    switch (c.kind) {
    case ColumnKind::Text: return "''";
    case ColumnKind::Boolean: return "false";
    // The zero time, as a record without one reads.
    case ColumnKind::Time: return "'0001-01-01 00:00:00+00:00'";
    case ColumnKind::Integer:
    case ColumnKind::Unknown: break;
    }
    return "0";
}

}  // namespace quillet::db
