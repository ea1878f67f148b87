// Leaving the service through the pages: disconnecting the mailbox,
// deleting the account and exporting one's records, on both engines, and
// the worker letting go of a disconnected mailbox against a private Dovecot.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "ai/ai.hpp"
#include "ai/classifier.hpp"
#include "db/store_fixture.hpp"
#include "fake_chat.hpp"
#include "fixtures/dovecot.hpp"
#include "fixtures/postgres.hpp"
#include "web_fixture.hpp"
#include "worker/log_capture.hpp"
#include "worker/worker.hpp"

namespace quillet::test {
namespace {

using namespace std::chrono_literals;
using db::Engine;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The database of one test, on the engine of its parameter; made before the
// fixture that opens it.
struct EngineStore {
    explicit EngineStore(Engine e)
        : engine(e), url(e == Engine::PostgreSQL ? Postgres::shared().createDatabase() : std::string()) {}
    Engine engine;
    TempDir dir;
    std::string path = dir.file("quillet.db");
    std::string url;
};

class Leaving : public ::testing::WithParamInterface<Engine>, protected EngineStore, public WebFixture {
protected:
    Leaving() : EngineStore(GetParam()), WebFixture(path, url) {}

    bool onPostgres() const { return engine == Engine::PostgreSQL; }

    // Statements in SQLite's dialect on the storage, past the Database.
    std::string sql(const std::string& statement) {
        if (!onPostgres()) return db::sqliteShell(path, statement);
        return Postgres::shared().query(url, db::pg::translate(statement).sql);
    }
    std::int64_t count(const std::string& statement) { return std::stoll(sql(statement)); }

    // Every table of the database that has a user_id column, read from the
    // engine's own catalogue rather than from the code under test.
    std::vector<std::string> tablesWithUserID() {
        std::string names =
            onPostgres() ? Postgres::shared().query(url, "SELECT table_name FROM information_schema.columns "
                                                         "WHERE column_name = 'user_id' AND table_schema = current_schema() "
                                                         "ORDER BY table_name")
                         : db::sqliteShell(path, "SELECT m.name FROM sqlite_master m, pragma_table_info(m.name) p "
                                                 "WHERE m.type = 'table' AND p.name = 'user_id' ORDER BY m.name");
        std::vector<std::string> out;
        std::size_t at = 0;
        while (at < names.size()) {
            std::size_t nl = names.find('\n', at);
            if (nl == std::string::npos) nl = names.size();
            if (nl > at) out.push_back(names.substr(at, nl - at));
            at = nl + 1;
        }
        return out;
    }

    // A row of the user in every table the service writes for a user.
    void fillEverything(std::uint64_t userID, const std::string& tag) {
        db::MailboxSettings s;
        s.UserID = userID;
        s.IMAPHost = "imap.example.test";
        s.IMAPPort = 993;
        s.IMAPUser = tag;
        s.IMAPPassEncrypted = "password-of-" + tag;
        s.AutoStart = true;
        ASSERT_TRUE(db_->SaveMailboxSettings(s));
        record(userID, tag + " subject", "Finance");
        db::MoveIntent intent;
        intent.UserID = userID;
        intent.UID = 7;
        intent.MessageID = "<intent-" + tag + "@x.test>";
        intent.Folder = "Finance";
        ASSERT_TRUE(db_->writeMoveIntent(intent));
        ASSERT_TRUE(db_->saveSenderRule(userID, "shop@" + tag + ".test", "eCommerce"));
        db::SortJob job;
        job.UserID = userID;
        job.Folder = "Archive";
        job.UIDs = "1:3";
        job.Total = 3;
        ASSERT_TRUE(db_->PrepareSortJob(job));
        ASSERT_TRUE(db_->recordRun(userID, 1, ""));
        ASSERT_TRUE(db_->beginRun(userID, "instance-under-test#0"));
        ASSERT_TRUE(db_->claimMailbox(userID, "instance-under-test#0", 60s));
        // A sign-in limit's hit under the address (rows on PostgreSQL).
        ASSERT_TRUE(db_->countRateLimitHits({{"code_mails_per_address", tag + "@example.com", 5, 3600}}, Time::now()));
    }

