/*
 * Exercises the database layer through its public calls and then reads the tables directly, so a
 * result does not rest on the layer's own reading. One fixture works on a SQLite file and covers
 * its schema, the completion of old files and failures to open. A second runs the same operations
 * on both engines, and a third covers what PostgreSQL creates or completes. Several tests open
 * more than one Database on the same storage, or start many threads, to show that limits, claims
 * and first saves hold when callers race.
 */
#include "db/database.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/store_fixture.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace quillet::db {
namespace {

// The encryption key is the first 32 bytes of the secret, so this one carries a tail beyond them.
// The test of the statement log searches its output for just those 32 bytes.
const std::string kSecret = "0123456789abcdef0123456789abcdef-and-more";

std::string sqlite(const std::string& file, const std::string& command) { return sqliteShell(file, command); }

// The passwords go in as plain text, and a successful save replaces them in the caller's record
// with the stored text. Tests that save again therefore build a new record or read one back,
// instead of reusing the saved one.
MailboxSettings settingsFor(std::uint64_t userID) {
    MailboxSettings s;
    s.UserID = userID;
    s.IMAPHost = "imap.example.com";
    s.IMAPPort = 993;
    s.IMAPUser = "user@example.com";
    s.IMAPUsername = "login";
    s.IMAPPassEncrypted = "imap-pass";
    s.IMAPTLS = true;
    s.SMTPHost = "smtp.example.com";
    s.SMTPPort = 587;
    s.SMTPUser = "smtp-user";
    s.SMTPPassEncrypted = "smtp-pass";
    s.BatchSize = 10;
    s.PollInterval = 5;
    s.AutoStart = true;
    return s;
}

// The SQLite file's own schema and open steps.
class DbTest : public ::testing::Test {
protected:
    // A failure to open is recorded here and gives a null pointer, so callers still have to assert
    // the result before they use it. Tests that expect a refusal call NewDatabase themselves to
    // see the error.
    std::unique_ptr<Database> open(const std::string& secret = kSecret) {
        auto db = NewDatabase(path, secret);
        EXPECT_TRUE(db) << db.error().message();
        return db ? std::move(*db) : nullptr;
    }

    // The order of these two members matters: path is computed from dir, and members are
    // initialised in the order they are declared.
    test::TempDir dir;
    std::string path = dir.file("quillet.db");
};

// The operations, the same on either engine.
class Storage : public StoreTest {};
// Each test written for Storage runs once per engine in kEngines. Where the engines differ on
// purpose, the test asks onPostgres().
INSTANTIATE_TEST_SUITE_P(Engines, Storage, kEngines, engineName);

// The declarations as they stand in the data model, written out by hand.
const char* const kExpectedSchema =
    "CREATE TABLE `users` (`id` integer PRIMARY KEY AUTOINCREMENT,`email` text NOT NULL,`hashed_otp` text,"
    "`otp_expiry` datetime,`created_at` datetime,`updated_at` datetime,`deleted_at` datetime,"
    "`session_generation` integer NOT NULL DEFAULT 0,`otp_attempts` integer NOT NULL DEFAULT 0,`session_key` text);\n"
    "CREATE TABLE sqlite_sequence(name,seq);\n"
    "CREATE UNIQUE INDEX `idx_users_email` ON `users`(`email`);\n"
    "CREATE INDEX `idx_users_deleted_at` ON `users`(`deleted_at`);\n"
    "CREATE TABLE `mailbox_settings` (`id` integer PRIMARY KEY AUTOINCREMENT,`user_id` integer NOT NULL,"
    "`imap_host` text NOT NULL,`imap_port` integer NOT NULL DEFAULT 993,`imap_user` text NOT NULL,"
    "`imap_username` text,`imap_pass_encrypted` text NOT NULL,`imap_tls` numeric DEFAULT true,"
    "`smtp_host` text NOT NULL,`smtp_port` integer NOT NULL DEFAULT 587,`smtp_user` text NOT NULL,"
    "`smtp_pass_encrypted` text NOT NULL,`batch_size` integer DEFAULT 10,`poll_interval` integer DEFAULT 5,"
    "`auto_start` numeric DEFAULT true,`test_mode` numeric DEFAULT false,`last_processed_uid` integer,"
    "`created_at` datetime,`updated_at` datetime,`deleted_at` datetime,`imap_cert_sha256` text,"
    "`inbox_uidvalidity` integer DEFAULT 0);\n"
    "CREATE UNIQUE INDEX `idx_mailbox_settings_user_id` ON `mailbox_settings`(`user_id`);\n"
    "CREATE INDEX `idx_mailbox_settings_deleted_at` ON `mailbox_settings`(`deleted_at`);\n"
    "CREATE TABLE `processed_emails` (`id` integer PRIMARY KEY AUTOINCREMENT,`user_id` integer NOT NULL,"
    "`message_id` text NOT NULL,`uid` integer NOT NULL,`from` text,`subject` text,`received_date` datetime,"
    "`classified_folder` text NOT NULL,`confidence_score` integer DEFAULT 0,`ai_response` text,"
    "`moved` numeric DEFAULT false,`test_mode` numeric DEFAULT false,`error` text,`processed_at` datetime,"
    "`corrected_from` text,`error_kind` text,`ai_fingerprint` text,`retry_at` datetime,`sender_name` text,"
    "CONSTRAINT `fk_processed_emails_user` FOREIGN KEY (`user_id`) REFERENCES `users`(`id`));\n"
    "CREATE INDEX `idx_processed_emails_user_id` ON `processed_emails`(`user_id`);\n"
    "CREATE INDEX `idx_processed_emails_message_id` ON `processed_emails`(`message_id`);\n"
    "CREATE INDEX `idx_processed_emails_user_id_classified_folder` ON `processed_emails`(`user_id`,`classified_folder`);\n"
    "CREATE INDEX `idx_processed_emails_user_id_processed_at` ON `processed_emails`(`user_id`,`processed_at` DESC);\n"
    "CREATE TABLE `sender_rules` (`id` integer PRIMARY KEY AUTOINCREMENT,`user_id` integer NOT NULL,"
    "`sender` text NOT NULL,`folder` text NOT NULL,`created_at` datetime,`updated_at` datetime,"
    "`deleted_at` datetime);\n"
    "CREATE UNIQUE INDEX `idx_sender_rules_user_id_sender` ON `sender_rules`(`user_id`,`sender`);\n"
    "CREATE TABLE `mailbox_health` (`id` integer PRIMARY KEY AUTOINCREMENT,`user_id` integer NOT NULL,"
    "`last_run_at` datetime,`last_run_sorted` integer DEFAULT 0,`last_error` text,`last_error_at` datetime,"
    "`retry_reset_at` datetime,`last_error_kind` text,`trouble_since` datetime,`owner_told_at` datetime,"
    "`owner_told_kind` text);\n"
    "CREATE UNIQUE INDEX `idx_mailbox_health_user_id` ON `mailbox_health`(`user_id`);\n"
    "CREATE TABLE `installation` (`id` integer PRIMARY KEY AUTOINCREMENT,`name` text NOT NULL,`value` text);\n"
    "CREATE UNIQUE INDEX `idx_installation_name` ON `installation`(`name`);\n"
    "CREATE TABLE `move_intents` (`id` integer PRIMARY KEY AUTOINCREMENT,`user_id` integer NOT NULL,"
    "`uid_validity` integer DEFAULT 0,`uid` integer NOT NULL,`message_id` text NOT NULL,`target_folder` text NOT NULL,"
    "`confidence_score` integer DEFAULT 0,`ai_response` text,`from` text,`subject` text,`received_date` datetime,"
    "`created_at` datetime);\n"
    "CREATE INDEX `idx_move_intents_user_id` ON `move_intents`(`user_id`);\n"
    "CREATE TABLE `message_states` (`id` integer PRIMARY KEY AUTOINCREMENT,`user_id` integer NOT NULL,"
    "`message_key` text NOT NULL,`message_id` text,`uid_validity` integer DEFAULT 0,`uid` integer DEFAULT 0,"
    "`state` text NOT NULL,`folder` text,`filed_by` text,`tries` integer DEFAULT 0,`record_id` integer DEFAULT 0,"
    "`updated_at` datetime);\n"
    "CREATE UNIQUE INDEX `idx_message_states_user_id_message_key` ON `message_states`(`user_id`,`message_key`);\n"
    "CREATE INDEX `idx_message_states_user_id_state` ON `message_states`(`user_id`,`state`);\n"
    "CREATE TABLE `sort_jobs` (`id` integer PRIMARY KEY AUTOINCREMENT,`user_id` integer NOT NULL,"
    "`folder` text NOT NULL,`since_day` text,`uid_validity` integer DEFAULT 0,`uid_set` text,`total` integer DEFAULT 0,"
    "`done` integer DEFAULT 0,`sorted` integer DEFAULT 0,`skipped` integer DEFAULT 0,`last_uid` integer DEFAULT 0,"
    "`state` text NOT NULL,`message` text,`created_at` datetime,`updated_at` datetime);\n"
    "CREATE UNIQUE INDEX `idx_sort_jobs_user_id` ON `sort_jobs`(`user_id`);\n"
    "CREATE INDEX `idx_sort_jobs_state` ON `sort_jobs`(`state`);\n"
    "CREATE TABLE `runs_under_way` (`id` integer PRIMARY KEY AUTOINCREMENT,`user_id` integer NOT NULL,"
    "`owner` text NOT NULL,`started_at` integer NOT NULL DEFAULT 0,`unclean_stops` integer NOT NULL DEFAULT 0);\n"
    "CREATE UNIQUE INDEX `idx_runs_under_way_user_id` ON `runs_under_way`(`user_id`);";

TEST_F(DbTest, FreshFileGetsTheSchemaAndReopeningChangesNothing) {
    // The Database made here is destroyed at the end of the statement, so the file is closed
    // before the shell looks at it.
    ASSERT_TRUE(open());
    EXPECT_EQ(sqlite(path, ".schema"), kExpectedSchema);
    // The mode "delete" means that a rollback journal is used and removed after each transaction,
    // so the database is a single file at rest.
    EXPECT_EQ(sqlite(path, "PRAGMA journal_mode"), "delete");
    EXPECT_EQ(sqlite(path, "SELECT \"table\", \"from\", \"to\" FROM pragma_foreign_key_list('processed_emails')"),
              "users|user_id|id");

    // The comparison covers the bytes of the whole file. A schema step that rewrote something
    // already in place, or stored a time of opening, would show up here even if the tables looked
    // the same.
    std::string before = test::readFile(path);
    auto again = open();
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->Close());
    EXPECT_EQ(test::readFile(path), before);
}

