// Three real instances of the service on one private PostgreSQL and one
// private Dovecot with many mailboxes: they share the mailboxes, never
// work on one at the same time, and when one is killed (SIGKILL) in the
// middle of a cycle the others sort its mailboxes once its leases run
// out. Nothing lost, nothing doubled.
//
// Who wrote each record is known from the database connection: every
// instance names itself (application_name in its database.url) and a
// trigger notes that name, with the server's time, beside each record.
#include <signal.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/database.hpp"
#include "fake_chat.hpp"
#include "fixtures/dovecot.hpp"
#include "fixtures/postgres.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "support/wait.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kMailboxes = 24;
constexpr int kInstances = 3;
constexpr int kFirstMessages = 2;   // per mailbox, before the instances start
constexpr int kSecondMessages = 3;  // per mailbox, for the cycle in which one is killed
const std::string kSecret = "main-test-session-secret-0123456789abcdefgh";

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (!l.empty()) out.push_back(l);
    }
    return out;
}

// The Message-IDs of the messages in one Maildir folder ("" = INBOX).
std::vector<std::string> messageIDs(const fs::path& maildir, const std::string& folder) {
    std::vector<std::string> ids;
    const fs::path box = folder.empty() ? maildir : maildir / ("." + folder);
    for (const char* sub : {"cur", "new"}) {
        std::error_code ec;
        for (const auto& f : fs::directory_iterator(box / sub, ec)) {
            std::string text = test::readFile(f.path().string());
            auto at = text.find("Message-ID: ");
            if (at != std::string::npos) ids.push_back(text.substr(at + 12, text.find('\r', at) - at - 12));
        }
    }
    return ids;
}

class Instances : public ::testing::Test {
protected:
    void SetUp() override {
        dovecot.trustCa();  // inherited by the instances
        url = pg.createDatabase();
        auto db = db::Database::open("", url, kSecret);
        ASSERT_TRUE(db) << db.error().message();
        for (int i = 1; i <= kMailboxes; ++i) {
            const std::string name = fmt::format("u{}", i);
            dovecot.addUser(name, "pw");
            auto user = (*db)->CreateUser(name + "@example.test");
            ASSERT_TRUE(user) << user.error().message();
            db::MailboxSettings s;
            s.UserID = user->ID;
            s.IMAPHost = "localhost";
            s.IMAPPort = dovecot.imapsPort();
            s.IMAPUser = name;
            s.IMAPPassEncrypted = "pw";
            s.IMAPTLS = true;
            s.BatchSize = 10;
            s.AutoStart = true;
            ASSERT_TRUE((*db)->SaveMailboxSettings(s));
            userIDs[name] = user->ID;
        }
        (void)(*db)->Close();
        pg.query(url,
                 "CREATE TABLE record_writers (user_id bigint, message_id text, writer text, at timestamptz);"
                 "CREATE FUNCTION note_writer() RETURNS trigger AS $$ BEGIN "
                 "INSERT INTO record_writers VALUES (NEW.user_id, NEW.message_id, "
                 "current_setting('application_name'), clock_timestamp()); RETURN NEW; END $$ LANGUAGE plpgsql;"
                 "CREATE TRIGGER note_writer AFTER INSERT ON processed_emails FOR EACH ROW "
                 "EXECUTE FUNCTION note_writer()");
        addMessages("a", kFirstMessages);
    }

    void addMessages(const std::string& round, int perMailbox) {
        // As a delivery agent does: no doveadm round trip per mailbox.
        for (int i = 1; i <= kMailboxes; ++i) {
            for (int m = 0; m < perMailbox; ++m) {
                dovecot.drop(fmt::format("u{}", i), fmt::format("From: s{0}@example.test\r\nSubject: note {0}\r\n"
                                                                "Message-ID: <{1}-{2}-{0}@example.test>\r\n\r\nBody.\r\n",
                                                                m, round, i));
                ++total;
            }
        }
    }

