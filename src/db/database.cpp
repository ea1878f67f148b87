#include "db/database.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <source_location>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "common/text.hpp"
#include "db/crypto.hpp"
#include "db/statement_log.hpp"

namespace quillet::db {
namespace {

using Conn = SQLite::Database;

constexpr int kBusyTimeoutMs = 5000;
// SQLite serialises writers on the file anyway; a handful of connections
// lets readers proceed while one writer waits for its lock.
constexpr std::size_t kMaxConnections = 8;

// ---------------------------------------------------------------- schema

struct ColumnDef {
    const char* name;
    const char* decl;
};
struct IndexDef {
    const char* name;
    bool unique;
    const char* column;
};
struct ForeignKeyDef {
    const char* name;
    const char* column;
    const char* refTable;
    const char* refColumn;
};
struct TableDef {
    const char* name;
    std::vector<ColumnDef> columns;
    std::vector<ForeignKeyDef> foreignKeys;
    std::vector<IndexDef> indexes;
};

const std::vector<TableDef>& schema() {
    static const std::vector<TableDef> tables = {
        {"users",
         {{"id", "integer PRIMARY KEY AUTOINCREMENT"},
          {"email", "text NOT NULL"},
          {"hashed_otp", "text"},
          {"otp_expiry", "datetime"},
          {"created_at", "datetime"},
          {"updated_at", "datetime"},
          {"deleted_at", "datetime"}},
         {},
         {{"idx_users_email", true, "email"}, {"idx_users_deleted_at", false, "deleted_at"}}},
        {"mailbox_settings",
         {{"id", "integer PRIMARY KEY AUTOINCREMENT"},
          {"user_id", "integer NOT NULL"},
          {"imap_host", "text NOT NULL"},
          {"imap_port", "integer NOT NULL DEFAULT 993"},
          {"imap_user", "text NOT NULL"},
          {"imap_username", "text"},
          {"imap_pass_encrypted", "text NOT NULL"},
          {"imap_tls", "numeric DEFAULT true"},
          {"smtp_host", "text NOT NULL"},
          {"smtp_port", "integer NOT NULL DEFAULT 587"},
          {"smtp_user", "text NOT NULL"},
          {"smtp_pass_encrypted", "text NOT NULL"},
          {"batch_size", "integer DEFAULT 10"},
          {"poll_interval", "integer DEFAULT 5"},
          {"auto_start", "numeric DEFAULT true"},
          {"test_mode", "numeric DEFAULT false"},
          {"last_processed_uid", "integer"},
          {"created_at", "datetime"},
          {"updated_at", "datetime"},
          {"deleted_at", "datetime"}},
         {},
         {{"idx_mailbox_settings_user_id", true, "user_id"},
          {"idx_mailbox_settings_deleted_at", false, "deleted_at"}}},
        {"processed_emails",
         {{"id", "integer PRIMARY KEY AUTOINCREMENT"},
          {"user_id", "integer NOT NULL"},
          {"message_id", "text NOT NULL"},
          {"uid", "integer NOT NULL"},
          {"from", "text"},
          {"subject", "text"},
          {"received_date", "datetime"},
          {"classified_folder", "text NOT NULL"},
          {"confidence_score", "integer DEFAULT 0"},
          {"ai_response", "text"},
          {"moved", "numeric DEFAULT false"},
          {"test_mode", "numeric DEFAULT false"},
          {"error", "text"},
          {"processed_at", "datetime"}},
         {{"fk_processed_emails_user", "user_id", "users", "id"}},
         {{"idx_processed_emails_user_id", false, "user_id"},
          {"idx_processed_emails_message_id", false, "message_id"}}},
    };
    return tables;
}

std::string createTableSql(const TableDef& t) {
    std::string sql = fmt::format("CREATE TABLE `{}` (", t.name);
    bool first = true;
    for (const auto& c : t.columns) {
        if (!first) sql += ',';
        first = false;
        sql += fmt::format("`{}` {}", c.name, c.decl);
    }
    for (const auto& fk : t.foreignKeys) {
        sql += fmt::format(",CONSTRAINT `{}` FOREIGN KEY (`{}`) REFERENCES `{}`(`{}`)", fk.name, fk.column,
                           fk.refTable, fk.refColumn);
    }
    sql += ')';
    return sql;
}

std::string createIndexSql(const TableDef& t, const IndexDef& i) {
    return fmt::format("CREATE {}INDEX `{}` ON `{}`(`{}`)", i.unique ? "UNIQUE " : "", i.name, t.name, i.column);
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// ALTER TABLE ADD COLUMN refuses a key column, and a NOT NULL column without
// a default once the table has rows; such columns need a rebuilt table.
bool addableByAlter(const ColumnDef& c, bool hasRows) {
    std::string_view d = c.decl;
    if (contains(d, "PRIMARY KEY") || contains(d, "UNIQUE")) return false;
    if (contains(d, "NOT NULL") && !contains(d, "DEFAULT") && hasRows) return false;
    return true;
}

// The value old rows get for a NOT NULL column without default that they lack.
const char* fillerFor(const ColumnDef& c) {
    std::string_view d = c.decl;
    if (!contains(d, "NOT NULL") || contains(d, "DEFAULT") || contains(d, "PRIMARY KEY")) return nullptr;
    return d.starts_with("text") ? "''" : "0";
}

// ------------------------------------------------------------- statements

using RowFn = std::function<Status(SQLite::Statement&)>;

enum class Mode {
    Exec,       // no result rows; rows = changed rows
    Rows,       // every result row goes to the callback
    SingleRow,  // the first row only; none is "record not found"
};

struct Outcome {
    std::int64_t rows = 0;
    std::int64_t lastId = 0;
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

// Runs one statement on a connection and logs it when it failed or was slow.
Result<Outcome> runOn(Conn& conn, std::string_view sql, const std::vector<SqlArg>& args, Mode mode,
                      const RowFn& onRow, std::source_location where) {
    auto start = std::chrono::steady_clock::now();
    Outcome out;
    std::optional<quillet::Error> err;
    try {
        SQLite::Statement st(conn, std::string(sql));
        bindAll(st, args);
        if (mode == Mode::Exec) {
            st.exec();
            out.rows = conn.getChanges();
            out.lastId = conn.getLastInsertRowid();
        } else {
            while (st.executeStep()) {
                ++out.rows;
                if (onRow) {
                    if (auto s = onRow(st); !s) {
                        err = s.error();
                        break;
                    }
                }
                if (mode == Mode::SingleRow) break;
            }
        }
    } catch (const std::exception& e) {
        err = quillet::Error(e.what());
    }
    if (!err && mode == Mode::SingleRow && out.rows == 0) err = notFound();
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (err || elapsed > kSlowThreshold) {
        logStatement({where, err ? err->message() : std::string(), elapsed, out.rows, expandSql(sql, args)});
    }
    if (err) return fail(*err);
    return out;
}

Result<std::unique_ptr<Conn>> openConnection(const std::string& path) {
    try {
        auto conn = std::make_unique<Conn>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, kBusyTimeoutMs);
        conn->exec("PRAGMA synchronous = NORMAL");
        // Declared foreign keys stay unenforced whatever the library's build default.
        conn->exec("PRAGMA foreign_keys = OFF");
        return conn;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

// ---------------------------------------------------------------- columns

SqlArg timeArg(const Time& t) { return SqlArg::of(formatDbTime(t.local())); }
SqlArg timeArg(const std::optional<Time>& t) { return t ? timeArg(*t) : SqlArg::null(); }
SqlArg boolArg(bool b) { return SqlArg::of(std::int64_t(b ? 1 : 0)); }
SqlArg idArg(std::uint64_t id) { return SqlArg::of(static_cast<std::int64_t>(id)); }

std::string textCol(SQLite::Statement& st, int i) {
    auto c = st.getColumn(i);
    return c.isNull() ? std::string() : c.getString();
}
std::int64_t intCol(SQLite::Statement& st, int i) { return st.getColumn(i).getInt64(); }
bool boolCol(SQLite::Statement& st, int i) { return st.getColumn(i).getInt64() != 0; }

Result<std::optional<Time>> optTimeCol(SQLite::Statement& st, int i) {
    auto c = st.getColumn(i);
    if (c.isNull()) return std::optional<Time>();
    std::string text = c.getString();
    auto t = parseDbTime(text);
    if (!t) return fail(fmt::format("unsupported time value {} in column {}", quote(text), c.getName()));
    return t;
}
Result<Time> timeCol(SQLite::Statement& st, int i) {
    auto t = optTimeCol(st, i);
    if (!t) return fail(t.error());
    return t->value_or(Time());
}

constexpr const char* kUserColumns = "`id`,`email`,`hashed_otp`,`otp_expiry`,`created_at`,`updated_at`,`deleted_at`";

Result<User> readUser(SQLite::Statement& st) {
    User u;
    u.ID = static_cast<std::uint64_t>(intCol(st, 0));
    u.Email = textCol(st, 1);
    u.HashedOTP = textCol(st, 2);
    auto expiry = optTimeCol(st, 3);
    auto created = timeCol(st, 4);
    auto updated = timeCol(st, 5);
    auto deleted = optTimeCol(st, 6);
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

// Every column but `id`, in table order: the insert and update lists.
constexpr const char* kSettingsDataColumns[] = {
    "user_id",   "imap_host",           "imap_port",  "imap_user",     "imap_username",
    "imap_pass_encrypted", "imap_tls", "smtp_host", "smtp_port",     "smtp_user",
    "smtp_pass_encrypted", "batch_size", "poll_interval", "auto_start", "test_mode",
    "last_processed_uid", "created_at", "updated_at", "deleted_at"};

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
            timeArg(s.DeletedAt)};
}

const std::string& settingsSelectList() {
    static const std::string list = [] {
        std::string l = "`id`";
        for (const char* c : kSettingsDataColumns) l += fmt::format(",`{}`", c);
        return l;
    }();
    return list;
}

Result<MailboxSettings> readSettings(SQLite::Statement& st) {
    MailboxSettings s;
    s.ID = static_cast<std::uint64_t>(intCol(st, 0));
    s.UserID = static_cast<std::uint64_t>(intCol(st, 1));
    s.IMAPHost = textCol(st, 2);
    s.IMAPPort = intCol(st, 3);
    s.IMAPUser = textCol(st, 4);
    s.IMAPUsername = textCol(st, 5);
    s.IMAPPassEncrypted = textCol(st, 6);
    s.IMAPTLS = boolCol(st, 7);
    s.SMTPHost = textCol(st, 8);
    s.SMTPPort = intCol(st, 9);
    s.SMTPUser = textCol(st, 10);
    s.SMTPPassEncrypted = textCol(st, 11);
    s.BatchSize = intCol(st, 12);
    s.PollInterval = intCol(st, 13);
    s.AutoStart = boolCol(st, 14);
    s.TestMode = boolCol(st, 15);
    s.LastProcessedUID = static_cast<std::uint32_t>(intCol(st, 16));
    auto created = timeCol(st, 17);
    if (!created) return fail(created.error());
    auto updated = timeCol(st, 18);
    if (!updated) return fail(updated.error());
    auto deleted = optTimeCol(st, 19);
    if (!deleted) return fail(deleted.error());
    s.CreatedAt = *created;
    s.UpdatedAt = *updated;
    s.DeletedAt = *deleted;
    return s;
}

// ------------------------------------------------------------- migration

// A statement that must succeed for the schema step to go on.
Result<Outcome> ddl(Conn& conn, std::string_view sql, std::vector<SqlArg> args = {},
                    std::source_location where = std::source_location::current()) {
    return runOn(conn, sql, args, Mode::Exec, {}, where);
}

Result<std::int64_t> countOf(Conn& conn, std::string_view sql, std::vector<SqlArg> args,
                             std::source_location where = std::source_location::current()) {
    std::int64_t n = 0;
    auto r = runOn(conn, sql, args, Mode::SingleRow, [&](SQLite::Statement& st) -> Status {
        n = intCol(st, 0);
        return {};
    }, where);
    if (!r) return fail(r.error());
    return n;
}

// Recreates a table with its full declaration and copies the rows over, for
// changes that ALTER TABLE cannot make (a key column, a NOT NULL column in a
// table with rows, a foreign-key constraint).
Status rebuildTable(Conn& conn, const TableDef& t, const std::vector<std::string>& existing) {
    std::string old = fmt::format("{}__rebuild", t.name);
    // Without legacy renaming, SQLite would also repoint other tables'
    // REFERENCES at the renamed copy.
    if (auto r = ddl(conn, "PRAGMA legacy_alter_table = ON"); !r) return fail(r.error());
    if (auto r = ddl(conn, fmt::format("ALTER TABLE `{}` RENAME TO `{}`", t.name, old)); !r) return fail(r.error());
    if (auto r = ddl(conn, createTableSql(t)); !r) return fail(r.error());
    std::string into, from;
    for (const auto& c : t.columns) {
        const char* value = nullptr;
        std::string quoted = fmt::format("`{}`", c.name);
        if (std::find(existing.begin(), existing.end(), c.name) != existing.end()) {
            value = quoted.c_str();
        } else {
            value = fillerFor(c);
        }
        if (value == nullptr) continue;
        if (!into.empty()) {
            into += ',';
            from += ',';
        }
        into += quoted;
        from += value;
    }
    if (auto r = ddl(conn, fmt::format("INSERT INTO `{}` ({}) SELECT {} FROM `{}`", t.name, into, from, old)); !r) {
        return fail(r.error());
    }
    if (auto r = ddl(conn, fmt::format("DROP TABLE `{}`", old)); !r) return fail(r.error());
    if (auto r = ddl(conn, "PRAGMA legacy_alter_table = OFF"); !r) return fail(r.error());
    return {};
}

Status migrateTable(Conn& conn, const TableDef& t) {
    auto exists = countOf(conn, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                          {SqlArg::of(t.name)});
    if (!exists) return fail(exists.error());
    if (*exists == 0) {
        if (auto r = ddl(conn, createTableSql(t)); !r) return fail(r.error());
    } else {
        std::vector<std::string> existing;
        auto cols = runOn(conn, "SELECT name FROM pragma_table_info(?)", {SqlArg::of(t.name)}, Mode::Rows,
                          [&](SQLite::Statement& st) -> Status {
                              existing.push_back(textCol(st, 0));
                              return {};
                          }, std::source_location::current());
        if (!cols) return fail(cols.error());
        auto rows = countOf(conn, fmt::format("SELECT EXISTS (SELECT 1 FROM `{}`)", t.name), {});
        if (!rows) return fail(rows.error());

        bool rebuild = false;
        std::vector<const ColumnDef*> missing;
        for (const auto& c : t.columns) {
            if (std::find(existing.begin(), existing.end(), c.name) != existing.end()) continue;
            missing.push_back(&c);
            if (!addableByAlter(c, *rows != 0)) rebuild = true;
        }
        for (const auto& fk : t.foreignKeys) {
            auto n = countOf(conn,
                             "SELECT count(*) FROM pragma_foreign_key_list(?) WHERE \"table\" = ? AND \"from\" = ?",
                             {SqlArg::of(t.name), SqlArg::of(fk.refTable), SqlArg::of(fk.column)});
            if (!n) return fail(n.error());
            if (*n == 0) rebuild = true;
        }
        if (rebuild) {
            if (auto s = rebuildTable(conn, t, existing); !s) return s;
        } else {
            for (const ColumnDef* c : missing) {
                auto r = ddl(conn, fmt::format("ALTER TABLE `{}` ADD COLUMN `{}` {}", t.name, c->name, c->decl));
                if (!r) return fail(r.error());
            }
        }
    }
    for (const auto& idx : t.indexes) {
        auto n = countOf(conn, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = ?",
                         {SqlArg::of(idx.name)});
        if (!n) return fail(n.error());
        if (*n == 0) {
            if (auto r = ddl(conn, createIndexSql(t, idx)); !r) return fail(r.error());
        }
    }
    return {};
}

// All tables in one transaction, so a failed start leaves the file as it was.
// A schema that is already complete writes nothing.
Status migrate(Conn& conn) {
    if (auto r = ddl(conn, "BEGIN IMMEDIATE"); !r) return fail(r.error());
    for (const auto& t : schema()) {
        if (auto s = migrateTable(conn, t); !s) {
            try {
                conn.exec("ROLLBACK");
            } catch (const std::exception&) {
                // The original failure is the one worth reporting.
            }
            return s;
        }
    }
    if (auto r = ddl(conn, "COMMIT"); !r) return fail(r.error());
    return {};
}

// ------------------------------------------------------------------ pool

// Connections opened on demand up to kMaxConnections; a caller that finds
// all of them busy waits for one to come back. Each connection is used by
// one thread at a time.
class ConnectionPool {
public:
    explicit ConnectionPool(std::string path) : path_(std::move(path)) {}

    class Lease {
    public:
        Lease(ConnectionPool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
        Lease(Lease&& o) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
            if (conn_) pool_->release(std::move(conn_));
        }
        Conn& operator*() const { return *conn_; }

    private:
        ConnectionPool* pool_;
        std::unique_ptr<Conn> conn_;
    };

    // Hands in the connection that the schema step used.
    void adopt(std::unique_ptr<Conn> conn) {
        std::lock_guard lock(mutex_);
        ++open_;
        idle_.push_back(std::move(conn));
    }

    Result<Lease> acquire() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return closed_ || !idle_.empty() || open_ < kMaxConnections; });
        if (closed_) return fail("database is closed");
        if (!idle_.empty()) {
            auto conn = std::move(idle_.back());
            idle_.pop_back();
            return Lease(this, std::move(conn));
        }
        ++open_;
        lock.unlock();
        auto conn = openConnection(path_);
        if (!conn) {
            lock.lock();
            --open_;
            cv_.notify_one();
            return fail(conn.error());
        }
        return Lease(this, std::move(*conn));
    }

