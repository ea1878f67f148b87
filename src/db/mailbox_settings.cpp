// The queries of table mailbox_settings: one row of settings per user, with
// the passwords encrypted on the way in and decrypted on the way out.
#include <fmt/format.h>

#include "db/backend.hpp"
#include "db/columns.hpp"
#include "db/database.hpp"
#include "db/writes.hpp"

namespace quillet::db {

// Works in two passes: the read collects the rows as stored, then each is decrypted. Only the IMAP
// password is decrypted; the SMTP one comes back still encrypted, unlike from GetMailboxSettings.
// Such a record must not go to a save, which would encrypt that password a second time.
Result<std::vector<MailboxSettings>> Database::GetUsersWithAutoStart(std::vector<UnreadableMailbox>* unreadable) {
    std::vector<MailboxSettings> list;
    auto r = backend_->read(
        {fmt::format("SELECT {} FROM `mailbox_settings` WHERE `auto_start` = TRUE AND `deleted_at` IS NULL",
                     settingsSelectList()),
         {}, Mode::Rows, [&](const Row& row) -> Status {
             auto s = readSettings(row);
             // A row that cannot be parsed fails the whole call, while one that only fails to
             // decrypt is skipped below.
             if (!s) return fail(s.error());
             list.push_back(std::move(*s));
             return {};
         }});
    if (!r) return wrapFail("failed to query auto-start settings", r.error());
    // A row whose password no longer decrypts (the secret changed) is left
    // out: one such row must not stop every other mailbox.
    std::vector<MailboxSettings> readable;
    readable.reserve(list.size());
    for (auto& s : list) {
        auto plain = decrypt(s.IMAPPassEncrypted);
        if (!plain) {
            // The list is optional: with a null pointer the mailbox is left out of the result and
            // nobody is told.
            if (unreadable) {
                unreadable->push_back(
                    {s.UserID, Error::wrap(fmt::format("failed to decrypt IMAP password for user {}", s.UserID),
                                           plain.error(), ErrorKind::PasswordUnreadable)});
            }
            continue;
        }
        // Despite its name, the field holds the plain password from here on.
        s.IMAPPassEncrypted = std::move(*plain);
        readable.push_back(std::move(s));
    }
    return readable;
}

// Mode::SingleRow makes a missing row an error, so a caller never gets default settings in its
// place. One password that does not decrypt fails the call, even when the other is readable.
Result<MailboxSettings> Database::GetMailboxSettings(std::uint64_t userID) {
    MailboxSettings s;
    auto r = backend_->read(
        {fmt::format(
             "SELECT {} FROM `mailbox_settings` WHERE `user_id` = ? AND `deleted_at` IS NULL ORDER BY `id` LIMIT 1",
             settingsSelectList()),
         {idArg(userID)}, Mode::SingleRow, [&](const Row& row) -> Status {
             auto read = readSettings(row);
             if (!read) return fail(read.error());
             s = std::move(*read);
             return {};
         }});
    if (!r) return wrapFail("mailbox settings not found", r.error());
    auto imap = decrypt(s.IMAPPassEncrypted);
    // The secret changed, or the row was damaged: the person must type it again.
    if (!imap) return fail(Error::wrap("failed to decrypt IMAP password", imap.error(), ErrorKind::PasswordUnreadable));
    auto smtp = decrypt(s.SMTPPassEncrypted);
    if (!smtp) return fail(Error::wrap("failed to decrypt SMTP password", smtp.error(), ErrorKind::PasswordUnreadable));
    s.IMAPPassEncrypted = std::move(*imap);
    s.SMTPPassEncrypted = std::move(*smtp);
    return s;
}

// Encrypts in place: afterwards the caller's record holds ciphertext, and sealing it again would
// encrypt it twice. If the SMTP step fails, the IMAP password has already been replaced, so the
// record is not fit for another attempt.
Status Database::sealPasswords(MailboxSettings& settings) const {
    auto imap = encrypt(settings.IMAPPassEncrypted);
    if (!imap) return wrapFail("failed to encrypt IMAP password", imap.error());
    settings.IMAPPassEncrypted = std::move(*imap);
    auto smtp = encrypt(settings.SMTPPassEncrypted);
    if (!smtp) return wrapFail("failed to encrypt SMTP password", smtp.error());
    settings.SMTPPassEncrypted = std::move(*smtp);
    return {};
}

// The lookup and the insert or update form one write, so two first saves
// for the same user at once give one row, the second save updating it.
Status Database::SaveMailboxSettings(MailboxSettings& settings) {
    // Done before the write, not inside it: the write may run again, and a second run would
    // encrypt the ciphertext.
    if (auto st = sealPasswords(settings); !st) return st;

    // Kept for reruns. Say the first run finds no row and sets CreatedAt to now, then has to run
    // again and finds a row another save made: without this value, the update would store the
    // first run's time instead of the caller's.
    const Time createdBefore = settings.CreatedAt;
    ViewWrite view = viewWrite(cache_.get(), settings.UserID);  // the next dashboard reads the new row
    auto st = backend_->write1([&](Session& s) -> Status {
        settings.CreatedAt = createdBefore;  // a write may run again before it commits
        std::int64_t existingID = 0;
        // Soft-deleted rows don't count, so a save after a soft delete makes a new row. Should
        // several live rows exist, the lowest id is taken, the same one GetMailboxSettings reads.
        auto found = s.run({"SELECT `id` FROM `mailbox_settings` WHERE `user_id` = ? AND `deleted_at` IS NULL "
                            "ORDER BY `id` LIMIT 1",
                            {idArg(settings.UserID)}, Mode::SingleRow, [&](const Row& row) -> Status {
                                existingID = intCol(row, 0);
                                return {};
                            }});

        if (!found) {
            settings.CreatedAt = Time::now();
            settings.UpdatedAt = settings.CreatedAt;
            auto r = s.run({settingsInsertSql(), settingsArgs(settings)});
            if (!r) return fail(r.error());
            settings.ID = static_cast<std::uint64_t>(r->lastId);
            return {};
        }

        // The stored row decides the id, whatever the caller's record held.
        settings.ID = static_cast<std::uint64_t>(existingID);
        settings.UpdatedAt = Time::now();
        std::string sets;
        // No column is skipped, unlike in saveMailboxForm: the record's test mode, worker progress
        // and creation time replace the stored ones. Callers should start from a loaded record,
        // not a partly filled one.
        for (const char* c : kSettingsDataColumns) {
            if (!sets.empty()) sets += ',';
            sets += fmt::format("`{}` = ?", c);
        }
        // The values must come in the order of kSettingsDataColumns, since placeholders are
        // matched by position. The id goes last because its placeholder, in the WHERE, follows
        // those of the SET list.
        auto args = settingsArgs(settings);
        args.push_back(idArg(settings.ID));
        auto r = s.run(
            {fmt::format("UPDATE `mailbox_settings` SET {} WHERE `id` = ? AND `deleted_at` IS NULL", sets), args});
        if (!r) return fail(r.error());
        return {};
    });
    if (!st) return wrapFail("failed to save mailbox settings", st.error());
    return {};
}

// Gives back the write without running it, so it can be put in one commit with others. Both values
// are captured by copy, so the function may outlive this call; the time is read at each run.
WriteFn updateLastProcessedUIDWrite(std::uint64_t userID, std::uint32_t uid) {
    return [userID, uid](Session& s) -> Status {
        // The UID is widened to 64 bits because values above 2147483647 don't fit a signed 32-bit
        // integer. A user without a live row matches nothing, which still counts as success.
        auto r = s.run({"UPDATE `mailbox_settings` SET `last_processed_uid` = ?, `updated_at` = ? "
                        "WHERE `user_id` = ? AND `deleted_at` IS NULL",
                        {SqlArg::of(std::int64_t(uid)), timeArg(Time::now()), idArg(userID)}});
        if (!r) return fail(r.error());
        return {};
    };
}

Status Database::UpdateLastProcessedUID(std::uint64_t userID, std::uint32_t uid) {
    auto st = backend_->write1(updateLastProcessedUIDWrite(userID, uid));
    if (!st) return wrapFail(kUpdateUIDFailed, st.error());
    return {};
}

// Changes the mode alone and needs no password. The choice outlasts later saves of the form, as
// saveMailboxForm leaves test_mode out of its update.
Status Database::ToggleTestMode(std::uint64_t userID, bool testMode) {
    ViewWrite view = viewWrite(cache_.get(), userID);  // the next dashboard reads the new mode
    auto st = backend_->write1([&](Session& s) -> Status {
        auto r = s.run({"UPDATE `mailbox_settings` SET `test_mode` = ?, `updated_at` = ? "
                        "WHERE `user_id` = ? AND `deleted_at` IS NULL",
                        {boolArg(testMode), timeArg(Time::now()), idArg(userID)}});
        if (!r) return fail(r.error());
        return {};
    });
    if (!st) return wrapFail("failed to toggle test mode", st.error());
    return {};
}

Result<bool> Database::getTestMode(std::uint64_t userID) {
    bool on = false;
    // Mode::Rows, not SingleRow: a user without settings is no error here and reads as false.
    auto r = backend_->read({"SELECT `test_mode` FROM `mailbox_settings` WHERE `user_id` = ? AND `deleted_at` IS NULL "
                             "ORDER BY `id` LIMIT 1",
                             {idArg(userID)}, Mode::Rows, [&](const Row& row) -> Status {
                                 on = boolCol(row, 0);
                                 return {};
                             }});
    if (!r) return wrapFail("failed to read test mode", r.error());
    return on;
}

// Stores this value alone and leaves last_processed_uid as it was. In IMAP a UID has meaning only
// under its UIDVALIDITY, so a caller that sees the value change must deal with the stored UID
// itself.
Status Database::updateInboxUIDValidity(std::uint64_t userID, std::uint32_t uidValidity) {
    auto st = backend_->write1([&](Session& s) -> Status {
        auto r = s.run({"UPDATE `mailbox_settings` SET `inbox_uidvalidity` = ?, `updated_at` = ? "
                        "WHERE `user_id` = ? AND `deleted_at` IS NULL",
                        {SqlArg::of(std::int64_t(uidValidity)), timeArg(Time::now()), idArg(userID)}});
        if (!r) return fail(r.error());
        return {};
    });
    if (!st) return wrapFail("failed to update INBOX UIDVALIDITY", st.error());
    return {};
}

}  // namespace quillet::db
