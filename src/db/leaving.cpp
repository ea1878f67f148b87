// Leaving the service: a mailbox disconnected (its settings and stored
// passwords deleted, its records kept or deleted), an account deleted
// (every row of the user in every table), and a user's records read whole
// for an export.
//
// Rows are deleted, not marked: the encrypted passwords must not stay in
// the file. On SQLite the writing connection overwrites what a delete
// frees (secure_delete, sqlite/backend.cpp), so the bytes go too.
#include <fmt/format.h>

#include <string_view>

#include "common/address.hpp"
#include "db/backend.hpp"
#include "db/columns.hpp"
#include "db/database.hpp"
#include "db/read_cache.hpp"
#include "db/schema.hpp"

namespace quillet::db {
namespace {

bool hasUserID(const TableDef& t) {
    for (const ColumnDef& c : t.columns) {
        if (std::string_view(c.name) == "user_id") return true;
    }
    return false;
}

// Every table that holds rows of users by `user_id`, but users itself: the
// schema's own tables (a table added later is covered as it comes), the
// runs under way, and on PostgreSQL the leases.
std::vector<std::string> tablesByUser(bool leases) {
    std::vector<std::string> names;
    for (const TableDef& t : schema()) {
        if (hasUserID(t)) names.emplace_back(t.name);
    }
    names.emplace_back(runsUnderWayTable().name);
    if (leases) names.emplace_back(leaseTable().name);
    return names;
}

Status deleteWhereUser(Session& s, std::string_view table, std::uint64_t userID) {
    auto r = s.run({fmt::format("DELETE FROM `{}` WHERE `user_id` = ?", table), {idArg(userID)}});
    if (!r) return fail(r.error());
    return {};
}

}  // namespace

Result<bool> Database::deleteMailbox(std::uint64_t userID, bool deleteRecords, bool leases) {
    bool deleted = false;
    ViewWrite view = viewWrite(cache_.get(), userID);  // the dashboard shows no settings, maybe no records
    auto st = backend_->write1([&](Session& s) -> Status {
        // Any row of the user, live or soft-deleted: none may keep a password.
        auto r = s.run({"DELETE FROM `mailbox_settings` WHERE `user_id` = ?", {idArg(userID)}});
        if (!r) return fail(r.error());
        deleted = r->rows > 0;
        // What the worker kept of the mailbox goes with it; the rules are
        // the user's own and stay (the rules page deletes them).
        std::vector<std::string_view> tables = {"mailbox_health", "move_intents", "sort_jobs",
                                                runsUnderWayTable().name};
        if (leases && memoryLimits_ == nullptr) tables.push_back(leaseTable().name);  // rows on PostgreSQL only
        if (deleteRecords) {
            tables.push_back("processed_emails");
            tables.push_back("message_states");
        }
        for (std::string_view t : tables) {
            if (auto d = deleteWhereUser(s, t, userID); !d) return d;
        }
        return {};
    });
    if (!st) return wrapFail("failed to disconnect the mailbox", st.error());
    return deleted;
}

Status Database::deleteAccount(std::uint64_t userID, const std::string& email, bool leases) {
    const std::string canonical = canonicalEmail(email);
    // A file from before addresses were folded may hold the address in
    // other spellings too: those rows are the same person's.
    std::vector<std::string> spellings = {canonical};
    if (auto other = otherSpellings_.find(canonical); other != otherSpellings_.end()) {
        spellings.insert(spellings.end(), other->second.begin(), other->second.end());
    }
    const bool postgres = memoryLimits_ == nullptr;
    const std::vector<std::string> tables = tablesByUser(leases && postgres);

    UserWrite kept = userWrite(cache_.get(), canonical);  // the next session check reads the storage: no user
    ViewWrite view = viewWrite(cache_.get(), userID);
    auto st = backend_->write1([&](Session& s) -> Status {
        std::vector<std::uint64_t> ids = {userID};
        std::string in;
        std::vector<SqlArg> args;
        for (const std::string& e : spellings) {
            in += in.empty() ? "?" : ",?";
            args.push_back(SqlArg::hidden(e));  // the address stays out of the statement log
        }
        auto found = s.run({"SELECT `id` FROM `users` WHERE `email` IN (" + in + ")", args, Mode::Rows,
                            [&](const Row& row) -> Status {
                                auto id = static_cast<std::uint64_t>(intCol(row, 0));
                                if (id != userID) ids.push_back(id);
                                return {};
                            }});
        if (!found) return fail(found.error());
        for (std::uint64_t id : ids) {
            for (const std::string& t : tables) {
                if (auto d = deleteWhereUser(s, t, id); !d) return d;
            }
            auto u = s.run({"DELETE FROM `users` WHERE `id` = ?", {idArg(id)}});
            if (!u) return fail(u.error());
        }
        if (postgres) {
            // The sign-in limits counted under the address.
            auto r = s.run({"DELETE FROM `rate_limit_hits` WHERE `key` IN (" + in + ")", args});
            if (!r) return fail(r.error());
        }
        return {};
    });
    if (!st) return wrapFail("failed to delete the account", st.error());
    return {};
}

}  // namespace quillet::db