    void close() {
        std::vector<std::unique_ptr<Conn>> drop;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            drop.swap(idle_);
            open_ -= drop.size();
        }
        cv_.notify_all();
    }

private:
    void release(std::unique_ptr<Conn> conn) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                --open_;
            } else {
                idle_.push_back(std::move(conn));
            }
        }
        // A connection released after close is closed here, outside the lock.
        conn.reset();
        cv_.notify_one();
    }

    const std::string path_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<Conn>> idle_;  // open connections not in use
    std::size_t open_ = 0;                      // idle plus leased
    bool closed_ = false;
};

}  // namespace

struct Database::Impl {
    Impl(std::string path, std::string key) : pool(std::move(path)), key(std::move(key)) {}

    // One statement on a pooled connection.
    Result<Outcome> run(std::string_view sql, const std::vector<SqlArg>& args, Mode mode = Mode::Exec,
                        const RowFn& onRow = {}, std::source_location where = std::source_location::current()) {
        // Writers queue here rather than in SQLite's busy handler, whose
        // sleeps are unfair: with many worker runs committing at once some
        // writers lost every race for 5 s and their records were dropped.
        std::unique_lock<std::mutex> writing(writeMu, std::defer_lock);
        if (mode == Mode::Exec) writing.lock();
        auto lease = pool.acquire();
        if (!lease) {
            logStatement({where, lease.error().message(), {}, 0, expandSql(sql, args)});
            return fail(lease.error());
        }
        return runOn(**lease, sql, args, mode, onRow, where);
    }

