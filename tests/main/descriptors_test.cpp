// The real executable with more than FD_SETSIZE descriptors in use: it
// starts with over a thousand descriptors already open (so every socket it
// makes is numbered past 1023) and holds more than 1,024 idle web
// connections while a pass sorts a private Dovecot's INBOX through the
// scripted model. It must live, and every message must land in its folder.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/database.hpp"
#include "fake_chat.hpp"
#include "fixtures/dovecot.hpp"
#include "support/install.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Seeds a mailbox account through the database API, then starts the service with a raised
// descriptor limit and a block of inherited descriptors. A table of labels ties the parts
// together: it yields the subjects of the mail, the scripted answers of the model, the folder
// section of the configuration and the expected counts. While the idle connections are held, the
// test polls the mail server until the total adds up, then checks each folder, one old connection
// and a clean exit. The order matters: the limit is raised before the child starts, and the
// database is closed before the service opens it.
constexpr int kIdleConnections = 1100;
// Messages take these in turn by index, and their lower-case forms become the keys of the
// configuration's folders section.
const std::vector<std::string> kLabels = {"Important", "eCommerce", "Notifications", "Finance",
                                          "Social",    "Spam",      "Other"};

// A subject "tag-<Label>-n" gets that label; each answer takes a moment, so
// the pass is still going while the connections pile up.
std::string modelRules() {
    // Each rule ends in a comma and the last comma is overwritten by the closing bracket, so the
    // list of labels must not be empty.
    std::string rules = "[";
    for (const auto& l : kLabels) {
        // Doubled braces come out as single ones, and the backslashes stay because content is
        // itself JSON inside a JSON string. For Spam the rule matches "tag-Spam-" and answers
        // {"folder": "Spam", "score": 90}.
        rules += fmt::format(R"({{"match": "tag-{}-", "delay": 0.1, "content": "{{\"folder\": \"{}\", \"score\": 90}}"}},)",
                             l, l);
    }
    rules.back() = ']';
    return rules;
}

// Returns a connected loopback socket that the caller must close, or -1 with nothing left open.
int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Owns the descriptors in the list. Clearing the list after closing keeps the destructor from
// closing the same numbers again, which by then could belong to something else. A copy would close
// them twice, so pass it by reference.
struct Descriptors {
    std::vector<int> fds;
    ~Descriptors() { closeAll(); }
    void closeAll() {
        for (int fd : fds) ::close(fd);
        fds.clear();
    }
};

