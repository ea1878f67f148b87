// Start-up and shutdown of the real executable, run from a temporary folder
// with its own config.yaml beside a copy of the binary.
#include <signal.h>

#include <filesystem>
#include <string>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/client.hpp"
#include "support/process.hpp"
#include "support/install.hpp"
#include "support/tempdir.hpp"
#include "support/working_dir.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Process;
using test::TempDir;

// Runs the installed binary as a child process and judges it from outside, by exit status, log
// text, HTTP replies and the files it leaves. Each test builds a throwaway installation, usually
// writes a configuration into it, moves into the folder and only then starts the child, which
// inherits that working directory. Refused starts are expected to end by themselves with status 1.
// Successful ones are awaited on their port, then signalled, and must end with status 0.
const std::string kSecret = "main-test-session-secret-0123456789abcdefgh";

// One temporary installation: the binary and its config.yaml under bin, with the database and log
// at the top. The folder belongs to the object, so declare it before the WorkingDir and Process
// that use it; they are then destroyed first.
class Install {
public:
    // The web assets are linked in because these tests run the child from this folder, not from
    // the source tree.
    Install() {
        test::installExecutable(dir.path());
        test::linkWebAssets(dir.path());
    }
    // The ai text continues the ai section, so its lines need two spaces of indent, as in "
    // api_key: ...". The logging text follows the worker section and must start a top-level
    // section of its own. Both must end in a newline.
    std::string config(int port, const std::string& secret = kSecret, const std::string& ai = "",
                       const std::string& logging = "") const {
        return "server:\n  host: 127.0.0.1\n  port: " + std::to_string(port) + "\n  session_secret: \"" + secret +
               "\"\ndatabase:\n  path: " + dir.file("q.db") + "\nai:\n  prompt_file: missing-prompt.txt\n" + ai +
               "worker:\n  catch_up_batch_size: 10\n" + logging;
    }
    // The service refuses a configuration that other users may read.
    void writeConfig(const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) const {
        // write hands back the path, and permissions replaces the whole mode, so the result does
        // not depend on the umask.
        fs::permissions(dir.write("bin/config.yaml", text), mode);
    }
    // Runs the binary directly, without a shell, so the pid of the returned Process is the
    // service's own and signals go straight to it.
    Process start() const {
        return Process({(dir.path() / "bin" / "quillet").string()}, {},
                       logPath());
    }
    std::string logPath() const { return dir.file("log.txt"); }
    std::string log() const { return test::readFile(logPath()); }

    TempDir dir;
};

// The child runs with the test's working directory; templates are found
// through it, so each test runs from the install folder (test::WorkingDir).

TEST(Startup, MissingConfigurationIsFatal) {
    // No configuration is written here; its absence is the case under test.
    Install in;
    test::WorkingDir cwd(in.dir.path());
    Process p = in.start();
    EXPECT_EQ(p.wait(20s), 1);
    EXPECT_NE(in.log().find("Failed to load configuration: failed to read config file: "), std::string::npos)
        << in.log();
}

TEST(Startup, ShortSessionSecretIsRefused) {
    Install in;
    // The file itself is readable and well formed, so the start gets as far as the database before
    // the five-character secret stops it.
    in.writeConfig(in.config(test::freePort(), "short"));
    test::WorkingDir cwd(in.dir.path());
    Process p = in.start();
    EXPECT_EQ(p.wait(20s), 1);
    EXPECT_NE(in.log().find("Failed to initialize database: "), std::string::npos) << in.log();
}

// Start-up refusals that protect the secrets, each with the line that says
// what to do.
TEST(Startup, UnsafeSecretsAreRefused) {
    const auto rw = fs::perms::owner_read | fs::perms::owner_write;
    // Each row varies the secret or the file mode and keeps the other acceptable, so the logged
    // text can be pinned on one cause. Group and others read on top of 0600 give 0644; group write
    // gives 0620. The 48 repeated letters are long enough, which leaves the count of distinct
    // characters as the reason.
    struct Case {
        const char* name;
        std::string secret;
        fs::perms mode;
        const char* logged;
    } cases[] = {
        {"example secret", "change-me-to-a-random-string-of-at-least-32-bytes", rw,
         "server.session_secret is the example value of config.example.yaml"},
        {"config readable by others", kSecret, rw | fs::perms::group_read | fs::perms::others_read,
         "is readable by other users (mode 0644); run: chmod 600 "},
        {"config readable by the group", kSecret, rw | fs::perms::group_read, "chmod 600"},
        {"config writable by the group", kSecret, rw | fs::perms::group_write,
         "is writable by other users (mode 0620); run: chmod 600 "},
        {"the example and one character more", "change-me-to-a-random-string-of-at-least-32-bytes!", rw,
         "server.session_secret is the example value of config.example.yaml with more after its first 32 bytes"},
        {"few distinct characters", std::string(48, 's'), rw,
         "server.session_secret is written with only 1 distinct characters"},
    };
    for (const Case& c : cases) {
        // A fresh folder for each row, so a q.db found below could only come from this start.
        Install in;
        in.writeConfig(in.config(test::freePort(), c.secret), c.mode);
        test::WorkingDir cwd(in.dir.path());
        Process p = in.start();
        EXPECT_EQ(p.wait(20s), 1) << c.name;
        EXPECT_NE(in.log().find(c.logged), std::string::npos) << c.name << "\n" << in.log();
        EXPECT_FALSE(fs::exists(in.dir.file("q.db"))) << c.name << ": refused before the database is made";
    }
}

