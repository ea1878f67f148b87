#include "db/sqlite/statement.hpp"

#include <chrono>
#include <optional>

#include <sqlite3.h>

namespace quillet::db::sqlite {
namespace {

class SQLiteRow final : public Row {
public:
    explicit SQLiteRow(SQLite::Statement& st) : st_(st) {}
    bool isNull(int i) const override { return st_.getColumn(i).isNull(); }
    std::string text(int i) const override {
        auto c = st_.getColumn(i);
        return c.isNull() ? std::string() : c.getString();
    }
    std::int64_t integer(int i) const override { return st_.getColumn(i).getInt64(); }
    std::string name(int i) const override { return st_.getColumn(i).getName(); }

private:
    SQLite::Statement& st_;  // the running statement, positioned on this row
};

void bindAll(SQLite::Statement& st, const std::vector<SqlArg>& args) {
    int i = 1;
    for (const auto& a : args) {
        switch (a.kind) {
        case SqlArg::Kind::Null:
            st.bind(i);
            break;
        case SqlArg::Kind::Integer:
            st.bind(i, static_cast<std::int64_t>(a.integer));
            break;
        case SqlArg::Kind::Text:
            st.bind(i, a.text);
            break;
        }
        ++i;
    }
}

// SQLite's own busy time-out, step for step (the waits of its default busy
// handler, up to kBusyTimeoutMs in all), with each sleep counted: a reader of
// this process that sleeps here waited for our own writer, which must not be.
int countedBusyTimeout(void* counter, int count) {
    static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    static constexpr int kTotals[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
    constexpr int kSteps = sizeof(kDelays) / sizeof(kDelays[0]);
    int delay = count < kSteps ? kDelays[count] : kDelays[kSteps - 1];
    int prior = count < kSteps ? kTotals[count] : kTotals[kSteps - 1] + delay * (count - (kSteps - 1));
    if (prior + delay > kBusyTimeoutMs) {
        delay = kBusyTimeoutMs - prior;
        if (delay <= 0) return 0;
    }
    static_cast<std::atomic<std::uint64_t>*>(counter)->fetch_add(1, std::memory_order_relaxed);
    sqlite3_sleep(delay);
    return 1;
}

}  // namespace

quillet::Error storageError(const std::exception& e) {
    // A statement refused for its values (a unique index, say) is the
    // caller's business; anything else means the file could not be used.
    if (const auto* se = dynamic_cast<const SQLite::Exception*>(&e); se && (se->getErrorCode() & 0xff) == SQLITE_CONSTRAINT) {
        return quillet::Error(e.what());
    }
    return quillet::Error(e.what(), ErrorKind::Storage);
}

Result<std::unique_ptr<Conn>> openConnection(const std::string& path, std::atomic<std::uint64_t>& busyWaits) {
    // No bulk page-cache block per connection (20 pages, 87 KB, held
    // while the connection lives): pages are allocated as they are read.
    // Only possible before SQLite's first use; later it is a harmless no-op.
    static const int noBulkCache = sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    (void)noBulkCache;
    try {
        auto conn = std::make_unique<Conn>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, kBusyTimeoutMs);
        sqlite3_busy_handler(conn->getHandle(), countedBusyTimeout, &busyWaits);
        conn->exec("PRAGMA synchronous = NORMAL");
        // Declared foreign keys stay unenforced whatever the library's build default.
        conn->exec("PRAGMA foreign_keys = OFF");
        return conn;
    } catch (const std::exception& e) {
        return fail(storageError(e));
    }
}

Result<Outcome> runOn(Conn& conn, const Statement& s) {
    auto start = std::chrono::steady_clock::now();
    Outcome out;
    std::optional<quillet::Error> err;
    try {
        SQLite::Statement st(conn, s.sql);
        bindAll(st, s.args);
        if (s.mode == Mode::Exec) {
            st.exec();
            out.rows = conn.getChanges();
            out.lastId = conn.getLastInsertRowid();
        } else {
            SQLiteRow row(st);
            while (st.executeStep()) {
                ++out.rows;
                if (s.onRow) {
                    if (auto r = s.onRow(row); !r) {
                        err = r.error();
                        break;
                    }
                }
                if (s.mode == Mode::SingleRow) break;
            }
        }
    } catch (const std::exception& e) {
        err = storageError(e);
    }
    if (!err && s.mode == Mode::SingleRow && out.rows == 0) err = notFound();
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (err || elapsed > kSlowThreshold) {
        logStatement({s.where, err ? err->message() : std::string(), elapsed, out.rows, expandSql(s.sql, s.args)});
    }
    if (err) return fail(*err);
    return out;
}

Status execOn(Conn& conn, const char* sql, std::source_location where) {
    if (auto r = runOn(conn, {sql, {}, Mode::Exec, {}, where}); !r) return fail(r.error());
    return {};
}

}  // namespace quillet::db::sqlite