    // Each instance from its own folder: the service reads the config.yaml
    // beside its executable.
    test::Process start(int n) {
        const fs::path bin = dir.path() / fmt::format("i{}", n) / "bin";
        fs::create_directories(bin);
        if (!fs::exists(bin / "quillet")) {
            std::error_code ec;
            fs::create_hard_link(QUILLET_EXE, bin / "quillet", ec);
            if (ec) fs::copy_file(QUILLET_EXE, bin / "quillet");
        }
        const std::string config = (bin / "config.yaml").string();
        std::ofstream(config) << fmt::format(
            "server:\n  host: 127.0.0.1\n  port: {}\n  session_secret: \"{}\"\n"
            "database:\n  url: \"{} application_name=i{}\"\n"
            "ai:\n  api_key: test-key\n  base_url: {}\n  prompt_file: prompts/classify.txt\n"
            "worker:\n  catch_up_batch_size: 10\n  catch_up_cooldown_seconds: 0\n  max_parallel_mailboxes: 4\n"
            "  lease_seconds: {}\n  idle: {}\n"
            "folders:\n  important: Important\n  ecommerce: eCommerce\n  notifications: Notifications\n"
            "  finance: Finance\n  social: Social\n  other: Other\n  spam: Spam\n",
            test::freePort(), kSecret, url, n, model.baseURL(), leaseSeconds, idle);
        fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
        return test::Process({"/bin/sh", "-c", "cd " + std::string(QUILLET_SOURCE_DIR) + " && exec " +
                                                   (bin / "quillet").string()},
                             {}, logOf(n));
    }
    std::string logOf(int n) const { return dir.file(fmt::format("i{}.log", n)); }
    std::string logs() const {
        std::string all;
        for (int n = 1; n <= kInstances; ++n) all += fmt::format("--- i{}\n{}", n, test::readFile(logOf(n)));
        return all;
    }

    // The id the instance logged at start.
    std::string idOf(int n) const {
        const std::string log = test::readFile(logOf(n));
        const std::string mark = "Worker: instance ";
        auto at = log.find(mark);
        if (at == std::string::npos) return "";
        at += mark.size();
        return log.substr(at, log.find('\n', at) - at);
    }

    // Every id it logged, one per start.
    std::vector<std::string> idsOf(int n) const {
        std::vector<std::string> ids;
        const std::string mark = "Worker: instance ";
        for (const auto& l : lines(test::readFile(logOf(n)))) {
            if (auto at = l.find(mark); at != std::string::npos) ids.push_back(l.substr(at + mark.size()));
        }
        return ids;
    }
    // The server's clock, in the leases' milliseconds.
    std::int64_t serverNowMs() { return std::stoll(q("SELECT CAST(extract(epoch FROM now()) * 1000 AS bigint)")); }

    std::string q(const std::string& sql) { return pg.query(url, sql); }
    int count(const std::string& sql) { return std::stoi(q(sql)); }