TEST(Descriptors, APassSortsWhileMoreThanFdSetSizeDescriptorsAreOpen) {
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    // The child needs room for FD_SETSIZE inherited descriptors, 1,100 connections and its own
    // files and mail sockets; four times FD_SETSIZE leaves a margin.
    if (lim.rlim_max < 4 * FD_SETSIZE) GTEST_SKIP() << "hard open-file limit " << lim.rlim_max << " is too low";
    lim.rlim_cur = lim.rlim_max;  // the child inherits it
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);

    test::Dovecot dovecot;
    dovecot.trustCa();  // SSL_CERT_FILE, inherited by the child
    dovecot.addUser("alice", "secret");
    std::vector<test::Dovecot::NewMessage> inbox;
    std::map<std::string, int> want;
    for (int i = 0; i < 14; ++i) {
        // With 14 messages and 7 labels each label comes up twice: message 8 gets kLabels[1], so
        // its subject is "tag-eCommerce-8".
        const std::string& label = kLabels[static_cast<std::size_t>(i) % kLabels.size()];
        ++want[label];
        inbox.push_back({fmt::format("From: s{0}@example.test\r\nSubject: tag-{1}-{0}\r\nMessage-ID: <m{0}@example.test>"
                                     "\r\n\r\nBody {0}.\r\n",
                                     i, label),
                         "",
                         {}});
    }
    dovecot.appendMany("alice", inbox);
    test::FakeChat model(modelRules());

    test::TempDir dir;
    // Used both to open the database here and as the service's session_secret, so the two must
    // stay the same.
    const std::string secret = "main-test-session-secret-0123456789abcdefgh";
    const std::string dbPath = dir.file("q.db");
    {
        auto db = db::NewDatabase(dbPath, secret);
        ASSERT_TRUE(db) << db.error().message();
        auto user = (*db)->CreateUser("alice@example.test");
        ASSERT_TRUE(user) << user.error().message();
        db::MailboxSettings s;
        s.UserID = user->ID;
        s.IMAPHost = "localhost";
        s.IMAPPort = dovecot.imapsPort();
        s.IMAPUser = "alice";
        s.IMAPPassEncrypted = "secret";
        s.IMAPTLS = true;
        s.BatchSize = 10;
        s.AutoStart = true;
        ASSERT_TRUE((*db)->SaveMailboxSettings(s));
        (void)(*db)->Close();
    }

    const int port = test::freePort();
    test::installExecutable(dir.path());
    std::string folders;
    for (const auto& l : kLabels) {
        std::string key = l;
        // The cast to unsigned char matters because tolower is undefined for negative values other
        // than EOF.
        for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        folders += fmt::format("  {}: {}\n", key, l);
    }
    dir.write("bin/config.yaml",
              fmt::format("server:\n  host: 127.0.0.1\n  port: {}\n  session_secret: \"{}\"\n"
                          "  trusted_proxies: [\"127.0.0.1\"]\n  max_connections: 10000\n"
                          "  max_connections_per_client: 10000\n"
                          "database:\n  path: {}\n"
                          "ai:\n  api_key: test-key\n  base_url: {}\n  prompt_file: prompts/classify.txt\n"
                          "worker:\n  catch_up_batch_size: 3\n  catch_up_cooldown_seconds: 0\n"
                          "folders:\n{}",
                          port, secret, dbPath, model.baseURL(), folders));
    fs::permissions(dir.file("bin/config.yaml"), fs::perms::owner_read | fs::perms::owner_write);

    // Descriptors the child inherits: every one it opens comes after them.
    Descriptors inherited;
    // open returns the lowest free number, so after FD_SETSIZE successes no number below
    // FD_SETSIZE is free in this process.
    for (int i = 0; i < FD_SETSIZE; ++i) {
        int fd = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC: handed down
        ASSERT_GE(fd, 0);
        inherited.fds.push_back(fd);
    }
    // exec replaces the shell, so app.pid() is the service itself and signals reach it. The cd
    // lets the relative prompt path resolve in the source tree.
    test::Process app({"/bin/sh", "-c",
                       "cd " + std::string(QUILLET_SOURCE_DIR) + " && exec " + (dir.path() / "bin" / "quillet").string()},
                      {}, dir.file("log.txt"));
    // Only this process's copies go; the child keeps its own. Closing them before the start would
    // leave nothing to inherit.
    inherited.closeAll();
    ASSERT_TRUE(test::waitForPort(port, 20s)) << test::readFile(dir.file("log.txt"));

    Descriptors idle;
    for (int i = 0; i < kIdleConnections; ++i) {
        int fd = connectTo(port);
        ASSERT_GE(fd, 0) << "connection " << i;
        idle.fds.push_back(fd);
    }

    // Checks that a folder exists before reading it, since folders may appear only as the pass
    // goes on. It compares just the total; the counts for each folder are checked after the wait.
    auto sorted = [&] {
        int n = 0;
        for (const auto& [label, count] : want) {
            auto names = dovecot.folders("alice");
            if (std::find(names.begin(), names.end(), label) == names.end()) return false;
            n += static_cast<int>(dovecot.messages("alice", label).size());
        }
        return n == static_cast<int>(inbox.size());
    };
    // The loop also ends when the service dies, so a crash is reported without waiting out the 30
    // seconds.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!sorted() && app.running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(200ms);

    const std::string log = test::readFile(dir.file("log.txt"));
    ASSERT_TRUE(app.running()) << log;
    for (const auto& [label, count] : want) {
        EXPECT_EQ(dovecot.messages("alice", label).size(), static_cast<std::size_t>(count)) << label << "\n" << log;
    }
    // Messages must have been moved, not merely copied.
    EXPECT_TRUE(dovecot.messages("alice").empty());
    // Mail clients show them: the category folders are subscribed.
    auto subscribed = dovecot.subscribed("alice");
    for (const auto& l : kLabels) {
        EXPECT_NE(std::find(subscribed.begin(), subscribed.end(), l), subscribed.end()) << l;
    }
    EXPECT_EQ(log.find("FD_SETSIZE"), std::string::npos) << log;

    // The idle connections are still served alongside a new one.
    const std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the service into a failed assertion instead of a
    // SIGPIPE that would kill the test.
    ASSERT_EQ(::send(idle.fds.back(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    char buf[64] = {};
    // One byte stays zero so that buf can be printed as a string. "HTTP/1.1 200" is 12 characters,
    // so more than 12 bytes must arrive for the comparison.
    ASSERT_GT(::recv(idle.fds.back(), buf, sizeof buf - 1, 0), 12);
    EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 200") << buf;

    idle.closeAll();
    ::kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.wait(40s), 0) << test::readFile(dir.file("log.txt"));
}

}  // namespace
}  // namespace quillet