    ConnectionPool pool;
    std::mutex writeMu;     // one writing statement at a time in this process
    const std::string key;  // the AES-256 key: the secret's first 32 bytes
};

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Database::~Database() { impl_->pool.close(); }

Result<std::unique_ptr<Database>> Database::NewDatabase(const std::string& dsn, const std::string& secretKey) {
    // Refused here rather than failing later on every stored password.
    if (secretKey.size() < crypto::kKeySize) {
        return fail(fmt::format("session secret must be at least {} bytes (got {})", crypto::kKeySize,
                                secretKey.size()));
    }
    auto conn = openConnection(dsn);
    if (!conn) {
        logStorageMessage(std::source_location::current(),
                          fmt::format("failed to initialize database, got error {}", conn.error().message()));
        return wrapFail("failed to connect to database", conn.error());
    }
    if (auto s = migrate(**conn); !s) return wrapFail("failed to migrate database", s.error());
    auto impl = std::make_unique<Impl>(dsn, secretKey.substr(0, crypto::kKeySize));
    impl->pool.adopt(std::move(*conn));
    return std::unique_ptr<Database>(new Database(std::move(impl)));
}

Status Database::Close() {
    impl_->pool.close();
    return {};
}

// ------------------------------------------------------------------ users

Result<User> Database::CreateUser(const std::string& email) {
    User u;
    u.Email = email;
    u.CreatedAt = Time::now();
    u.UpdatedAt = u.CreatedAt;
    auto r = impl_->run(
        "INSERT INTO `users` (`email`,`hashed_otp`,`otp_expiry`,`created_at`,`updated_at`,`deleted_at`) "
        "VALUES (?,?,NULL,?,?,NULL)",
        {SqlArg::of(email), SqlArg::hidden(""), timeArg(u.CreatedAt), timeArg(u.UpdatedAt)});
    if (!r) return wrapFail("failed to create user", r.error());
    u.ID = static_cast<std::uint64_t>(r->lastId);
    return u;
}