    // INBOX and Finance of every mailbox, straight from the Maildirs.
    struct Mail {
        int inInbox = 0;
        std::map<std::string, int> filed;  // Message-ID -> copies in Finance
    };
    Mail mail() {
        Mail m;
        const fs::path root = fs::path(dovecot.configFile()).parent_path() / "mail";
        for (int i = 1; i <= kMailboxes; ++i) {
            const fs::path maildir = root / fmt::format("u{}", i) / "Maildir";
            m.inInbox += static_cast<int>(messageIDs(maildir, "").size());
            for (const auto& id : messageIDs(maildir, "Finance")) ++m.filed[fmt::format("u{}:{}", i, id)];
        }
        return m;
    }
    bool waitForInboxesEmpty(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (mail().inInbox == 0) return true;
            std::this_thread::sleep_for(200ms);
        }
        return false;
    }

    // IMAP connections per login, as Dovecot counts them, less those of
    // instances killed (ghosts).
    std::map<std::string, int> sessions() {
        std::map<std::string, int> n;
        for (const auto& [user, pid] : connections()) {
            if (!ghosts.contains(pid)) ++n[user];
        }
        return n;
    }
    // Login and imap process of each connection ("doveadm who -1": user,
    // protocol, pid, address).
    std::vector<std::pair<std::string, std::string>> connections() {
        std::string out;
        test::run({"doveadm", "-c", dovecot.configFile(), "who", "-1"}, &out);
        std::vector<std::pair<std::string, std::string>> c;
        for (const auto& l : lines(out)) {
            std::istringstream in(l);
            std::string user, proto, pid;
            in >> user >> proto >> pid;
            if (user.size() > 1 && user[0] == 'u' && std::isdigit(static_cast<unsigned char>(user[1]))) {
                c.emplace_back(user, pid);
            }
        }
        return c;
    }
    // Before instance n is killed: the sessions of the mailboxes it holds.
    // Dovecot may keep a killed client's session on for a while (its imap
    // process has not yet seen the connection go), which no live instance has.
    void noteGhostsOf(int n) {
        std::set<std::string> held;
        for (const auto& id : lines(q("SELECT user_id FROM mailbox_leases WHERE owner = '" + idOf(n) + "'"))) {
            for (const auto& [name, uid] : userIDs) {
                if (std::to_string(uid) == id) held.insert(name);
            }
        }
        for (const auto& [user, pid] : connections()) {
            if (held.contains(user)) ghosts.insert(pid);
        }
    }
    // Every 200 ms: the checks ask Dovecot and PostgreSQL.
    static bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
        return test::waitUntil(done, limit, 200ms);
    }
    // Logins with more than one session, for a failure's message.
    std::string doubled() {
        std::string out;
        for (const auto& [u, c] : sessions()) {
            if (c > 1) out += fmt::format("{}: {} sessions\n", u, c);
        }
        return out;
    }
    // Every mailbox with exactly one session (its idle one).
    // Every mailbox's session has begun IDLE in one of the instances
    // (Dovecot counts a session from its login, before it looks at INBOX:
    // mail delivered then is in its first count and never announced).
    bool waitForIdling(const std::vector<int>& instances, std::chrono::seconds limit) {
        return waitUntil([&] {
            std::string text;
            for (int n : instances) text += test::readFile(logOf(n));
            for (int u = 1; u <= kMailboxes; ++u) {
                if (text.find(fmt::format("Worker [user {}]: idling on INBOX", u)) == std::string::npos) return false;
            }
            return true;
        }, limit);
    }

    bool waitForSessions(int mailboxes, std::chrono::seconds limit) {
        return waitUntil([&] {
            auto s = sessions();
            int total = 0;
            for (const auto& [u, c] : s) total += c;
            return static_cast<int>(s.size()) == mailboxes && total == mailboxes;
        }, limit);
    }

    // Per mailbox and round of new mail, the records of each writer form one
    // span of time, and the spans of different writers do not overlap: a
    // second instance came only after the first had gone (or died).
    void expectNoMailboxSharedAtOnce() {
        auto rows = lines(q("SELECT user_id || substr(message_id, 1, 2), writer, min(at), max(at) FROM record_writers "
                            "GROUP BY user_id, substr(message_id, 1, 2), writer ORDER BY 1, min(at)"));
        std::map<std::string, std::vector<std::vector<std::string>>> spans;
        for (const auto& r : rows) {
            std::vector<std::string> f;
            std::istringstream in(r);
            for (std::string x; std::getline(in, x, '|');) f.push_back(x);
            spans[f[0]].push_back(f);
        }
        for (const auto& [user, s] : spans) {
            for (std::size_t i = 1; i < s.size(); ++i) {
                // Text times of one zone compare in order.
                EXPECT_LT(s[i - 1][3], s[i][2]) << "mailbox " << user << ": " << s[i - 1][1] << " and " << s[i][1]
                                                << " wrote records at the same time";
            }
        }
    }

    // Every message in Finance exactly once, INBOX empty, at most one
    // record per message and none with an error.
    // The records of the last moves are written just after them.
    void waitForRecords() {
        (void)waitUntil([&] { return count("SELECT count(*) FROM processed_emails") >= total; }, 30s);
    }

    // The dead instance n's leases have all run out.
    bool waitForLeasesOver(int n, std::chrono::seconds limit) {
        return waitUntil([&] {
            return count("SELECT count(*) FROM mailbox_leases WHERE owner = '" + idOf(n) +
                         "' AND expires_at > CAST(extract(epoch FROM now()) * 1000 AS bigint)") == 0;
        }, limit);
    }

    void expectSortedOnce(int missingRecordsAllowed) {
        Mail m = mail();
        EXPECT_EQ(m.inInbox, 0);
        EXPECT_EQ(static_cast<int>(m.filed.size()), total);
        for (const auto& [id, copies] : m.filed) EXPECT_EQ(copies, 1) << id;
        EXPECT_EQ(q("SELECT count(*) FROM (SELECT 1 FROM processed_emails GROUP BY user_id, message_id "
                    "HAVING count(*) > 1) d"),
                  "0")
            << "a message recorded twice";
        EXPECT_EQ(q("SELECT count(*) FROM processed_emails WHERE COALESCE(error, '') <> '' OR moved <> TRUE"), "0")
            << q("SELECT user_id, message_id, error FROM processed_emails WHERE COALESCE(error, '') <> ''");
        const int records = count("SELECT count(*) FROM processed_emails");
        EXPECT_LE(records, total);
        EXPECT_GE(records, total - missingRecordsAllowed);
    }

    test::Postgres& pg = test::Postgres::shared();
    test::Dovecot dovecot{test::Dovecot::Options{.processLimit = 100}};
    test::FakeChat model{R"([{"delay": 0.02, "content": "{\"folder\": \"Finance\", \"score\": 90}"}])"};
    test::TempDir dir;
    std::string url;
    std::map<std::string, std::uint64_t> userIDs;
    int total = 0;
    bool idle = false;  // worker.idle of the instances
    std::set<std::string> ghosts;  // imap processes of killed instances' sessions
    int leaseSeconds = 2;  // worker.lease_seconds of the instances
};