// Follows one old file through the schema step: columns and indexes are added, the foreign key is
// declared, and the rows keep their ids and the text of their times. Afterwards the file must
// behave like a new one, and a second opening must leave it untouched.
TEST_F(DbTest, OldFileIsCompletedAndKeepsItsRows) {
    // The shell writes this file before any Database has seen it. The processed_emails table lacks
    // the folder, the error and the flags for moved and test mode, so its one message can only be
    // shown as "gone", the state expected further down.
    sqlite(path,
           "CREATE TABLE `users` (`id` integer PRIMARY KEY AUTOINCREMENT,`email` text NOT NULL,`hashed_otp` text,"
           "`otp_expiry` datetime,`created_at` datetime,`updated_at` datetime);"
           "CREATE UNIQUE INDEX `idx_users_email` ON `users`(`email`);"
           "INSERT INTO `users` (`email`,`hashed_otp`,`created_at`,`updated_at`) VALUES "
           "('old@example.com','','2024-03-05 14:07:09.5+01:00','2024-03-05 14:07:09.5+01:00');"
           // No foreign key, and no NOT NULL `classified_folder`, while a row exists.
           "CREATE TABLE `processed_emails` (`id` integer PRIMARY KEY AUTOINCREMENT,`user_id` integer NOT NULL,"
           "`message_id` text NOT NULL,`uid` integer NOT NULL,`from` text,`processed_at` datetime);"
           "INSERT INTO `processed_emails` (`user_id`,`message_id`,`uid`,`from`,`processed_at`) VALUES "
           "(1,'<m1@x>',7,'a@b','2024-03-05 14:07:09+00:00');");
    auto db = open();
    ASSERT_TRUE(db);

    EXPECT_EQ(sqlite(path, "SELECT group_concat(name, ',') FROM pragma_table_info('users')"),
              "id,email,hashed_otp,otp_expiry,created_at,updated_at,deleted_at,session_generation,otp_attempts,"
              "session_key");
    // The subquery sorts the names before they are joined, since group_concat itself promises no
    // order. The list includes indexes of tables that the old file did not have at all, which
    // shows that those tables were created as well.
    EXPECT_EQ(sqlite(path, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                           "WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY name)"),
              "idx_installation_name,idx_mailbox_health_user_id,idx_mailbox_settings_deleted_at,idx_mailbox_settings_user_id,"
              "idx_message_states_user_id_message_key,idx_message_states_user_id_state,idx_move_intents_user_id,"
              "idx_processed_emails_message_id,idx_processed_emails_user_id,idx_processed_emails_user_id_classified_folder,"
              "idx_processed_emails_user_id_processed_at,idx_runs_under_way_user_id,idx_sender_rules_user_id_sender,"
              "idx_sort_jobs_state,idx_sort_jobs_user_id,"
              "idx_users_deleted_at,"
              "idx_users_email");
    // SQLite cannot add a foreign key to an existing table with ALTER TABLE, so a table without
    // one has to be built anew and its rows carried over. The next check makes sure that the row
    // survived this.
    EXPECT_EQ(sqlite(path, "SELECT \"table\", \"from\" FROM pragma_foreign_key_list('processed_emails')"),
              "users|user_id");
    // The comparison with '' prints 1 when the new column holds an empty text; a NULL would print
    // nothing. The time is compared as stored text, so a rewrite into another notation would fail
    // here.
    EXPECT_EQ(sqlite(path, "SELECT `id`, `uid`, `from`, `classified_folder` = '', `processed_at` "
                           "FROM `processed_emails`"),
              "1|7|a@b|1|2024-03-05 14:07:09+00:00");
    // The old record gives its message a state, from the record's own time.
    EXPECT_EQ(sqlite(path, "SELECT `user_id`, `message_key`, `uid`, `state`, `record_id`, `updated_at` "
                           "FROM `message_states`"),
              "1|<m1@x>|7|gone|1|2024-03-05 14:07:09+00:00");

    auto user = db->GetUserByEmail("old@example.com");
    ASSERT_TRUE(user) << user.error().message();
    EXPECT_EQ(user->CreatedAt, *parseDbTime("2024-03-05 14:07:09.5+01:00"));
    EXPECT_EQ(*db->GetTotalProcessed(1), 1);
    ProcessedEmail e;
    e.UserID = 1;
    e.MessageID = "<m2@x>";
    e.ClassifiedFolder = "Spam";
    ASSERT_TRUE(db->CreateProcessedEmail(e));
    // The next id after the old row is 2, so the completed table goes on counting where the old
    // one stopped.
    EXPECT_EQ(e.ID, 2u);
    ASSERT_TRUE(db->Close());

    // This is taken after the close and after a new record, so it shows that a completed file
    // needs no further work, not merely that nothing was written in between.
    std::string before = test::readFile(path);
    ASSERT_TRUE(open());
    EXPECT_EQ(test::readFile(path), before);
}

// A file as the version before the dashboard's indexes wrote it: it opens
// with its rows as they were, gains the two indexes, and the dashboard's
// three questions are then answered from an index without sorting.
TEST_F(DbTest, FileWithoutTheDashboardIndexesGainsThem) {
    // The older schema is cut from the expected one instead of being written out again. Everything
    // from the first dashboard index onwards falls away, which includes the tables declared after
    // it, so the opening has to create those too.
    std::string previous = kExpectedSchema;
    previous = previous.substr(0, previous.find("CREATE INDEX `idx_processed_emails_user_id_classified_folder`"));
    // sqlite_sequence is SQLite's own table. It appears by itself with the first AUTOINCREMENT
    // column, and a CREATE statement for that reserved name would be refused, so the line has to
    // go before the text is run.
    previous.replace(previous.find("CREATE TABLE sqlite_sequence(name,seq);\n"),
                     std::string("CREATE TABLE sqlite_sequence(name,seq);\n").size(), "");
    // Messages b and c share the latest time, so the question for the last processed time meets a
    // tie, and the row of user 2 is later than both and must not leak into the answers for user 1.
    sqlite(path, previous +
                     "INSERT INTO `processed_emails` (`user_id`,`message_id`,`uid`,`classified_folder`,`processed_at`) "
                     "VALUES (1,'a',1,'Spam','2024-03-05 14:07:09+00:00'),(1,'b',2,'Finance','2024-03-05 14:07:10+00:00'),"
                     "(1,'c',3,'Spam','2024-03-05 14:07:10+00:00'),(2,'d',4,'Other','2024-03-06 09:00:00+00:00');");
    const std::string rows = sqlite(path, "SELECT * FROM `processed_emails` ORDER BY `id`");
    auto db = open();
    ASSERT_TRUE(db);
    EXPECT_EQ(sqlite(path, ".schema"), kExpectedSchema);
    EXPECT_EQ(sqlite(path, "SELECT * FROM `processed_emails` ORDER BY `id`"), rows);
    auto counts = db->GetFolderCounts(1);
    ASSERT_TRUE(counts);
    // The map takes the order of the rows out of the comparison, as the call is tested here for
    // its numbers and not for its order.
    std::map<std::string, std::int64_t> byFolder;
    for (const auto& c : *counts) byFolder[c.Folder] = c.Count;
    EXPECT_EQ(byFolder, (std::map<std::string, std::int64_t>{{"Finance", 1}, {"Spam", 2}}));
    EXPECT_EQ(*db->GetTotalProcessed(1), 3);
    auto last = db->GetLastProcessedTime(1);
    // Two levels are checked: the result says whether the query worked, and the optional inside
    // says whether there was any record. That is why the time itself is reached with two stars.
    ASSERT_TRUE(last && *last);
    EXPECT_EQ(formatDbTime(**last), "2024-03-05 14:07:10+00:00");

    struct Plan { std::string query, index; };
    const Plan plans[] = {
        {"SELECT `classified_folder` AS `folder`, count(*) AS `count` FROM `processed_emails` "
         "WHERE `user_id` = 1 GROUP BY `classified_folder`",
         "idx_processed_emails_user_id_classified_folder"},
        // Any of the indexes that lead with user_id answers the count.
        {"SELECT count(*) FROM `processed_emails` WHERE `user_id` = 1", "idx_processed_emails_user_id"},
        {"SELECT `processed_at` FROM `processed_emails` WHERE `user_id` = 1 "
         "ORDER BY `processed_at` DESC, `id` LIMIT 1",
         "idx_processed_emails_user_id_processed_at"},
    };
    // Three phrases in SQLite's plan decide this. "COVERING INDEX" says that the table itself is
    // not read, "(user_id=?)" says that the index is searched and not scanned from end to end, and
    // "TEMP B-TREE" would mean that rows were sorted or grouped in a temporary structure. The
    // count may use any index whose name starts with the given text, since the search stops at
    // that prefix.
    for (const auto& p : plans) {
        std::string plan = sqlite(path, "EXPLAIN QUERY PLAN " + p.query);
        EXPECT_NE(plan.find("USING COVERING INDEX " + p.index), std::string::npos) << plan;
        EXPECT_NE(plan.find("(user_id=?)"), std::string::npos) << plan;
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    }

    ASSERT_TRUE(db->Close());
    std::string before = test::readFile(path);
    ASSERT_TRUE(open());
    EXPECT_EQ(test::readFile(path), before);
}

TEST_F(DbTest, OpenFailures) {
    struct Row { std::string name, path, secret, prefix; };
    // A page full of one letter has no SQLite header, so the file can be opened by the system but
    // is rejected when its content is read.
    std::string garbage = dir.write("garbage.db", std::string(4096, 'g'));
    // A view in the way of a table: the schema step fails and creates nothing.
    std::string blocked = dir.file("blocked.db");
    sqlite(blocked, "CREATE VIEW `mailbox_settings` AS SELECT 1");
    // The rows follow the stages of opening: reaching the file, reading it, and bringing its
    // schema up to date. The short secret is stopped before all of them, and its message gives the
    // length, 20, without the text.
    const Row rows[] = {
        {"missing directory", dir.file("nowhere/quillet.db"), kSecret, "failed to connect to database: "},
        {"not a database", garbage, kSecret, "failed to connect to database: file is not a database"},
        {"view in the way", blocked, kSecret, "failed to migrate database: "},
        {"short secret", path, "only-20-bytes-secret", "session secret must be at least 32 bytes (got 20)"},
    };
    for (const auto& r : rows) {
        // The failures are logged to standard output, which is collected here. The capture ends
        // before the first ASSERT, because an early return with the capture still on would swallow
        // the output of later tests.
        testing::internal::CaptureStdout();
        auto db = NewDatabase(r.path, r.secret);
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_FALSE(db) << r.name;
        EXPECT_TRUE(db.error().message().starts_with(r.prefix)) << r.name << ": " << db.error().message();
        if (r.name == "missing directory") {
            EXPECT_NE(db.error().cause(), nullptr);
            EXPECT_NE(out.find("failed to initialize database, got error "), std::string::npos) << out;
            EXPECT_FALSE(std::filesystem::exists(dir.file("nowhere")));
        }
        if (r.name == "view in the way") {
            // The shell lists views along with tables, so a single name means that no table was
            // left behind by the failed step.
            EXPECT_EQ(sqlite(blocked, ".tables"), "mailbox_settings") << "rolled back";
        }
        if (r.name == "short secret") {
            EXPECT_FALSE(std::filesystem::exists(path)) << "refused before touching the file";
            EXPECT_EQ(out.find("only-20"), std::string::npos) << out;
        }
    }
}