Result<User> Database::GetUserByEmail(const std::string& email) {
    User u;
    auto r = impl_->run(
        fmt::format("SELECT {} FROM `users` WHERE `email` = ? AND `deleted_at` IS NULL ORDER BY `id` LIMIT 1",
                    kUserColumns),
        {SqlArg::of(email)}, Mode::SingleRow, [&](SQLite::Statement& st) -> Status {
            auto user = readUser(st);
            if (!user) return fail(user.error());
            u = std::move(*user);
            return {};
        });
    if (!r) return wrapFail("user not found", r.error());
    return u;
}

Status Database::UpdateUserOTP(const std::string& email, const std::string& hashedOTP, const Time& expiry) {
    auto r = impl_->run(
        "UPDATE `users` SET `hashed_otp` = ?, `otp_expiry` = ?, `updated_at` = ? "
        "WHERE `email` = ? AND `deleted_at` IS NULL",
        {SqlArg::hidden(hashedOTP), timeArg(expiry), timeArg(Time::now()), SqlArg::of(email)});
    if (!r) return wrapFail("failed to update OTP", r.error());
    if (r->rows == 0) return fail(fmt::format("user not found: {}", email), ErrorKind::NotFound);
    return {};
}

Status Database::ClearUserOTP(const std::string& email) {
    auto r = impl_->run(
        "UPDATE `users` SET `hashed_otp` = NULL, `otp_expiry` = NULL, `updated_at` = ? "
        "WHERE `email` = ? AND `deleted_at` IS NULL",
        {timeArg(Time::now()), SqlArg::of(email)});
    if (!r) return wrapFail("failed to clear OTP", r.error());
    return {};
}

