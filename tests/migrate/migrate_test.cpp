// bin/quillet-migrate run as the operator runs it: an SQLite file made by the
// service, copied into a database on the private PostgreSQL, then read back
// through the service's own Database on PostgreSQL.
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/database.hpp"
#include "db/schema.hpp"
#include "fixtures/postgres.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace quillet {
namespace {

// Fills an SQLite file through the service's own Database, runs the migration program on it as a
// separate process and inspects the PostgreSQL target both with plain SQL and through the service
// again. The fixture gives each test a file path and a fresh database; describe turns what the
// service reads into text, so a faithful copy is one where both texts are equal. The refusal tests
// use targetRows to show what a failed run left behind. Both databases are opened with this one
// secret, since passwords sealed on SQLite must still open on PostgreSQL.
const std::string kSecret = "migrate-test-secret-0123456789abcdef-0123";

struct Outcome {
    int status = -1;
    std::string out;  // standard output and error
};

// Runs the program with just these arguments and returns its exit status and output. It checks
// nothing itself, because many tests expect a failure.
Outcome migrate(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QUILLET_MIGRATE_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome r;
    r.status = test::run(argv, &r.out);
    return r;
}

// Runs SQL on the file through the sqlite3 shell, past the service, which lets tests build old or
// damaged files. Trailing newlines are cut so that the result can be compared with a PostgreSQL
// query's. A failure is recorded with EXPECT because ASSERT cannot be used in a function that
// returns a value.
std::string sqlite(const std::string& file, const std::string& command) {
    std::string out;
    EXPECT_EQ(test::run({"sqlite3", "-batch", file, command}, &out), 0) << command << "\n" << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The server is shared between tests; what keeps them apart is that they create their own
// databases on it.
test::Postgres& pg() { return test::Postgres::shared(); }

// An empty URL selects SQLite, an empty path PostgreSQL in the function below. On failure both
// record the error and return null, so the caller has to check before using the result.
std::unique_ptr<db::Database> openSQLite(const std::string& path) {
    auto d = db::Database::open(path, "", kSecret);
    EXPECT_TRUE(d) << d.error().message();
    return d ? std::move(*d) : nullptr;
}

std::unique_ptr<db::Database> openPostgres(const std::string& url) {
    auto d = db::Database::open("", url, kSecret);
    EXPECT_TRUE(d) << d.error().message();
    return d ? std::move(*d) : nullptr;
}

// The columns of the service's tables (PostgreSQL's included) declared
// with this type word.
int columnsDeclared(std::string_view typeWord) {
    int n = 0;
    // These three tables are not part of schema(), but they exist on PostgreSQL and would be
    // missing from the count if left out.
    std::vector<const db::TableDef*> tables = {&db::leaseTable(), &db::rateLimitTable(), &db::runsUnderWayTable()};
    for (const auto& t : db::schema()) tables.push_back(&t);
    for (const auto* t : tables) {
        // Compares the start of the declaration, so "integer NOT NULL" counts as "integer". The
        // comparison adds 1 or 0 to the total.
        for (const auto& c : t->columns) n += std::string_view(c.decl).substr(0, typeWord.size()) == typeWord;
    }
    return n;
}

// A missing time becomes "-", so that a null turned into some default time by the copy shows up as
// a difference.
std::string t(const std::optional<Time>& v) { return v ? formatDbTime(*v) : "-"; }
std::string t(const Time& v) { return formatDbTime(v); }

// Everything the service reads about these users, as text: two databases
// that give the same text show the same data.
std::string describe(db::Database& d, const std::vector<std::string>& emails) {
    std::string out;
    auto line = [&](const std::string& s) { out += s + "\n"; };
    for (const auto& email : emails) {
        // An error becomes a line of the text instead of a test failure. A user lost in the copy
        // therefore makes the two descriptions differ.
        auto u = d.GetUserByEmail(email);
        if (!u) {
            line(email + ": " + u.error().message());
            continue;
        }
        const std::uint64_t id = u->ID;
        line(fmt::format("user {} {} otp={} expiry={} created={} updated={} generation={}", id, u->Email, u->HashedOTP,
                         t(u->OTPExpiry), t(u->CreatedAt), t(u->UpdatedAt), *d.getSessionGeneration(email)));
        if (auto s = d.GetMailboxSettings(id)) {
            line(fmt::format("  settings {} {}:{} {} {} pass={} tls={} smtp {}:{} {} pass={} batch={} poll={} auto={} "
                             "test={} uid={} validity={} pin={} created={} updated={}",
                             s->ID, s->IMAPHost, s->IMAPPort, s->IMAPUser, s->IMAPUsername, s->IMAPPassEncrypted,
                             s->IMAPTLS, s->SMTPHost, s->SMTPPort, s->SMTPUser, s->SMTPPassEncrypted, s->BatchSize,
                             s->PollInterval, s->AutoStart, s->TestMode, s->LastProcessedUID, s->InboxUIDValidity,
                             s->IMAPCertSHA256, t(s->CreatedAt), t(s->UpdatedAt)));
        } else {
            line("  settings: " + s.error().message());
        }
        // The limit of 1000 is far above the four records per user made here, so one page holds
        // them all. If the read fails the section is left out, which again differs from a side
        // where it worked.
        if (auto a = d.getActivity(id, {}, 1000, 0)) {
            line(fmt::format("  activity total={}", a->total));
            for (const auto& e : a->records) {
                line(fmt::format("    record {} {} uid={} from={} subject={} received={} folder={} conf={} ai={} "
                                 "moved={} test={} error={} at={} corrected={}",
                                 e.ID, e.MessageID, e.UID, e.From, e.Subject, t(e.ReceivedDate), e.ClassifiedFolder,
                                 e.ConfidenceScore, e.AIResponse, e.Moved, e.TestMode, e.Error, t(e.ProcessedAt),
                                 e.CorrectedFrom));
            }
        }
        if (auto c = d.getMessageCounts(id)) {
            std::string folders;
            // Folder counts are appended in the order the service returns them, so the comparison
            // covers that order too.
            for (const auto& f : c->movedByFolder) folders += fmt::format(" {}={}", f.Folder, f.Count);
            line(fmt::format("  counts moved={} test={} failed={}{}", c->moved, c->testMode, c->failed, folders));
        }
        if (auto f = d.getFailedMessages(id)) {
            for (const auto& r : *f) {
                line(fmt::format("  retry {} {} tries={} last={}", r.UID, r.MessageID, r.Tries, t(r.LastTry)));
            }
        }
        if (auto r = d.getRetryReset(id)) line("  retry reset " + t(*r));
        if (auto rules = d.getSenderRules(id)) {
            for (const auto& r : *rules) {
                line(fmt::format("  rule {} {} -> {} created={} updated={}", r.ID, r.Sender, r.Folder, t(r.CreatedAt),
                                 t(r.UpdatedAt)));
            }
        }
        auto h = d.getMailboxHealth(id);
        line(h ? fmt::format("  health at={} sorted={} error={} error_at={}", t(h->LastRunAt), h->LastRunSorted,
                             h->LastError, t(h->LastErrorAt))
               : "  health: " + h.error().message());
    }
    return out;
}

class Migrate : public ::testing::Test {
protected:
    // Two users with what the service keeps of them: settings with both
    // passwords, records in every state, a correction, a sender rule (and
    // one deleted, so the file's counter is past its highest id), a run's
    // outcome and a pending login code.
    void fillThroughTheService() {
        // Opening creates the file with the service's current schema. The object is destroyed on
        // return, so the file is closed before a test copies it or hands it to the program.
        auto d = openSQLite(file);
        ASSERT_TRUE(d);
        for (const char* email : {"ann@example.com", "bob@example.com"}) {
            auto u = d->CreateUser(email);
            ASSERT_TRUE(u) << u.error().message();
            db::MailboxSettings s;
            s.UserID = u->ID;
            s.IMAPHost = "imap.example.com";
            s.IMAPPort = 993;
            s.IMAPUser = email;
            // Values differ between similar fields and, where they hold the address, between the
            // users, so swapped columns or rows would show in describe.
            s.IMAPUsername = std::string("login-") + email;
            s.IMAPPassEncrypted = std::string("imap secret of ") + email;
            s.IMAPTLS = true;
            s.SMTPHost = "smtp.example.com";
            s.SMTPPort = 587;
            s.SMTPUser = email;
            s.SMTPPassEncrypted = "smtp secret";
            s.BatchSize = 25;
            s.PollInterval = 7;
            s.AutoStart = true;
            s.IMAPCertSHA256 = std::string(64, 'a');
            ASSERT_TRUE(d->SaveMailboxSettings(s));
            ASSERT_TRUE(d->updateInboxUIDValidity(u->ID, 4242));
            // One record per state: uid 1 moved, uid 2 test mode, uid 3 failed with an error and
            // no folder.
            for (std::uint32_t uid = 1; uid <= 3; ++uid) {
                db::ProcessedEmail e;
                e.UserID = u->ID;
                e.MessageID = fmt::format("<m{}@{}>", uid, email);
                e.UID = uid;
                e.From = "Shop <news@shop.example>";
                e.Subject = "Grüße, offer " + std::to_string(uid);
                // A fraction of a second and an offset other than UTC: a copy that dropped either
                // would change the time.
                e.ReceivedDate = *parseDbTime("2026-03-02 10:00:00.25+01:00");
                e.ClassifiedFolder = uid == 3 ? "" : "eCommerce";
                e.ConfidenceScore = 80 + uid;
                e.AIResponse = "{\"category\":\"eCommerce\"}";
                e.Moved = uid == 1;
                e.TestMode = uid == 2;
                e.Error = uid == 3 ? "failed to move: NO" : "";
                // The record and the mailbox's last processed UID are written by one call, which
                // reports on the two separately; both have to succeed.
                auto both = d->createProcessedEmailAndUpdateUID(e, u->ID, uid);
                ASSERT_TRUE(both.record && both.uid);
            }
            auto first = d->getActivity(u->ID, {}, 10, 0);
            ASSERT_TRUE(first && !first->records.empty());
            db::ProcessedEmail fix = first->records.back();
            fix.CorrectedFrom = fix.ClassifiedFolder;
            fix.ClassifiedFolder = "Important";
            // The correction is stored as a further record, which makes four per user and eight in
            // the file.
            ASSERT_TRUE(d->recordCorrection(fix));
            ASSERT_TRUE(d->saveSenderRule(u->ID, "News@Shop.example", "Important"));
            // Rules take ids 1 and 2 for ann, 3 and 4 for bob, and 2 and 4 are deleted. The
            // highest id left is 3 while the file's counter stands at 4.
            auto gone = d->saveSenderRule(u->ID, "old@shop.example", "Spam");
            ASSERT_TRUE(gone);
            ASSERT_TRUE(d->deleteSenderRuleFor(u->ID, "old@shop.example"));
            ASSERT_TRUE(d->recordRun(u->ID, 1, "failed to log in: timeout"));
        }
        // Only bob gets a login code and only ann a new session generation, so the copy has to
        // keep these fields apart by user.
        ASSERT_TRUE(d->UpdateUserOTP("bob@example.com", "$2a$10$hashofacode", Time::now()));
        ASSERT_TRUE(d->bumpSessionGeneration("ann@example.com"));
    }

    // The rows of every table of the target, for "nothing there" and
    // "nothing changed".
    std::string targetRows(const std::string& target) {
        // Gives "table=count" pairs sorted by name, such as "processed_emails=0". The table names
        // are known only at run time, so query_to_xml runs a count for each one and xpath takes
        // the number out of its result. With no tables string_agg yields null, which arrives here
        // as empty text.
        return pg().query(target,
                          "SELECT string_agg(table_name || '=' || (xpath('/row/n/text()', query_to_xml("
                          "'SELECT count(*) AS n FROM ' || quote_ident(table_name), false, true, '')))[1]::text, ',' "
                          "ORDER BY table_name) FROM information_schema.tables WHERE table_schema = 'public'");
    }

    // Must stay ahead of file, whose initializer uses it; members are initialized in the order
    // they are declared.
    test::TempDir dir;
    std::string file = dir.file("quillet.db");
    // GoogleTest builds a new fixture object per test, so each test starts with an empty database
    // of its own.
    std::string url = pg().createDatabase();
};

TEST_F(Migrate, TheServiceOnPostgresShowsWhatItShowedOnSQLite) {
    fillThroughTheService();
    const std::vector<std::string> emails = {"ann@example.com", "bob@example.com"};
    std::string before;
    {
        // The inner scope closes the database before the file's bytes are read, so that nothing
        // the service still had to write can change them later.
        auto d = openSQLite(file);
        before = describe(*d, emails);
    }
    const std::string fileBytes = test::readFile(file);
    const std::string sealedQuery =
        "SELECT imap_pass_encrypted || '|' || smtp_pass_encrypted FROM mailbox_settings ORDER BY id";
    // Read as raw text from the table, not through the service, since the aim is to compare the
    // sealed form itself.
    const std::string sealed = sqlite(file, sealedQuery);

    Outcome r = migrate({file, url});
    ASSERT_EQ(r.status, 0) << r.out;
    // Two users with three messages and one correction each make 8 rows, so the next id is 9.
    EXPECT_NE(r.out.find("processed_emails   8 rows, next id 9"), std::string::npos) << r.out;
    // Two rules remain, with highest id 3, but the next id is 5 because the deleted rule 4 counts
    // as used.
    EXPECT_NE(r.out.find("sender_rules       2 rows, next id 5"), std::string::npos) << r.out;
    for (const char* table : {"mailbox_leases", "rate_limit_hits"}) {
        // The name is padded to 18 characters to match the program's columns: "mailbox_leases" has
        // 14 and gets four spaces before the separating one.
        EXPECT_NE(r.out.find(fmt::format("{:<18} not copied (PostgreSQL only: rows of running instances)", table)),
                  std::string::npos)
            << r.out;
    }
    EXPECT_EQ(test::readFile(file), fileBytes) << "the SQLite file is only read";

    // Every column in the type of its kind.
    EXPECT_EQ(pg().query(url, "SELECT data_type, count(*) FROM information_schema.columns WHERE table_schema = "
                              "'public' GROUP BY 1 ORDER BY 1"),
              "bigint|" + std::to_string(columnsDeclared("integer")) + "\nboolean|" +
                  std::to_string(columnsDeclared("numeric")) + "\ntext|" + std::to_string(columnsDeclared("text")) +
                  "\ntimestamp with time zone|" + std::to_string(columnsDeclared("datetime")));
    EXPECT_EQ(pg().query(url, "SELECT pg_typeof(processed_at), pg_typeof(moved), pg_typeof(uid) FROM processed_emails "
                              "LIMIT 1"),
              "timestamp with time zone|boolean|bigint");

    auto d = openPostgres(url);
    ASSERT_TRUE(d);
    // Equal text here means that ids, times, flags and passwords read the same through the service
    // on either database.
    EXPECT_EQ(describe(*d, emails), before);
    // Sealed once, on SQLite: the same texts, not sealed again.
    EXPECT_EQ(pg().query(url, sealedQuery), sealed);

    // New rows get fresh ids: past the highest copied, and past a deleted
    // rule's id too, as AUTOINCREMENT would have it.
    auto carol = d->CreateUser("carol@example.com");
    ASSERT_TRUE(carol) << carol.error().message();
    EXPECT_EQ(carol->ID, 3u);
    db::ProcessedEmail e;
    e.UserID = carol->ID;
    e.MessageID = "<new@x>";
    e.ClassifiedFolder = "Spam";
    ASSERT_TRUE(d->CreateProcessedEmail(e));
    // The call writes the new id back into e. An id sequence not moved past the copied rows would
    // collide with an existing key here.
    EXPECT_EQ(e.ID, 9u);
    auto rule = d->saveSenderRule(carol->ID, "a@b.example", "Spam");
    ASSERT_TRUE(rule) << rule.error().message();
    // Taking the highest id plus one would give 4 and reuse the id of a deleted rule.
    EXPECT_EQ(rule->ID, 5u);
    db::MailboxSettings s;
    s.UserID = carol->ID;
    s.IMAPHost = s.IMAPUser = s.SMTPHost = s.SMTPUser = "x";
    ASSERT_TRUE(d->SaveMailboxSettings(s));
    EXPECT_EQ(s.ID, 3u);
}

// A file as an early version left it: fewer tables and columns. The copy
// takes what is there; the rest gets the defaults the schema step gives.
TEST_F(Migrate, FileOfAnEarlierVersion) {
    // User 7 has no session generation, settings lack ports, flags and poll interval, and there is
    // no rule table. The bulk insert adds 2345 records with ids 4, 7, 10 up to 7036, beside the
    // one with id 1.
    sqlite(file,
           "CREATE TABLE `users` (`id` integer PRIMARY KEY AUTOINCREMENT,`email` text NOT NULL,`hashed_otp` text,"
           "`otp_expiry` datetime,`created_at` datetime,`updated_at` datetime);"
           "INSERT INTO `users` (`id`,`email`,`hashed_otp`,`created_at`,`updated_at`) VALUES "
           "(7,'old@example.com','','2024-03-05 14:07:09.5+01:00','2024-03-05 14:07:09.5+01:00');"
           "CREATE TABLE `mailbox_settings` (`id` integer PRIMARY KEY AUTOINCREMENT,`user_id` integer NOT NULL,"
           "`imap_host` text NOT NULL,`imap_port` integer NOT NULL DEFAULT 993,`imap_user` text NOT NULL,"
           "`imap_pass_encrypted` text NOT NULL,`smtp_host` text NOT NULL,`smtp_user` text NOT NULL,"
           "`smtp_pass_encrypted` text NOT NULL,`last_processed_uid` integer);"
           "INSERT INTO `mailbox_settings` (`user_id`,`imap_host`,`imap_user`,`imap_pass_encrypted`,`smtp_host`,"
           "`smtp_user`,`smtp_pass_encrypted`,`last_processed_uid`) VALUES (7,'imap.x','u','','smtp.x','u','',12);"
           "CREATE TABLE `processed_emails` (`id` integer PRIMARY KEY AUTOINCREMENT,`user_id` integer NOT NULL,"
           "`message_id` text NOT NULL,`uid` integer NOT NULL,`from` text,`processed_at` datetime);"
           "INSERT INTO `processed_emails` (`user_id`,`message_id`,`uid`,`from`,`processed_at`) VALUES "
           "(7,'<m1@x>',12,'a@b','2024-03-05 14:07:09+00:00');"
           // More rows than the copy reads at a time, with gaps in the ids.
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2345) "
           "INSERT INTO `processed_emails` (`id`,`user_id`,`message_id`,`uid`) SELECT 1 + 3 * i, 7, '<bulk>', i FROM n;");
    // Count, sum and highest id together show rows lost, repeated or renumbered at the edge
    // between two reads.
    const std::string all = "SELECT count(*), sum(id), max(id) FROM processed_emails";
    const std::string inFile = sqlite(file, all);
    Outcome r = migrate({file, url});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("sender_rules       not in the SQLite file (created empty)"), std::string::npos) << r.out;
    // The column types keep the moment but not the +01:00 it was written with. PostgreSQL prints
    // it in the session's zone, so the expected text is put into local time.
    EXPECT_EQ(pg().query(url, "SELECT id, email, session_generation, otp_attempts, created_at FROM users"),
              "7|old@example.com|0|0|" + t(parseDbTime("2024-03-05 14:07:09.5+01:00")->local()));
    // Only the last value, 12, comes from the file; the others are defaults for columns the file
    // lacks. Booleans arrive as 1 and 0.
    EXPECT_EQ(pg().query(url, "SELECT imap_tls, smtp_port, batch_size, auto_start, test_mode, inbox_uidvalidity, "
                              "last_processed_uid FROM mailbox_settings"),
              "1|587|10|1|0|0|12");
    // Comparing the folder with '' tells an empty text from a null, for which the comparison would
    // not be true. The column name from is quoted because it is a reserved word in SQL.
    EXPECT_EQ(pg().query(url, "SELECT classified_folder = '', confidence_score, moved, \"from\" FROM processed_emails "
                              "WHERE id = 1"),
              "1|0|0|a@b");
    EXPECT_EQ(pg().query(url, all), inFile);
    auto d = openPostgres(url);
    ASSERT_TRUE(d);
    auto u = d->GetUserByEmail("old@example.com");
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->CreatedAt, *parseDbTime("2024-03-05 14:07:09.5+01:00"));
    // The 2345 bulk rows plus the one inserted before them.
    EXPECT_EQ(*d->GetTotalProcessed(7), 2346);
    // The single copied user has id 7, so the next is 8.
    EXPECT_EQ(d->CreateUser("new@example.com")->ID, 8u);
}

