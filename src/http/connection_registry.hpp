// The server's open connections, counted against its bounds, and which one
// a newcomer over a bound takes the place of (ServerOptions::maxConnections
// says the rule). Internal to quillet_http.
//
// A connection counts against the bounds from admit until it is removed or
// chosen to make room (evicted). Whether it waits for a request changes
// twice per request, on its loop's thread: that is kept per loop (a shard
// with its own lock), so the loops do not share one lock per request; only
// choosing a connection to evict looks at every shard.
//
// Thread safety: every operation may be called from any thread; setPhase
// for one entry from one thread at a time (its connection's loop). Locks
// are taken in one order: the registry's, then the shards' in turn.
// Times are given by the caller, so the order of eviction is the caller's
// clock (the steady clock in the server, a made-up one in tests).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quillet::http::detail {

struct ConnectionLimits {
    std::size_t maxConnections = 0;  // in all; 0: no bound
    std::size_t maxPerClient = 0;    // from one client key; 0: no bound
    // A request still arriving after this long makes its connection the
    // first to close at a bound.
    std::chrono::milliseconds slowReaderAfter{0};
};

// Conn is what the registry hands back to be closed; it holds only a weak
// pointer to it, so a connection's lifetime stays its own.
template <class Conn>
class ConnectionRegistry {
public:
    using Clock = std::chrono::steady_clock;
    // Where a connection is, as far as choosing one to close goes.
    enum class Phase { Busy, Idle, Reading };

    // One connection's place; its address stays the same until remove.
    struct Entry {
        std::weak_ptr<Conn> connection;
        std::string client;          // whose per-client bound it counts against
        bool perClientBound = true;  // false for a trusted proxy
        std::size_t shard = 0;       // its loop's
        std::uint64_t id = 0;
        // Written under the registry's and the shard's lock, read under either.
        bool evicted = false;
        // Under the shard's lock: since when it waits for a request, or
        // since when it has been receiving one (at most one is set).
        std::optional<Clock::time_point> idleSince;
        std::optional<Clock::time_point> readingSince;
    };

    ConnectionRegistry(ConnectionLimits limits, std::size_t shards) : limits_(limits) {
        for (std::size_t i = 0; i < std::max<std::size_t>(shards, 1); ++i) shards_.push_back(std::make_unique<Shard>());
    }
    ConnectionRegistry(const ConnectionRegistry&) = delete;
    ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

    // A newcomer from client, on the given shard. Over a bound, the
    // connection it takes the place of is evicted and appended to evicted,
    // to be closed once no lock is held; when none may be taken, nullptr.
    // Admitted, make(entry) builds the connection under the registry's lock
    // (so it is never missed by live()) and its result is returned.
    template <class Make>
    std::shared_ptr<Conn> admit(const std::string& client, bool perClientBound, std::size_t shard,
                                Clock::time_point now, std::vector<std::shared_ptr<Conn>>& evicted, Make&& make) {
        std::lock_guard lock(mu_);
        if (!makeRoomLocked(client, perClientBound, now, evicted)) return nullptr;
        const std::uint64_t id = nextId_++;
        Entry& e = entries_.emplace(id, Entry{}).first->second;
        e.client = client;
        e.perClientBound = perClientBound;
        e.shard = shard % shards_.size();
        e.id = id;
        std::shared_ptr<Conn> c = make(e);
        e.connection = c;
        ++counted_;
        ++perClient_[client];
        return c;
    }

    // Out of descriptors: the connection a newcomer of anybody's would take
    // the place of, evicted; nullptr when every connection is busy.
    std::shared_ptr<Conn> evictOne(Clock::time_point now) {
        std::lock_guard lock(mu_);
        auto held = lockShards();
        auto it = victimLocked(nullptr, now);
        return it == entries_.end() ? nullptr : evictLocked(it);
    }

    // On the connection's loop; e stays while it is not removed. An evicted
    // connection is not chosen again.
    void setPhase(Entry& e, Phase phase, Clock::time_point now) {
        Shard& sh = *shards_[e.shard];
        std::lock_guard lock(sh.mu);
        if (e.evicted) return;
        leaveSetsLocked(sh, e);
        if (phase == Phase::Idle) {
            e.idleSince = now;
            sh.idle.emplace(now, e.id);
        } else if (phase == Phase::Reading) {
            e.readingSince = now;
            sh.reading.emplace(now, e.id);
        }
    }

    // The connection has closed: its places, when it still held them, are
    // given back.
    void remove(std::uint64_t id) {
        std::lock_guard lock(mu_);
        auto it = entries_.find(id);
        if (it == entries_.end()) return;
        if (!it->second.evicted) {
            std::lock_guard shardLock(shards_[it->second.shard]->mu);
            (void)evictLocked(it);
        }
        entries_.erase(it);
        if (entries_.empty()) emptied_.notify_all();
    }