    db::ProcessedEmail record(std::uint64_t userID, const std::string& subject, const std::string& folder,
                              const std::string& from = "Shop <shop@x.test>") {
        db::ProcessedEmail e;
        e.UserID = userID;
        e.MessageID = fmt::format("<m{}@x.test>", ++messages_);
        e.UID = static_cast<std::uint32_t>(messages_);
        e.From = from;
        e.Subject = subject;
        e.ReceivedDate = Time::fromUnix(1700000000 + messages_, 250000000).local();
        e.ClassifiedFolder = folder;
        e.ConfidenceScore = 80;
        e.AIResponse = "looks like " + folder;
        e.Moved = true;
        EXPECT_TRUE(db_->CreateProcessedEmail(e));
        return e;
    }

    std::string encryptedPassword(std::uint64_t userID) {
        return sql(fmt::format("SELECT imap_pass_encrypted FROM mailbox_settings WHERE user_id = {}", userID));
    }

    int messages_ = 0;
};

TEST_P(Leaving, DisconnectDeletesTheSettingsAndTheirPasswordAndKeepsTheRecordsAsChosen) {
    struct Case {
        const char* name;
        bool deleteRecords;
    };
    for (const Case c : {Case{"records kept", false}, Case{"records deleted", true}}) {
        SCOPED_TRACE(c.name);
        const std::string login = c.deleteRecords ? "dee" : "kay";
        Browser b = signIn(login + "@example.com");
        const std::uint64_t id = user(login + "@example.com").ID;
        fillEverything(id, login);
        const std::string sealed = encryptedPassword(id);
        ASSERT_GT(sealed.size(), 20u);

        // Asking first: the page deletes nothing.
        auto ask = get("/settings/disconnect", &b);
        EXPECT_EQ(ask.status, 200);
        EXPECT_TRUE(contains(ask.body, "delete_records"));
        EXPECT_EQ(count(fmt::format("SELECT count(*) FROM mailbox_settings WHERE user_id = {}", id)), 1);

        Form f;
        if (c.deleteRecords) f.add("delete_records", "on");
        auto done = postForm("/settings/disconnect", f, &b);
        EXPECT_EQ(done.status, 200) << done.body;
        EXPECT_TRUE(contains(done.body, "Mailbox disconnected"));

        EXPECT_EQ(count(fmt::format("SELECT count(*) FROM mailbox_settings WHERE user_id = {}", id)), 0);
        EXPECT_EQ(count(fmt::format("SELECT count(*) FROM mailbox_health WHERE user_id = {}", id)), 0);
        EXPECT_EQ(count(fmt::format("SELECT count(*) FROM move_intents WHERE user_id = {}", id)), 0);
        EXPECT_EQ(count(fmt::format("SELECT count(*) FROM sort_jobs WHERE user_id = {}", id)), 0);
        EXPECT_EQ(count(fmt::format("SELECT count(*) FROM runs_under_way WHERE user_id = {}", id)), 0);
        const std::int64_t kept = c.deleteRecords ? 0 : 1;
        EXPECT_EQ(count(fmt::format("SELECT count(*) FROM processed_emails WHERE user_id = {}", id)), kept);
        EXPECT_EQ(count(fmt::format("SELECT count(*) FROM message_states WHERE user_id = {}", id)), kept);
        // The rules are the user's own, not the mailbox's.
        EXPECT_EQ(count(fmt::format("SELECT count(*) FROM sender_rules WHERE user_id = {}", id)), 1);
        if (!onPostgres()) {
            // Not only unlinked: the freed space of the file holds no copy.
            EXPECT_FALSE(contains(fileBytes(path), sealed)) << "the encrypted password stays in the file";
        }
        // Still signed in, and the settings page offers a new connection.
        auto settings = get("/settings", &b);
        EXPECT_EQ(settings.status, 200);
        EXPECT_FALSE(contains(settings.body, "A password is stored"));
    }
}

TEST_P(Leaving, AccountDeletionLeavesNoRowOfTheUserAndEndsItsSessions) {
    Browser ann = signIn("ann@example.com");
    Browser annElsewhere = signIn("ann@example.com");
    Browser bob = signIn("bob@example.com");
    const std::uint64_t annID = user("ann@example.com").ID, bobID = user("bob@example.com").ID;
    fillEverything(annID, "ann");
    fillEverything(bobID, "bob");
    const std::string sealed = encryptedPassword(annID);
    const std::vector<std::string> tables = tablesWithUserID();
    ASSERT_GE(tables.size(), 7u);

    // A wrong address, or none, deletes nothing.
    for (const char* typed : {"", "bob@example.com", "ann@example.co"}) {
        auto refused = postForm("/account/delete", Form().add("confirm_email", typed), &ann);
        EXPECT_EQ(refused.status, 200);
        EXPECT_TRUE(contains(refused.body, "Type your address")) << typed;
    }
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM users WHERE id = {}", annID)), 1);

    http::Response done;
    std::string logged;
    {
        FdCapture out(1), err(2);
        done = postForm("/account/delete", Form().add("confirm_email", " Ann@Example.com "), &ann);
        logged = out.text() + err.text();
    }
    EXPECT_EQ(done.status, 200) << done.body;
    EXPECT_TRUE(contains(done.body, "Account deleted"));
    EXPECT_TRUE(contains(logged, fmt::format("Account [user {}]: deleted", annID))) << logged;
    EXPECT_FALSE(contains(logged, "ann@example.com")) << logged;

    for (const std::string& t : tables) {
        SCOPED_TRACE(t);
        EXPECT_EQ(count(fmt::format("SELECT count(*) FROM `{}` WHERE user_id = {}", t, annID)), 0);
        EXPECT_GT(count(fmt::format("SELECT count(*) FROM `{}` WHERE user_id = {}", t, bobID)), 0);
    }
    EXPECT_EQ(count("SELECT count(*) FROM users WHERE email = 'ann@example.com'"), 0);
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM users WHERE id = {}", annID)), 0);
    if (onPostgres()) {
        // The sign-in limits' hits under the address go too; bob's stay.
        ASSERT_GT(count("SELECT count(*) FROM rate_limit_hits WHERE `key` = 'bob@example.com'"), 0);
        EXPECT_EQ(count("SELECT count(*) FROM rate_limit_hits WHERE `key` = 'ann@example.com'"), 0);
    } else {
        const std::string bytes = fileBytes(path);
        EXPECT_FALSE(contains(bytes, "ann@example.com"));
        EXPECT_FALSE(contains(bytes, sealed));
        EXPECT_TRUE(contains(bytes, "bob@example.com"));
    }

    // Every session of the account ends, that of another browser too, and
    // signing up again with the address makes none of them valid again.
    for (Browser* b : {&ann, &annElsewhere}) {
        auto page = get("/dashboard", b);
        EXPECT_EQ(page.status, 303);
        EXPECT_EQ(page.headers.get("Location").value_or(""), "/login");
    }
    const std::string oldCookie = annElsewhere.cookie;
    signIn("ann@example.com");
    Browser stale;
    stale.cookie = oldCookie;
    EXPECT_EQ(get("/dashboard", &stale).status, 303);
    EXPECT_EQ(get("/dashboard", &bob).status, 200);
}

// A small RFC 4180 reader: quoted fields with doubled quotes, CRLF rows.
std::vector<std::vector<std::string>> parseCSV(const std::string& text) {
    std::vector<std::vector<std::string>> rows(1);
    std::string cell;
    bool quoted = false, inQuotes = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inQuotes) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                cell += '"';
                ++i;
            } else if (c == '"') {
                inQuotes = false;
            } else {
                cell += c;
            }
        } else if (c == '"') {
            inQuotes = quoted = true;
        } else if (c == ',') {
            rows.back().push_back(std::exchange(cell, {}));
            quoted = false;
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            rows.back().push_back(std::exchange(cell, {}));
            rows.emplace_back();
            quoted = false;
            ++i;
        } else {
            cell += c;
        }
    }
    if (!cell.empty() || quoted) rows.back().push_back(cell);
    if (rows.back().empty()) rows.pop_back();
    return rows;
}