// A target with any row is refused before anything is done to it: not even
// its missing columns are added.
TEST_F(Migrate, NonEmptyTargetIsRefusedAndLeftAsItWas) {
    fillThroughTheService();
    struct Case {
        const char* name;
        bool serviceSchema;  // the service started on it once
        std::string sql;     // then this
        const char* tables;
    };
    // Rows count wherever they are: in a table the copy would fill, in those it does not copy, and
    // in one the service does not know. The last case has a table with most columns missing, so a
    // schema step run too early would be seen.
    const Case cases[] = {
        {"a user signed in on the new database", true, "INSERT INTO users (email) VALUES ('someone@example.com')",
         "users"},
        {"a lease left by an instance", true, "INSERT INTO mailbox_leases VALUES (1, 'host-1-ab', 0)",
         "mailbox_leases"},
        {"a table the service does not know", false, "CREATE TABLE notes (body text); INSERT INTO notes VALUES ('x')",
         "notes"},
        {"a code request counted by an instance", true,
         "INSERT INTO rate_limit_hits (name, key, expires_at) VALUES ('code_mails_per_client', '10.0.0.1', 0)",
         "rate_limit_hits"},
        {"a health row in an older schema", false,
         "CREATE TABLE mailbox_health (id bigint PRIMARY KEY, user_id bigint NOT NULL);"
         "INSERT INTO mailbox_health VALUES (1, 1)",
         "mailbox_health"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A database of its own per case; rows left by an earlier case would otherwise cause the
        // refusal.
        const std::string target = pg().createDatabase();
        if (c.serviceSchema) {
            // Opening creates the service's tables, and the returned object is destroyed at once,
            // which closes it before the program runs.
            ASSERT_TRUE(openPostgres(target));
        }
        pg().query(target, c.sql);
        // Lists table.column pairs, so an added table or column changes the text even when no row
        // does.
        const std::string catalogue = "SELECT string_agg(table_name || '.' || column_name, ',' ORDER BY table_name, "
                                      "column_name) FROM information_schema.columns WHERE table_schema = 'public'";
        const std::string columns = pg().query(target, catalogue);
        const std::string rows = targetRows(target);

        Outcome r = migrate({file, target});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(fmt::format("quillet-migrate: the target database is not empty (rows in {})", c.tables)),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(pg().query(target, catalogue), columns);
        EXPECT_EQ(targetRows(target), rows);
    }
}

// A failure in the middle of the copy: the tables before it were copied in
// the same transaction, and none of it stays.
TEST_F(Migrate, FailurePartWayLeavesTheTargetEmpty) {
    fillThroughTheService();
    struct Case {
        const char* name;
        const char* spoil;   // run on the SQLite file
        const char* message;  // in the program's output
    };
    // SQLite stores text in an integer column when it does not look like a number, so the first
    // case is possible in a real file. That one is rejected by PostgreSQL during the copy, while
    // the other two are caught by the program and reported by row and column.
    const Case cases[] = {
        {"text in an integer column, refused by PostgreSQL", "UPDATE processed_emails SET uid = 'seven' WHERE id = 5",
         "quillet-migrate: nothing was copied: failed to copy processed_emails row id 5: invalid input syntax for "
         "type bigint: \"seven\""},
        {"bytes that are not UTF-8 (PostgreSQL holds UTF-8 only)",
         "UPDATE processed_emails SET subject = CAST(X'4f6666fe72' AS TEXT) WHERE id = 6",
         "quillet-migrate: nothing was copied: processed_emails row id 6: the value of subject is not valid UTF-8, "
         "which PostgreSQL cannot hold"},
        // PostgreSQL itself would read it as the moment of the copy.
        {"a word for a time", "UPDATE processed_emails SET processed_at = 'now' WHERE id = 5",
         "quillet-migrate: nothing was copied: processed_emails row id 5: the value of processed_at is not a time, "
         "which PostgreSQL cannot hold"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir d;
        const std::string spoilt = d.file("spoilt.db");
        // Works on a copy, so that the damage done for one case is not there in the next.
        std::filesystem::copy_file(file, spoilt);
        sqlite(spoilt, c.spoil);
        const std::string target = pg().createDatabase();
        Outcome r = migrate({spoilt, target});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        const std::string rows = targetRows(target);
        // The table must be there with no rows. Without this check the next one would also pass on
        // an empty text.
        EXPECT_NE(rows.find("processed_emails=0"), std::string::npos) << rows;
        // A count has no leading zero, so a digit from 1 to 9 right after "=" means that some
        // table kept a row.
        EXPECT_FALSE(std::regex_search(rows, std::regex("=[1-9]"))) << rows;
        // And the copy can be run again once the file is mended.
        sqlite(spoilt, "UPDATE processed_emails SET uid = 3, subject = 'x', processed_at = '2024-03-05 14:07:09+00:00' "
                       "WHERE id IN (5, 6)");
        // Uses the same target again: the tables left by the failed run hold no rows, so it still
        // passes as empty.
        r = migrate({spoilt, target});
        EXPECT_EQ(r.status, 0) << r.out;
    }
}

TEST_F(Migrate, CommandLineAndInputsRefused) {
    // Creates a valid file without users, so that the cases using it fail for their other
    // argument.
    ASSERT_TRUE(openSQLite(file));
    sqlite(dir.file("other.db"), "CREATE TABLE notes (id integer PRIMARY KEY, body text)");
    sqlite(dir.file("extra.db"), "CREATE TABLE users (id integer PRIMARY KEY, email text NOT NULL, nickname text)");
    dir.write("text.db", "not a database, just text\n");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string output;
    };
    // Status 2 stands for wrong usage, an empty address included, and 1 for inputs that were tried
    // and refused. In the last case the host is a directory, which libpq takes as the place of a
    // Unix socket, and no server listens there.
    const Case cases[] = {
        {"no arguments", {}, 2, "usage: quillet-migrate SQLITE_FILE DATABASE_URL\n"},
        {"one argument", {file}, 2, "usage: quillet-migrate SQLITE_FILE DATABASE_URL\n"},
        {"three arguments", {file, url, "x"}, 2, "usage: quillet-migrate SQLITE_FILE DATABASE_URL\n"},
        {"empty address", {file, ""}, 2, "usage: quillet-migrate SQLITE_FILE DATABASE_URL\n"},
        {"no such file", {dir.file("missing.db"), url}, 1,
         "quillet-migrate: no SQLite file at \"" + dir.file("missing.db") + "\"\n"},
        {"not a database", {dir.file("text.db"), url}, 1,
         "quillet-migrate: failed to read the SQLite file: file is not a database\n"},
        {"another program's file", {dir.file("other.db"), url}, 1,
         "quillet-migrate: the SQLite file has a table this version does not know: \"notes\"\n"},
        {"a column this version would lose", {dir.file("extra.db"), url}, 1,
         "quillet-migrate: the SQLite file's table users has a column this version does not know: \"nickname\"\n"},
        {"no server there", {file, "host=" + dir.path().string() + " dbname=x password=hunter2"}, 1,
         "quillet-migrate: failed to connect to database: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome r = migrate(c.args);
        EXPECT_EQ(r.status, c.status) << r.out;
        // Searches for a part, because a failed connection is followed by the client library's own
        // words, which are not fixed here.
        EXPECT_NE(r.out.find(c.output), std::string::npos) << r.out;
        // The password in the connection string must not be repeated in the output, not even
        // inside an error message.
        EXPECT_EQ(r.out.find("hunter2"), std::string::npos) << r.out;
    }
    // SQLite by default creates a file that it is asked to open, so a mistyped path could leave an
    // empty database behind.
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing.db"))) << "no file made on the side";
    // Empty text means no tables at all: the file cases were refused before the schema was created
    // on the target.
    EXPECT_EQ(targetRows(url), "") << "nothing made on the target";
}

}  // namespace
}  // namespace quillet
