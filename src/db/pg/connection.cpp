#include "db/pg/connection.hpp"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <vector>

#include <poll.h>

#include <libpq-fe.h>

#include "common/time.hpp"
#include "db/pg/dialect.hpp"
#include "db/pg/library.hpp"

namespace quillet::db::pg {
namespace {

// Prepared statements per connection at most; the queries are a fixed set,
// so this only bounds a fault that builds statements from values.
constexpr std::size_t kMaxPrepared = 256;

constexpr unsigned kBoolOid = 16;
constexpr unsigned kTimestamptzOid = 1184;

// A timestamptz as the server prints it in UTC with DateStyle ISO
// ("2024-03-05 13:07:09.5+00"), as the text SQLite holds for the same
// time: the process's local time with its offset, so that both engines
// read back the same. Anything else stays as it came (and is refused where
// it is read as a time).
std::string localTimeText(const char* value) {
    std::string_view v = value;
    if (v.ends_with("+00")) {
        if (auto t = parseDbTime(std::string(v) + ":00")) return formatDbTime(t->local());
    }
    return std::string(v);
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

class PgRow final : public Row {
public:
    PgRow(const PGresult* r, int row) : r_(r), row_(row) {}
    bool isNull(int i) const override { return pq().PQgetisnull(r_, row_, i) != 0; }
    std::string text(int i) const override {
        const char* v = pq().PQgetvalue(r_, row_, i);
        if (pq().PQftype(r_, i) == kTimestamptzOid && pq().PQgetisnull(r_, row_, i) == 0) return localTimeText(v);
        return v;
    }
    std::int64_t integer(int i) const override {
        const char* v = pq().PQgetvalue(r_, row_, i);
        if (pq().PQftype(r_, i) == kBoolOid) return v[0] == 't' ? 1 : 0;
        return std::strtoll(v, nullptr, 10);
    }
    std::string name(int i) const override { return pq().PQfname(r_, i); }

private:
    const PGresult* r_;
    int row_;
};

struct ResultHolder {
    PGresult* r = nullptr;
    ~ResultHolder() { pq().PQclear(r); }
};

// The error of a failed result: its primary message and SQLSTATE. A
// statement refused for its values (class 23, a unique index say) is the
// caller's business; anything else means the database could not be used.
quillet::Error resultError(Conn& conn, const PGresult* r) {
    const char* primary = r ? pq().PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    const char* state = r ? pq().PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    conn.lastState = state ? state : "";
    const ErrorKind kind = conn.lastState.starts_with("23") ? ErrorKind::None : ErrorKind::Storage;
    return quillet::Error(primary ? std::string(primary) : trimmed(pq().PQerrorMessage(conn.handle())), kind);
}

bool isDml(std::string_view sql) {
    for (std::string_view w : {"SELECT", "INSERT", "UPDATE", "DELETE", "WITH"}) {
        if (sql.starts_with(w)) return true;
    }
    return false;
}

void ignoreNotice(void*, const char*) {}

// The length of the well-formed UTF-8 sequence at s[i] (no overlong form,
// no surrogate, at most U+10FFFF, no NUL), or 0.
std::size_t sequenceAt(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    if (c >= 0x01 && c <= 0x7F) return 1;
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + len > s.size() || b(1) < lo || b(1) > hi) return 0;
    for (std::size_t k = 2; k < len; ++k) {
        if (b(k) < 0x80 || b(k) > 0xBF) return 0;
    }
    return len;
}

}  // namespace

// Header texts reach us as the server sent them, 8-bit bytes included, and
// a UTF-8 database refuses those (and libpq would cut a value at a NUL), so
// the record would be lost. Each byte that is not part of a well-formed
// sequence, and each NUL, becomes U+FFFD: the text is kept, visibly marked
// where it could not be read. A value that could be stored before is valid
// UTF-8 already and passes unchanged, so nothing that must come back
// exactly (the base64 of a password, a hash, an address) can change.
std::string storableText(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t n = sequenceAt(s, i);
        if (n == 0) break;
        i += n;
    }
    if (i == s.size()) return std::string(s);
    std::string out(s.substr(0, i));
    while (i < s.size()) {
        const std::size_t n = sequenceAt(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

const Result<PqApi>& pqLibrary() {
    static const Result<PqApi> lib = loadLibrary<PqApi>(QUILLET_PQ_SONAME, [](const Library& l, PqApi& a) {
        QUILLET_PQ_FUNCTIONS(QUILLET_LIBRARY_RESOLVE)
        return Status{};
    });
    return lib;
}

Conn::~Conn() { pq().PQfinish(c_); }

bool Conn::broken() const { return pq().PQstatus(c_) != CONNECTION_OK || connectionLost(lastState); }

bool Conn::usable() const {
    if (broken()) return false;
    const int fd = pq().PQsocket(c_);
    if (fd < 0) return false;
    // A server going down sends its notice and closes: the first read takes
    // the notice, a later one meets the end. Libpq's socket never blocks.
    for (int reads = 0; reads < 4; ++reads) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return true;  // nothing waiting
        if (pq().PQconsumeInput(c_) == 0) return false;
        if (pq().PQstatus(c_) != CONNECTION_OK) return false;
    }
    return pq().PQstatus(c_) == CONNECTION_OK;
}

Result<std::unique_ptr<Conn>> openConnection(const std::string& url) {
    if (const Result<PqApi>& lib = pqLibrary(); !lib) return fail(lib.error());
    PGconn* c = pq().PQconnectdb(url.c_str());
    if (c == nullptr) return fail("out of memory", ErrorKind::Storage);
    auto conn = std::make_unique<Conn>(c);
    if (pq().PQstatus(c) != CONNECTION_OK) return fail(trimmed(pq().PQerrorMessage(c)), ErrorKind::Storage);
    // Notices ("relation already exists, skipping") are not our log's business.
    pq().PQsetNoticeProcessor(c, ignoreNotice, nullptr);
    // Times come back in one form whatever the server's settings (see localTimeText).
    ResultHolder set;
    set.r = pq().PQexec(c, "SET TimeZone = 'UTC'; SET DateStyle = 'ISO, YMD'");
    if (pq().PQresultStatus(set.r) != PGRES_COMMAND_OK) {
        return fail(trimmed(pq().PQerrorMessage(c)), ErrorKind::Storage);
    }
    return conn;
}

Result<Outcome> runOn(Conn& conn, const Statement& s) {
    auto start = std::chrono::steady_clock::now();
    ++conn.statements;
    Outcome out;
    std::optional<quillet::Error> err;
    const Translated t = translate(s.sql);

    std::vector<std::string> texts(s.args.size());
    std::vector<const char*> values(s.args.size(), nullptr);
    for (std::size_t i = 0; i < s.args.size(); ++i) {
        const SqlArg& a = s.args[i];
        if (a.kind == SqlArg::Kind::Null) continue;
        texts[i] = a.kind == SqlArg::Kind::Integer ? std::to_string(a.integer) : storableText(a.text);
        values[i] = texts[i].c_str();
    }
    const int n = static_cast<int>(values.size());

    ResultHolder res;
    if (t.params != n) {
        err = quillet::Error("statement takes " + std::to_string(t.params) + " values, got " + std::to_string(n));
    } else if (isDml(t.sql)) {
        auto it = conn.prepared.find(t.sql);
        std::string name;
        if (it != conn.prepared.end()) {
            name = it->second;
        } else if (conn.prepared.size() < kMaxPrepared) {
            name = "q" + std::to_string(conn.prepared.size() + 1);
            ResultHolder prep;
            prep.r = pq().PQprepare(conn.handle(), name.c_str(), t.sql.c_str(), n, nullptr);
            if (pq().PQresultStatus(prep.r) != PGRES_COMMAND_OK) {
                err = resultError(conn, prep.r);
            } else {
                conn.prepared.emplace(t.sql, name);
            }
        }
        if (!err) {
            res.r = name.empty() ? pq().PQexecParams(conn.handle(), t.sql.c_str(), n, nullptr, values.data(), nullptr,
                                                nullptr, 0)
                                 : pq().PQexecPrepared(conn.handle(), name.c_str(), n, values.data(), nullptr, nullptr, 0);
        }
    } else {
        res.r = pq().PQexecParams(conn.handle(), t.sql.c_str(), n, nullptr, values.data(), nullptr, nullptr, 0);
    }

    if (!err) {
        auto status = pq().PQresultStatus(res.r);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            err = resultError(conn, res.r);
        } else if (s.mode == Mode::Exec) {
            out.rows = std::strtoll(pq().PQcmdTuples(res.r), nullptr, 10);
            if (pq().PQntuples(res.r) > 0 && pq().PQnfields(res.r) > 0) {
                out.lastId = std::strtoll(pq().PQgetvalue(res.r, 0, 0), nullptr, 10);
            }
        } else {
            const int rows = pq().PQntuples(res.r);
            for (int i = 0; i < rows; ++i) {
                ++out.rows;
                if (s.onRow) {
                    if (auto r = s.onRow(PgRow(res.r, i)); !r) {
                        err = r.error();
                        break;
                    }
                }
                if (s.mode == Mode::SingleRow) break;
            }
        }
    }
    if (!err) conn.lastState.clear();
    if (!err && s.mode == Mode::SingleRow && out.rows == 0) err = notFound();
    auto elapsed = std::chrono::steady_clock::now() - start;
    const bool retried = err && conn.retryPending && retryable(conn.lastState);
    if ((err && !retried) || (!err && elapsed > kSlowThreshold)) {
        logStatement({s.where, err ? err->message() : std::string(), elapsed, out.rows, expandSql(s.sql, s.args)});
    }
    if (err) return fail(*err);
    return out;
}

Status control(Conn& conn, const char* sql, std::source_location where) {
    ResultHolder res;
    res.r = pq().PQexec(conn.handle(), sql);
    if (pq().PQresultStatus(res.r) != PGRES_COMMAND_OK) {
        auto e = resultError(conn, res.r);
        if (!(conn.retryPending && retryable(conn.lastState))) logStatement({where, e.message(), {}, 0, sql});
        return fail(e);
    }
    conn.lastState.clear();
    return {};
}

Result<Transaction> Transaction::begin(Conn& conn, const char* sql, std::source_location where) {
    if (auto s = control(conn, sql, where); !s) return fail(s.error());
    return Transaction(conn);
}

Status Transaction::commit(std::source_location where) {
    Conn* conn = std::exchange(conn_, nullptr);
    if (conn == nullptr) return fail("no transaction is open", ErrorKind::Storage);
    return control(*conn, "COMMIT", where);
}

void Transaction::rollback() {
    if (Conn* conn = std::exchange(conn_, nullptr)) (void)control(*conn, "ROLLBACK");
}

bool connectionLost(const std::string& sqlState) {
    return sqlState.starts_with("08") || sqlState == "57P01" || sqlState == "57P02" || sqlState == "57P03";
}

bool retryable(const std::string& sqlState) {
    // serialization_failure, deadlock_detected
    return sqlState == "40001" || sqlState == "40P01";
}

}  // namespace quillet::db::pg