TEST_F(Instances, ShareTheMailboxesAndTakeOverOnesThatDied) {
    std::vector<test::Process> inst;
    for (int n = 1; n <= kInstances; ++n) inst.push_back(start(n));

    // Their first cycles: every mailbox sorted once, by whichever claimed it.
    ASSERT_TRUE(waitForInboxesEmpty(60s)) << logs();
    waitForRecords();
    expectSortedOnce(0);
    expectNoMailboxSharedAtOnce();
    const auto writers = lines(q("SELECT writer, count(*) FROM record_writers GROUP BY writer ORDER BY writer"));
    EXPECT_GE(writers.size(), 2u) << "the instances share the work: " << q("SELECT writer, count(*) FROM record_writers GROUP BY writer");
    for (int n = 1; n <= kInstances; ++n) ASSERT_NE(idOf(n), "") << "i" << n;

    // New mail everywhere and a process-now request (as a click sends it to
    // the other instances); i1 is killed once it has filed some of it.
    addMessages("b", kSecondMessages);
    const int before = count("SELECT count(*) FROM record_writers WHERE writer = 'i1'");
    q("SELECT pg_notify('quillet_process_now', 'test')");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (count("SELECT count(*) FROM record_writers WHERE writer = 'i1'") < before + 2 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_GE(count("SELECT count(*) FROM record_writers WHERE writer = 'i1'"), before + 2) << logs();
    ::kill(inst[0].pid(), SIGKILL);
    EXPECT_EQ(inst[0].wait(10s), 128 + SIGKILL);
    // Held by the dead one until they run out.
    const int orphaned = count("SELECT count(*) FROM mailbox_leases WHERE owner = '" + idOf(1) +
                               "' AND expires_at > CAST(extract(epoch FROM now()) * 1000 AS bigint)");
    EXPECT_GT(orphaned, 0) << "killed in the middle of its cycle";
    const std::string orphans = q("SELECT string_agg(CAST(user_id AS text), ',') FROM mailbox_leases WHERE owner = '" +
                                  idOf(1) + "'");

    // Past the lease, the next cycle of the others takes them.
    ASSERT_TRUE(waitForLeasesOver(1, 30s));
    q("SELECT pg_notify('quillet_process_now', 'test')");
    ASSERT_TRUE(waitForInboxesEmpty(60s)) << logs();
    // A message moved by the dead instance in its last moment has its
    // intent, not yet its record: the instance that takes the mailbox
    // records it from there.
    ASSERT_TRUE(waitUntil([&] { return count("SELECT count(*) FROM move_intents") == 0; }, 30s)) << logs();
    waitForRecords();
    expectSortedOnce(0);
    expectNoMailboxSharedAtOnce();
    EXPECT_GT(count("SELECT count(*) FROM record_writers WHERE writer <> 'i1' AND message_id LIKE '<b-%' AND "
                    "user_id IN (" + orphans + ")"), 0)
        << "the dead one's mailboxes, finished by the others";
    for (int n = 2; n <= kInstances; ++n) {
        ::kill(inst[static_cast<std::size_t>(n - 1)].pid(), SIGTERM);
        EXPECT_EQ(inst[static_cast<std::size_t>(n - 1)].wait(40s), 0) << logs();
    }
    // A clean stop lets go of every lease at once.
    EXPECT_EQ(count("SELECT count(*) FROM mailbox_leases WHERE owner IN ('" + idOf(2) + "', '" + idOf(3) + "')"), 0);
}

// With idle sessions on, the instance that ran a mailbox first keeps its
// lease and idles on it: one session per mailbox over all instances, new
// mail sorted by that one alone, and the mailboxes of a killed instance
// idled on by the others once its leases run out.
TEST_F(Instances, IdleSessionsHoldTheirMailboxesOneInstanceEach) {
    idle = true;
    std::vector<test::Process> inst;
    for (int n = 1; n <= kInstances; ++n) inst.push_back(start(n));
    ASSERT_TRUE(waitForInboxesEmpty(60s)) << logs();
    // One session per mailbox at one moment: never a second instance's.
    ASSERT_TRUE(waitForSessions(kMailboxes, 30s)) << sessions().size() << "\n" << doubled() << logs();
    ASSERT_TRUE(waitForIdling({1, 2, 3}, 30s)) << logs();

    // New mail is seen by the one session and sorted without any cycle.
    addMessages("b", 1);
    ASSERT_TRUE(waitForInboxesEmpty(30s)) << logs();
    waitForRecords();
    expectSortedOnce(0);
    expectNoMailboxSharedAtOnce();

    // i1 dies with its sessions; once its leases have run out, the next
    // cycle of the others claims its mailboxes and idles on them.
    const int held = count("SELECT count(*) FROM mailbox_leases WHERE owner = '" + idOf(1) + "'");
    EXPECT_GT(held, 0) << "i1 idled on some";
    noteGhostsOf(1);
    EXPECT_EQ(static_cast<int>(ghosts.size()), held);
    ::kill(inst[0].pid(), SIGKILL);
    EXPECT_EQ(inst[0].wait(10s), 128 + SIGKILL);
    ASSERT_TRUE(waitForLeasesOver(1, 30s));
    q("SELECT pg_notify('quillet_process_now', 'test')");
    ASSERT_TRUE(waitUntil([&] { return count("SELECT count(*) FROM mailbox_leases WHERE owner = '" + idOf(1) +
                                             "'") == 0; },
                          30s))
        << logs();
    ASSERT_TRUE(waitForSessions(kMailboxes, 30s)) << sessions().size() << "\n" << doubled() << logs();
    ASSERT_TRUE(waitForIdling({2, 3}, 30s)) << logs();
    addMessages("c", 1);
    ASSERT_TRUE(waitForInboxesEmpty(30s)) << logs();
    waitForRecords();
    expectSortedOnce(0);
}

// Leases long enough to tell "at once" from "once they run out", idle
// sessions holding them, and no cycle or click to help: an instance
// killed and started again has the same id and takes its own mailboxes at
// once; killed for good, the others take its mailboxes within moments of
// its leases running out.
TEST_F(Instances, ARestartTakesItsOwnMailboxesAtOnceAndTheOthersTakeADeadOnesWhenItsLeasesRunOut) {
    idle = true;
    leaseSeconds = 10;
    std::vector<test::Process> inst;
    for (int n = 1; n <= kInstances; ++n) inst.push_back(start(n));
    ASSERT_TRUE(waitForInboxesEmpty(60s)) << logs();
    ASSERT_TRUE(waitForSessions(kMailboxes, 30s)) << sessions().size() << "\n" << doubled() << logs();
    const std::string id1 = idOf(1);
    const std::string heldBy1 = "SELECT count(*) FROM mailbox_leases WHERE owner = '" + id1 + "'";
    const std::string expiryOf1 =
        "SELECT COALESCE(max(expires_at), 0) FROM mailbox_leases WHERE owner = '" + id1 + "'";
    ASSERT_GT(count(heldBy1), 0) << "i1 idles on some";

    // Mail that comes between a run's fetch and its idle session's start
    // waits for the next cycle: new mail only once the sessions are open.
    const int held = count(heldBy1);
    auto idling = [&](int n) {
        int k = 0;
        for (const auto& l : lines(test::readFile(logOf(n)))) k += l.find("]: idling on INBOX") != std::string::npos;
        return k;
    };
    ::kill(inst[0].pid(), SIGKILL);
    EXPECT_EQ(inst[0].wait(10s), 128 + SIGKILL);
    const std::int64_t ranOut = std::stoll(q(expiryOf1));
    const int idledBefore = idling(1);
    inst[0] = start(1);
    ASSERT_TRUE(waitUntil([&] { return idling(1) >= idledBefore + held; }, 10s)) << logs();
    addMessages("b", 1);
    ASSERT_TRUE(waitForInboxesEmpty(30s)) << logs();
    EXPECT_LT(serverNowMs(), ranOut) << "sorted before the leases of its earlier life ran out";
    EXPECT_EQ(idsOf(1), (std::vector<std::string>{id1, id1})) << "the same id at both starts";
    for (int n = 2; n <= kInstances; ++n) EXPECT_NE(idOf(n), id1);
    EXPECT_EQ(count(heldBy1), held) << "idling on its own again";

    const int othersIdled = idling(2) + idling(3);
    ::kill(inst[0].pid(), SIGKILL);
    EXPECT_EQ(inst[0].wait(10s), 128 + SIGKILL);
    const std::int64_t expiry = std::stoll(q(expiryOf1));
    ASSERT_GT(count(heldBy1), 0);
    ASSERT_TRUE(waitUntil([&] { return count(heldBy1) == 0; }, 30s)) << logs();
    const std::int64_t lag = serverNowMs() - expiry;
    EXPECT_LT(lag, 3000) << "ms after the last of its leases ran out";
    ASSERT_TRUE(waitUntil([&] { return idling(2) + idling(3) >= othersIdled + held; }, 10s)) << logs();
    addMessages("c", 1);
    ASSERT_TRUE(waitForInboxesEmpty(30s)) << logs();
    ASSERT_TRUE(waitUntil([&] { return count("SELECT count(*) FROM move_intents") == 0; }, 30s)) << logs();
    waitForRecords();
    expectSortedOnce(0);
    expectNoMailboxSharedAtOnce();
}

}  // namespace
}  // namespace quillet
