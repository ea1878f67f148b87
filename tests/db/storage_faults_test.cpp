// The storage when its file or its server fails under it: errors of the
// storage kind, the failure of a write kept until one succeeds, a pool that
// replaces connections a restarted server ended, and a database that is
// missing where one was before.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store_fixture.hpp"
#include "support/small_disk.hpp"

namespace quillet::db {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSecret = "0123456789abcdef0123456789abcdef-and-more";

unsigned modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

TEST(SQLiteFile, AMissingFileOfAnInstallationThatRanBeforeStopsTheStart) {
    test::TempDir dir;
    const std::string path = dir.file("quillet.db");
    // A first start creates the file, private to the service's user.
    {
        auto db = Database::open(path, "", kSecret);
        ASSERT_TRUE(db) << db.error().message();
        ASSERT_TRUE((*db)->CreateUser("ann@example.com"));
    }
    EXPECT_EQ(modeOf(path), 0600u);
    ASSERT_TRUE(fs::exists(path + ".installed"));

    // The file is lost: no new empty one takes its place.
    fs::remove(path);
    auto refused = Database::open(path, "", kSecret);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("database file " + path + " is missing"), std::string::npos)
        << refused.error().message();
    EXPECT_NE(refused.error().message().find("remove " + path + ".installed"), std::string::npos)
        << refused.error().message();
    EXPECT_FALSE(fs::exists(path));

    // The operator starts over: the marker removed, a new database is made.
    fs::remove(path + ".installed");
    auto fresh = Database::open(path, "", kSecret);
    ASSERT_TRUE(fresh) << fresh.error().message();
    EXPECT_FALSE((*fresh)->GetUserByEmail("ann@example.com"));
    EXPECT_TRUE(fs::exists(path + ".installed"));
}

TEST(SQLiteFile, AFileOpenToOthersIsMadePrivate) {
    test::TempDir dir;
    const std::string path = dir.file("quillet.db");
    sqliteShell(path, "CREATE TABLE t (x)");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    auto db = Database::open(path, "", kSecret);
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_EQ(modeOf(path), 0600u);
}

class PostgresExpectedSchema : public StoreTest {};
INSTANTIATE_TEST_SUITE_P(Engine, PostgresExpectedSchema, ::testing::Values(Engine::PostgreSQL), engineName);

TEST_P(PostgresExpectedSchema, AnEmptyDatabaseIsRefusedWhenTheSchemaIsExpected) {
    auto refused = Database::open("", url, kSecret, {.expectSchema = true});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("database.expect_schema is set"), std::string::npos)
        << refused.error().message();
    EXPECT_EQ(sql("SELECT count(*) FROM information_schema.tables WHERE table_schema = current_schema()"), "0");

    ASSERT_TRUE(Database::open("", url, kSecret));  // a first start makes the schema
    auto again = Database::open("", url, kSecret, {.expectSchema = true});
    EXPECT_TRUE(again) << again.error().message();
}

// A disk that fills while the service runs: writes fail with the storage
// kind and are remembered as such, reads go on, and the first write that
// goes through again ends it. A write refused by a unique index is no
// storage failure.
TEST(StorageFaults, AFullDiskIsSeenUntilAWriteSucceeds) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting the small disk needs root";
    test::SmallDisk disk;
    ASSERT_TRUE(disk.ok());
    auto opened = Database::open(disk.file("quillet.db"), "", kSecret);
    ASSERT_TRUE(opened) << opened.error().message();
    Database& db = **opened;
    ASSERT_TRUE(db.CreateUser("ann@example.com"));

    auto duplicate = db.CreateUser("ann@example.com");
    ASSERT_FALSE(duplicate);
    EXPECT_FALSE(duplicate.error().is(ErrorKind::Storage)) << duplicate.error().message();
    EXPECT_FALSE(db.writeFailure());

    disk.fill();
    auto full = db.CreateUser("bob@example.com");
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().is(ErrorKind::Storage)) << full.error().message();
    auto failure = db.writeFailure();
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->message().find("full"), std::string::npos) << failure->message();
    EXPECT_TRUE(db.GetUserByEmail("ann@example.com")) << "reads go on";
    EXPECT_FALSE(db.probeWrite());
    EXPECT_TRUE(db.writeFailure());

    disk.free();
    EXPECT_TRUE(db.probeWrite());
    EXPECT_FALSE(db.writeFailure());
    EXPECT_TRUE(db.CreateUser("bob@example.com"));
}

// The file deleted under the running service: its writes are refused from
// then on, as the storage's failure, not silently kept in a file no longer
// there.
TEST(StorageFaults, AFileDeletedWhileRunningRefusesWrites) {
    test::TempDir dir;
    const std::string path = dir.file("quillet.db");
    auto opened = Database::open(path, "", kSecret);
    ASSERT_TRUE(opened) << opened.error().message();
    Database& db = **opened;
    ASSERT_TRUE(db.CreateUser("ann@example.com"));
    fs::remove(path);
    auto refused = db.CreateUser("bob@example.com");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(ErrorKind::Storage)) << refused.error().message();
    EXPECT_TRUE(db.writeFailure());
}

class PostgresRestart : public StoreTest {};
INSTANTIATE_TEST_SUITE_P(Engine, PostgresRestart, ::testing::Values(Engine::PostgreSQL), engineName);

// The server restarts while the pool holds idle connections to it: while it
// is down statements fail with the storage kind; once it is back, not one
// statement fails on a connection the restart ended.
TEST_P(PostgresRestart, NoStatementFailsOnceTheServerIsBack) {
    auto db = open();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->CreateUser("ann@example.com"));
    constexpr int kThreads = 6;
    // Several reads at once leave several connections idle in the pool.
    auto together = [&](auto op) {
        std::atomic<int> failed{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                for (int k = 0; k < 5; ++k) {
                    if (!op(i, k)) ++failed;
                }
            });
        }
        for (auto& t : threads) t.join();
        return failed.load();
    };
    auto readAndWrite = [&](int i, int k) {
        if (!db->GetUserByEmail("ann@example.com")) return false;
        return db->UpdateUserOTP("ann@example.com", "hash" + std::to_string(i * 10 + k), Time::now()).has_value();
    };
    ASSERT_EQ(together(readAndWrite), 0);

    auto& pg = test::Postgres::shared();
    pg.stop();
    auto down = db->GetUserByEmail("ann@example.com");
    ASSERT_FALSE(down);
    EXPECT_TRUE(down.error().is(ErrorKind::Storage)) << down.error().message();
    EXPECT_FALSE(down.error().is(ErrorKind::NotFound));
    auto unwritten = db->UpdateUserOTP("ann@example.com", "h", Time::now());
    ASSERT_FALSE(unwritten);
    EXPECT_TRUE(unwritten.error().is(ErrorKind::Storage)) << unwritten.error().message();
    EXPECT_TRUE(db->writeFailure());

    pg.start();
    EXPECT_EQ(together(readAndWrite), 0);
    EXPECT_FALSE(db->writeFailure());
}

}  // namespace
}  // namespace quillet::db