// A spreadsheet shows a guarded cell without its leading apostrophe.
std::string unguarded(const std::string& cell) {
    if (cell.size() >= 2 && cell[0] == '\'' && std::string_view("=+-@\t\r").find(cell[1]) != std::string_view::npos) {
        return cell.substr(1);
    }
    return cell;
}

TEST_P(Leaving, ExportRoundTripsEveryRecordOfTheUserAndNoOtherUsers) {
    Browser ann = signIn("ann@example.com");
    signIn("bob@example.com");
    const std::uint64_t annID = user("ann@example.com").ID, bobID = user("bob@example.com").ID;
    std::vector<db::ProcessedEmail> mine;
    for (const char* subject : {"Invoice, March \"final\"", "two\nlines\r\nand more", "Grüße aus Köln — 日本語",
                                "=HYPERLINK(\"http://evil.test\",\"x\")", "+1 offer", "-2 days", "@channel", ""}) {
        mine.push_back(record(annID, subject, "Finance", "\"Doe, Jane\" <jane@x.test>"));
    }
    record(bobID, "bob's private subject", "Important", "bob-friend@y.test");
    db::MailboxSettings settings;
    settings.UserID = annID;
    settings.IMAPHost = "imap.example.test";
    settings.IMAPPort = 993;
    settings.IMAPUser = "ann";
    settings.IMAPPassEncrypted = "ann-imap-password";
    ASSERT_TRUE(db_->SaveMailboxSettings(settings));

    auto csv = get("/export.csv", &ann);
    auto json = get("/export.json", &ann);
    for (const auto* w : {&csv, &json}) {
        EXPECT_EQ(w->status, 200);
        EXPECT_TRUE(contains(w->headers.get("Content-Disposition").value_or(""), "attachment"));
        EXPECT_EQ(w->headers.get("Cache-Control").value_or(""), "no-store");
        EXPECT_FALSE(contains(w->body, "bob")) << "another user's data";
        EXPECT_FALSE(contains(w->body, "ann-imap-password"));
    }
    EXPECT_TRUE(contains(csv.headers.get("Content-Type").value_or(""), "text/csv"));
    EXPECT_TRUE(contains(json.headers.get("Content-Type").value_or(""), "application/json"));

    auto rows = parseCSV(csv.body);
    ASSERT_EQ(rows.size(), mine.size() + 1);
    const std::vector<std::string>& head = rows[0];
    auto col = [&](const char* name) {
        return static_cast<std::size_t>(std::find(head.begin(), head.end(), name) - head.begin());
    };
    auto parsed = nlohmann::json::parse(json.body);
    ASSERT_EQ(parsed.size(), mine.size());
    for (std::size_t i = 0; i < mine.size(); ++i) {
        const db::ProcessedEmail& e = mine[i];
        SCOPED_TRACE(e.Subject);
        const std::vector<std::string>& row = rows[i + 1];
        ASSERT_EQ(row.size(), head.size());
        EXPECT_EQ(row[col("id")], std::to_string(e.ID));
        EXPECT_EQ(unguarded(row[col("subject")]), e.Subject);
        EXPECT_EQ(row[col("from")], e.From);
        EXPECT_EQ(row[col("message_id")], e.MessageID);
        EXPECT_EQ(row[col("uid")], std::to_string(e.UID));
        EXPECT_EQ(row[col("classified_folder")], "Finance");
        EXPECT_EQ(row[col("moved")], "true");
        EXPECT_EQ(row[col("received_date")], formatDbTime(e.ReceivedDate));
        EXPECT_EQ(row[col("processed_at")], formatDbTime(e.ProcessedAt));
        // No cell a spreadsheet would take for a formula.
        for (const std::string& cell : row) {
            EXPECT_TRUE(cell.empty() || std::string_view("=+@").find(cell[0]) == std::string_view::npos) << cell;
        }

        const auto& j = parsed[i];
        EXPECT_EQ(j["id"].get<std::uint64_t>(), e.ID);
        EXPECT_EQ(j["subject"].get<std::string>(), e.Subject);  // exact: JSON needs no guard
        EXPECT_EQ(j["from"].get<std::string>(), e.From);
        EXPECT_EQ(j["message_id"].get<std::string>(), e.MessageID);
        EXPECT_EQ(j["uid"].get<std::uint32_t>(), e.UID);
        EXPECT_EQ(j["confidence_score"].get<std::int64_t>(), 80);
        EXPECT_EQ(j["moved"].get<bool>(), true);
        EXPECT_EQ(j["received_date"].get<std::string>(), formatDbTime(e.ReceivedDate));
        EXPECT_FALSE(j.contains("imap_pass_encrypted"));
    }

    // Signed out: the sign-in page, no records.
    Browser nobody;
    auto out = get("/export.json", &nobody);
    EXPECT_EQ(out.status, 303);
    EXPECT_EQ(out.headers.get("Location").value_or(""), "/login");
}