// Takes one account through its life: created, found under other spellings, given a login code,
// relieved of it, and finally soft-deleted. The raw queries in between check what the rows hold
// where the calls alone would not tell, such as NULL against an empty text.
TEST_P(Storage, UsersAndLoginCodes) {
    auto db = open();
    ASSERT_TRUE(db);
    auto created = db->CreateUser("Ann@Example.com");
    ASSERT_TRUE(created) << created.error().message();
    EXPECT_NE(created->ID, 0u);
    // Putting the conditions into the query makes each one print as 1. A new user has an empty
    // code and no expiry, and both times are equal because nothing has changed the row yet.
    EXPECT_EQ(sql("SELECT `hashed_otp` IS NOT NULL AND `hashed_otp` = '', `otp_expiry` IS NULL, "
                           "`deleted_at` IS NULL, `created_at` = `updated_at` FROM `users`"),
              "1|1|1|1");

    auto dup = db->CreateUser("Ann@Example.com");
    ASSERT_FALSE(dup);
    EXPECT_TRUE(dup.error().message().starts_with("failed to create user: ")) << dup.error().message();
    // The count is still 1 after the refused insert, so the duplicate left no second row.
    EXPECT_EQ(sql("SELECT count(*) FROM `users`"), "1");

    auto found = db->GetUserByEmail("Ann@Example.com");
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->ID, created->ID);
    EXPECT_EQ(found->CreatedAt, created->CreatedAt);
    EXPECT_FALSE(found->OTPExpiry);

    // Case and the blanks around an address do not make another account;
    // the row holds the canonical form.
    for (std::string other : {"ann@example.com", " ANN@example.COM\t", "Ann@Example.com\r\n"}) {
        // The loop tries lower case, mixed case with blanks and a tab, and a trailing line end.
        // Each must lead to the id created first, or a person would get a second, empty account by
        // typing the address differently.
        auto same = db->GetUserByEmail(other);
        ASSERT_TRUE(same) << other;
        EXPECT_EQ(same->ID, created->ID) << other;
    }
    EXPECT_EQ(sql("SELECT `email` FROM `users`"), "ann@example.com");
    auto miss = db->GetUserByEmail("nobody@example.com");
    ASSERT_FALSE(miss);
    EXPECT_EQ(miss.error().message(), "user not found: record not found");
    EXPECT_TRUE(miss.error().is(ErrorKind::NotFound));

    // The expiry is read back and compared for equality below, so storing it must not round the
    // time.
    Time expiry = Time::now().addSeconds(600);
    ASSERT_TRUE(db->UpdateUserOTP("Ann@Example.com", "$2a$10$hash", expiry));
    found = db->GetUserByEmail("Ann@Example.com");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->HashedOTP, "$2a$10$hash");
    ASSERT_TRUE(found->OTPExpiry);
    EXPECT_EQ(*found->OTPExpiry, expiry);
    EXPECT_GT(found->UpdatedAt, created->UpdatedAt);

    // Storing a code for an unknown address is an error that names the address as it was given,
    // whereas clearing a code there succeeds: there is nothing to clear, which is what the caller
    // wanted.
    auto unknown = db->UpdateUserOTP("nobody@example.com", "$2a$10$hash", expiry);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "user not found: nobody@example.com");

    EXPECT_TRUE(db->ClearUserOTP("nobody@example.com"));
    ASSERT_TRUE(db->ClearUserOTP("Ann@Example.com"));
    // Clearing writes NULL, while a new user has an empty text. Reading gives an empty string for
    // both, so callers need not tell the two apart.
    EXPECT_EQ(sql("SELECT `hashed_otp` IS NULL, `otp_expiry` IS NULL FROM `users`"), "1|1");
    found = db->GetUserByEmail("Ann@Example.com");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->HashedOTP, "");
    EXPECT_FALSE(found->OTPExpiry);

    // A soft-deleted row is invisible to reads and updates.
    sql("UPDATE `users` SET `deleted_at` = '2024-01-01 00:00:00+00:00'");
    EXPECT_FALSE(db->GetUserByEmail("Ann@Example.com"));
    EXPECT_EQ(db->UpdateUserOTP("Ann@Example.com", "h", expiry).error().message(),
              "user not found: Ann@Example.com");
}

// A file from before addresses were folded may hold one address in several
// spellings, each its own row. It opens unchanged; every spelling reaches
// the oldest of those rows, and the others stay as they were.
TEST_P(Storage, AFileWithTwoSpellingsOfOneAddressKeepsWorking) {
    ASSERT_TRUE(open());  // the tables
    // The rows are inserted by SQL because CreateUser would fold the spellings into one account.
    // The address of another person comes first, so the oldest matching row is not simply the
    // first row of the table.
    sql("INSERT INTO `users` (`email`,`created_at`,`updated_at`) VALUES "
        "('bob@example.com','2024-01-01 00:00:00+00:00','2024-01-01 00:00:00+00:00'),"
        "('Alice@Corp.test','2024-01-01 00:00:00+00:00','2024-01-01 00:00:00+00:00'),"
        "('alice@corp.test','2024-01-02 00:00:00+00:00','2024-01-02 00:00:00+00:00'),"
        "(' ALICE@corp.test','2024-01-03 00:00:00+00:00','2024-01-03 00:00:00+00:00')");
    const std::string oldest = sql("SELECT `id` FROM `users` WHERE `email` = 'Alice@Corp.test'");
    auto db = open();
    ASSERT_TRUE(db);
    const Time expiry = Time::now().addSeconds(600);
    // Three of the spellings exist as rows of their own and the last, in capitals with a trailing
    // blank, does not. An exact match would send the first and third to younger rows, so the
    // oldest must win even over a row that matches letter for letter.
    for (std::string spelling : {"alice@corp.test", "Alice@Corp.test", " ALICE@corp.test", "ALICE@CORP.TEST "}) {
        SCOPED_TRACE(spelling);
        auto u = db->GetUserByEmail(spelling);
        ASSERT_TRUE(u) << u.error().message();
        EXPECT_EQ(std::to_string(u->ID), oldest);
        EXPECT_EQ(u->Email, "Alice@Corp.test");
        auto key = db->getUserKey(spelling);
        ASSERT_TRUE(key);
        EXPECT_EQ(std::to_string(key->ID), oldest);
    }
    ASSERT_TRUE(db->UpdateUserOTP("alice@corp.test", "$2a$10$hash", expiry));
    EXPECT_EQ(db->countOTPAttempt("ALICE@corp.test", "$2a$10$hash", 5), 1);
    // Only the account's row changed; the other spellings keep their rows.
    EXPECT_EQ(sql("SELECT `email`, coalesce(`hashed_otp`, ''), `otp_attempts` FROM `users` ORDER BY `id`"),
              "bob@example.com||0\nAlice@Corp.test|$2a$10$hash|1\nalice@corp.test||0\n ALICE@corp.test||0");
    EXPECT_EQ(db->clearUserOTPIf("alice@corp.test", "$2a$10$hash"), true);
    EXPECT_EQ(sql("SELECT count(*) FROM `users` WHERE `hashed_otp` IS NOT NULL AND `hashed_otp` <> ''"), "0");
    EXPECT_TRUE(db->GetUserByEmail("Bob@Example.com"));
    // The account's row gone, the next oldest spelling is the account.
    sql("UPDATE `users` SET `deleted_at` = '2024-02-01 00:00:00+00:00' WHERE `email` = 'Alice@Corp.test'");
    // Which row is the account is worked out at each lookup and not fixed once: with the oldest
    // row deleted, the one from the following day takes its place under its own spelling.
    auto next = db->GetUserByEmail("alice@corp.test");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->Email, "alice@corp.test");
}

// The count of checks against a pending code lives in the code's row: two
// Database objects on one storage (two instances) count into one number,
// at most the limit in all even when they race, and a new code starts
// from zero.
TEST_P(Storage, LoginCodeAttemptsAreCountedInTheRow) {
    auto db = open();
    auto other = open();
    ASSERT_TRUE(db && other);
    ASSERT_TRUE(db->CreateUser("ann@example.com"));
    const Time expiry = Time::now().addSeconds(600);
    ASSERT_TRUE(db->UpdateUserOTP("ann@example.com", "$2a$10$first", expiry));

    // Odd attempts go through one object and even ones through the other. Each gets the next
    // number, so a count kept inside either object would fall behind at the second step.
    for (int want = 1; want <= 5; ++want) {
        Database& via = want % 2 ? *db : *other;
        EXPECT_EQ(via.countOTPAttempt("ann@example.com", "$2a$10$first", 5), want);
    }
    struct Refused { const char* name; std::string email, hash; };
    // Zero means that the attempt was not granted. It covers a used-up limit, a hash that is no
    // longer the stored one and an unknown address alike, and the query below shows that none of
    // them raised the count beyond 5.
    for (const Refused& r : {Refused{"limit reached", "ann@example.com", "$2a$10$first"},
                             Refused{"another code", "ann@example.com", "$2a$10$other"},
                             Refused{"no such user", "bob@example.com", "$2a$10$first"}}) {
        EXPECT_EQ(other->countOTPAttempt(r.email, r.hash, 5), 0) << r.name;
    }
    EXPECT_EQ(sql("SELECT `otp_attempts` FROM `users`"), "5");

    // A new code starts from zero; parallel checks on both objects still
    // take each attempt once.
    ASSERT_TRUE(other->UpdateUserOTP("ann@example.com", "$2a$10$second", expiry));
    constexpr int kThreads = 12;
    // Each thread writes its own element, so no lock is needed. The start value -1 also stands for
    // a failed call; sorted, it would come first and spoil the comparison.
    std::vector<std::int64_t> got(kThreads, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            auto n = (t % 2 ? *db : *other).countOTPAttempt("ann@example.com", "$2a$10$second", 5);
            got[t] = n ? *n : -1;
        });
    }
    for (auto& th : threads) th.join();
    std::sort(got.begin(), got.end());
    // Of twelve parallel attempts five are granted, with the numbers 1 to 5 given once each, and
    // seven get 0. Two threads that had read the same old count would show up as a repeated
    // number.
    EXPECT_EQ(got, (std::vector<std::int64_t>{0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5}));

    // Clearing the code leaves nothing to count against.
    ASSERT_TRUE(db->ClearUserOTP("ann@example.com"));
    // Without a stored code the hash matches nothing. The count in the row went back to 0 with the
    // clearing, so the next code will not inherit the five attempts.
    EXPECT_EQ(db->countOTPAttempt("ann@example.com", "$2a$10$second", 5), 0);
    EXPECT_EQ(sql("SELECT `otp_attempts` FROM `users`"), "0");
}

// Checking a limit and counting a hit are one step: of requests at the same
// moment exactly as many pass as the limits allow, on PostgreSQL also
// across instances (two Database objects). All of a request's hits count
// together or none does.
TEST_P(Storage, ParallelRequestsPassExactlyTheLimit) {
    auto db = open();
    // On SQLite one process has the file, and counts in its own memory.
    auto other = onPostgres() ? open() : nullptr;
    ASSERT_TRUE(db);
    // One fixed time for all requests keeps them inside the same window however long the threads
    // take.
    const Time now = Time::now();
    struct Round {
        const char* name;
        std::vector<RateLimitHit> hits;
        int passes;
    };
    // The second round carries two limits per request, five per address and three per client. The
    // tighter one decides, so three requests pass, and the looser one must then hold three hits
    // and not five.
    const std::vector<Round> rounds = {
        {"one a minute", {{"code_mail_interval", "ann@example.com", 1, 60}}, 1},
        {"three an hour, the tighter of two",
         {{"code_mails_per_address", "bob@example.com", 5, 3600}, {"code_mails_per_client", "10.0.0.1", 3, 3600}},
         3},
    };
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.name);
        constexpr int kRequests = 30;
        std::atomic<int> passed{0}, refused{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kRequests; ++t) {
            threads.emplace_back([&, t] {
                // The second object is null on SQLite, so there the condition sends all threads
                // through the first one.
                Database& via = other && t % 2 ? *other : *db;
                auto wait = via.takeRateLimit(round.hits, now);
                // A write that lost too many conflicts fails: refused all the same.
                (wait && *wait == 0 ? passed : refused).fetch_add(1);
            });
        }
        for (auto& th : threads) th.join();
        EXPECT_EQ(passed.load(), round.passes);
        EXPECT_EQ(refused.load(), kRequests - round.passes);
        // One more request on the main thread finds the limit used up and gets the seconds to
        // wait, which shows that the hits of the passed requests were really stored.
        auto wait = db->takeRateLimit(round.hits, now);
        ASSERT_TRUE(wait) << wait.error().message();
        EXPECT_GT(*wait, 0);
    }
    if (onPostgres()) {
        // Refused requests left no hit behind, not even of the looser limit.
        EXPECT_EQ(sql("SELECT `name`, count(*) FROM `rate_limit_hits` GROUP BY `name` ORDER BY `name`"),
                  "code_mail_interval|1\ncode_mails_per_address|3\ncode_mails_per_client|3");
    }
    // The address limit allows five and has three hits, so a request that asks for this limit
    // alone has no wait. If the refused requests had counted there, it would be full.
    EXPECT_EQ(db->rateLimitWait({{"code_mails_per_address", "bob@example.com", 5, 3600}}, now), 0);
}