// ------------------------------------------------------- mailbox settings

Result<std::vector<MailboxSettings>> Database::GetUsersWithAutoStart() {
    std::vector<MailboxSettings> list;
    auto r = impl_->run(
        fmt::format("SELECT {} FROM `mailbox_settings` WHERE `auto_start` = 1 AND `deleted_at` IS NULL",
                    settingsSelectList()),
        {}, Mode::Rows, [&](SQLite::Statement& st) -> Status {
            auto s = readSettings(st);
            if (!s) return fail(s.error());
            list.push_back(std::move(*s));
            return {};
        });
    if (!r) return wrapFail("failed to query auto-start settings", r.error());
    for (auto& s : list) {
        auto plain = decrypt(s.IMAPPassEncrypted);
        if (!plain) return wrapFail(fmt::format("failed to decrypt IMAP password for user {}", s.UserID), plain.error());
        s.IMAPPassEncrypted = std::move(*plain);
    }
    return list;
}

Result<MailboxSettings> Database::GetMailboxSettings(std::uint64_t userID) {
    MailboxSettings s;
    auto r = impl_->run(
        fmt::format(
            "SELECT {} FROM `mailbox_settings` WHERE `user_id` = ? AND `deleted_at` IS NULL ORDER BY `id` LIMIT 1",
            settingsSelectList()),
        {idArg(userID)}, Mode::SingleRow, [&](SQLite::Statement& st) -> Status {
            auto row = readSettings(st);
            if (!row) return fail(row.error());
            s = std::move(*row);
            return {};
        });
    if (!r) return wrapFail("mailbox settings not found", r.error());
    auto imap = decrypt(s.IMAPPassEncrypted);
    if (!imap) return wrapFail("failed to decrypt IMAP password", imap.error());
    auto smtp = decrypt(s.SMTPPassEncrypted);
    if (!smtp) return wrapFail("failed to decrypt SMTP password", smtp.error());
    s.IMAPPassEncrypted = std::move(*imap);
    s.SMTPPassEncrypted = std::move(*smtp);
    return s;
}