    // Every connection not removed yet, evicted ones included.
    std::vector<std::shared_ptr<Conn>> live() const {
        std::lock_guard lock(mu_);
        std::vector<std::shared_ptr<Conn>> out;
        for (const auto& [id, e] : entries_) {
            if (auto c = e.connection.lock()) out.push_back(std::move(c));
        }
        return out;
    }

    // Waits until every connection is removed or the deadline passes;
    // returns how many are left.
    std::size_t waitUntilEmpty(Clock::time_point deadline) {
        std::unique_lock lock(mu_);
        emptied_.wait_until(lock, deadline, [this] { return entries_.empty(); });
        return entries_.size();
    }

    // Connections that count against the bound in all (not evicted).
    std::size_t counted() const {
        std::lock_guard lock(mu_);
        return counted_;
    }

private:
    using Entries = std::map<std::uint64_t, Entry>;
    using Waiting = std::set<std::pair<Clock::time_point, std::uint64_t>>;  // longest first
    struct Shard {
        std::mutex mu;
        Waiting idle;     // between requests (or none sent yet)
        Waiting reading;  // a request's header or body still arriving
    };

    // Under mu_.
    bool makeRoomLocked(const std::string& client, bool perClientBound, Clock::time_point now,
                        std::vector<std::shared_ptr<Conn>>& evicted) {
        auto counter = perClient_.find(client);
        const bool overOne = perClientBound && limits_.maxPerClient > 0 && counter != perClient_.end() &&
                             counter->second >= limits_.maxPerClient;
        const bool overTotal = limits_.maxConnections > 0 && counted_ >= limits_.maxConnections;
        if (!overOne && !overTotal) return true;
        // The victim must free the bound that is reached: over the per-client
        // bound, a connection of that client (which frees a place in all as
        // well); otherwise one of anybody's.
        auto held = lockShards();
        auto it = victimLocked(overOne ? &client : nullptr, now);
        if (it == entries_.end()) return false;
        if (auto victim = evictLocked(it)) evicted.push_back(std::move(victim));
        return true;
    }

    // Under mu_: every shard's lock, taken in order.
    std::vector<std::unique_lock<std::mutex>> lockShards() {
        std::vector<std::unique_lock<std::mutex>> held;
        for (auto& sh : shards_) held.emplace_back(sh->mu);
        return held;
    }

    // Under mu_ and every shard's lock: the connection a newcomer takes the
    // place of, among client's (when given), or entries_.end().
    typename Entries::iterator victimLocked(const std::string* client, Clock::time_point now) {
        // A request that is still arriving after slowReaderAfter is from a
        // peer too slow, or too hostile, to keep a place for: 10,000
        // half-sent requests must not keep every visitor out.
        auto it = oldestLocked(&Shard::reading, client, now - limits_.slowReaderAfter);
        if (it != entries_.end()) return it;
        return oldestLocked(&Shard::idle, client);
    }

    // Under mu_ and every shard's lock: over all shards, the connection of
    // client (when given) that has been longest in the given set, since
    // before `before` when given; entries_.end() when there is none.
    typename Entries::iterator oldestLocked(Waiting Shard::*set, const std::string* client,
                                            std::optional<Clock::time_point> before = std::nullopt) {
        auto best = entries_.end();
        std::optional<std::pair<Clock::time_point, std::uint64_t>> bestKey;
        for (auto& sh : shards_) {
            for (const auto& key : (*sh).*set) {
                if (before && key.first >= *before) break;  // the rest of this shard came later still
                auto it = entries_.find(key.second);
                if (it == entries_.end() || (client != nullptr && it->second.client != *client)) continue;
                // Each shard is in waiting order: its first match is its oldest.
                if (!bestKey || key < *bestKey) {
                    best = it;
                    bestKey = key;
                }
                break;
            }
        }
        return best;
    }

    // Under mu_ and the entry's shard lock: it no longer counts.
    std::shared_ptr<Conn> evictLocked(typename Entries::iterator it) {
        Entry& e = it->second;
        leaveSetsLocked(*shards_[e.shard], e);
        e.evicted = true;
        --counted_;
        if (auto c = perClient_.find(e.client); c != perClient_.end() && --c->second == 0) perClient_.erase(c);
        return e.connection.lock();
    }

    // Under the entry's shard lock.
    static void leaveSetsLocked(Shard& sh, Entry& e) {
        if (e.idleSince) sh.idle.erase({*e.idleSince, e.id});
        if (e.readingSince) sh.reading.erase({*e.readingSince, e.id});
        e.idleSince.reset();
        e.readingSince.reset();
    }

    const ConnectionLimits limits_;
    mutable std::mutex mu_;
    std::condition_variable emptied_;  // entries_ became empty
    Entries entries_;                  // under mu_; map: an entry's address stays
    std::vector<std::unique_ptr<Shard>> shards_;   // one per loop, for ever
    std::map<std::string, std::size_t> perClient_;  // counted connections by client key (under mu_)
    std::size_t counted_ = 0;                       // connections not evicted (under mu_)
    std::uint64_t nextId_ = 1;                      // under mu_
};

}  // namespace quillet::http::detail
