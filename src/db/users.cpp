// The queries of table users: accounts and their pending login code.
#include <fmt/format.h>

#include "common/address.hpp"
#include "db/backend.hpp"
#include "db/columns.hpp"
#include "db/crypto.hpp"
#include "db/database.hpp"
#include "db/read_cache.hpp"

namespace quillet::db {

// Rebuilds the map that userRow consults, from canonical address to the stored spellings that
// differ from it. If b and B are stored and both have the canonical form b, the map holds b with
// the list [B]; an address stored in canonical form adds nothing. Neither this nor userRow takes a
// lock, so it must not run beside other queries on users. After a failed read the map may be empty
// or partly filled.
Status Database::loadEmailSpellings() {
    otherSpellings_.clear();
    auto r = backend_->read({"SELECT `email` FROM `users` WHERE `deleted_at` IS NULL ORDER BY `id`", {}, Mode::Rows,
                             [&](const Row& row) -> Status {
                                 std::string stored = textCol(row, 0);
                                 std::string canonical = canonicalEmail(stored);
                                 if (canonical != stored) otherSpellings_[canonical].push_back(std::move(stored));
                                 return {};
                             }});
    if (!r) return wrapFail("failed to read the users' addresses", r.error());
    return {};
}

// Returns the condition that picks the account's row and appends the values for its placeholders
// to args. Callers must therefore push the values of earlier placeholders first and put the
// condition after them in the statement, or the bindings shift.
std::string Database::userRow(const std::string& email, std::vector<SqlArg>& args) const {
    std::string canonical = canonicalEmail(email);
    auto other = otherSpellings_.find(canonical);
    if (other == otherSpellings_.end()) {
        args.push_back(SqlArg::of(canonical));
        return "`email` = ? AND `deleted_at` IS NULL";
    }
    // Several spellings of one address: the oldest row is the account.
    std::string in = "?";
    // The canonical form is bound even if no row stores it; with two other spellings the list
    // becomes (?,?,?) and three values are added.
    args.push_back(SqlArg::of(canonical));
    for (const std::string& spelling : other->second) {
        in += ",?";
        args.push_back(SqlArg::of(spelling));
    }
    // Narrowing to one id keeps an UPDATE from touching the other spellings' rows. When nothing
    // matches, the subquery is NULL and the comparison selects no row.
    return "`id` = (SELECT `id` FROM `users` WHERE `email` IN (" + in +
           ") AND `deleted_at` IS NULL ORDER BY `id` LIMIT 1)";
}

// The returned User is put together from the values written and the new id, without reading the
// row back. The session key goes into the row but not into the result.
Result<User> Database::CreateUser(const std::string& emailAsTyped) {
    const std::string email = canonicalEmail(emailAsTyped);
    User u;
    u.Email = email;
    u.CreatedAt = Time::now();
    u.UpdatedAt = u.CreatedAt;
    // A row made again for an address never takes the cookies of the one before.
    auto sessionKey = crypto::randomHex(16);
    if (!sessionKey) return wrapFail("failed to create user", sessionKey.error());
    // Has to be a named local: it must live across the write below, and a temporary would be gone
    // before the INSERT ran.
    UserWrite kept = userWrite(cache_.get(), email);
    // The committer may run a write again after another one in its batch ended the transaction, so
    // the lambda assigns the id afresh and accumulates nothing.
    auto st = backend_->write1([&](Session& s) -> Status {
        auto r = s.run({"INSERT INTO `users` (`email`,`hashed_otp`,`otp_expiry`,`created_at`,`updated_at`,`deleted_at`,"
                        "`session_key`) VALUES (?,?,NULL,?,?,NULL,?)",
                        {SqlArg::of(email), SqlArg::hidden(""), timeArg(u.CreatedAt), timeArg(u.UpdatedAt),
                         SqlArg::of(*sessionKey)}});
        if (!r) return fail(r.error());
        u.ID = static_cast<std::uint64_t>(r->lastId);
        return {};
    });
    if (!st) return wrapFail("failed to create user", st.error());
    return u;
}

// A single-row read that finds nothing comes back as an error, so a missing account takes the
// failure path below. Other read failures get the same prefix, which means the prefix alone does
// not prove that the account is absent.
Result<User> Database::GetUserByEmail(const std::string& email) {
    User u;
    std::vector<SqlArg> args;
    // Kept as a separate step because it fills args, which the read then moves from.
    const std::string where = userRow(email, args);
    auto r = backend_->read(
        {fmt::format("SELECT {} FROM `users` WHERE {} ORDER BY `id` LIMIT 1", kUserColumns, where), std::move(args),
         Mode::SingleRow, [&](const Row& row) -> Status {
             auto user = readUser(row);
             if (!user) return fail(user.error());
             u = std::move(*user);
             return {};
         }});
    if (!r) return wrapFail("user not found", r.error());
    return u;
}

// Stores a new code and sets the attempt count back to 0 in the same statement, so no check can
// meet the new code with the old count.
Status Database::UpdateUserOTP(const std::string& email, const std::string& hashedOTP, const Time& expiry) {
    std::int64_t changed = 0;
    // Same order as the placeholders in SET; userRow adds the address values behind them.
    std::vector<SqlArg> args = {SqlArg::hidden(hashedOTP), timeArg(expiry), timeArg(Time::now())};
    const std::string where = userRow(email, args);
    auto st = backend_->write1([&](Session& s) -> Status {
        auto r = s.run({"UPDATE `users` SET `hashed_otp` = ?, `otp_expiry` = ?, `otp_attempts` = 0, `updated_at` = ? "
                        "WHERE " + where,
                        args});
        if (!r) return fail(r.error());
        changed = r->rows;
        return {};
    });
    if (!st) return wrapFail("failed to update OTP", st.error());
    // The statement itself succeeds when no live row matches, so a missing account shows only in
    // the row count.
    if (changed == 0) return fail(fmt::format("user not found: {}", email), ErrorKind::NotFound);
    return {};
}

// Clears whatever code is pending. Unlike UpdateUserOTP it does not look at the row count, so an
// unknown address also counts as success.
Status Database::ClearUserOTP(const std::string& email) {
    std::vector<SqlArg> args = {timeArg(Time::now())};
    const std::string where = userRow(email, args);
    auto st = backend_->write1([&](Session& s) -> Status {
        auto r = s.run({"UPDATE `users` SET `hashed_otp` = NULL, `otp_expiry` = NULL, `otp_attempts` = 0, `updated_at` = ? "
                        "WHERE " + where,
                        args});
        if (!r) return fail(r.error());
        return {};
    });
    if (!st) return wrapFail("failed to clear OTP", st.error());
    return {};
}

// Clears the code only while it is still the given one, and returns whether this call did it. Of
// two callers with the same hash, the first sets the column to NULL and gets true; the second then
// matches no row and gets false. That lets a code be used once.
Result<bool> Database::clearUserOTPIf(const std::string& email, const std::string& hashedOTP) {
    std::int64_t changed = 0;
    std::vector<SqlArg> args = {timeArg(Time::now()), SqlArg::hidden(hashedOTP)};
    const std::string where = userRow(email, args);
    auto st = backend_->write1([&](Session& s) -> Status {
        auto r = s.run({"UPDATE `users` SET `hashed_otp` = NULL, `otp_expiry` = NULL, `otp_attempts` = 0, `updated_at` = ? "
                        "WHERE `hashed_otp` = ? AND " + where,
                        args});
        if (!r) return fail(r.error());
        changed = r->rows;
        return {};
    });
    if (!st) return wrapFail("failed to clear OTP", st.error());
    return changed > 0;
}

// Takes one attempt and returns the new count, or 0 when none was taken: another code is stored,
// the limit is reached or there is no such account. With maxAttempts 5 and 4 stored, the call
// returns 5; the next fails the test 5 < 5 and returns 0. Callers must read 0 as a refusal, not as
// a first attempt.
Result<std::int64_t> Database::countOTPAttempt(const std::string& email, const std::string& hashedOTP,
                                               std::int64_t maxAttempts) {
    std::int64_t count = 0;
    std::vector<SqlArg> args = {SqlArg::hidden(hashedOTP), SqlArg::of(maxAttempts)};
    const std::string where = userRow(email, args);
    auto st = backend_->write1([&](Session& s) -> Status {
        // Reset on each run: if a first run was rolled back and the repeat matches no row, the
        // count from the undone run would otherwise be returned.
        count = 0;
        // One statement: instances checking the same code at once cannot
        // both take the last attempt.
        auto r = s.run({"UPDATE `users` SET `otp_attempts` = `otp_attempts` + 1 "
                        "WHERE `hashed_otp` = ? AND `otp_attempts` < ? AND " + where + " RETURNING `otp_attempts`",
                        args, Mode::Rows,
                        [&](const Row& row) -> Status {
                            count = intCol(row, 0);
                            return {};
                        }});
        if (!r) return fail(r.error());
        return {};
    });
    if (!st) return wrapFail("failed to count OTP attempt", st.error());
    return count;
}

// Relies on getUserKey instead of a query of its own and passes its error on without adding a
// prefix.
Result<std::int64_t> Database::getSessionGeneration(const std::string& email) {
    auto k = getUserKey(email);
    if (!k) return std::unexpected(std::move(k.error()));
    return k->SessionGeneration;
}

// Adds 1 inside the UPDATE rather than reading and writing back, so two calls at once both count:
// 7 becomes 9, not 8. An address without a live row changes nothing and still returns success.
Status Database::bumpSessionGeneration(const std::string& email) {
    // The kept generation goes once this commits: the next check reads the new one.
    UserWrite kept = userWrite(cache_.get(), canonicalEmail(email));
    std::vector<SqlArg> args = {timeArg(Time::now())};
    const std::string where = userRow(email, args);
    auto st = backend_->write1([&](Session& s) -> Status {
        auto r = s.run({"UPDATE `users` SET `session_generation` = `session_generation` + 1, `updated_at` = ? "
                        "WHERE " + where,
                        args});
        if (!r) return fail(r.error());
        return {};
    });
    if (!st) return wrapFail("failed to end sessions", st.error());
    return {};
}

}  // namespace quillet::db