Status Database::SaveMailboxSettings(MailboxSettings& settings) {
    auto imap = encrypt(settings.IMAPPassEncrypted);
    if (!imap) return wrapFail("failed to encrypt IMAP password", imap.error());
    settings.IMAPPassEncrypted = std::move(*imap);
    auto smtp = encrypt(settings.SMTPPassEncrypted);
    if (!smtp) return wrapFail("failed to encrypt SMTP password", smtp.error());
    settings.SMTPPassEncrypted = std::move(*smtp);

    std::int64_t existingID = 0;
    auto found = impl_->run(
        "SELECT `id` FROM `mailbox_settings` WHERE `user_id` = ? AND `deleted_at` IS NULL ORDER BY `id` LIMIT 1",
        {idArg(settings.UserID)}, Mode::SingleRow, [&](SQLite::Statement& st) -> Status {
            existingID = intCol(st, 0);
            return {};
        });

    if (!found) {
        settings.CreatedAt = Time::now();
        settings.UpdatedAt = settings.CreatedAt;
        std::string cols, marks;
        for (const char* c : kSettingsDataColumns) {
            if (!cols.empty()) {
                cols += ',';
                marks += ',';
            }
            cols += fmt::format("`{}`", c);
            marks += '?';
        }
        // The id is left to AUTOINCREMENT: a stale id in the record must not
        // collide with another row.
        auto r = impl_->run(fmt::format("INSERT INTO `mailbox_settings` ({}) VALUES ({})", cols, marks),
                            settingsArgs(settings));
        if (!r) return wrapFail("failed to save mailbox settings", r.error());
        settings.ID = static_cast<std::uint64_t>(r->lastId);
        return {};
    }

    settings.ID = static_cast<std::uint64_t>(existingID);
    settings.UpdatedAt = Time::now();
    std::string sets;
    for (const char* c : kSettingsDataColumns) {
        if (!sets.empty()) sets += ',';
        sets += fmt::format("`{}` = ?", c);
    }
    auto args = settingsArgs(settings);
    args.push_back(idArg(settings.ID));
    auto r = impl_->run(
        fmt::format("UPDATE `mailbox_settings` SET {} WHERE `id` = ? AND `deleted_at` IS NULL", sets), args);
    if (!r) return wrapFail("failed to save mailbox settings", r.error());
    return {};
}

