#include "db/pg/leases.hpp"

#include <poll.h>
#include <sys/eventfd.h>

#include <fmt/format.h>

#include "db/columns.hpp"
#include "db/pg/library.hpp"

namespace quillet::db::pg {
namespace {

// The server's time in milliseconds since the epoch (the statement's start).
#define QUILLET_NOW_MS "CAST(extract(epoch FROM now()) * 1000 AS bigint)"

// One statement: the row of a free or expired mailbox (or one already the
// owner's) is taken unless another claim holds it locked right now, which
// that claim then wins; a mailbox without a row gets one.
constexpr const char* kClaimSql =
    "WITH `free` AS (SELECT `user_id` FROM `mailbox_leases` WHERE `user_id` = CAST(? AS bigint) "
    "AND (`expires_at` <= " QUILLET_NOW_MS " OR `owner` = CAST(? AS text)) FOR UPDATE SKIP LOCKED), "
    "`taken` AS (UPDATE `mailbox_leases` SET `owner` = CAST(? AS text), `expires_at` = " QUILLET_NOW_MS
    " + CAST(? AS bigint) FROM `free` WHERE `mailbox_leases`.`user_id` = `free`.`user_id` "
    "RETURNING `mailbox_leases`.`user_id`), "
    "`added` AS (INSERT INTO `mailbox_leases` (`user_id`,`owner`,`expires_at`) SELECT CAST(? AS bigint), "
    "CAST(? AS text), " QUILLET_NOW_MS " + CAST(? AS bigint) WHERE NOT EXISTS (SELECT 1 FROM `mailbox_leases` "
    "WHERE `user_id` = CAST(? AS bigint)) ON CONFLICT (`user_id`) DO NOTHING RETURNING `user_id`) "
    "SELECT `user_id` FROM `taken` UNION ALL SELECT `user_id` FROM `added`";

// A lease that expired but that nobody took meanwhile is still the owner's:
// no one else can have worked on the mailbox.
constexpr const char* kRenewSql =
    "UPDATE `mailbox_leases` SET `expires_at` = " QUILLET_NOW_MS " + CAST(? AS bigint) "
    "WHERE `owner` = CAST(? AS text) AND `user_id` = ANY(CAST(? AS bigint[])) RETURNING `user_id`";

constexpr const char* kReleaseSql =
    "UPDATE `mailbox_leases` SET `owner` = '', `expires_at` = 0 WHERE `user_id` = CAST(? AS bigint) "
    "AND `owner` = CAST(? AS text)";

// The others' leases run out and not taken since, then one row (user 0)
// with the time until the next of them runs out, -1 when none is held.
constexpr const char* kOthersSql =
    "SELECT `user_id`, 0 FROM `mailbox_leases` WHERE `owner` <> '' AND `owner` <> CAST(? AS text) "
    "AND `expires_at` <= " QUILLET_NOW_MS " UNION ALL SELECT 0, COALESCE(min(`expires_at`) - " QUILLET_NOW_MS
    ", -1) FROM `mailbox_leases` WHERE `owner` <> '' AND `owner` <> CAST(? AS text) AND `expires_at` > "
    QUILLET_NOW_MS;

#undef QUILLET_NOW_MS

std::string idArray(const std::vector<std::uint64_t>& ids) {
    std::string out = "{";
    for (auto id : ids) {
        if (out.size() > 1) out += ',';
        out += std::to_string(id);
    }
    return out + '}';
}

}  // namespace

Result<bool> claimLease(Conn& conn, std::uint64_t userID, const std::string& owner, std::chrono::milliseconds ttl) {
    const SqlArg id = idArg(userID), who = SqlArg::of(owner), ms = SqlArg::of(static_cast<std::int64_t>(ttl.count()));
    auto r = runOn(conn, {kClaimSql, {id, who, who, ms, id, who, ms, id}, Mode::Rows});
    if (!r) return fail(r.error());
    return r->rows > 0;
}

Result<std::vector<std::uint64_t>> renewLeases(Conn& conn, const std::string& owner,
                                               const std::vector<std::uint64_t>& userIDs,
                                               std::chrono::milliseconds ttl) {
    std::vector<std::uint64_t> kept;
    auto r = runOn(conn, {kRenewSql,
                          {SqlArg::of(static_cast<std::int64_t>(ttl.count())), SqlArg::of(owner),
                           SqlArg::of(idArray(userIDs))},
                          Mode::Rows, [&](const Row& row) -> Status {
                              kept.push_back(static_cast<std::uint64_t>(intCol(row, 0)));
                              return {};
                          }});
    if (!r) return fail(r.error());
    return kept;
}

Status releaseLease(Conn& conn, std::uint64_t userID, const std::string& owner) {
    auto r = runOn(conn, {kReleaseSql, {idArg(userID), SqlArg::of(owner)}});
    if (!r) return fail(r.error());
    return {};
}

Result<LeaseExpiries> othersLeaseExpiries(Conn& conn, const std::string& owner) {
    LeaseExpiries out;
    const SqlArg who = SqlArg::of(owner);
    auto r = runOn(conn, {kOthersSql, {who, who}, Mode::Rows, [&](const Row& row) -> Status {
                              const auto id = static_cast<std::uint64_t>(intCol(row, 0));
                              const std::int64_t left = intCol(row, 1);
                              if (id != 0) {
                                  out.expired.push_back(id);
                              } else if (left >= 0) {
                                  out.next = std::chrono::milliseconds(left);
                              }
                              return {};
                          }});
    if (!r) return fail(r.error());
    return out;
}

Result<bool> tryInstanceLock(Conn& conn, const std::string& id) {
    // The two-key form: a key space of its own, apart from the schema's lock.
    // Two ids whose hashes meet only make one of them look taken.
    bool locked = false;
    auto r = runOn(conn, {"SELECT CASE WHEN pg_try_advisory_lock(CAST(? AS integer), hashtext(CAST(? AS text))) "
                          "THEN 1 ELSE 0 END",
                          {SqlArg::of(kInstanceLockClass), SqlArg::of(id)}, Mode::Rows, [&](const Row& row) -> Status {
                              locked = intCol(row, 0) == 1;
                              return {};
                          }});
    if (!r) return fail(r.error());
    return locked;
}

Status announceProcessNow(Conn& conn, const std::string& from) {
    auto r = runOn(conn, {"SELECT pg_notify(CAST(? AS text), CAST(? AS text))",
                          {SqlArg::of(kProcessNowChannel), SqlArg::of(from)}, Mode::Rows});
    if (!r) return fail(r.error());
    return {};
}

Listener::Listener(std::string url, std::function<void(const std::string&)> onRequest)
    : url_(std::move(url)), onRequest_(std::move(onRequest)), wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    thread_ = std::thread([this] { loop(); });
}

