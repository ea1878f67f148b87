// The storage tests run once per engine: a fresh SQLite file, or a fresh
// database on the binary's private PostgreSQL.
//
//   class MyTest : public StoreTest {};
//   TEST_P(MyTest, ...) { auto db = open(); sql("SELECT count(*) FROM `users`"); }
//   INSTANTIATE_TEST_SUITE_P(Engines, MyTest, kEngines, engineName);
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "db/database.hpp"
#include "db/pg/dialect.hpp"
#include "fixtures/postgres.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace quillet::db {

enum class Engine { SQLite, PostgreSQL };

inline const auto kEngines = ::testing::Values(Engine::SQLite, Engine::PostgreSQL);

inline std::string engineName(const ::testing::TestParamInfo<Engine>& info) {
    return info.param == Engine::SQLite ? "SQLite" : "PostgreSQL";
}

// Output of the sqlite3 shell on the file, trailing newline removed.
inline std::string sqliteShell(const std::string& file, const std::string& command) {
    std::string out;
    int rc = test::run({"sqlite3", "-batch", file, command}, &out);
    EXPECT_EQ(rc, 0) << command << "\n" << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

class StoreTest : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        if (GetParam() == Engine::PostgreSQL) url = test::Postgres::shared().createDatabase();
    }

    Result<std::unique_ptr<Database>> tryOpen(const std::string& secret) {
        return Database::open(path, url, secret);
    }

    std::unique_ptr<Database> open(const std::string& secret = "0123456789abcdef0123456789abcdef-and-more") {
        auto db = tryOpen(secret);
        EXPECT_TRUE(db) << db.error().message();
        return db ? std::move(*db) : nullptr;
    }

    // Statements in SQLite's dialect straight on the storage, past the
    // Database; rows as the sqlite3 shell prints them.
    std::string sql(const std::string& statements) {
        if (GetParam() == Engine::SQLite) return sqliteShell(path, statements);
        try {
            return test::Postgres::shared().query(url, pg::translate(statements).sql);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            return {};
        }
    }

    bool onPostgres() const { return GetParam() == Engine::PostgreSQL; }

    test::TempDir dir;
    std::string path = dir.file("quillet.db");
    std::string url;  // empty: SQLite
};

}  // namespace quillet::db