Status Database::UpdateLastProcessedUID(std::uint64_t userID, std::uint32_t uid) {
    auto r = impl_->run(
        "UPDATE `mailbox_settings` SET `last_processed_uid` = ?, `updated_at` = ? "
        "WHERE `user_id` = ? AND `deleted_at` IS NULL",
        {SqlArg::of(std::int64_t(uid)), timeArg(Time::now()), idArg(userID)});
    if (!r) return wrapFail("failed to update last processed UID", r.error());
    return {};
}

Status Database::ToggleTestMode(std::uint64_t userID, bool testMode) {
    auto r = impl_->run(
        "UPDATE `mailbox_settings` SET `test_mode` = ?, `updated_at` = ? "
        "WHERE `user_id` = ? AND `deleted_at` IS NULL",
        {boolArg(testMode), timeArg(Time::now()), idArg(userID)});
    if (!r) return wrapFail("failed to toggle test mode", r.error());
    return {};
}

// ------------------------------------------------------ processed emails

Status Database::CreateProcessedEmail(ProcessedEmail& email) {
    email.ProcessedAt = Time::now();
    auto r = impl_->run(
        "INSERT INTO `processed_emails` (`user_id`,`message_id`,`uid`,`from`,`subject`,`received_date`,"
        "`classified_folder`,`confidence_score`,`ai_response`,`moved`,`test_mode`,`error`,`processed_at`) "
        "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)",
        {idArg(email.UserID), SqlArg::of(email.MessageID), SqlArg::of(std::int64_t(email.UID)),
         SqlArg::of(email.From), SqlArg::of(email.Subject), timeArg(email.ReceivedDate),
         SqlArg::of(email.ClassifiedFolder), SqlArg::of(email.ConfidenceScore), SqlArg::of(email.AIResponse),
         boolArg(email.Moved), boolArg(email.TestMode), SqlArg::of(email.Error), timeArg(email.ProcessedAt)});
    if (!r) return wrapFail("failed to create processed email record", r.error());
    email.ID = static_cast<std::uint64_t>(r->lastId);
    return {};
}

