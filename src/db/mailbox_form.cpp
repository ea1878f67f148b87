// The settings form's save over table mailbox_settings. The form carries
// neither the test mode nor the worker's progress, so an existing row keeps
// them, and its creation time, whatever the record passed in holds.
#include <fmt/format.h>

#include "db/backend.hpp"
#include "db/columns.hpp"
#include "db/database.hpp"
#include "db/read_cache.hpp"

namespace quillet::db {
namespace {

// The columns the form's save leaves as they are in an existing row.
bool keptOnUpdate(std::string_view column) {
    return column == "test_mode" || column == "last_processed_uid" ||
           column == "inbox_uidvalidity" || column == "created_at" ||
           column == "deleted_at" || column == "user_id";
}

}  // namespace

Status Database::saveMailboxForm(MailboxSettings& settings) {
    if (auto st = sealPasswords(settings); !st) return st;

    ViewWrite view = viewWrite(cache_.get(), settings.UserID);  // the next dashboard reads the new row
    auto st = backend_->write1([&](Session& s) -> Status {
        std::int64_t existingID = 0;
        auto found = s.run({"SELECT `id` FROM `mailbox_settings` WHERE `user_id` = ? AND `deleted_at` IS NULL "
                            "ORDER BY `id` LIMIT 1",
                            {idArg(settings.UserID)}, Mode::SingleRow, [&](const Row& row) -> Status {
                                existingID = intCol(row, 0);
                                return {};
                            }});
        const Time now = Time::now();
        const std::vector<SqlArg> all = [&] {
            MailboxSettings copy = settings;
            copy.UpdatedAt = now;
            if (!found) copy.CreatedAt = now;
            return settingsArgs(copy);
        }();

        if (!found) {
            if (!found.error().is(ErrorKind::NotFound)) return fail(found.error());
            auto r = s.run({settingsInsertSql(), all});
            if (!r) return fail(r.error());
            settings.ID = static_cast<std::uint64_t>(r->lastId);
            settings.CreatedAt = now;
        } else {
            std::string sets;
            std::vector<SqlArg> args;
            for (std::size_t i = 0; i < kSettingsDataColumns.size(); ++i) {
                if (keptOnUpdate(kSettingsDataColumns[i])) continue;
                if (!sets.empty()) sets += ',';
                sets += fmt::format("`{}` = ?", kSettingsDataColumns[i]);
                args.push_back(all[i]);
            }
            args.push_back(idArg(static_cast<std::uint64_t>(existingID)));
            auto r = s.run(
                {fmt::format("UPDATE `mailbox_settings` SET {} WHERE `id` = ? AND `deleted_at` IS NULL", sets), args});
            if (!r) return fail(r.error());
            settings.ID = static_cast<std::uint64_t>(existingID);
        }
        settings.UpdatedAt = now;
        // New settings deserve a fresh try: the pauses after failures end.
        auto reset = s.run({"UPDATE `mailbox_health` SET `retry_reset_at` = ? WHERE `user_id` = ?",
                            {timeArg(now), idArg(settings.UserID)}});
        if (!reset) return fail(reset.error());
        return {};
    });
    if (!st) return wrapFail("failed to save mailbox settings", st.error());
    return {};
}

}  // namespace quillet::db
