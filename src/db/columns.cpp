#include "db/columns.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace quillet::db {

SqlArg timeArg(const Time& t) { return SqlArg::of(formatDbTime(t.local())); }
SqlArg timeArg(const std::optional<Time>& t) { return t ? timeArg(*t) : SqlArg::null(); }
SqlArg boolArg(bool b) { return SqlArg::of(std::int64_t(b ? 1 : 0)); }
SqlArg idArg(std::uint64_t id) { return SqlArg::of(static_cast<std::int64_t>(id)); }
SqlArg kindArg(const std::string& error, ErrorKind kind) {
    if (error.empty()) return SqlArg::null();
    return SqlArg::of(std::string(kindName(kind == ErrorKind::None ? ErrorKind::Unknown : kind)));
}
ErrorKind kindCol(const Row& row, int i, const std::string& error) {
    if (error.empty()) return ErrorKind::None;
    const std::string name = row.text(i);
    return name.empty() ? ErrorKind::Unknown : kindFromName(name);
}

std::string textCol(const Row& row, int i) { return row.text(i); }
std::int64_t intCol(const Row& row, int i) { return row.integer(i); }
bool boolCol(const Row& row, int i) { return row.integer(i) != 0; }

Result<std::optional<Time>> optTimeCol(const Row& row, int i) {
    // NULL is a valid absent time, not an error; it has to be caught here because text() would
    // give it as empty text.
    if (row.isNull(i)) return std::optional<Time>();
    std::string text = row.text(i);
    auto t = parseDbTime(text);
    if (!t) return fail(fmt::format("unsupported time value {} in column {}", quote(text), row.name(i)));
    return t;
}

Result<Time> timeCol(const Row& row, int i) {
    auto t = optTimeCol(row, i);
    if (!t) return fail(t.error());
    // NULL becomes a default Time, so callers of this variant cannot tell a missing time from a
    // default one; use optTimeCol where that matters.
    return t->value_or(Time());
}

const char* const kUserColumns = "`id`,`email`,`hashed_otp`,`otp_expiry`,`created_at`,`updated_at`,`deleted_at`";

// Expects a row selected with kUserColumns, in that order.
Result<User> readUser(const Row& row) {
    User u;
    u.ID = static_cast<std::uint64_t>(intCol(row, 0));
    u.Email = textCol(row, 1);
    u.HashedOTP = textCol(row, 2);
    auto expiry = optTimeCol(row, 3);
    auto created = timeCol(row, 4);
    auto updated = timeCol(row, 5);
    auto deleted = optTimeCol(row, 6);
    // All four times are checked before any is dereferenced; with several bad ones, the error of
    // the leftmost column is returned.
    for (const quillet::Error* e : {expiry ? nullptr : &expiry.error(), created ? nullptr : &created.error(),
                                    updated ? nullptr : &updated.error(), deleted ? nullptr : &deleted.error()}) {
        if (e) return fail(*e);
    }
    u.OTPExpiry = *expiry;
    u.CreatedAt = *created;
    u.UpdatedAt = *updated;
    u.DeletedAt = *deleted;
    return u;
}

// The order here is a contract: settingsArgs lists its values in the same order, and readSettings
// finds entry n at result column n+1, because the select list puts `id` first. For example,
// "imap_host" is entry 1 and is read from column 2. A new column is easiest added at the end,
// since one in the middle shifts every later index.
const std::vector<const char*> kSettingsDataColumns = {
    "user_id",   "imap_host",           "imap_port",  "imap_user",     "imap_username",
    "imap_pass_encrypted", "imap_tls", "smtp_host", "smtp_port",     "smtp_user",
    "smtp_pass_encrypted", "batch_size", "poll_interval", "auto_start", "test_mode",
    "last_processed_uid", "created_at", "updated_at", "deleted_at", "imap_cert_sha256", "inbox_uidvalidity"};

