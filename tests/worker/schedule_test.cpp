// The worker's lifecycle and scheduling: when cycles run, what a cycle
// starts, and what Start, Stop and ProcessNow do in every state. The runs
// here connect to a closed loopback port, so each ends right after the
// factory made its client; the factory tells which runs were started.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "imap/email_summary.hpp"
#include "log_capture.hpp"
#include "support/process.hpp"
#include "worker/worker.hpp"
#include "worker_fixture.hpp"

namespace quillet::test {
namespace {

using namespace std::chrono_literals;

class NeverCalledClassifier : public worker::AIClassifier {
public:
    Result<worker::Classification> Classify(const imap::EmailSummary&) override {
        ADD_FAILURE() << "no message should reach the classifier";
        return fail("unexpected");
    }
};

// Records the IMAP settings of every run it is asked to connect; can hold
// the run of one password back until released.
class ClientFactory {
public:
    explicit ClientFactory(int closedPort) : closedPort_(closedPort) {}
    ~ClientFactory() { release(); }

    worker::WorkerOptions options(std::chrono::milliseconds period = 1h) {
        worker::WorkerOptions o;
        o.period = period;
        o.newClient = [this](imap::Config c) {
            std::unique_lock lk(mu_);
            configs_.push_back(c);
            cv_.notify_all();
            cv_.wait(lk, [&] { return c.Password != held_; });
            c.Host = "127.0.0.1";
            c.Port = closedPort_;
            return imap::NewClient(std::move(c));
        };
        return o;
    }

    void hold(const std::string& password) {
        std::lock_guard lk(mu_);
        held_ = password;
    }
    void release() {
        std::lock_guard lk(mu_);
        held_.clear();
        cv_.notify_all();
    }
    int runs(const std::string& password) {
        std::lock_guard lk(mu_);
        int n = 0;
        for (const auto& c : configs_) n += c.Password == password;
        return n;
    }
    std::vector<imap::Config> configs() {
        std::lock_guard lk(mu_);
        return configs_;
    }
    bool waitForRuns(std::size_t n, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, limit, [&] { return configs_.size() >= n; });
    }

private:
    const int closedPort_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<imap::Config> configs_;
    std::string held_;  // password whose run waits in the factory
};

db::MailboxSettings mailbox(const std::string& user, const std::string& username, const std::string& password) {
    db::MailboxSettings s;
    s.IMAPHost = "imap.example.test";
    s.IMAPPort = 993;
    s.IMAPTLS = true;
    s.IMAPUser = user;
    s.IMAPUsername = username;
    s.IMAPPassEncrypted = password;
    s.AutoStart = true;
    return s;
}

class ScheduleTest : public ::testing::Test {
protected:
    TempDir dir;
    config::Config cfg = workerConfig();
    NeverCalledClassifier classifier;
    ClientFactory factory{freePort()};
};

TEST_F(ScheduleTest, FirstCycleAtStartConnectsEveryAutoStartUserWithItsLoginName) {
    auto database = openDatabase(dir);
    addUser(*database, "a@example.test", mailbox("a@example.test", "", "pw-a"));
    addUser(*database, "b@example.test", mailbox("b@example.test", "bob", "pw-b"));
    auto off = mailbox("c@example.test", "", "pw-c");
    off.AutoStart = false;
    addUser(*database, "c@example.test", off);

    LogCapture log;
    auto w = worker::NewWorker(*database, cfg, classifier, factory.options(1h));
    w->Start();
    // The period is an hour: only the cycle at start can connect anybody.
    ASSERT_TRUE(factory.waitForRuns(2, 5s));
    ASSERT_TRUE(log.waitFor("Worker [user ", 2));
    w->Stop();

    std::map<std::string, imap::Config> byPassword;
    for (const auto& c : factory.configs()) byPassword[c.Password] = c;
    ASSERT_EQ(byPassword.size(), 2u) << "auto start off must not be processed";
    EXPECT_EQ(byPassword["pw-a"].User, "a@example.test") << "empty username: the address is the login";
    EXPECT_EQ(byPassword["pw-b"].User, "bob") << "a username wins over the address";
    EXPECT_EQ(byPassword["pw-b"].Host, "imap.example.test");
    EXPECT_EQ(byPassword["pw-b"].Port, 993);
    EXPECT_TRUE(byPassword["pw-b"].TLS);
    EXPECT_EQ(log.count("Worker [user 1]: IMAP connect failed: "), 1);
    EXPECT_EQ(log.count("Worker [user 2]: IMAP connect failed: "), 1);
    for (const auto& l : log.lines()) EXPECT_EQ(l.find("pw-"), std::string::npos) << "password logged: " << l;
}

// A user's settings that cannot be decrypted make every cycle fail with one
// log line, which counts the cycles.
class FailingCycleTest : public ScheduleTest {
protected:
    std::unique_ptr<db::Database> database;
    void SetUp() override {
        {
            // The key is the secret's first 32 bytes: this one differs there.
            auto other = openDatabase(dir, "another-secret-of-at-least-32-bytes!!");
            addUser(*other, "a@example.test", mailbox("a@example.test", "", "pw-a"));
        }
        database = openDatabase(dir);
    }
    static constexpr const char* kFailed = "Worker: failed to get auto-start users: ";
};

TEST_F(FailingCycleTest, ProcessNowHasOneSlotAndNeverBlocks) {
    LogCapture log;
    auto w = worker::NewWorker(*database, cfg, classifier, factory.options(1h));
    // Three requests before the start: the slot keeps one, the rest are dropped.
    w->ProcessNow();
    w->ProcessNow();
    w->ProcessNow();
    w->Start();
    ASSERT_TRUE(log.waitFor(kFailed, 2));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(log.count(kFailed), 2) << "the cycle at start plus exactly one requested cycle";

    w->ProcessNow();
    ASSERT_TRUE(log.waitFor(kFailed, 3));
    w->Stop();

    // After the stop a request fills the slot, is never taken, and the
    // caller is not held up.
    auto before = std::chrono::steady_clock::now();
    w->ProcessNow();
    w->ProcessNow();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 100ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(log.count(kFailed), 3);
    EXPECT_EQ(factory.configs().size(), 0u) << "a failed query processes nobody";
}

TEST_F(FailingCycleTest, TicksRunCyclesAtTheFixedPeriod) {
    cfg.Worker.SteadyStateIntervalMinutes = 1;  // never consulted
    LogCapture log;
    auto w = worker::NewWorker(*database, cfg, classifier, factory.options(150ms));
    auto start = std::chrono::steady_clock::now();
    w->Start();
    ASSERT_TRUE(log.waitFor(kFailed, 4, 5000));
    auto elapsed = std::chrono::steady_clock::now() - start;
    w->Stop();
    // Cycle at start, then one per tick: the fourth comes after three periods.
    EXPECT_GE(elapsed, 440ms);
    EXPECT_LT(elapsed, 3s);
}

TEST_F(FailingCycleTest, ProcessNowDoesNotMoveTheTickSchedule) {
    LogCapture log;
    auto w = worker::NewWorker(*database, cfg, classifier, factory.options(800ms));
    auto start = std::chrono::steady_clock::now();
    w->Start();
    ASSERT_TRUE(log.waitFor(kFailed, 1));
    std::this_thread::sleep_until(start + 400ms);
    w->ProcessNow();
    ASSERT_TRUE(log.waitFor(kFailed, 2));
    ASSERT_TRUE(log.waitFor(kFailed, 3, 5000));
    auto third = std::chrono::steady_clock::now() - start;
    w->Stop();
    // The tick still comes one period after the start, not one period
    // after the requested cycle (which would be about 1200 ms).
    EXPECT_GE(third, 750ms);
    EXPECT_LT(third, 1100ms);
}

TEST_F(ScheduleTest, StartAndStopAreOneShot) {
    auto database = openDatabase(dir);
    {
        LogCapture log;
        auto w = worker::NewWorker(*database, cfg, classifier, factory.options(50ms));
        w->Start();
        w->Start();  // a second start launches nothing
        std::this_thread::sleep_for(200ms);
        auto before = std::chrono::steady_clock::now();
        w->Stop();
        w->Stop();
        w->Start();
        EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
        w.reset();
        // No auto-start user: cycles neither connect nor log anything.
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"Worker: started", "Worker: stopped"}));
    }
    {
        LogCapture log;
        auto w = worker::NewWorker(*database, cfg, classifier, factory.options(50ms));
        w->Stop();
        w->Start();
        std::this_thread::sleep_for(100ms);
        w.reset();
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"Worker: stopped"}));
    }
}

