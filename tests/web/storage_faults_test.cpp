// The pages and /healthz while the storage fails under them: a disk that
// fills, a PostgreSQL server that stops, a user row deleted and made again.
#include <unistd.h>

#include <gtest/gtest.h>

#include "db/store_fixture.hpp"
#include "fixtures/postgres.hpp"
#include "support/process.hpp"
#include "support/small_disk.hpp"
#include "web_fixture.hpp"

namespace quillet::test {
namespace {

constexpr std::string_view kPaused = "Sorting is paused: the database cannot be written";

struct OnSmallDisk {
    SmallDisk disk;
};

// The database file on a small disk of its own.
class FullDiskPages : protected OnSmallDisk, public WebFixture {
protected:
    FullDiskPages() : WebFixture(disk.file("quillet.db"), "") {}
};

TEST_F(FullDiskPages, HealthAndEveryDashboardTellUntilWritesGoThroughAgain) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting the small disk needs root";
    ASSERT_TRUE(disk.ok());
    Browser ann = signIn("ann@example.com"), bob = signIn("bob@example.com");
    EXPECT_EQ(get("/healthz").status, 200);

    disk.fill();
    ASSERT_FALSE(db_->CreateUser("carol@example.com"));  // a write of any kind fails
    auto health = get("/healthz");
    EXPECT_EQ(health.status, 503);
    EXPECT_NE(health.body.find(R"("database":"unwritable")"), std::string::npos) << health.body;
    EXPECT_NE(health.body.find(R"("reason":"database cannot be written: database or disk is full")"), std::string::npos)
        << health.body;
    for (Browser* b : {&ann, &bob}) {
        auto page = get("/dashboard", b);
        EXPECT_EQ(page.status, 200);
        EXPECT_NE(page.body.find(kPaused), std::string::npos);
    }

    disk.free();
    health = get("/healthz");
    EXPECT_EQ(health.status, 200) << health.body;
    auto page = get("/dashboard", &ann);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body.find(kPaused), std::string::npos);
}

class PostgresPages : public WebFixture {
protected:
    PostgresPages() : WebFixture("", Postgres::shared().createDatabase()) {}
};

// A signed-in user while the server is down gets 503 and keeps the cookie,
// then goes on where they were once it is back.
TEST_F(PostgresPages, ASignedInUserStaysSignedInWhileTheServerIsDown) {
    Browser ann = signIn("ann@example.com");
    ASSERT_EQ(get("/dashboard", &ann).status, 200);
    const std::string cookie = ann.cookie;

    Postgres::shared().stop();
    for (const char* path : {"/dashboard", "/settings", "/activity", "/dashboard"}) {
        SCOPED_TRACE(path);
        auto w = get(path, &ann);
        EXPECT_EQ(w.status, 503) << w.body;
        EXPECT_EQ(w.headers.get("Location"), std::nullopt);
        EXPECT_EQ(ann.cookie, cookie);
    }
    auto health = get("/healthz");
    EXPECT_EQ(health.status, 503);
    EXPECT_NE(health.body.find(R"("reason":"database cannot be read: )"), std::string::npos) << health.body;

    Postgres::shared().start();
    EXPECT_EQ(get("/dashboard", &ann).status, 200);
    EXPECT_EQ(ann.cookie, cookie);
    EXPECT_EQ(get("/healthz").status, 200);
}

// The operator deletes a user; the address signs up again and gets a new
// row, whose generation starts from 0 like the old one's: the old cookie
// still names generation 0 and must not count.
TEST_F(WebFixture, ADeletedUsersCookieDoesNotCountForTheNewRowOfTheAddress) {
    Browser old = signIn("ann@example.com");
    ASSERT_EQ(get("/dashboard", &old).status, 200);
    db::sqliteShell(dir_.file("quillet.db"), "DELETE FROM users WHERE email = 'ann@example.com'");
    ASSERT_TRUE(db_->CreateUser("ann@example.com"));

    auto w = get("/dashboard", &old);
    EXPECT_EQ(w.status, 303);
    EXPECT_EQ(w.headers.get("Location").value_or(""), "/login");
    Browser fresh = signIn("ann@example.com");
    EXPECT_EQ(get("/dashboard", &fresh).status, 200);
}

}  // namespace
}  // namespace quillet::test
