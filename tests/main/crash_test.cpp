// The real executable killed (SIGKILL, as a crash would end it) while one
// mailbox's run is under way, twice: at the third start that mailbox is set
// aside, with its owner told and one log line, and the other users are
// sorted as before. The mailbox's server takes the connection and never
// says a word, so its run is under way for as long as the test wants.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/fd.hpp"
#include "db/database.hpp"
#include "fake_chat.hpp"
#include "fixtures/dovecot.hpp"
#include "support/install.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "support/wait.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A loopback port that completes the handshake and then keeps silent: the
// connections wait in its backlog, unaccepted.
struct SilentServer {
    SilentServer() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd.get(), 16) != 0 ||
            ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            throw std::runtime_error("silent server");
        }
        port = ntohs(a.sin_port);
    }
    // Connections made since the last call.
    int takeConnections() {
        int n = 0;
        for (int c; (c = ::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++n) ::close(c);
        return n;
    }
    UniqueFd fd;
    int port = 0;
};

// One GET on a new connection: the status line, or "" when nothing answers.
std::string statusLine(int port, const std::string& path) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval tv{5, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "";
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return "";
    char buf[64] = {};
    ssize_t n = ::recv(fd.get(), buf, sizeof buf - 1, 0);
    if (n <= 0) return "";
    std::string s(buf, static_cast<std::size_t>(n));
    return s.substr(0, s.find("\r\n"));
}

using test::occurrences;
using test::waitUntil;

