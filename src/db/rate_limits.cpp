// The queries of table rate_limit_hits (PostgreSQL), or the same counts in
// memory (SQLite).
#include <algorithm>

#include "db/backend.hpp"
#include "db/columns.hpp"
#include "db/database.hpp"

namespace quillet::db {
namespace {

// How often one instance deletes the rows of hits that have left their window.
constexpr std::int64_t kPruneEverySeconds = 60;

// One row of one value per limit: the expiry of the max-th newest hit
// still in the window, which must leave it before one more fits. Sets n to
// the number of values; wait is the largest, less now.
Statement waitStatement(const std::vector<RateLimitHit>& hits, const Time& now, int& n, std::int64_t& wait) {
    std::string sql = "SELECT ";
    std::vector<SqlArg> args;
    n = 0;
    for (const auto& h : hits) {
        if (h.max <= 0) continue;
        if (n++ > 0) sql += ',';
        sql += "(SELECT `expires_at` FROM `rate_limit_hits` WHERE `name` = ? AND `key` = ? AND `expires_at` > ? "
               "ORDER BY `expires_at` DESC LIMIT 1 OFFSET ?)";
        args.insert(args.end(), {SqlArg::of(h.limit), SqlArg::of(h.key), SqlArg::of(now.unixSeconds()),
                                 SqlArg::of(h.max - 1)});
    }
    const int values = n;
    return {sql, std::move(args), Mode::SingleRow, [values, &wait, t = now.unixSeconds()](const Row& row) -> Status {
                wait = 0;
                for (int i = 0; i < values; ++i) {
                    if (!row.isNull(i)) wait = std::max(wait, intCol(row, i) - t);
                }
                return {};
            }};
}

}  // namespace

Result<std::int64_t> Database::rateLimitWait(const std::vector<RateLimitHit>& hits, const Time& now) {
    if (memoryLimits_) return memoryLimits_->retryAfter(hits, now);
    int n = 0;
    std::int64_t wait = 0;
    Statement st = waitStatement(hits, now, n, wait);
    if (n == 0) return 0;
    auto r = backend_->read(st);
    if (!r) return wrapFail("failed to read rate limits", r.error());
    return wait;
}

Result<std::int64_t> Database::takeRateLimit(const std::vector<RateLimitHit>& hits, const Time& now) {
    if (memoryLimits_) return memoryLimits_->take(hits, now);
    // The hits go in only where every limit still has room, checked by the
    // inserting statement itself; the serializable write makes requests at
    // the same moment, on any instance, see each other's hits or run again.
    std::string values, room;
    std::vector<SqlArg> valueArgs, roomArgs;
    const std::int64_t t = now.unixSeconds();
    for (const auto& h : hits) {
        if (h.max <= 0) continue;
        if (!values.empty()) {
            values += ',';
            room += " AND ";
        }
        values += "(?,?,CAST(? AS bigint))";
        valueArgs.insert(valueArgs.end(), {SqlArg::of(h.limit), SqlArg::of(h.key),
                                           SqlArg::of(t + std::max<std::int64_t>(h.windowSeconds, 1))});
        room += "(SELECT count(*) FROM `rate_limit_hits` WHERE `name` = ? AND `key` = ? AND `expires_at` > ?) < ?";
        roomArgs.insert(roomArgs.end(), {SqlArg::of(h.limit), SqlArg::of(h.key), SqlArg::of(t), SqlArg::of(h.max)});
    }
    if (values.empty()) return 0;
    std::vector<SqlArg> args = std::move(valueArgs);
    args.insert(args.end(), roomArgs.begin(), roomArgs.end());
    const std::string insert = "INSERT INTO `rate_limit_hits` (`name`,`key`,`expires_at`) SELECT v.n, v.k, v.e FROM (VALUES " +
                               values + ") AS v(n, k, e) WHERE " + room;
    const bool prune = t >= nextRateLimitPrune_.load(std::memory_order_relaxed);
    std::int64_t wait = 0;
    auto st = backend_->write1([&](Session& s) -> Status {
        wait = 0;
        auto r = s.run({insert, args});
        if (!r) return fail(r.error());
        if (r->rows == 0) {
            // Refused: how long until it would pass, from the same snapshot.
            int n = 0;
            auto w = s.run(waitStatement(hits, now, n, wait));
            if (!w) return fail(w.error());
            wait = std::max<std::int64_t>(wait, 1);
        }
        if (prune) {
            auto d = s.run({"DELETE FROM `rate_limit_hits` WHERE `expires_at` <= ?", {SqlArg::of(t)}});
            if (!d) return fail(d.error());
        }
        return {};
    });
    if (!st) return wrapFail("failed to count rate limit hits", st.error());
    if (prune) nextRateLimitPrune_.store(t + kPruneEverySeconds, std::memory_order_relaxed);
    return wait;
}

Status Database::countRateLimitHits(const std::vector<RateLimitHit>& hits, const Time& now) {
    if (memoryLimits_) {
        memoryLimits_->add(hits, now);
        return {};
    }
    std::string sql = "INSERT INTO `rate_limit_hits` (`name`,`key`,`expires_at`) VALUES ";
    std::vector<SqlArg> args;
    for (const auto& h : hits) {
        if (h.max <= 0) continue;
        if (!args.empty()) sql += ',';
        sql += "(?,?,?)";
        args.insert(args.end(), {SqlArg::of(h.limit), SqlArg::of(h.key),
                                 SqlArg::of(now.unixSeconds() + std::max<std::int64_t>(h.windowSeconds, 1))});
    }
    if (args.empty()) return {};
    const std::int64_t t = now.unixSeconds();
    const bool prune = t >= nextRateLimitPrune_.load(std::memory_order_relaxed);
    auto st = backend_->write1([&](Session& s) -> Status {
        if (auto r = s.run({sql, args}); !r) return fail(r.error());
        if (prune) {
            auto r = s.run({"DELETE FROM `rate_limit_hits` WHERE `expires_at` <= ?", {SqlArg::of(t)}});
            if (!r) return fail(r.error());
        }
        return {};
    });
    if (!st) return wrapFail("failed to count rate limit hits", st.error());
    if (prune) nextRateLimitPrune_.store(t + kPruneEverySeconds, std::memory_order_relaxed);
    return {};
}

}  // namespace quillet::db