// A code that ran out of tries is dropped only while it is still the
// stored one: a code another instance stored since stays, with its count.
TEST_P(Storage, DroppingAUsedUpCodeSparesOneStoredSince) {
    auto db = open();
    auto other = open();
    ASSERT_TRUE(db && other);
    ASSERT_TRUE(db->CreateUser("ann@example.com"));
    const Time expiry = Time::now().addSeconds(600);
    // From here the order of calls plays out the race on one thread: a try is counted on the first
    // code, the other instance replaces the code and counts a try on the new one, and then the
    // first instance drops the code it knew.
    ASSERT_TRUE(db->UpdateUserOTP("ann@example.com", "$2a$10$first", expiry));
    ASSERT_EQ(db->countOTPAttempt("ann@example.com", "$2a$10$first", 5), 1);
    // The other instance stores a new code between the last try and the drop.
    ASSERT_TRUE(other->UpdateUserOTP("ann@example.com", "$2a$10$second", expiry));
    ASSERT_EQ(other->countOTPAttempt("ann@example.com", "$2a$10$second", 5), 1);

    struct Drop { const char* name; std::string email, hash; bool dropped; };
    // None of these may touch the row. The first names the hash that was replaced, the second an
    // address without an account, and the third an empty hash, which must not match as "no code".
    for (const Drop& d : {Drop{"replaced code", "ann@example.com", "$2a$10$first", false},
                          Drop{"no such user", "bob@example.com", "$2a$10$second", false},
                          Drop{"empty hash", "ann@example.com", "", false}}) {
        EXPECT_EQ(db->clearUserOTPIf(d.email, d.hash), d.dropped) << d.name;
    }
    EXPECT_EQ(sql("SELECT `hashed_otp`, `otp_expiry` IS NOT NULL, `otp_attempts` FROM `users`"), "$2a$10$second|1|1");
    // The next try gets number 2, so the refused drops left both the new code and its first
    // counted try in place.
    EXPECT_EQ(other->countOTPAttempt("ann@example.com", "$2a$10$second", 5), 2) << "still counted";

    EXPECT_EQ(db->clearUserOTPIf("ann@example.com", "$2a$10$second"), true);
    EXPECT_EQ(sql("SELECT `hashed_otp` IS NULL, `otp_expiry` IS NULL, `otp_attempts` FROM `users`"), "1|1|0");
    // A second drop reports false, because the return value tells whether this call removed the
    // code and not whether the code is absent.
    EXPECT_EQ(db->clearUserOTPIf("ann@example.com", "$2a$10$second"), false) << "nothing left to drop";
}

// The hits of the sign-in rate limits: the same waits at the edges on
// either engine; on PostgreSQL rows that a second instance counts with,
// and that leave once their window has passed.
TEST_P(Storage, RateLimitHitsAndWaits) {
    auto db = open();
    ASSERT_TRUE(db);
    const Time t0{1'750'000'000, 0, 0};
    // The fields are the limit's name, the key it applies to, how many hits are allowed and the
    // window in seconds. Hits are told apart by name and key together, so ann and bob do not share
    // a count.
    const RateLimitHit perHour{"code_mails_per_address", "ann@example.com", 3, 3600};
    const RateLimitHit interval{"code_mail_interval", "ann@example.com", 1, 60};
    const RateLimitHit bob{"code_mails_per_address", "bob@example.com", 3, 3600};
    // A limit of 0 switches the check off, and such a hit has no wait.
    const RateLimitHit off{"code_mails_per_client", "10.0.0.1", 0, 3600};
    struct Step {
        const char* name;
        std::int64_t at;
        std::vector<RateLimitHit> hits;
        std::int64_t wait;  // expected; the hits are counted when it is 0
    };
    // ann's hits are counted at seconds 0, 60 and 120. At 180 the hour holds three, and the first
    // leaves at 3600, which gives 3600 - 180 = 3420; the interval is over by then, so the longer
    // wait is the one returned. At 3600 the first hit no longer counts and a new one is stored.
    // The oldest is then the one from 60, leaving at 3660, hence a wait of 60.
    const Step steps[] = {
        {"first", 0, {perHour, interval}, 0},
        {"interval not over", 59, {perHour, interval}, 1},
        {"interval over", 60, {perHour, interval}, 0},
        {"third", 120, {perHour, interval}, 0},
        {"hour full: the first hit must leave", 180, {perHour, interval}, 3420},
        {"another address is free", 180, {bob}, 0},
        {"a second before", 3599, {perHour}, 1},
        {"first hit gone", 3600, {perHour}, 0},
        {"then the second must leave", 3600, {perHour}, 60},
        {"a limit that is off", 3600, {off}, 0},
        {"nothing to count", 3600, {}, 0},
    };
    // Asking and counting are separate calls here, in contrast to takeRateLimit. Steps that must
    // wait are not counted, so a refused request does not push the end of the window further away.
    for (const Step& st : steps) {
        const Time at = t0.addSeconds(st.at);
        auto wait = db->rateLimitWait(st.hits, at);
        ASSERT_TRUE(wait) << st.name << ": " << wait.error().message();
        EXPECT_EQ(*wait, st.wait) << st.name;
        if (*wait == 0) {
            auto counted = db->countRateLimitHits(st.hits, at);
            EXPECT_TRUE(counted) << st.name << ": " << counted.error().message();
        }
    }
    if (!onPostgres()) {
        // One process has the file: its hits stay in its memory.
        EXPECT_EQ(sql("SELECT count(*) FROM sqlite_master WHERE name = 'rate_limit_hits'"), "0");
        return;
    }
    auto other = open();
    ASSERT_TRUE(other);
    EXPECT_EQ(other->rateLimitWait({perHour}, t0.addSeconds(3600)), 60) << "another instance counts the same hits";
    // Four rows remain after the last write at 3600: ann's hourly hits from 60, 120 and 3600, and
    // bob's from 180. The interval hits ended at 180 at the latest, and the first hourly hit ended
    // at 3600 itself.
    EXPECT_EQ(sql("SELECT count(*) FROM `rate_limit_hits`"), "4") << "the intervals' and the first hour's hits are gone";
    // Writing a new hit clears out the old ones. At 7200 even ann's hit from 3600 has reached its
    // end, so the new interval hit, valid until 7260, is the only row left.
    ASSERT_TRUE(other->countRateLimitHits({interval}, t0.addSeconds(7200)));
    EXPECT_EQ(sql("SELECT `name`, `key`, `expires_at` - 1750000000 FROM `rate_limit_hits`"),
              "code_mail_interval|ann@example.com|7260")
        << "hits past their window are deleted";
}

TEST_P(Storage, SaveMailboxSettingsStoresTheRecordAsGiven) {
    auto db = open();
    ASSERT_TRUE(db);
    auto user = db->CreateUser("a@example.com");
    ASSERT_TRUE(user);

    // False, zero and empty text are the difficult values: the columns have defaults of true and
    // 10, and a save that left such fields out would let the defaults replace what the caller set.
    MailboxSettings first = settingsFor(user->ID);
    first.AutoStart = false;
    first.IMAPTLS = false;
    first.BatchSize = 0;
    first.IMAPPassEncrypted = "";
    first.SMTPPassEncrypted = "";
    ASSERT_TRUE(db->SaveMailboxSettings(first));
    EXPECT_NE(first.ID, 0u);
    EXPECT_EQ(sql("SELECT `auto_start`, `imap_tls`, `batch_size`, `imap_pass_encrypted` = '', "
                           "`smtp_pass_encrypted` = '' FROM `mailbox_settings`"),
              "0|0|0|1|1");
    // The saved row has auto start off, so the list is empty although the user has settings.
    auto autoStart = db->GetUsersWithAutoStart();
    ASSERT_TRUE(autoStart);
    EXPECT_TRUE(autoStart->empty());

    // The caller passes the record it read: id and created_at stay.
    auto read = db->GetMailboxSettings(user->ID);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->ID, first.ID);
    EXPECT_EQ(read->CreatedAt, first.CreatedAt);
    // The times are kept as text to compare the rows before and after the second save. The
    // creation time must stay and the time of the update must move.
    std::string createdText = sql("SELECT `created_at` FROM `mailbox_settings`");
    std::string updatedText = sql("SELECT `updated_at` FROM `mailbox_settings`");
    read->IMAPPassEncrypted = "imap-secret";
    read->SMTPPassEncrypted = "smtp-secret";
    read->AutoStart = true;
    ASSERT_TRUE(db->SaveMailboxSettings(*read));
    EXPECT_EQ(read->ID, first.ID);
    // After the save the record holds the stored text in place of the password, so a caller who
    // still needs the plain text has to read the settings again.
    EXPECT_EQ(read->IMAPPassEncrypted.size(), 52u) << "the caller's record holds the stored text";
    EXPECT_EQ(sql("SELECT count(*), max(`created_at`) FROM `mailbox_settings`"), "1|" + createdText);
    EXPECT_NE(sql("SELECT `updated_at` FROM `mailbox_settings`"), updatedText);
    EXPECT_EQ(sql("SELECT `imap_pass_encrypted` FROM `mailbox_settings`"), read->IMAPPassEncrypted);
    auto back = db->GetMailboxSettings(user->ID);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->IMAPPassEncrypted, "imap-secret");
    EXPECT_EQ(back->SMTPPassEncrypted, "smtp-secret");
    EXPECT_TRUE(back->AutoStart);

    // A freshly built record overwrites every column, created_at included.
    MailboxSettings fresh;
    // Only a few fields are set, and the id is not among them. The row is found through the user,
    // so the save updates it and puts the existing id into the record instead of adding a second
    // row.
    fresh.UserID = user->ID;
    fresh.IMAPHost = "fresh.example.com";
    fresh.TestMode = true;
    fresh.LastProcessedUID = 77;
    ASSERT_TRUE(db->SaveMailboxSettings(fresh));
    EXPECT_EQ(fresh.ID, first.ID);
    // The values left unset arrive as zeros, not as the column defaults: port 0 and not 993, TLS
    // off and not on. The unset creation time is stored as the first day of year 1, which reads
    // back as a zero time.
    EXPECT_EQ(sql("SELECT (SELECT count(*) FROM `mailbox_settings`), `imap_host`, `imap_port`, `imap_tls`, "
                  "`auto_start`, `test_mode`, `last_processed_uid`, `imap_pass_encrypted`, `created_at` "
                  "FROM `mailbox_settings`"),
              "1|fresh.example.com|0|0|0|1|77||0001-01-01 00:00:00+00:00");
    back = db->GetMailboxSettings(user->ID);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->CreatedAt.isZero());

    auto none = db->GetMailboxSettings(user->ID + 100);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "mailbox settings not found: record not found");
}

TEST_P(Storage, AutoStartListDecryptsAndSkipsRowsItCannotRead) {
    auto db = open();
    ASSERT_TRUE(db);
    auto a = db->CreateUser("a@example.com");
    auto b = db->CreateUser("b@example.com");
    ASSERT_TRUE(a && b);
    MailboxSettings sa = settingsFor(a->ID);
    ASSERT_TRUE(db->SaveMailboxSettings(sa));

    // The list holds the IMAP password in plain text, ready for a login, while the SMTP password
    // stays as stored and has to be decrypted by whoever needs it.
    auto list = db->GetUsersWithAutoStart();
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].IMAPPassEncrypted, "imap-pass");
    EXPECT_EQ((*list)[0].SMTPPassEncrypted, sa.SMTPPassEncrypted) << "the SMTP password stays encrypted";
    EXPECT_EQ(*db->decrypt((*list)[0].SMTPPassEncrypted), "smtp-pass");

    // Written under another secret: that row is left out and named, the
    // others are still listed.
    auto other = open(std::string(40, 'z'));
    // This object writes to the same storage with another key. Its row for user b looks normal to
    // a query, but the first object cannot decrypt the password in it.
    ASSERT_TRUE(other);
    MailboxSettings sb = settingsFor(b->ID);
    ASSERT_TRUE(other->SaveMailboxSettings(sb));
    std::vector<UnreadableMailbox> unreadable;
    // The unreadable row does not fail the whole call, or one damaged mailbox would stop the
    // others. It is reported through the optional list with the user and the cause.
    list = db->GetUsersWithAutoStart(&unreadable);
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].UserID, a->ID);
    ASSERT_EQ(unreadable.size(), 1u);
    EXPECT_EQ(unreadable[0].userID, b->ID);
    EXPECT_EQ(unreadable[0].cause.message(),
              "failed to decrypt IMAP password for user " + std::to_string(b->ID) + ": message authentication failed");
    // Reading that one mailbox directly has no other rows to return, so here the same cause
    // becomes the error of the call.
    auto one = db->GetMailboxSettings(b->ID);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().message(), "failed to decrypt IMAP password: message authentication failed");
}