// The service's body bounds: a stranger's request body past 16 KiB is
// refused before it is read, wherever it is sent.
TEST(Startup, StrangersSendSmallBodies) {
    Install in;
    int port = test::freePort();
    in.writeConfig(in.config(port));
    test::WorkingDir cwd(in.dir.path());
    Process p = in.start();
    ASSERT_TRUE(test::waitForPort(port, 20s)) << in.log();
    // 16385 is 16 * 1024 + 1, one byte past the bound. No body follows the headers, so the 413 has
    // to come from the declared length alone; a server that waited for the body would not answer
    // this request.
    auto big = http::test::fetch(port, "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                       "Content-Type: application/x-www-form-urlencoded\r\n"
                                       "Content-Length: 16385\r\n\r\n");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 413);
    // Declares 32 MiB, again without sending it, to a path whose form has a larger bound for
    // signed-in users.
    auto settings = http::test::fetch(port, "POST /settings HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                            "Content-Length: 33554432\r\n\r\n");
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->status, 413) << "no session: the settings form's bound is not a stranger's";
    // The counterpart within the bound: "email=x" is the 7 bytes declared. Just the absence of 413
    // matters, not how the login answers.
    auto small = http::test::fetch(port, "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                         "Content-Type: application/x-www-form-urlencoded\r\n"
                                         "Content-Length: 7\r\n\r\nemail=x");
    ASSERT_TRUE(small);
    EXPECT_NE(small->status, 413);
    EXPECT_EQ(p.stop(20s), 0);
}