TEST_F(ScheduleTest, UserWithARunStillGoingIsLeftOutUntilItEnds) {
    auto database = openDatabase(dir);
    addUser(*database, "slow@example.test", mailbox("slow@example.test", "", "pw-slow"));
    addUser(*database, "fast@example.test", mailbox("fast@example.test", "", "pw-fast"));
    factory.hold("pw-slow");

    auto w = worker::NewWorker(*database, cfg, classifier, factory.options(1h));
    w->Start();
    auto pollUntil = [&](const std::string& password, int n) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (factory.runs(password) < n && std::chrono::steady_clock::now() < deadline) {
            w->ProcessNow();
            std::this_thread::sleep_for(20ms);
        }
        return factory.runs(password) >= n;
    };
    ASSERT_TRUE(pollUntil("pw-fast", 3));
    EXPECT_EQ(factory.runs("pw-slow"), 1) << "cycles must skip a user whose run has not ended";

    factory.release();
    ASSERT_TRUE(pollUntil("pw-slow", 2)) << "once the run ended the user is processed again";

    // Stop waits for a run in progress.
    factory.hold("pw-slow");
    ASSERT_TRUE(pollUntil("pw-slow", 3));
    std::thread releaser([&] {
        std::this_thread::sleep_for(300ms);
        factory.release();
    });
    auto before = std::chrono::steady_clock::now();
    w->Stop();
    EXPECT_GE(std::chrono::steady_clock::now() - before, 250ms);
    releaser.join();
}

}  // namespace
}  // namespace quillet::test