TEST_P(Storage, KeyIsTheSecretsFirst32Bytes) {
    // The first two secrets agree in 32 bytes and differ afterwards; the third differs in its
    // first byte. Text encrypted by one opens for the second and not for the third, so changing
    // the tail of a secret keeps stored passwords readable.
    auto one = open(std::string(32, 'K') + "-first");
    auto two = tryOpen(std::string(32, 'K') + "-second");
    auto three = tryOpen("L" + std::string(31, 'K') + "-first");
    ASSERT_TRUE(one && two && three);
    auto stored = one->encrypt("shared");
    ASSERT_TRUE(stored);
    EXPECT_EQ(*(*two)->decrypt(*stored), "shared");
    EXPECT_FALSE((*three)->decrypt(*stored));
}

TEST_P(Storage, ProcessedRecordsAndStatistics) {
    auto db = open();
    ASSERT_TRUE(db);
    auto counts = db->GetFolderCounts(1);
    ASSERT_TRUE(counts);
    EXPECT_TRUE(counts->empty());
    EXPECT_EQ(*db->GetTotalProcessed(1), 0);
    // Having no records is not a failure: the call succeeds and the optional inside is empty,
    // which the two checks tell apart.
    auto last = db->GetLastProcessedTime(1);
    ASSERT_TRUE(last) << last.error().message();
    EXPECT_FALSE(*last);

    struct Row { std::string folder; bool testMode; std::string error; };
    // A record in test mode and one with an error count in these totals like any other, which
    // gives two for Finance and three overall. These calls count records, in contrast to the count
    // by message tested further down.
    const Row rows[] = {{"Finance", false, ""}, {"Finance", true, ""}, {"Spam", false, "move failed"}};
    ProcessedEmail latest;
    for (const auto& r : rows) {
        ProcessedEmail e;
        e.UserID = 1;
        e.MessageID = "<" + r.folder + "@x>";
        // This UID lies above 2147483647, so a signed 32-bit column or variable on the way would
        // turn it negative or refuse it.
        e.UID = 4000000000u;
        e.From = "Alice <alice@example.com>";
        e.Subject = "it's here";
        e.ReceivedDate = Time::fromUnix(1709644029, 500000000);
        e.ClassifiedFolder = r.folder;
        e.ConfidenceScore = 85;
        e.TestMode = r.testMode;
        e.Error = r.error;
        ASSERT_TRUE(db->CreateProcessedEmail(e));
        EXPECT_NE(e.ID, 0u);
        EXPECT_FALSE(e.ProcessedAt.isZero());
        latest = e;
    }
    // Written last, this record has the newest time in the table. If the query for user 1 forgot
    // the user, its time would come back instead.
    ProcessedEmail otherUser;
    otherUser.UserID = 2;
    otherUser.ClassifiedFolder = "Other";
    ASSERT_TRUE(db->CreateProcessedEmail(otherUser));

    counts = db->GetFolderCounts(1);
    ASSERT_TRUE(counts);
    std::map<std::string, std::int64_t> byFolder;
    for (const auto& c : *counts) byFolder[c.Folder] = c.Count;
    EXPECT_EQ(byFolder, (std::map<std::string, std::int64_t>{{"Finance", 2}, {"Spam", 1}}));
    EXPECT_EQ(*db->GetTotalProcessed(1), 3);
    last = db->GetLastProcessedTime(1);
    ASSERT_TRUE(last && *last);
    EXPECT_EQ(**last, latest.ProcessedAt);
    EXPECT_EQ(sql("SELECT `uid`, `from`, `received_date`, `moved`, `test_mode` FROM `processed_emails` "
                           "WHERE `id` = " + std::to_string(latest.ID)),
              "4000000000|Alice <alice@example.com>|" + formatDbTime(Time::fromUnix(1709644029, 500000000)) + "|0|0");

    // Two records with the same processed_at: that time.
    sql("INSERT INTO `processed_emails` (`user_id`,`message_id`,`uid`,`classified_folder`,`processed_at`) "
                 "VALUES (9,'a',1,'Spam','2024-03-05 14:07:09.5+01:00'),(9,'b',2,'Spam','2024-03-05 14:07:09.5+01:00')");
    // The two rows tie on the time, and the call must still give that one time and not fail over
    // two candidates.
    last = db->GetLastProcessedTime(9);
    ASSERT_TRUE(last && *last);
    // The same instant; PostgreSQL gives it back in the process's zone.
    EXPECT_EQ(**last, *parseDbTime("2024-03-05 14:07:09.5+01:00"));
    if (!onPostgres()) {
        EXPECT_EQ(formatDbTime(**last), "2024-03-05 14:07:09.5+01:00");
    }
}

// Header texts as a server may send them: 8-bit bytes without encoded
// words, broken sequences, a NUL. The record is kept on either engine;
// SQLite keeps the bytes, PostgreSQL (UTF-8 only) each unreadable byte and
// NUL as U+FFFD, valid text unchanged.
TEST_P(Storage, RecordsWithRawHeaderBytesAreKept) {
    auto db = open();
    ASSERT_TRUE(db);
    // These three bytes are U+FFFD in UTF-8, the replacement character. In the expected texts it
    // stands once for each byte that cannot be read, so the three-byte surrogate gives three of
    // them.
    const std::string r = "\xEF\xBF\xBD";
    struct Case { std::string raw, onPostgres; };
    // The left text is what goes in and what SQLite gives back; the right one is PostgreSQL's
    // version. The text with a NUL is built with an explicit length, because a plain literal would
    // end at it. The last case is valid throughout and must pass unchanged on both.
    const Case cases[] = {
        {"Gr\xFC\xDF" "e aus M\xFCnchen", "Gr" + r + r + "e aus M" + r + "nchen"},
        {"J\xF6rg <joerg@example.com>", "J" + r + "rg <joerg@example.com>"},
        {"caf\xC3", "caf" + r},                         // cut short
        {"\xC0\xAF and \xED\xA0\x80", r + r + " and " + r + r + r},  // overlong, surrogate
        {std::string("a\0b", 3), "a" + r + "b"},
        {"Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93 \xF0\x9F\x98\x80", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93 \xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases) {
        ProcessedEmail e;
        e.UserID = 1;
        e.MessageID = "<raw@x>";
        e.From = c.raw;
        e.Subject = c.raw;
        e.ClassifiedFolder = "Other";
        auto created = db->CreateProcessedEmail(e);
        ASSERT_TRUE(created) << created.error().message();
        auto back = db->getProcessedEmail(1, e.ID);
        ASSERT_TRUE(back) << back.error().message();
        const std::string& want = onPostgres() ? c.onPostgres : c.raw;
        EXPECT_EQ(back->Subject, want);
        EXPECT_EQ(back->From, want);
    }
}

TEST_P(Storage, SettingsUpdatesWithAndWithoutARow) {
    auto db = open();
    ASSERT_TRUE(db);
    // Both updates succeed without a row for user 5, and the count below shows that they do not
    // create one. A caller that needs the row must save settings first.
    EXPECT_TRUE(db->ToggleTestMode(5, true));
    EXPECT_TRUE(db->UpdateLastProcessedUID(5, 10));
    EXPECT_EQ(sql("SELECT count(*) FROM `mailbox_settings`"), "0");

    MailboxSettings s = settingsFor(5);
    ASSERT_TRUE(db->SaveMailboxSettings(s));
    ASSERT_TRUE(db->ToggleTestMode(5, true));
    // The largest 32-bit value is a possible UID and must come back unchanged; a signed column of
    // that width could not hold it.
    ASSERT_TRUE(db->UpdateLastProcessedUID(5, 4294967295u));
    auto back = db->GetMailboxSettings(5);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->TestMode);
    EXPECT_EQ(back->LastProcessedUID, 4294967295u);
    EXPECT_GT(back->UpdatedAt, s.UpdatedAt);
    ASSERT_TRUE(db->ToggleTestMode(5, false));
    EXPECT_EQ(sql("SELECT `test_mode` FROM `mailbox_settings`"), "0");
}

// What a re-scan of a renumbered INBOX asks: whether a message was filed
// or classified before (a failure alone does not count), and the
// UIDVALIDITY kept beside the last UID, which the form's save leaves be.
TEST_P(Storage, SettledRecordsAndTheInboxUIDValidity) {
    auto db = open();
    ASSERT_TRUE(db);
    struct Rec {
        std::uint64_t user;
        const char* id;
        bool moved, testMode;
        const char* error;
    };
    // Four records cover the outcomes: filed, classified in test mode, failed, and filed for
    // somebody else. Only the first two settle a message for user 1.
    for (const Rec& r : {Rec{1, "<moved@x>", true, false, ""}, Rec{1, "<test@x>", false, true, ""},
                         Rec{1, "<failed@x>", false, false, "move failed: no"}, Rec{2, "<other@x>", true, false, ""}}) {
        ProcessedEmail e;
        e.UserID = r.user;
        e.MessageID = r.id;
        e.ClassifiedFolder = "Spam";
        e.Moved = r.moved;
        e.TestMode = r.testMode;
        e.Error = r.error;
        ASSERT_TRUE(db->CreateProcessedEmail(e));
    }
    // The record of user 2 and an id nobody has give false, and so does an empty id, since
    // messages without a Message-ID could not be told apart by it.
    for (auto [id, settled] : {std::pair{"<moved@x>", true}, {"<test@x>", true}, {"<failed@x>", false},
                               {"<other@x>", false}, {"", false}, {"<none@x>", false}}) {
        auto r = db->hasSettledRecord(1, id);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, settled) << id;
    }

    MailboxSettings s = settingsFor(1);
    ASSERT_TRUE(db->SaveMailboxSettings(s));
    EXPECT_EQ(db->GetMailboxSettings(1)->InboxUIDValidity, 0u);
    ASSERT_TRUE(db->updateInboxUIDValidity(1, 4000000001u));
    // The form record is built anew and carries no UIDVALIDITY. A save that wrote every field, as
    // SaveMailboxSettings does, would reset the stored value to 0.
    MailboxSettings form = settingsFor(1);
    ASSERT_TRUE(db->saveMailboxForm(form));
    EXPECT_EQ(db->GetMailboxSettings(1)->InboxUIDValidity, 4000000001u);
}