TEST(Startup, SignalShutsDownInOrderAndFurtherSignalsAreAbsorbed) {
    Install in;
    int port = test::freePort();
    in.writeConfig(in.config(port));
    test::WorkingDir cwd(in.dir.path());
    Process p = in.start();
    // The signals below must reach a service that is already listening, since the log is expected
    // to show a full start before the shutdown.
    ASSERT_TRUE(test::waitForPort(port, 20s)) << in.log();
    // The new database file is private to the service's user.
    EXPECT_EQ(fs::status(in.dir.file("q.db")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    ::kill(p.pid(), SIGTERM);
    ::kill(p.pid(), SIGINT);
    ::kill(p.pid(), SIGTERM);
    // Status 0 shows that none of the three signals ended the process by its default action, which
    // would not count as a normal exit.
    EXPECT_EQ(p.wait(40s), 0) << in.log();
    std::string log = in.log();
    auto starting = log.find("Starting server on 127.0.0.1:" + std::to_string(port));
    auto access = log.find("Access the application at http://localhost:" + std::to_string(port));
    auto down = log.find("Shutting down...");
    auto stopped = log.find("Server stopped");
    EXPECT_NE(starting, std::string::npos) << log;
    EXPECT_LT(starting, access) << log;
    // find gives npos, the largest size_t, for a missing line, so both lines are checked for
    // presence before their order is compared.
    EXPECT_NE(down, std::string::npos) << log;
    EXPECT_NE(stopped, std::string::npos) << log;
    EXPECT_LT(down, stopped) << log;
    // Searching from one past the first match can find only a second occurrence.
    EXPECT_EQ(log.find("Shutting down...", down + 1), std::string::npos) << "shutdown ran twice:\n" << log;
    // Missing SMTP settings and prompt file only warn.
    EXPECT_NE(log.find("Warning: SMTP configuration incomplete: invalid SMTP configuration: "), std::string::npos);
    EXPECT_NE(log.find("OTP emails will not be sent until SMTP is configured in config.yaml"), std::string::npos);
    EXPECT_NE(log.find("Warning: AI classifier initialization failed: "), std::string::npos);
    EXPECT_NE(log.find("Falling back to placeholder classifier (all emails -> Other)"), std::string::npos);
    // Without auth.allowed_emails start-up says that anyone may sign up.
    EXPECT_NE(log.find("Sign-up is open: anyone who reaches the login page can sign up"), std::string::npos) << log;
    // Log lines carry the date/time prefix.
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")));
}

// Warnings about the key of the chat-completion service, and logging.level
// choosing lines by the level they are written at, text unchanged.
TEST(Startup, KeyWarningAndLogLevel) {
    // Expected only when both conditions hold: the key is empty and no base_url is given.
    const std::string keyWarning = "Warning: AI API key is empty (ai.api_key) and no ai.base_url is set";
    const std::string starting = "Starting server on 127.0.0.1:";
    // ai and logging are pasted into the configuration by Install::config; present and absent are
    // substrings of the finished log.
    struct Case {
        const char* name;
        std::string ai, logging;
        std::vector<std::string> present, absent;
    };
    // The row with a key also lists "sk-test" as absent, so the key itself must not be logged.
    // ERROR in capitals shows that the level's case does not matter, and an unknown level must
    // still let the info line through.
    const Case cases[] = {
        {"no key, vendor service", "", "", {keyWarning, starting}, {}},
        {"key set", "  api_key: \"sk-test\"\n", "", {starting}, {keyWarning, "sk-test"}},
        {"other service without key", "  base_url: http://127.0.0.1:1\n", "", {starting}, {keyWarning}},
        {"level warn", "", "logging:\n  level: warn\n", {keyWarning, "Warning: SMTP configuration incomplete"},
         {starting, "Worker: started"}},
        {"level error", "", "logging:\n  level: ERROR\n", {}, {keyWarning, starting, "Warning: SMTP"}},
        {"unknown level", "", "logging:\n  level: loud\n",
         {"Warning: unknown logging.level \"loud\", using info", starting}, {}},
    };
    for (const Case& c : cases) {
        // Adds the row's name to every failure in this pass of the loop, including those of
        // assertions that carry no message.
        SCOPED_TRACE(c.name);
        Install in;
        int port = test::freePort();
        in.writeConfig(in.config(port, kSecret, c.ai, c.logging));
        test::WorkingDir cwd(in.dir.path());
        Process p = in.start();
        // Waits on the port and not on a log line, because the warn and error levels suppress the
        // starting line.
        ASSERT_TRUE(test::waitForPort(port, 20s)) << in.log();
        EXPECT_EQ(p.stop(20s), 0);
        // Read after the process has ended, so the absent texts are checked against the shutdown
        // lines as well.
        const std::string log = in.log();
        for (const auto& s : c.present) EXPECT_NE(log.find(s), std::string::npos) << s << "\n" << log;
        for (const auto& s : c.absent) EXPECT_EQ(log.find(s), std::string::npos) << s << "\n" << log;
        // No level word is added to any line.
        EXPECT_FALSE(std::regex_search(log, std::regex(R"(\d{2}:\d{2}:\d{2} \[?(WARN|INFO|ERROR|warning|info|error)\b)")))
            << log;
    }
}

// The database file across starts: made by the first, set private again
// when found open to others (one line), and a lost file stops the start
// rather than being replaced by an empty one.
TEST(Startup, TheDatabaseFileAcrossStarts) {
    // One installation serves all three starts, since each step depends on the files the previous
    // one left.
    Install in;
    int port = test::freePort();
    in.writeConfig(in.config(port));
    test::WorkingDir cwd(in.dir.path());
    const std::string db = in.dir.file("q.db");
    // The child has exited by the time this returns, so the file can be changed safely between
    // starts. A failed ASSERT inside leaves only the lambda, not the test.
    auto startAndStop = [&] {
        Process p = in.start();
        ASSERT_TRUE(test::waitForPort(port, 20s)) << in.log();
        EXPECT_EQ(p.stop(20s), 0);
    };
    startAndStop();
    ASSERT_TRUE(fs::exists(db)) << in.log();
    // This second file sits beside the database and is left in place when the database alone is
    // removed below.
    ASSERT_TRUE(fs::exists(db + ".installed"));

    // Replaces the private mode with 0644, the mode the log line must then name.
    fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    startAndStop();
    // The mask drops everything but the permission bits, so equality means exactly 0600.
    EXPECT_EQ(fs::status(db).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_NE(in.log().find("Database file " + db + " was open to other users (mode 0644): set to 0600"),
              std::string::npos)
        << in.log();

    fs::remove(db);
    // Started directly rather than through startAndStop, which would wait for a port that must
    // never open.
    Process p = in.start();
    EXPECT_EQ(p.wait(20s), 1);
    EXPECT_NE(in.log().find("Failed to initialize database: database file " + db + " is missing, but this "
                            "installation has run before"),
              std::string::npos)
        << in.log();
    // The refused start must not leave an empty database behind, or the next start could take it
    // for the real one.
    EXPECT_FALSE(fs::exists(db));
}

TEST(Startup, AddressInUseIsFatal) {
    Install in;
    int port = test::freePort();
    // Occupy the port with a listener of our own.
    Process holder({test::kPython, "-c",
                    "import socket,time\ns=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                    "s.bind(('127.0.0.1'," + std::to_string(port) + "))\ns.listen()\ntime.sleep(60)"});
    // The holder must be listening before the service starts; otherwise the service could take the
    // port first and run normally.
    ASSERT_TRUE(test::waitForPort(port, 10s));
    in.writeConfig(in.config(port));
    test::WorkingDir cwd(in.dir.path());
    Process p = in.start();
    // The configuration is valid here, so the exit status and the "Server error: " line come from
    // the occupied port.
    EXPECT_EQ(p.wait(20s), 1);
    EXPECT_NE(in.log().find("Server error: "), std::string::npos) << in.log();
}

}  // namespace
}  // namespace quillet
