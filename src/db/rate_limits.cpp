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

}  // namespace

Result<std::int64_t> Database::RateLimitWait(const std::vector<RateLimitHit>& hits, const Time& now) {
    if (memoryLimits_) return memoryLimits_->retryAfter(hits, now);
    // One row of one value per limit: the expiry of the max-th newest hit
    // still in the window, which must leave it before one more fits.
    std::string sql = "SELECT ";
    std::vector<SqlArg> args;
    int n = 0;
    for (const auto& h : hits) {
        if (h.max <= 0) continue;
        if (n++ > 0) sql += ',';
        sql += "(SELECT `expires_at` FROM `rate_limit_hits` WHERE `name` = ? AND `key` = ? AND `expires_at` > ? "
               "ORDER BY `expires_at` DESC LIMIT 1 OFFSET ?)";
        args.insert(args.end(), {SqlArg::of(h.limit), SqlArg::of(h.key), SqlArg::of(now.unixSeconds()),
                                 SqlArg::of(h.max - 1)});
    }
    if (n == 0) return 0;
    std::int64_t wait = 0;
    auto r = backend_->read({sql, std::move(args), Mode::SingleRow, [&](const Row& row) -> Status {
                                 for (int i = 0; i < n; ++i) {
                                     if (!row.isNull(i)) wait = std::max(wait, intCol(row, i) - now.unixSeconds());
                                 }
                                 return {};
                             }});
    if (!r) return wrapFail("failed to read rate limits", r.error());
    return wait;
}

Status Database::CountRateLimitHits(const std::vector<RateLimitHit>& hits, const Time& now) {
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