// Makes two updates fail on purpose and reads what the layer prints about them. The log has to be
// useful, with place, duration and statement, and yet hide the passwords and the code's hash.
TEST_P(Storage, StatementLogShowsFailuresWithoutSecrets) {
    auto db = open();
    ASSERT_TRUE(db);
    auto user = db->CreateUser("a@example.com");
    ASSERT_TRUE(user);
    MailboxSettings s = settingsFor(user->ID);
    ASSERT_TRUE(db->SaveMailboxSettings(s));
    // The triggers let the first save through and refuse later updates with a fixed text. The
    // failure thus comes from the engine itself, and the same message can be expected from both
    // engines, though each needs its own way to raise it.
    if (onPostgres()) {
        sql("CREATE FUNCTION `block`() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN RAISE EXCEPTION ''blocked''; END';"
            "CREATE TRIGGER `block_settings` BEFORE UPDATE ON `mailbox_settings` FOR EACH ROW EXECUTE FUNCTION `block`();"
            "CREATE TRIGGER `block_users` BEFORE UPDATE ON `users` FOR EACH ROW EXECUTE FUNCTION `block`()");
    } else {
        sql("CREATE TRIGGER `block_settings` BEFORE UPDATE ON `mailbox_settings` BEGIN SELECT RAISE(ABORT, 'blocked'); END;"
            "CREATE TRIGGER `block_users` BEFORE UPDATE ON `users` BEGIN SELECT RAISE(ABORT, 'blocked'); END;");
    }

    testing::internal::CaptureStdout();
    // The user already has a row, so this save becomes an UPDATE and meets the trigger.
    MailboxSettings again = settingsFor(user->ID);
    auto saved = db->SaveMailboxSettings(again);
    auto otp = db->UpdateUserOTP("a@example.com", "$2a$10$secrethash", Time::now());
    auto missing = db->GetUserByEmail("nobody@example.com");
    std::string out = testing::internal::GetCapturedStdout();

    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "failed to save mailbox settings: blocked");
    ASSERT_FALSE(otp);
    EXPECT_EQ(otp.error().message(), "failed to update OTP: blocked");
    ASSERT_FALSE(missing);

    // The pattern asks for date and time, the source file with its line, the engine's message, the
    // duration in milliseconds, the number of rows and the start of the statement. The line number
    // is left open, so edits to that source file do not break the test.
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} src/db/mailbox_settings\.cpp:\d+ blocked\n)"
                                                  R"(\[\d+\.\d{3}ms\] \[rows:0\] UPDATE `mailbox_settings` SET)")))
        << out;
    EXPECT_NE(out.find("`imap_pass_encrypted` = '***'"), std::string::npos) << out;
    EXPECT_NE(out.find("`smtp_pass_encrypted` = '***'"), std::string::npos) << out;
    EXPECT_NE(out.find("`hashed_otp` = '***'"), std::string::npos) << out;
    EXPECT_NE(out.find("`imap_host` = 'imap.example.com'"), std::string::npos) << out;
    EXPECT_NE(out.find("record not found\n"), std::string::npos) << out;
    EXPECT_NE(out.find("`email` = 'nobody@example.com'"), std::string::npos) << out;
    // The stored forms of the passwords are searched for as well as the plain ones, since the
    // record holds whatever the save tried to write.
    for (const std::string& secret : {std::string("imap-pass"), std::string("smtp-pass"), std::string("secrethash"),
                                      again.IMAPPassEncrypted, again.SMTPPassEncrypted, kSecret.substr(0, 32)}) {
        EXPECT_EQ(out.find(secret), std::string::npos) << secret << " leaked:\n" << out;
    }
}

TEST_P(Storage, ManyThreadsWriteAtOnce) {
    auto db = open();
    ASSERT_TRUE(db);
    constexpr int kThreads = 8;
    constexpr int kRecords = 12;
    std::mutex mu;
    std::vector<std::string> failures;
    // Worker threads collect their failures here under a lock, and the main thread judges them
    // once after the join, so that a busy run gives one clear report.
    auto check = [&](bool ok, const std::string& what) {
        if (ok) return;
        std::lock_guard lock(mu);
        failures.push_back(what);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread creates its own user and works on that user's rows, so the threads compete
        // for the database but not for the same data. The list of all mailboxes at the end reads
        // across the rows of the others while they may still be writing.
        threads.emplace_back([&, t] {
            auto user = db->CreateUser("user" + std::to_string(t) + "@example.com");
            check(bool(user), user ? "" : user.error().message());
            if (!user) return;
            MailboxSettings s = settingsFor(user->ID);
            auto saved = db->SaveMailboxSettings(s);
            check(bool(saved), saved ? "" : saved.error().message());
            for (int i = 0; i < kRecords; ++i) {
                ProcessedEmail e;
                e.UserID = user->ID;
                e.MessageID = fmt::format("<{}.{}@x>", t, i);
                e.UID = std::uint32_t(i + 1);
                e.ClassifiedFolder = i % 2 ? "Spam" : "Other";
                auto created = db->CreateProcessedEmail(e);
                check(bool(created), created ? "" : created.error().message());
                auto uid = db->UpdateLastProcessedUID(user->ID, e.UID);
                check(bool(uid), uid ? "" : uid.error().message());
                auto counts = db->GetFolderCounts(user->ID);
                check(bool(counts), counts ? "" : counts.error().message());
            }
            auto list = db->GetUsersWithAutoStart();
            check(bool(list), list ? "" : list.error().message());
        });
    }
    for (auto& th : threads) th.join();
    // The message after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_EQ(sql("SELECT count(*), count(DISTINCT `user_id`) FROM `processed_emails`"),
              std::to_string(kThreads * kRecords) + "|" + std::to_string(kThreads));
    // Minimum and maximum are both 12, so every mailbox ended at its last record and no update was
    // lost.
    EXPECT_EQ(sql("SELECT min(`last_processed_uid`), max(`last_processed_uid`) FROM `mailbox_settings`"),
              std::to_string(kRecords) + "|" + std::to_string(kRecords));
}

// Writes of different users' rows on a store of many mailboxes, from
// several instances at once: on PostgreSQL they still conflict now and then
// (its serializable checks lock index pages, not rows), and every write must
// still land.
TEST_P(Storage, ManyUsersRowsUpdatedAtOnce) {
    // Three instances on one store, as a deployment that shares the load.
    std::vector<std::unique_ptr<Database>> dbs;
    // Each open() gives a separate object on the same storage. Threads are spread over the three
    // below by t % 3, which makes eight threads for each.
    for (int i = 0; i < 3; ++i) {
        dbs.push_back(open());
        ASSERT_TRUE(dbs.back());
    }
    // The stride is 24 * 4 = 96, and thread t starts at user 1 + t. No two threads touch the same
    // row, yet neighbouring rows belong to different threads, so conflicts come from sharing pages
    // and not from sharing rows.
    constexpr int kUsers = 2000;
    constexpr int kThreads = 24;
    constexpr int kStride = kThreads * 4;
    // Rows packed as a bulk load leaves them: the first updates cannot stay
    // on their page, so each adds entries to the indexes others search.
    sql(fmt::format("WITH RECURSIVE `n`(`i`) AS (SELECT 1 UNION ALL SELECT `i` + 1 FROM `n` WHERE `i` < {}) "
                    "INSERT INTO `mailbox_settings` (`user_id`,`imap_host`,`imap_user`,`imap_pass_encrypted`,"
                    "`smtp_host`,`smtp_user`,`smtp_pass_encrypted`) "
                    "SELECT `i`, 'imap.example.com', 'u', 'p', 'smtp.example.com', 'u', 'p' FROM `n`",
                    kUsers));
    std::mutex mu;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Database& db = *dbs[t % dbs.size()];
            // The first round sets the UIDVALIDITY to 1 and the second the last UID to 2. The
            // final query asks for both in one row, so a user whose update was lost in either
            // round is missing from the count.
            for (int round = 1; round <= 2; ++round) {
                for (int u = 1 + t; u <= kUsers; u += kStride) {
                    Status st = round % 2 ? db.updateInboxUIDValidity(u, std::uint32_t(round))
                                          : db.UpdateLastProcessedUID(u, std::uint32_t(round));
                    if (!st) {
                        std::lock_guard lock(mu);
                        failures.push_back(st.error().message());
                    }
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
    // Each thread reaches (2000 + 95) / 96 = 21 users in whole numbers, so 24 * 21 = 504 rows must
    // carry both values.
    EXPECT_EQ(sql("SELECT count(*) FROM `mailbox_settings` WHERE `inbox_uidvalidity` = 1 AND `last_processed_uid` = 2"),
              std::to_string(kThreads * ((kUsers + kStride - 1) / kStride)));
}

TEST_P(Storage, ClosedDatabaseFailsCleanly) {
    auto db = open();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Close());
    // A call after the close must come back as an ordinary error with the usual prefix. Closing a
    // second time is allowed and succeeds.
    auto user = db->CreateUser("late@example.com");
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error().message(), "failed to create user: database is closed");
    EXPECT_TRUE(db->Close());
}

// The activity queries: each message by its latest record (keyed by its
// Message-ID, or its UID without one), the search any case (ASCII) with its
// wildcards taken literally, and one user's records only.
TEST_P(Storage, ActivityAndMessageStates) {
    auto db = open();
    ASSERT_TRUE(db);
    struct Rec { std::uint64_t user; std::string messageID; std::uint32_t uid; std::string from, subject, folder;
                 bool moved, testMode; std::string error; };
    // The order matters, since later checks refer to these records by index. Records 1 and 2 are a
    // failure and a success of one message, 3 and 4 have no Message-ID and differ by UID, and 5
    // repeats the id of record 0 for another user.
    const Rec recs[] = {
        {1, "<a@x>", 1, "Alice <alice@example.com>", "Invoice 100%", "Finance", true, false, ""},
        {1, "<b@x>", 2, "Bob <bob@example.com>", "Hello", "Spam", false, false, "move failed"},
        {1, "<b@x>", 2, "Bob <bob@example.com>", "Hello", "Spam", true, false, ""},
        {1, "", 7, "Carol <carol@example.com>", "No id", "Other", false, true, ""},
        {1, "", 8, "Dan <dan@example.com>", "Broken", "Other", false, false, "timeout"},
        {2, "<a@x>", 1, "Alice <alice@example.com>", "Theirs", "Finance", true, false, ""},
    };
    std::vector<ProcessedEmail> stored;
    for (const auto& r : recs) {
        ProcessedEmail e;
        e.UserID = r.user;
        e.MessageID = r.messageID;
        e.UID = r.uid;
        e.From = r.from;
        e.Subject = r.subject;
        e.ClassifiedFolder = r.folder;
        e.Moved = r.moved;
        e.TestMode = r.testMode;
        e.Error = r.error;
        ASSERT_TRUE(db->CreateProcessedEmail(e));
        stored.push_back(e);
    }

    // By latest record, <a@x> and <b@x> are filed, UID 7 is a test and UID 8 failed. The earlier
    // failure of <b@x> is not counted, or failed would be 2.
    auto counts = db->getMessageCounts(1);
    ASSERT_TRUE(counts) << counts.error().message();
    EXPECT_EQ(counts->moved, 2);
    EXPECT_EQ(counts->testMode, 1);
    EXPECT_EQ(counts->failed, 1);
    std::map<std::string, std::int64_t> byFolder;
    for (const auto& c : counts->movedByFolder) byFolder[c.Folder] = c.Count;
    EXPECT_EQ(byFolder, (std::map<std::string, std::int64_t>{{"Finance", 1}, {"Spam", 1}}));

    struct Search { ActivityFilter filter; std::int64_t total; std::vector<std::size_t> newestFirst; };
    // The filter's fields are folder, state and search text. The percent sign and the underscore
    // are wildcards in SQL's LIKE: unescaped, "_" would match every record with some text, while
    // taken literally it matches none of these.
    const Search searches[] = {
        // One row per message, by its latest record: b's failure is history.
        {{}, 4, {4, 3, 2, 0}},
        {{"", std::nullopt, "ALICE"}, 1, {0}},
        {{"", std::nullopt, "100%"}, 1, {0}},
        {{"", std::nullopt, "_"}, 0, {}},
        {{"", MessageState::Failed, ""}, 1, {4}},
        {{"Spam", MessageState::Moved, ""}, 1, {2}},
        {{"", MessageState::Test, ""}, 1, {3}},
    };
    for (const auto& q : searches) {
        auto page = db->getActivity(1, q.filter, 10, 0);
        ASSERT_TRUE(page) << page.error().message();
        EXPECT_EQ(page->total, q.total) << q.filter.query;
        // Ids are compared in order, so the check covers both which messages are found and that
        // the newest comes first.
        std::vector<std::uint64_t> got, want;
        for (const auto& e : page->records) got.push_back(e.ID);
        for (std::size_t i : q.newestFirst) want.push_back(stored[i].ID);
        EXPECT_EQ(got, want) << q.filter.query;
    }
    // b's row carries both of its attempts, newest first; the others one each.
    auto all = db->getActivity(1, {}, 10, 0);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->attempts.size(), 4u);
    // Row 2 of the page is <b@x>, after the two messages without an id. Its list starts with the
    // record shown in the row itself, followed by the older failure.
    std::vector<std::uint64_t> bAttempts;
    for (const auto& e : all->attempts[2]) bAttempts.push_back(e.ID);
    EXPECT_EQ(bAttempts, (std::vector<std::uint64_t>{stored[2].ID, stored[1].ID}));
    EXPECT_EQ(all->attempts[0].size(), 1u);
    EXPECT_EQ(all->attempts[1].size(), 1u);
    EXPECT_EQ(all->tries[0], 1) << "uid:8 failed once";
    // The last two arguments are the page size and the number of rows to skip. Skipping two of the
    // order 4, 3, 2, 0 starts this page at record 2.
    auto second = db->getActivity(1, {}, 2, 2);
    ASSERT_TRUE(second);
    ASSERT_EQ(second->records.size(), 2u);
    EXPECT_EQ(second->records[0].ID, stored[2].ID);

    // Given an older record of a message, the call finds the newest one, here the success that
    // followed the failure.
    auto latest = db->getLatestRecordOf(stored[1]);
    ASSERT_TRUE(latest) << latest.error().message();
    EXPECT_EQ(latest->ID, stored[2].ID);
    latest = db->getLatestRecordOf(stored[3]);
    ASSERT_TRUE(latest) << latest.error().message();
    EXPECT_EQ(latest->ID, stored[3].ID) << "a message without an id is its UID";

    auto failed = db->getFailedMessages(1);
    ASSERT_TRUE(failed) << failed.error().message();
    ASSERT_EQ(failed->size(), 1u);
    EXPECT_EQ((*failed)[0].UID, 8u);
    EXPECT_EQ((*failed)[0].Tries, 1);

    EXPECT_TRUE(*db->hasSettledRecord(1, "<b@x>"));
    EXPECT_FALSE(*db->hasSettledRecord(1, "<zz@x>"));
    EXPECT_FALSE(*db->hasSettledRecord(3, "<a@x>"));
    // The record exists but belongs to user 1. Asking for it as user 2 gives the same "not found"
    // as an id that does not exist.
    auto theirs = db->getProcessedEmail(2, stored[0].ID);
    ASSERT_FALSE(theirs);
    EXPECT_EQ(theirs.error().message(), "processed email not found: record not found");
    auto tests = db->getTestModeResults(1);
    ASSERT_TRUE(tests);
    ASSERT_EQ(tests->size(), 1u);
    EXPECT_EQ((*tests)[0].ID, stored[3].ID);
}