Listener::~Listener() {
    stopping_.store(true);
    std::uint64_t one = 1;
    (void)!::write(wakeFd_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
}

bool Listener::waitOn(Conn& conn) {
    pollfd fds[2] = {{pq().PQsocket(conn.handle()), POLLIN, 0}, {wakeFd_.get(), POLLIN, 0}};
    for (;;) {
        if (stopping_.load()) return false;
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (stopping_.load() || n < 0) return false;
        if (pq().PQconsumeInput(conn.handle()) == 0 || conn.broken()) return false;
        while (PGnotify* note = pq().PQnotifies(conn.handle())) {
            std::string payload = note->extra ? note->extra : "";
            pq().PQfreemem(note);
            onRequest_(payload);
        }
    }
}

void Listener::loop() {
    bool first = true;
    while (!stopping_.load()) {
        auto conn = openConnection(url_);
        if (conn && control(**conn, (std::string("LISTEN ") + kProcessNowChannel).c_str())) {
            // Requests made while the connection was away are lost: make up
            // for them with one.
            if (!first) onRequest_("");
            first = false;
            (void)waitOn(**conn);
            if (stopping_.load()) return;
        }
        pollfd wake{wakeFd_.get(), POLLIN, 0};
        (void)::poll(&wake, 1, 1000);
    }
}

}  // namespace quillet::db::pg