INSTANTIATE_TEST_SUITE_P(Engines, Leaving, db::kEngines, db::engineName);

// The worker with a real mailbox: a disconnect ends the idle session and
// stops a run in the middle of a message.
class LeavingWorker : public WebFixture {
protected:
    LeavingWorker() : LeavingWorker(std::string()) {}
    // On PostgreSQL when url is set.
    explicit LeavingWorker(const std::string& url) : WebFixture("", url), url_(url) {
        dovecot_.trustCa();
        api_ = ai::NewDeepSeekAPI({.apiKey = "test-key",
                                   .model = "deepseek-chat",
                                   .maxTokens = 100,
                                   .temperature = 0.1,
                                   .baseURL = chat_.baseURL()});
        auto c = ai::NewClassifier(api_, dir_.write("prompt.txt", "Sender: {sender}\nSubject: {subject}\n{body}"));
        if (!c) throw std::runtime_error(c.error().message());
        classifier_ = std::move(*c);
        cfg_.Folders = {"Important", "eCommerce", "Notifications", "Finance", "Social", "Other", "Spam"};
        cfg_.Worker.Idle = true;
        worker_ = worker::NewWorker(*db_, cfg_, *classifier_, {.instanceID = "here"});
        // The handler as start-up builds it, with the worker's callbacks.
        router_ = http::Router();
        auto h = web::NewHandler(*auth_, *db_, cfg_, *worker_);
        if (!h) throw std::runtime_error(h.error().message());
        handler_ = std::move(*h);
        handler_->RegisterRoutes(router_);
        router_.use(web::authMiddleware(*auth_));
        router_.use(web::securityMiddleware(*auth_, cfg_));
    }
    ~LeavingWorker() override { worker_->Stop(); }