// A run's outcome per user, replaced by the next run; the settings form's
// save keeps the worker's progress and ends the pauses after failures.
TEST_P(Storage, HealthAndTheFormSave) {
    auto db = open();
    ASSERT_TRUE(db);
    // Before the first run there is no row, and the error's kind tells this apart from a failed
    // query.
    auto none = db->getMailboxHealth(1);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is(ErrorKind::NotFound));
    ASSERT_TRUE(db->recordRun(1, 3, "login failed"));
    // The second run replaces the first completely: the count is the new one, and the old error
    // and its time are gone.
    ASSERT_TRUE(db->recordRun(1, 5, ""));
    auto h = db->getMailboxHealth(1);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->LastRunSorted, 5);
    EXPECT_EQ(h->LastError, "");
    EXPECT_FALSE(h->LastErrorAt);
    EXPECT_EQ(sql("SELECT count(*) FROM `mailbox_health`"), "1");

    MailboxSettings s = settingsFor(1);
    ASSERT_TRUE(db->saveMailboxForm(s));
    // UID and test mode are changed outside the form, after it was first saved. The second form
    // carries neither, so they can only survive if the save leaves those columns alone.
    ASSERT_TRUE(db->UpdateLastProcessedUID(1, 40));
    ASSERT_TRUE(db->ToggleTestMode(1, true));
    MailboxSettings form = settingsFor(1);
    form.IMAPHost = "other.example.com";
    ASSERT_TRUE(db->saveMailboxForm(form));
    EXPECT_EQ(form.ID, s.ID);
    auto back = db->GetMailboxSettings(1);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->IMAPHost, "other.example.com");
    EXPECT_EQ(back->LastProcessedUID, 40u);
    EXPECT_TRUE(back->TestMode);
    // The form's save also leaves a time in retry_reset_at, though nobody asked for one in this
    // test. New settings may have removed the cause of earlier failures, so waiting longer would
    // serve no purpose.
    auto reset = db->getRetryReset(1);
    ASSERT_TRUE(reset) << reset.error().message();
    EXPECT_TRUE(reset->has_value());
}

// A failure's kind is stored with its record and with the health, with
// what the model service's failure needs for its next try; rows written
// before kinds were kept read as unknown and keep their text.
TEST_P(Storage, KindsAreStoredWithRecordsAndHealth) {
    auto db = open();
    ASSERT_TRUE(db);
    // The UID is the length of the Message-ID: 11 for <limited@x>, 12 for <kindless@x> and 10 for
    // <filed@xy>. This gives different numbers without another argument, and the order of the
    // failed messages below rests on it.
    auto rec = [&](std::string id, std::string error, ErrorKind kind) {
        ProcessedEmail e;
        e.UserID = 1;
        e.MessageID = std::move(id);
        e.UID = static_cast<std::uint32_t>(e.MessageID.size());
        e.ClassifiedFolder = error.empty() ? "Spam" : "INBOX";
        e.Error = std::move(error);
        e.Kind = kind;
        return e;
    };
    ProcessedEmail limited = rec("<limited@x>", "classification failed: 429", ErrorKind::ModelRateLimited);
    limited.AIFingerprint = "0123456789abcdef";
    limited.RetryAt = Time::fromUnix(1767225630);
    ProcessedEmail kindless = rec("<kindless@x>", "move failed: odd", ErrorKind::None);
    ProcessedEmail filed = rec("<filed@xy>", "", ErrorKind::None);
    for (ProcessedEmail* e : {&limited, &kindless, &filed}) ASSERT_TRUE(db->CreateProcessedEmail(*e));

    // The page lists the newest first, so index 2 is the record stored first, the rate-limited
    // one, and index 0 is the filed one.
    auto page = db->getActivity(1, {}, 10, 0);
    ASSERT_TRUE(page) << page.error().message();
    ASSERT_EQ(page->records.size(), 3u);
    EXPECT_EQ(page->records[2].Kind, ErrorKind::ModelRateLimited);
    EXPECT_EQ(page->records[2].AIFingerprint, "0123456789abcdef");
    ASSERT_TRUE(page->records[2].RetryAt);
    EXPECT_EQ(page->records[2].RetryAt->unixSeconds(), 1767225630);
    EXPECT_EQ(page->records[1].Kind, ErrorKind::Unknown) << "an error without a kind is stored as unknown";
    EXPECT_EQ(page->records[0].Kind, ErrorKind::None);
    EXPECT_FALSE(page->records[0].RetryAt);
    // The kinds are stored as words and not as numbers. Reordering the enumeration therefore
    // leaves old rows readable, while renaming a stored word would not.
    EXPECT_EQ(sql("SELECT `error_kind` FROM `processed_emails` WHERE `error_kind` IS NOT NULL ORDER BY `id`"),
              "model_rate_limited\nunknown");
    EXPECT_EQ(sql("SELECT count(*) FROM `processed_emails` WHERE `error_kind` IS NULL"), "1") << "no error, no kind";
    auto failed = db->getFailedMessages(1);
    ASSERT_TRUE(failed);
    ASSERT_EQ(failed->size(), 2u);
    EXPECT_EQ((*failed)[0].Kind, ErrorKind::ModelRateLimited) << "in UID order";
    EXPECT_EQ((*failed)[0].AIFingerprint, "0123456789abcdef");
    ASSERT_TRUE((*failed)[0].RetryAt);
    EXPECT_EQ((*failed)[1].Kind, ErrorKind::Unknown);

    // The kind travels with the run's error, and the following run without an error clears it
    // again.
    ASSERT_TRUE(db->recordRun(1, 0, "IMAP connect failed: failed to login: no", ErrorKind::LoginRefused));
    EXPECT_EQ(db->getMailboxHealth(1)->LastErrorKind, ErrorKind::LoginRefused);
    EXPECT_EQ(sql("SELECT `last_error_kind` FROM `mailbox_health`"), "login_refused");
    ASSERT_TRUE(db->recordRun(1, 2, ""));
    EXPECT_EQ(db->getMailboxHealth(1)->LastErrorKind, ErrorKind::None);

    // Rows as a version before kinds left them: no kind, their text kept.
    ASSERT_TRUE(db->recordRun(1, 0, "IMAP connect failed: something", ErrorKind::Unreachable));
    // Emptying the columns imitates rows from before the kinds existed. On reading, a missing kind
    // next to an error text becomes Unknown, and without an error it is None, as the filed record
    // shows.
    sql("UPDATE `processed_emails` SET `error_kind` = NULL; UPDATE `mailbox_health` SET `last_error_kind` = NULL");
    page = db->getActivity(1, {}, 10, 0);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->records[2].Kind, ErrorKind::Unknown);
    EXPECT_EQ(page->records[2].Error, "classification failed: 429");
    EXPECT_EQ(page->records[0].Kind, ErrorKind::None);
    auto h = db->getMailboxHealth(1);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->LastErrorKind, ErrorKind::Unknown);
    EXPECT_EQ(h->LastError, "IMAP connect failed: something");

    // A person's "try now" before the mailbox's first run is kept for it.
    ASSERT_TRUE(db->endRetryPauses(7));
    // User 7 has neither settings nor a run, so ending the pauses has to create the health row in
    // order to keep the time.
    auto reset = db->getRetryReset(7);
    ASSERT_TRUE(reset) << reset.error().message();
    EXPECT_TRUE(reset->has_value());
}

// First saves of one user's settings from many threads at once: one row,
// every save succeeds (the later ones update it), whichever engine.
TEST_P(Storage, ConcurrentFirstSavesOfOneUserGiveOneRow) {
    auto db = open();
    ASSERT_TRUE(db);
    constexpr int kThreads = 8;
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // All threads save for the same user with different hosts, and none has read a row
            // before. Each may find none and try to insert, so the loser of that race has to end
            // in an update and not in an error about the unique index.
            MailboxSettings s = settingsFor(42);
            s.IMAPHost = fmt::format("host{}.example.com", t);
            if (auto st = db->SaveMailboxSettings(s); !st) errors[t] = st.error().message();
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(errors[t], "") << "thread " << t;
    EXPECT_EQ(sql("SELECT count(*) FROM `mailbox_settings` WHERE `user_id` = 42"), "1");
}

// The PostgreSQL schema step: what it creates, what it completes in a
// database an earlier version wrote, and instances that start together.
class PostgresSchema : public StoreTest {};
// These tests ask PostgreSQL's catalogue, so the suite is instantiated for that engine alone.
INSTANTIATE_TEST_SUITE_P(Engine, PostgresSchema, ::testing::Values(Engine::PostgreSQL), engineName);

// Tables, columns, types, defaults and indexes as the catalogue shows them.
std::string catalogue(const std::function<std::string(const std::string&)>& sql) {
    // Gives the schema as text with one line per column, in the order table, name, type,
    // collation, nullable, default and identity. Both queries are sorted, so two texts from an
    // unchanged schema are equal.
    return sql("SELECT table_name, column_name, data_type, COALESCE(collation_name, ''), is_nullable, "
               "COALESCE(column_default, ''), is_identity FROM information_schema.columns "
               "WHERE table_schema = current_schema() ORDER BY table_name, ordinal_position") +
           "\n" +
           sql("SELECT indexdef FROM pg_indexes WHERE schemaname = current_schema() ORDER BY indexname");
}