TEST(Crash, AMailboxUnderWayDuringTwoKillsInARowIsSetAsideAndTheOthersAreSorted) {
    test::Dovecot dovecot;
    dovecot.trustCa();  // inherited by the child
    dovecot.addUser("bob", "pw");
    test::FakeChat model(R"([{"content": "{\"folder\": \"Finance\", \"score\": 90}"}])");
    SilentServer silent;

    test::TempDir dir;
    const std::string secret = "crash-test-secret-0123456789-abcdefghijklmnop";
    const std::string dbPath = dir.file("q.db");
    std::uint64_t ann = 0;
    std::uint64_t bob = 0;
    {
        auto db = db::NewDatabase(dbPath, secret);
        ASSERT_TRUE(db) << db.error().message();
        auto add = [&](const std::string& name, int port, bool tls) {
            auto user = (*db)->CreateUser(name + "@example.test");
            EXPECT_TRUE(user) << user.error().message();
            db::MailboxSettings s;
            s.UserID = user->ID;
            s.IMAPHost = "localhost";
            s.IMAPPort = port;
            s.IMAPUser = name;
            s.IMAPPassEncrypted = "pw";
            s.IMAPTLS = tls;
            s.AutoStart = true;
            EXPECT_TRUE((*db)->SaveMailboxSettings(s));
            return user->ID;
        };
        ann = add("ann", silent.port, false);
        bob = add("bob", dovecot.imapsPort(), true);
        (void)(*db)->Close();
    }
    const int port = test::freePort();
    test::installExecutable(dir.path());
    dir.write("bin/config.yaml",
              fmt::format("server:\n  host: 127.0.0.1\n  port: {}\n  session_secret: \"{}\"\n"
                          "database:\n  path: {}\n"
                          "ai:\n  api_key: test-key\n  base_url: {}\n  prompt_file: prompts/classify.txt\n"
                          "worker:\n  catch_up_cooldown_seconds: 0\n"
                          "folders:\n  important: Important\n  ecommerce: eCommerce\n  notifications: Notifications\n"
                          "  finance: Finance\n  social: Social\n  other: Other\n  spam: Spam\n",
                          port, secret, dbPath, model.baseURL()));
    fs::permissions(dir.file("bin/config.yaml"), fs::perms::owner_read | fs::perms::owner_write);
    const std::string logPath = dir.file("log.txt");
    auto start = [&] {
        return test::Process({"/bin/sh", "-c",
                              "cd " + std::string(QUILLET_SOURCE_DIR) + " && exec " +
                                  (dir.path() / "bin" / "quillet").string()},
                             {}, logPath);
    };
    // ann's row as the service left it: unclean stops counted, and whether
    // a run is under way.
    struct Row {
        std::int64_t stops = 0;
        bool underWay = false;
    };
    auto rowOf = [&](std::uint64_t user) -> std::optional<Row> {
        try {
            SQLite::Database db(dbPath, SQLite::OPEN_READONLY);
            db.setBusyTimeout(5000);
            SQLite::Statement st(db, "SELECT unclean_stops, started_at FROM runs_under_way WHERE user_id = ?");
            st.bind(1, static_cast<std::int64_t>(user));
            if (!st.executeStep()) return std::nullopt;
            return Row{st.getColumn(0).getInt64(), st.getColumn(1).getInt64() != 0};
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    auto deliverToBob = [&](int n) {
        static int next = 0;
        for (int i = 0; i < n; ++i, ++next) {
            dovecot.drop("bob", fmt::format("From: a@x.test\r\nSubject: s{0}\r\nMessage-ID: <m{0}@x.test>\r\n\r\nb\r\n",
                                            next));
        }
    };
    auto annRow = [&] { return rowOf(ann); };
    // Bob's mail is filed and his run over: a kill before the run's end
    // (its records come after the moves) would count against bob too.
    auto bobRunOver = [&] {
        try {
            SQLite::Database db(dbPath, SQLite::OPEN_READONLY);
            db.setBusyTimeout(5000);
            SQLite::Statement st(db, "SELECT started_at FROM runs_under_way WHERE user_id = ?");
            st.bind(1, static_cast<std::int64_t>(bob));
            return !st.executeStep() || st.getColumn(0).getInt64() == 0;
        } catch (const std::exception&) {
            return false;
        }
    };
    auto bobSorted = [&] { return dovecot.messages("bob").empty() && bobRunOver(); };

    // Two starts, each killed while ann's run waits on its silent server;
    // the web pages answer meanwhile.
    for (int round = 0; round < 2; ++round) {
        deliverToBob(2);
        test::Process app = start();
        ASSERT_TRUE(waitUntil([&] {
            auto r = annRow();
            return r && r->underWay && r->stops == round;
        }, 20s)) << test::readFile(logPath);
        EXPECT_EQ(statusLine(port, "/login"), "HTTP/1.1 200 OK") << "listening while the run is under way";
        ASSERT_TRUE(waitUntil(bobSorted, 20s)) << test::readFile(logPath);
        ::kill(app.pid(), SIGKILL);
        EXPECT_EQ(app.wait(10s), 128 + SIGKILL);
    }
    EXPECT_GT(silent.takeConnections(), 0);

    // The third start: ann is set aside, bob sorted as before.
    deliverToBob(2);
    test::Process app = start();
    ASSERT_TRUE(waitUntil(bobSorted, 20s)) << test::readFile(logPath);
    const std::string setAside = fmt::format("Worker [user {}]: set aside", ann);
    ASSERT_TRUE(waitUntil([&] { return occurrences(test::readFile(logPath), setAside) > 0; }, 10s))
        << test::readFile(logPath);
    auto row = annRow();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->stops, 2);
    EXPECT_FALSE(row->underWay);
    EXPECT_EQ(silent.takeConnections(), 0) << "no run of ann's";
    {
        auto db = db::NewDatabase(dbPath, secret);
        ASSERT_TRUE(db) << db.error().message();
        auto health = (*db)->getMailboxHealth(ann);
        ASSERT_TRUE(health) << health.error().message();
        EXPECT_EQ(health->LastError,
                  "Sorting this mailbox stopped the service twice; it is set aside until its settings are saved again");
    }
    ::kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.wait(40s), 0) << test::readFile(logPath);

    // Stopped cleanly and started again: still aside, not told again.
    deliverToBob(1);
    test::Process again = start();
    ASSERT_TRUE(waitUntil(bobSorted, 20s)) << test::readFile(logPath);
    EXPECT_EQ(silent.takeConnections(), 0);
    ::kill(again.pid(), SIGTERM);
    EXPECT_EQ(again.wait(40s), 0);
    const std::string log = test::readFile(logPath);
    EXPECT_EQ(occurrences(log, setAside), 1) << log;
    // Each start listened before its worker began.
    EXPECT_EQ(occurrences(log, "Starting server on"), 4);
    std::size_t previous = 0;
    for (auto at = log.find("Worker: started"); at != std::string::npos; at = log.find("Worker: started", at + 1)) {
        const auto listened = log.find("Starting server on", previous);
        EXPECT_LT(listened, at) << log;
        previous = at + 1;
    }
}

}  // namespace
}  // namespace quillet