    std::uint64_t addMailbox(const std::string& login) {
        dovecot_.addUser(login, "pw-" + login);
        browser_ = signIn(login + "@example.test");
        db::MailboxSettings s;
        s.UserID = user(login + "@example.test").ID;
        s.IMAPHost = "localhost";
        s.IMAPPort = dovecot_.imapsPort();
        s.IMAPTLS = true;
        s.IMAPUser = login;
        s.IMAPPassEncrypted = "pw-" + login;
        s.AutoStart = true;
        if (auto st = db_->SaveMailboxSettings(s); !st) throw std::runtime_error(st.error().message());
        return s.UserID;
    }

    void deliver(const std::string& login, const std::string& subject) {
        ++sent_;
        dovecot_.append(login, fmt::format("From: shop@x.test\r\nTo: {}@example.test\r\nSubject: {}\r\n"
                                           "Message-ID: <m{}@example.test>\r\n\r\nBody.\r\n",
                                           login, subject, sent_));
    }

    template <class F>
    bool eventually(F&& done, std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // Read through the service's own connections while the worker writes.
    std::size_t records(std::uint64_t userID) {
        auto all = db_->getAllProcessedEmails(userID);
        return all ? all->size() : 0;
    }
    // Straight from the file, once the worker has stopped.
    std::int64_t rows(const std::string& table, std::uint64_t userID) {
        return std::stoll(db::sqliteShell(dir_.file("quillet.db"),
                                          fmt::format("SELECT count(*) FROM {} WHERE user_id = {}", table, userID)));
    }

    const std::string url_;  // empty: SQLite
    Dovecot dovecot_;
    FakeChat chat_{R"([{"match": "tag-slow-", "delay": 1.5, "content": "{\"folder\": \"Finance\", \"score\": 90, \"context\": \"Bills.\"}"},
                      {"match": "tag-", "content": "{\"folder\": \"Finance\", \"score\": 90, \"context\": \"Bills.\"}"}])"};
    std::shared_ptr<ai::DeepSeekAPI> api_;
    std::unique_ptr<ai::Classifier> classifier_;
    std::unique_ptr<worker::Worker> worker_;
    Browser browser_;
    int sent_ = 0;
};