TEST_P(PostgresSchema, FreshDatabaseGetsTheTablesAndReopeningChangesNothing) {
    auto db = open();
    ASSERT_TRUE(db);
    // The fixture's sql() belongs to the test object, and this small function lets the free
    // function above call it.
    auto q = [&](const std::string& s) { return sql(s); };
    const std::string before = catalogue(q);
    // Each entry is searched for as part of the catalogue text, so columns not named here are not
    // judged. Text columns carry the collation C, which compares bytes and does not depend on the
    // locale of the server.
    for (const char* want : {
             "users|id|bigint||NO||YES",
             "users|email|text|C|NO||NO",
             "users|otp_expiry|timestamp with time zone||YES||NO",
             "users|session_generation|bigint||NO|0|NO",
             "users|otp_attempts|bigint||NO|0|NO",
             "mailbox_settings|imap_port|bigint||NO|993|NO",
             "mailbox_settings|imap_tls|boolean||YES|true|NO",
             "mailbox_settings|test_mode|boolean||YES|false|NO",
             "processed_emails|uid|bigint||NO||NO",
             "processed_emails|from|text|C|YES||NO",
             "processed_emails|processed_at|timestamp with time zone||YES||NO",
             "installation|value|text|C|YES||NO",
             "mailbox_leases|expires_at|bigint||NO||NO",
             "CREATE UNIQUE INDEX idx_users_email ON public.users USING btree (email)",
             "CREATE INDEX idx_processed_emails_user_id_processed_at ON public.processed_emails USING btree "
             "(user_id, processed_at DESC)",
         }) {
        EXPECT_NE(before.find(want), std::string::npos) << want << "\n" << before;
    }
    // Declared foreign keys stay unenforced, as on SQLite.
    EXPECT_EQ(sql("SELECT count(*) FROM pg_constraint WHERE contype = 'f'"), "0");

    auto again = open();
    ASSERT_TRUE(again);
    EXPECT_EQ(catalogue(q), before);
}

TEST_P(PostgresSchema, OldDatabaseIsCompletedAndKeepsItsRows) {
    // The times are text columns in this old form, while a new database uses timestamps with a
    // zone. The opening has to convert them, and the creation time read below must be the same
    // instant as 14:07:09.5 at +01:00.
    sql("CREATE TABLE `users` (`id` bigint GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, `email` text NOT NULL, "
        "`hashed_otp` text, `otp_expiry` text, `created_at` text, `updated_at` text)");
    sql("INSERT INTO `users` (`email`,`hashed_otp`,`created_at`,`updated_at`) VALUES "
        "('old@example.com','','2024-03-05 14:07:09.5+01:00','2024-03-05 14:07:09.5+01:00')");
    // No NOT NULL `classified_folder` while a row exists.
    sql("CREATE TABLE `processed_emails` (`id` bigint GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, "
        "`user_id` bigint NOT NULL, `message_id` text NOT NULL, `uid` bigint NOT NULL, `from` text, `processed_at` text)");
    sql("INSERT INTO `processed_emails` (`user_id`,`message_id`,`uid`,`from`,`processed_at`) VALUES "
        "(1,'<m1@x>',7,'a@b','2024-03-05 14:07:09+00:00')");
    auto db = open();
    ASSERT_TRUE(db);

    EXPECT_EQ(sql("SELECT string_agg(column_name, ',' ORDER BY ordinal_position) FROM information_schema.columns "
                  "WHERE table_name = 'users'"),
              "id,email,hashed_otp,otp_expiry,created_at,updated_at,deleted_at,session_generation,otp_attempts,"
              "session_key");
    EXPECT_EQ(sql("SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes WHERE indexname LIKE 'idx_%'"),
              "idx_installation_name,idx_mailbox_health_user_id,idx_mailbox_settings_deleted_at,idx_mailbox_settings_user_id,"
              "idx_message_states_user_id_message_key,idx_message_states_user_id_state,idx_move_intents_user_id,"
              "idx_processed_emails_message_id,idx_processed_emails_user_id,idx_processed_emails_user_id_classified_folder,"
              "idx_processed_emails_user_id_processed_at,idx_rate_limit_hits_expires_at,"
              "idx_rate_limit_hits_name_key_expires_at,idx_runs_under_way_user_id,idx_sender_rules_user_id_sender,"
              "idx_sort_jobs_state,idx_sort_jobs_user_id,idx_users_deleted_at,"
              "idx_users_email");
    // Each table holds one row, so selecting from both without a condition gives one line with the
    // values of both. The expected time is converted to the local zone, because PostgreSQL prints
    // such timestamps in the zone of the session.
    EXPECT_EQ(sql("SELECT `processed_emails`.`id`, `uid`, `from`, `classified_folder` = '', `processed_at`, `session_generation`, "
                  "`otp_attempts` FROM `processed_emails`, `users`"),
              "1|7|a@b|1|" + formatDbTime(parseDbTime("2024-03-05 14:07:09+00:00")->local()) + "|0|0");
    // The column needs a value for the old row to become NOT NULL, but a default left behind would
    // let a later insert forget the folder unnoticed.
    EXPECT_EQ(sql("SELECT is_nullable, COALESCE(column_default, '') FROM information_schema.columns "
                  "WHERE table_name = 'processed_emails' AND column_name = 'classified_folder'"),
              "NO|") << "the filler for old rows is no default for new ones";

    auto user = db->GetUserByEmail("old@example.com");
    ASSERT_TRUE(user) << user.error().message();
    EXPECT_EQ(user->CreatedAt, *parseDbTime("2024-03-05 14:07:09.5+01:00"));
    ProcessedEmail e;
    e.UserID = 1;
    e.MessageID = "<m2@x>";
    e.ClassifiedFolder = "Spam";
    ASSERT_TRUE(db->CreateProcessedEmail(e));
    // The identity goes on after the old row, so the conversion has not reset or skipped the
    // counter.
    EXPECT_EQ(e.ID, 2u);
    EXPECT_EQ(*db->GetTotalProcessed(1), 2);
}

// Without the advisory lock, instances creating the tables at once collide
// in the catalogue ("relation already exists").
TEST_P(PostgresSchema, InstancesStartingTogetherAllOpen) {
    // Six threads open the same empty database. Each writes to its own slot of the list, which is
    // read after all have been joined.
    constexpr int kInstances = 6;
    std::vector<std::string> errors(kInstances);
    std::vector<std::thread> threads;
    for (int i = 0; i < kInstances; ++i) {
        threads.emplace_back([&, i] {
            auto db = tryOpen(kSecret);
            if (!db) errors[i] = db.error().message();
        });
    }
    for (auto& th : threads) th.join();
    for (int i = 0; i < kInstances; ++i) EXPECT_EQ(errors[i], "") << "instance " << i;
    // Twelve tables are the ten of the SQLite schema, without its internal one, plus
    // mailbox_leases and rate_limit_hits. A smaller number would mean that an instance had opened
    // before the tables were complete.
    EXPECT_EQ(sql("SELECT count(*) FROM information_schema.tables WHERE table_schema = current_schema()"), "12");
}

TEST_P(PostgresSchema, OpenFailures) {
    struct Row { std::string name, url, prefix; };
    // The view is put into a database of its own, so the one the fixture made stays usable for the
    // other rows.
    const std::string blocked = test::Postgres::shared().createDatabase();
    test::Postgres::shared().query(blocked, "CREATE VIEW mailbox_settings AS SELECT 1 AS id");
    // A host that starts with a slash is taken by the PostgreSQL client as the folder of a Unix
    // socket. The temporary folder has none, so the connection fails at once and without the
    // network.
    const Row rows[] = {
        {"no server there", "host=" + dir.path().string() + " dbname=x user=quillet", "failed to connect to database: "},
        {"no such database", url + "_missing", "failed to connect to database: "},
        {"view in the way", blocked, "failed to migrate database: "},
    };
    for (const auto& r : rows) {
        testing::internal::CaptureStdout();
        // A path for a SQLite file is passed along with the PostgreSQL address. The last check of
        // the test shows that a failed connection does not fall back to creating that file.
        auto db = Database::open(path, r.url, kSecret);
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_FALSE(db) << r.name;
        EXPECT_TRUE(db.error().message().starts_with(r.prefix)) << r.name << ": " << db.error().message();
        if (r.prefix.starts_with("failed to connect")) {
            EXPECT_NE(out.find("failed to initialize database, got error "), std::string::npos) << out;
        }
    }
    EXPECT_EQ(test::Postgres::shared().query(blocked, "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "0")
        << "rolled back";
    EXPECT_FALSE(std::filesystem::exists(path)) << "no SQLite file made on the side";
}

// The owner's mail about a stopped mailbox: one claim wins, the state
// outlives a reopen, and only the end of a told stretch reports it.
TEST_P(Storage, OwnerNoticeClaimsAreExclusiveAndDurable) {
    {
        // The inner block ends with a closed Database, so the second half can learn about the
        // claim only from the storage.
        auto db = open();
        ASSERT_TRUE(db);
        auto user = db->CreateUser("ann@example.test");
        ASSERT_TRUE(user);
        ASSERT_TRUE(db->recordRun(user->ID, 0, "refused", ErrorKind::LoginRefused));
        // The first call starts the stretch of trouble and returns the address to write to along
        // with the state. Calling it again keeps the start time, so the length of the trouble can
        // be measured over many failed runs.
        auto first = db->noteMailboxTrouble(user->ID);
        ASSERT_TRUE(first) << first.error().message();
        EXPECT_EQ(first->Email, "ann@example.test");
        ASSERT_TRUE(first->TroubleSince);
        EXPECT_FALSE(first->ToldAt);
        auto again = db->noteMailboxTrouble(user->ID);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->TroubleSince->unixSeconds(), first->TroubleSince->unixSeconds()) << "the stretch goes on";
        auto won = db->claimTroubleNotice(user->ID, ErrorKind::LoginRefused);
        ASSERT_TRUE(won) << won.error().message();
        EXPECT_TRUE(*won);
        // The second claim names another kind and still loses: while a stretch lasts, one notice
        // is sent, whatever the later failures look like.
        auto lost = db->claimTroubleNotice(user->ID, ErrorKind::Unreachable);
        ASSERT_TRUE(lost);
        EXPECT_FALSE(*lost) << "told once";
        ASSERT_TRUE(db->Close());
    }
    auto db = open();
    ASSERT_TRUE(db);
    // The user created above was the first in this storage, which is why its id is written as 1
    // from here on.
    auto kept = db->noteMailboxTrouble(1);
    ASSERT_TRUE(kept);
    ASSERT_TRUE(kept->ToldAt) << "a reopen keeps the told state";
    EXPECT_EQ(kept->ToldKind, ErrorKind::LoginRefused);
    // Ending the trouble returns the state as it was before it was cleared. The caller learns from
    // ToldAt whether the owner had been told and so should hear that the mailbox works again; a
    // second call finds nothing and stays silent.
    auto ended = db->endMailboxTrouble(1);
    ASSERT_TRUE(ended) << ended.error().message();
    EXPECT_TRUE(ended->ToldAt);
    EXPECT_EQ(ended->ToldKind, ErrorKind::LoginRefused);
    auto twice = db->endMailboxTrouble(1);
    ASSERT_TRUE(twice);
    EXPECT_FALSE(twice->ToldAt) << "the working mail is reported once";
    EXPECT_FALSE(twice->TroubleSince);
    // A claim given back (its mail failed) can be won again.
    ASSERT_TRUE(db->noteMailboxTrouble(1));
    // value_or(false) counts a failed query as a lost claim, so the test cannot pass on an error.
    ASSERT_TRUE(db->claimTroubleNotice(1, ErrorKind::Unreachable).value_or(false));
    // Releasing the claim without ending the trouble makes the notice available again, so a mail
    // that could not be sent is not lost for the whole stretch.
    ASSERT_TRUE(db->releaseTroubleNotice(1));
    EXPECT_TRUE(db->claimTroubleNotice(1, ErrorKind::Unreachable).value_or(false));
}

}  // namespace
}  // namespace quillet::db
