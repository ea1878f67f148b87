// The idle watcher against a private Dovecot and a scripted server that
// stalls: one server that stops answering, in IDLE or before its greeting,
// holds up its own session only.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/dovecot.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "support/test_ca.hpp"
#include "worker/idle_watcher.hpp"

namespace quillet::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records when each mailbox was reported changed.
class Changes {
public:
    void note(std::uint64_t id) {
        std::lock_guard lk(mu_);
        seen_.emplace(id, Clock::now());
        cv_.notify_all();
    }
    std::optional<Clock::time_point> waitFor(std::uint64_t id, std::chrono::milliseconds limit) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, limit, [&] { return seen_.contains(id); });
        auto it = seen_.find(id);
        if (it == seen_.end()) return std::nullopt;
        return it->second;
    }
    bool seen(std::uint64_t id) {
        std::lock_guard lk(mu_);
        return seen_.contains(id);
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::multimap<std::uint64_t, Clock::time_point> seen_;
};

// Starts the scripted server with the script on the port and waits until it
// listens.
Process startFake(const TempDir& dir, const std::string& script, int port) {
    const ServerCert& cert = serverCert("localhost");
    Process fake({kPython, QUILLET_FIXTURES_DIR "/imap_fake.py", "--port", std::to_string(port), "--cert",
                  cert.chainFile, "--key", cert.keyFile, "--log", dir.file("log"), "--ready", dir.file("ready"),
                  "--script", dir.write("script", script)},
                 {}, dir.file("stderr"));
    for (int i = 0; i < 500 && !std::filesystem::exists(dir.file("ready")); ++i) std::this_thread::sleep_for(10ms);
    return fake;
}

// A Dovecot with alice beside the scripted server in a script, and a
// watcher with 6 s limits that notes every change it reports.
struct Pair {
    explicit Pair(const std::string& script) : fake(startFake(dir, script, port)), watcher(options(changes)) {
        dovecot.trustCa();
        dovecot.addUser("alice", "pw-alice");
    }

    static worker::IdleOptions options(Changes& changes) {
        worker::IdleOptions o;
        o.timeouts = imap::Timeouts{.setup = 6s, .command = 6s};
        o.onChange = [&changes](std::uint64_t id) { changes.note(id); };
        return o;
    }

    Dovecot dovecot;
    TempDir dir;
    int port = freePort();
    Process fake;
    Changes changes;
    worker::IdleWatcher watcher;
};

// The scripted server stalls after reporting new mail, with a command limit
// of 6 s; new mail in the Dovecot mailbox still comes through in the
// server's usual time, and Stop returns within the stalled session's limit.
TEST(IdleWatcher, AStalledServerHoldsUpOnlyItsOwnSession) {
    // Every connection: a moment into IDLE new mail is announced, and the
    // DONE that follows is never answered.
    Pair pair(R"imap(
        S: * OK [CAPABILITY IMAP4rev1] fake server ready
        C: LOGIN alice secret
        S: ${tag} OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE IDLE] logged in
        C: EXAMINE INBOX
        S: * 4 EXISTS
        S: * OK [UIDVALIDITY 7] ok
        S: ${tag} OK [READ-ONLY] done
        C: IDLE
        S: + idling
        pause 0.2
        S: * 5 EXISTS
        hang logged
    )imap");
    ASSERT_TRUE(std::filesystem::exists(pair.dir.file("ready")));
    auto& [dovecot, dir, port, fake, changes, watcher] = pair;
    constexpr std::uint64_t kAlice = 1, kStalled = 2;
    watcher.watch(kAlice, {.Host = "localhost", .Port = dovecot.imapsPort(), .User = "alice", .Password = "pw-alice",
                           .TLS = true, .CertSHA256 = {}});
    auto deadline = Clock::now() + 10s;
    while (watcher.idling() < 1 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(watcher.idling(), 1u);

    // The scripted session idles, reports mail 0.2 s later and then never
    // answers the DONE that follows.
    watcher.watch(kStalled, {.Host = "localhost", .Port = port, .User = "alice", .Password = "secret", .TLS = true,
                             .CertSHA256 = {}});
    deadline = Clock::now() + 10s;
    while (readFile(dir.file("log")).find("DONE") == std::string::npos && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(readFile(dir.file("log")).find("DONE"), std::string::npos) << "the EXISTS was read";

    const auto sent = Clock::now();
    dovecot.drop("alice", "From: a@example.test\r\nSubject: new\r\nMessage-ID: <stall-1@example.test>\r\n\r\nhi\r\n");
    auto told = changes.waitFor(kAlice, 5s);
    ASSERT_TRUE(told.has_value()) << "the other session's new mail was not reported";
    EXPECT_LT(*told - sent, 3s) << "the waiting waited on the stalled server";
    EXPECT_FALSE(changes.seen(kStalled));

    const auto stopping = Clock::now();
    watcher.stop();
    EXPECT_LT(Clock::now() - stopping, 8s);
    EXPECT_EQ(watcher.idling(), 0u);
}

// The scripted server takes the connection and the TLS handshake and never
// greets, with a setup limit of 6 s; a Dovecot mailbox watched just after it
// is idling and reports new mail while that open still waits, and Stop
// returns within the stalled open's limit.
TEST(IdleWatcher, AServerThatNeverGreetsHoldsUpOnlyItsOwnOpen) {
    Pair pair("# TLS completes; no greeting is ever sent.\nhang\n");
    ASSERT_TRUE(std::filesystem::exists(pair.dir.file("ready")));
    auto& [dovecot, dir, port, fake, changes, watcher] = pair;
    constexpr std::uint64_t kAlice = 1, kSilent = 2;
    const auto start = Clock::now();
    watcher.watch(kSilent, {.Host = "localhost", .Port = port, .User = "alice", .Password = "secret", .TLS = true,
                            .CertSHA256 = {}});
    auto deadline = Clock::now() + 5s;
    while (readFile(dir.file("log")).find("C1 CONNECT") == std::string::npos && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(readFile(dir.file("log")).find("C1 CONNECT"), std::string::npos);
    watcher.watch(kAlice, {.Host = "localhost", .Port = dovecot.imapsPort(), .User = "alice", .Password = "pw-alice",
                           .TLS = true, .CertSHA256 = {}});
    deadline = Clock::now() + 3s;
    while (watcher.idling() < 1 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(watcher.idling(), 1u) << "the Dovecot session waited for the silent server's open";

    dovecot.drop("alice", "From: a@example.test\r\nSubject: new\r\nMessage-ID: <silent-1@example.test>\r\n\r\nhi\r\n");
    auto told = changes.waitFor(kAlice, 3s);
    ASSERT_TRUE(told.has_value()) << "the Dovecot mailbox's new mail was not reported";
    EXPECT_LT(*told - start, 6s) << "reported only after the silent server's open gave up";
    const std::string log = readFile(dir.file("log"));
    EXPECT_EQ(log.find("C2 CONNECT"), std::string::npos) << "the silent server was opened twice: " << log;
    EXPECT_FALSE(changes.seen(kSilent));

    const auto stopping = Clock::now();
    watcher.stop();
    EXPECT_LT(Clock::now() - stopping, 8s);
    EXPECT_EQ(watcher.idling(), 0u);
}

}  // namespace
}  // namespace quillet::test