TEST_F(LeavingWorker, ADisconnectEndsTheIdleSessionAndNoRunFollows) {
    const std::uint64_t ann = addMailbox("ann");
    deliver("ann", "tag-first");
    worker_->Start();
    ASSERT_TRUE(eventually([&] { return records(ann) == 1 && worker_->idling() == 1; }));

    auto done = postForm("/settings/disconnect", Form(), &browser_);
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_TRUE(eventually([&] { return worker_->idling() == 0; })) << "the idle session stays";

    // New mail, and a cycle asked for: nothing of the mailbox is touched.
    const auto before = worker_->cycleTimes().lastCycleSteady;
    deliver("ann", "tag-second");
    worker_->ProcessNow();
    ASSERT_TRUE(eventually([&] { return worker_->cycleTimes().lastCycleSteady != before; }));
    worker_->Stop();
    EXPECT_EQ(dovecot_.messages("ann", "INBOX").size(), 1u);
    EXPECT_EQ(rows("processed_emails", ann), 1);  // kept, as chosen
    EXPECT_EQ(rows("mailbox_settings", ann), 0);
    EXPECT_EQ(rows("mailbox_health", ann), 0);
}

TEST_F(LeavingWorker, ARunInTheMiddleOfAMessageStopsAndWritesNothingBack) {
    const std::uint64_t ann = addMailbox("ann");
    deliver("ann", "tag-slow-invoice");
    worker_->Start();
    // The model is asked about the message and takes its time answering.
    ASSERT_TRUE(eventually([&] { return !chat_.requests().empty(); }));

    auto done = postForm("/settings/disconnect", Form().add("delete_records", "on"), &browser_);
    ASSERT_EQ(done.status, 200) << done.body;
    worker_->Stop();  // whatever the run still had to do is done now

    EXPECT_EQ(dovecot_.messages("ann", "INBOX").size(), 1u) << "moved after the disconnect";
    EXPECT_EQ(dovecot_.messages("ann", "Finance").size(), 0u);
    for (const char* table : {"mailbox_settings", "processed_emails", "message_states", "mailbox_health",
                              "move_intents", "runs_under_way"}) {
        EXPECT_EQ(rows(table, ann), 0) << table;
    }
}

// Two instances on one PostgreSQL: the one idling on the mailbox is told
// of the disconnect made through the other, ends its session and lets the
// mailbox's lease go; no lease row is left.
class LeavingOnTwoInstances : public LeavingWorker {
protected:
    LeavingOnTwoInstances() : LeavingWorker(Postgres::shared().createDatabase()) {}
};

TEST_F(LeavingOnTwoInstances, TheInstanceIdlingOnTheMailboxIsToldAndLetsItGo) {
    LogCapture log;
    const std::uint64_t ann = addMailbox("ann");
    auto holderDb = db::Database::open("", url_, kSecret);
    ASSERT_TRUE(holderDb) << holderDb.error().message();
    auto holder = worker::NewWorker(**holderDb, cfg_, *classifier_, {.instanceID = "holder"});
    holder->Start();
    ASSERT_TRUE(eventually([&] { return holder->idling() == 1; }));
    const std::string leases = fmt::format("SELECT count(*) FROM mailbox_leases WHERE user_id = {}", ann);
    ASSERT_EQ(Postgres::shared().query(url_, leases), "1");

    // This instance ("here") runs nothing of the mailbox: the holder does.
    auto done = postForm("/settings/disconnect", Form(), &browser_);
    ASSERT_EQ(done.status, 200) << done.body;
    // Both instances let go of it, this one first.
    EXPECT_TRUE(log.waitFor(fmt::format("Worker [user {}]: mailbox removed", ann), 2))
        << fmt::format("{}", fmt::join(log.lines(), "\n"));
    EXPECT_EQ(Postgres::shared().query(url_, leases), "0");
    EXPECT_TRUE(eventually([&] { return holder->idling() == 0; }));
    holder->Stop();
    EXPECT_EQ(Postgres::shared().query(url_, leases), "0");
}

}  // namespace
}  // namespace quillet::test