// One value per entry of kSettingsDataColumns. The record's ID is left out, and the two encrypted
// passwords are bound with hidden instead of of.
std::vector<SqlArg> settingsArgs(const MailboxSettings& s) {
    return {idArg(s.UserID),
            SqlArg::of(s.IMAPHost),
            SqlArg::of(s.IMAPPort),
            SqlArg::of(s.IMAPUser),
            SqlArg::of(s.IMAPUsername),
            SqlArg::hidden(s.IMAPPassEncrypted),
            boolArg(s.IMAPTLS),
            SqlArg::of(s.SMTPHost),
            SqlArg::of(s.SMTPPort),
            SqlArg::of(s.SMTPUser),
            SqlArg::hidden(s.SMTPPassEncrypted),
            SqlArg::of(s.BatchSize),
            SqlArg::of(s.PollInterval),
            boolArg(s.AutoStart),
            boolArg(s.TestMode),
            SqlArg::of(std::int64_t(s.LastProcessedUID)),
            timeArg(s.CreatedAt),
            timeArg(s.UpdatedAt),
            timeArg(s.DeletedAt),
            SqlArg::of(s.IMAPCertSHA256),
            SqlArg::of(std::int64_t(s.InboxUIDValidity))};
}

const std::string& settingsSelectList() {
    // Built once, on the first call; initialization of a function-local static is thread-safe, and
    // callers share the finished text.
    static const std::string list = [] {
        std::string l = "`id`";
        for (const char* c : kSettingsDataColumns) l += fmt::format(",`{}`", c);
        return l;
    }();
    return list;
}

const std::string& settingsInsertSql() {
    static const std::string sql = [] {
        std::string cols, marks;
        for (const char* c : kSettingsDataColumns) {
            // Names and marks grow in step, so one test serves both separators: two columns a and
            // b give "`a`,`b`" and "?,?".
            if (!cols.empty()) {
                cols += ',';
                marks += ',';
            }
            cols += fmt::format("`{}`", c);
            marks += '?';
        }
        return fmt::format("INSERT INTO `mailbox_settings` ({}) VALUES ({})", cols, marks);
    }();
    return sql;
}

Result<MailboxSettings> readSettings(const Row& row) {
    MailboxSettings s;
    s.ID = static_cast<std::uint64_t>(intCol(row, 0));
    s.UserID = static_cast<std::uint64_t>(intCol(row, 1));
    s.IMAPHost = textCol(row, 2);
    s.IMAPPort = intCol(row, 3);
    s.IMAPUser = textCol(row, 4);
    s.IMAPUsername = textCol(row, 5);
    s.IMAPPassEncrypted = textCol(row, 6);
    s.IMAPTLS = boolCol(row, 7);
    s.SMTPHost = textCol(row, 8);
    s.SMTPPort = intCol(row, 9);
    s.SMTPUser = textCol(row, 10);
    s.SMTPPassEncrypted = textCol(row, 11);
    s.BatchSize = intCol(row, 12);
    s.PollInterval = intCol(row, 13);
    s.AutoStart = boolCol(row, 14);
    s.TestMode = boolCol(row, 15);
    // UIDs are unsigned 32-bit and travel as 64-bit integers, so values above 2^31-1 stay positive
    // in the database.
    s.LastProcessedUID = static_cast<std::uint32_t>(intCol(row, 16));
    auto created = timeCol(row, 17);
    if (!created) return fail(created.error());
    auto updated = timeCol(row, 18);
    if (!updated) return fail(updated.error());
    auto deleted = optTimeCol(row, 19);
    if (!deleted) return fail(deleted.error());
    s.CreatedAt = *created;
    s.UpdatedAt = *updated;
    s.DeletedAt = *deleted;
    s.IMAPCertSHA256 = textCol(row, 20);
    s.InboxUIDValidity = static_cast<std::uint32_t>(intCol(row, 21));
    return s;
}

}  // namespace quillet::db
