// /healthz of the real executable: ok after start, 503 naming the database
// while another process holds an exclusive lock on the file, ok again after.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "http/client.hpp"
#include "support/install.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Process;
using test::TempDir;

std::optional<http::test::Reply> healthz(int port) {
    return http::test::fetch(port, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

TEST(Health, OkAfterStartAndUnavailableWhileTheDatabaseIsLocked) {
    TempDir dir;
    test::installExecutable(dir.path());
    int port = test::freePort();
    const std::string db = dir.file("q.db");
    dir.write("bin/config.yaml", "server:\n  host: 127.0.0.1\n  port: " + std::to_string(port) +
                                     "\n  session_secret: \"" + "main-test-session-secret-0123456789abcdefgh" + "\"\ndatabase:\n  path: " +
                                     db + "\n");
    // The service refuses a configuration that other users may read.
    std::filesystem::permissions(dir.file("bin/config.yaml"),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Templates are found from the working directory.
    Process app({"/bin/sh", "-c", "cd " + std::string(QUILLET_SOURCE_DIR) + " && exec " +
                                      (dir.path() / "bin" / "quillet").string()},
                {}, dir.file("log.txt"));
    ASSERT_TRUE(test::waitForPort(port, 20s)) << test::readFile(dir.file("log.txt"));

    auto ok = healthz(port);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200) << ok->body;
    EXPECT_EQ(ok->headers.get("Content-Type").value_or(""), "application/json");
    EXPECT_TRUE(ok->body.starts_with(R"({"status":"ok","database":"ok","worker":"ok","last_cycle":"20)")) << ok->body;

    // A second process takes the exclusive lock and holds it.
    const std::string ready = dir.file("locked");
    Process locker({test::kPython, "-c",
                    "import sqlite3,sys,time\n"
                    "c=sqlite3.connect(sys.argv[1],isolation_level=None)\n"
                    "c.execute('BEGIN EXCLUSIVE')\n"
                    "open(sys.argv[2],'w').close()\n"
                    "time.sleep(60)\n",
                    db, ready});
    for (int i = 0; i < 200 && !fs::exists(ready); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(fs::exists(ready));

    auto started = std::chrono::steady_clock::now();
    auto locked = healthz(port);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->status, 503) << locked->body;
    EXPECT_NE(locked->body.find(R"("status":"fail","database":"timeout","worker":"ok")"), std::string::npos)
        << locked->body;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 3s);
    // A check while the first read still waits shares it instead of
    // queueing another.
    auto again = healthz(port);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 503);

    locker.stop();
    std::optional<http::test::Reply> back;
    for (int i = 0; i < 40; ++i) {
        back = healthz(port);
        if (back && back->status == 200) break;
        std::this_thread::sleep_for(250ms);
    }
    ASSERT_TRUE(back);
    EXPECT_EQ(back->status, 200) << back->body;
    EXPECT_EQ(app.stop(20s), 0);
}

}  // namespace
}  // namespace quillet
