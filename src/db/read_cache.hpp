// What the signed-in pages read on every request (a user's id and session
// generation, the dashboard's figures) kept in memory beside an SQLite file,
// so that those reads never wait behind the writer's commits.
//
// Only valid where every write comes from this process (SQLite): the
// Database brackets each write that may change a kept value with a
// WriteThroughMap::Write, which after the commit applies the change to the
// kept value or drops it. A value is read from the database once, when first
// asked for, and kept only if no write of its key ran meanwhile, so a read
// that raced a commit is never kept.
//
// Thread safety: every member may be used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "db/database.hpp"

namespace quillet::db {

template <class Key, class Value>
class WriteThroughMap {
public:
    // Brackets one write of key: begun when made, ended when destroyed. The
    // kept value is dropped then, unless apply() said how the write changed it.
    class Write {
    public:
        Write() = default;
        Write(WriteThroughMap* map, Key key) : map_(map), key_(std::move(key)) {
            if (map_ != nullptr) map_->begin(key_);
        }
        Write(Write&& o) noexcept : map_(std::exchange(o.map_, nullptr)), key_(std::move(o.key_)), change_(std::move(o.change_)) {}
        Write& operator=(Write&&) = delete;
        ~Write() {
            if (map_ != nullptr) map_->end(key_, change_);
        }
        // The write committed and changed the value so (called with the kept value).
        void apply(std::function<void(Value&)> change) { change_ = std::move(change); }
        // The write changed nothing that is kept (it failed, or touched other columns).
        void unchanged() {
            change_ = [](Value&) {};
        }

    private:
        WriteThroughMap* map_ = nullptr;  // null: nothing is kept (PostgreSQL)
        Key key_;
        std::function<void(Value&)> change_;  // empty: drop the kept value
    };

    // The kept value of key, or what load() gives: {value, whether it may
    // be kept} (a failed read is answered but not kept).
    template <class Load>
    Value get(const Key& key, Load&& load) {
        std::uint64_t touches = 0;
        {
            std::unique_lock lk(mu_);
            Slot& s = slots_[key];
            if (s.value) return *s.value;
            ++s.loads;  // keeps the slot while we wait and read
            // A write of this key under way may or may not be in what we
            // would read: let it end first (writes of one key are few and short).
            cv_.wait_for(lk, kWriteWait, [&] { return s.writes == 0; });
            touches = s.touches;
        }
        std::pair<Value, bool> loaded = load();
        std::lock_guard lk(mu_);
        Slot& s = slots_[key];
        --s.loads;
        if (loaded.second && s.writes == 0 && s.touches == touches && !s.value) s.value = loaded.first;
        forgetIfUnused(key, s);
        return std::move(loaded.first);
    }

    // The kept value, without reading anything.
    std::optional<Value> peek(const Key& key) {
        std::lock_guard lk(mu_);
        auto it = slots_.find(key);
        return it == slots_.end() ? std::nullopt : it->second.value;
    }
    bool kept(const Key& key) {
        std::lock_guard lk(mu_);
        auto it = slots_.find(key);
        return it != slots_.end() && it->second.value.has_value();
    }

private:
    // How long a first read waits for a running write of its key before it
    // reads anyway (and keeps nothing).
    static constexpr std::chrono::milliseconds kWriteWait{200};

    struct Slot {
        std::optional<Value> value;  // the kept value; empty until read
        std::uint64_t touches = 0;   // writes ended so far
        int writes = 0;              // writes under way
        int loads = 0;               // first reads under way
    };

    void begin(const Key& key) {
        std::lock_guard lk(mu_);
        ++slots_[key].writes;
    }

    void end(const Key& key, const std::function<void(Value&)>& change) {
        {
            std::lock_guard lk(mu_);
            Slot& s = slots_[key];
            if (s.value) {
                if (change) {
                    change(*s.value);
                } else {
                    s.value.reset();
                }
            }
            ++s.touches;
            --s.writes;
            forgetIfUnused(key, s);
        }
        cv_.notify_all();
    }

    // A slot that keeps nothing and is not in use goes, so the map holds
    // only keys someone reads.
    void forgetIfUnused(const Key& key, const Slot& s) {
        if (!s.value && s.writes == 0 && s.loads == 0) slots_.erase(key);
    }

    std::mutex mu_;
    std::condition_variable cv_;  // a write ended
    std::unordered_map<Key, Slot> slots_;
};

struct ReadCache {
    WriteThroughMap<std::string, UserKey> users;           // by address
    WriteThroughMap<std::uint64_t, DashboardView> views;   // by user id
    std::atomic<bool> closed{false};                       // after Close every read goes to the engine (and fails)
};

using UserWrite = WriteThroughMap<std::string, UserKey>::Write;
using ViewWrite = WriteThroughMap<std::uint64_t, DashboardView>::Write;
// The bracket of a write of that user's row or of what the dashboard shows
// of a user; does nothing without a cache.
inline UserWrite userWrite(ReadCache* c, const std::string& email) { return {c ? &c->users : nullptr, email}; }
inline ViewWrite viewWrite(ReadCache* c, std::uint64_t userID) { return {c ? &c->views : nullptr, userID}; }

// The state a record gives its message, as getMessageCounts counts it.
struct RecordState {
    std::string folder;
    MessageState state = MessageState::Moved;
};
RecordState stateOfRecord(const ProcessedEmail& e);
// Moves one message in the counts from its earlier latest record (none for
// a new message) to its new one.
void countRecord(MessageCounts& counts, const std::optional<RecordState>& before, const RecordState& after);
// Inside the write of a new record: reads the message's state so far
// (none: a new message) into before.
WriteFn latestStateWrite(const ProcessedEmail& email, std::optional<RecordState>& before);
// Tells the bracket how the committed record changes the view.
void applyRecord(ViewWrite& w, const ProcessedEmail& email, const std::optional<RecordState>& before);

}  // namespace quillet::db