Result<std::vector<FolderCount>> Database::GetFolderCounts(std::uint64_t userID) {
    std::vector<FolderCount> counts;
    auto r = impl_->run(
        "SELECT `classified_folder` AS `folder`, count(*) AS `count` FROM `processed_emails` "
        "WHERE `user_id` = ? GROUP BY `classified_folder`",
        {idArg(userID)}, Mode::Rows, [&](SQLite::Statement& st) -> Status {
            counts.push_back({textCol(st, 0), intCol(st, 1)});
            return {};
        });
    if (!r) return wrapFail("failed to get folder counts", r.error());
    return counts;
}

Result<std::int64_t> Database::GetTotalProcessed(std::uint64_t userID) {
    std::int64_t total = 0;
    auto r = impl_->run("SELECT count(*) FROM `processed_emails` WHERE `user_id` = ?", {idArg(userID)},
                        Mode::SingleRow, [&](SQLite::Statement& st) -> Status {
                            total = intCol(st, 0);
                            return {};
                        });
    if (!r) return wrapFail("failed to get total processed count", r.error());
    return total;
}

Result<std::optional<Time>> Database::GetLastProcessedTime(std::uint64_t userID) {
    std::optional<Time> last;
    auto r = impl_->run(
        "SELECT `processed_at` FROM `processed_emails` WHERE `user_id` = ? "
        "ORDER BY `processed_at` DESC, `id` LIMIT 1",
        {idArg(userID)}, Mode::SingleRow, [&](SQLite::Statement& st) -> Status {
            auto t = optTimeCol(st, 0);
            if (!t) return fail(t.error());
            last = *t;
            return {};
        });
    if (!r) {
        if (r.error().is(ErrorKind::NotFound)) return std::optional<Time>();
        return wrapFail("failed to get last processed time", r.error());
    }
    return last;
}

// ------------------------------------------------------------- passwords

Result<std::string> Database::encrypt(std::string_view plaintext) const {
    return crypto::seal(impl_->key, plaintext);
}

Result<std::string> Database::decrypt(std::string_view ciphertext) const {
    return crypto::open(impl_->key, ciphertext);
}

}  // namespace quillet::db
