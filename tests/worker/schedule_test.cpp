// The worker's lifecycle and scheduling: when cycles run, what a cycle
// starts, how many runs go at once, and what Start, Stop and ProcessNow do
// in every state. The runs here connect to a closed loopback port, so each
// ends right after the factory made its client; the factory tells which
// runs were started and how many were inside it at once.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "imap/email_summary.hpp"
#include "log_capture.hpp"
#include "metrics/metrics.hpp"
#include "support/process.hpp"
#include "support/wait.hpp"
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

// The schedule's time, moved only by the test. The main loop waits on it
// only when no cycle is due or asked for, so its waits tell the test when
// the loop has nothing left to do.
class ManualClock : public worker::ScheduleClock {
public:
    time_point now() const override {
        std::lock_guard lk(mu_);
        return now_;
    }
    // Looks again soon: advance() need not know who waits.
    void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, time_point) override {
        {
            std::lock_guard g(mu_);
            ++waits_;
        }
        waitsCv_.notify_all();
        cv.wait_for(lk, 2ms);
    }
    void advance(std::chrono::milliseconds d) {
        std::lock_guard lk(mu_);
        now_ += d;
    }
    // Returns once the main loop went back to waiting after looking at the
    // clock and the request slot since this call: every cycle due by then
    // has run. The first wait that follows may have looked before the call,
    // the second cannot have.
    bool waitForIdle(std::chrono::milliseconds limit = 10s) {
        std::unique_lock lk(mu_);
        const auto target = waits_ + 2;
        return waitsCv_.wait_for(lk, limit, [&] { return waits_ >= target; });
    }

private:
    mutable std::mutex mu_;
    std::condition_variable waitsCv_;
    time_point now_{};         // guarded by mu_
    std::uint64_t waits_ = 0;  // times the main loop began to wait, guarded by mu_
};

// Records the IMAP settings of every run it is asked to connect; can hold
// the runs of some passwords back until released, keep every run inside
// for a while, or throw for a password.
class ClientFactory {
public:
    explicit ClientFactory(int closedPort) : closedPort_(closedPort) {}
    ~ClientFactory() { release(); }

    worker::WorkerOptions options(std::chrono::milliseconds period = 1h) {
        worker::WorkerOptions o;
        o.period = period;
        // Every run here fails to connect on purpose: the pauses after such
        // failures would leave mailboxes out of the cycles under test.
        o.backoffUnit = 0ms;
        o.newClient = [this](imap::Config c) {
            std::unique_lock lk(mu_);
            configs_.push_back(c);
            maxInside_ = std::max(maxInside_, ++inside_);
            cv_.notify_all();
            cv_.wait(lk, [&] { return !held_.contains(c.Password); });
            if (dwell_ > 0ms) {
                auto until = std::chrono::steady_clock::now() + dwell_;
                cv_.wait_until(lk, until, [&] { return std::chrono::steady_clock::now() >= until; });
            }
            --inside_;
            if (c.Password == "pw-throw") throw std::runtime_error("factory broke");
            if (c.Password == "pw-throw-int") throw 42;
            c.Host = "127.0.0.1";
            c.Port = closedPort_;
            return imap::NewClient(std::move(c));
        };
        return o;
    }

    void hold(const std::string& password) {
        std::lock_guard lk(mu_);
        held_.insert(password);
    }
    void release() {
        std::lock_guard lk(mu_);
        held_.clear();
        cv_.notify_all();
    }
    // Every run stays this long inside the factory.
    void dwell(std::chrono::milliseconds d) {
        std::lock_guard lk(mu_);
        dwell_ = d;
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
    std::vector<std::string> passwords() {
        std::vector<std::string> out;
        for (const auto& c : configs()) out.push_back(c.Password);
        return out;
    }
    int maxInside() {
        std::lock_guard lk(mu_);
        return maxInside_;
    }
    bool waitForRuns(std::size_t n, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, limit, [&] { return configs_.size() >= n; });
    }
    bool waitForRuns(const std::string& password, int n, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, limit, [&] {
            return std::count_if(configs_.begin(), configs_.end(), [&](const auto& c) { return c.Password == password; }) >= n;
        });
    }

private:
    const int closedPort_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<imap::Config> configs_;
    std::set<std::string> held_;  // passwords whose runs wait in the factory
    std::chrono::milliseconds dwell_{0};
    int inside_ = 0;     // runs inside the factory now
    int maxInside_ = 0;  // the most at once so far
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

    // Asks for one more cycle once the user's last run (begun by now) has
    // ended, since a cycle leaves out a user whose run is going; true once
    // the run that cycle starts is inside the factory.
    bool runAgain(worker::Worker& w, std::uint64_t userID, const std::string& password) {
        const int before = factory.runs(password);
        if (!waitUntil([&] { return !w.passStatusOf(userID).running; }, 10s)) return false;
        w.ProcessNow();
        return factory.waitForRuns(password, before + 1);
    }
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

// A user's settings that cannot be decrypted are skipped in every cycle with
// one log line, which counts the cycles.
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
    static constexpr const char* kFailed = "Worker [user 1]: skipped, the stored password can no longer be read: ";
};

TEST_F(FailingCycleTest, ProcessNowHasOneSlotAndNeverBlocks) {
    ManualClock clock;  // never moved: no tick comes
    auto options = factory.options(1h);
    options.clock = &clock;
    LogCapture log;
    auto w = worker::NewWorker(*database, cfg, classifier, options);
    // Three requests before the start: the slot keeps one, the rest are dropped.
    w->ProcessNow();
    w->ProcessNow();
    w->ProcessNow();
    w->Start();
    ASSERT_TRUE(log.waitFor(kFailed, 2));
    ASSERT_TRUE(clock.waitForIdle());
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
    w.reset();  // joins whatever those requests could have started
    EXPECT_EQ(log.count(kFailed), 3);
    EXPECT_EQ(factory.configs().size(), 0u) << "a skipped mailbox is never logged in to";
}

TEST_F(FailingCycleTest, TicksRunCyclesAtTheFixedPeriod) {
    cfg.Worker.SteadyStateIntervalMinutes = 1;  // never consulted
    ManualClock clock;
    auto options = factory.options();
    options.period = 5min;
    options.clock = &clock;
    LogCapture log;
    auto w = worker::NewWorker(*database, cfg, classifier, options);
    w->Start();
    ASSERT_TRUE(log.waitFor(kFailed, 1));

    clock.advance(5min - 1s);
    ASSERT_TRUE(clock.waitForIdle());
    EXPECT_EQ(log.count(kFailed), 1) << "a cycle before the period has passed";
    clock.advance(1s);
    ASSERT_TRUE(log.waitFor(kFailed, 2, 2000)) << "no cycle when the period had passed";

    // Three periods at once: the missed ticks are dropped, one cycle runs,
    // and the schedule stays on its five-minute grid.
    clock.advance(15min);
    ASSERT_TRUE(log.waitFor(kFailed, 3, 2000));
    ASSERT_TRUE(clock.waitForIdle());
    EXPECT_EQ(log.count(kFailed), 3);
    clock.advance(5min);
    ASSERT_TRUE(log.waitFor(kFailed, 4, 2000));
    w->Stop();
}

TEST_F(FailingCycleTest, ProcessNowDoesNotMoveTheTickSchedule) {
    ManualClock clock;
    auto options = factory.options();
    options.period = 5min;
    options.clock = &clock;
    LogCapture log;
    auto w = worker::NewWorker(*database, cfg, classifier, options);
    w->Start();
    ASSERT_TRUE(log.waitFor(kFailed, 1));
    clock.advance(2min);
    w->ProcessNow();
    ASSERT_TRUE(log.waitFor(kFailed, 2, 2000));
    // The tick still comes five minutes after the start, not five minutes
    // after the requested cycle.
    clock.advance(3min);
    EXPECT_TRUE(log.waitFor(kFailed, 3, 2000));
    w->Stop();
}

TEST_F(ScheduleTest, StartAndStopAreOneShot) {
    auto database = openDatabase(dir);
    {
        LogCapture log;
        auto w = worker::NewWorker(*database, cfg, classifier, factory.options(50ms));
        w->Start();
        w->Start();  // a second start launches nothing
        // A few ticks' cycles run before the stop.
        auto lastCycle = [&] { return w->cycleTimes().lastCycleSteady; };
        ASSERT_TRUE(waitUntil([&] { return lastCycle().has_value(); }, 10s));
        for (int i = 0; i < 2; ++i) {
            const auto seen = lastCycle();
            ASSERT_TRUE(waitUntil([&] { return lastCycle() != seen; }, 10s));
        }
        auto before = std::chrono::steady_clock::now();
        w->Stop();
        w->Stop();
        w->Start();
        EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
        const std::string instance = w->instanceID();
        w.reset();
        // No auto-start user: cycles neither connect nor log anything.
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"Worker: started", "Worker: instance " + instance,
                                                         "Worker: stopped"}));
    }
    {
        LogCapture log;
        auto w = worker::NewWorker(*database, cfg, classifier, factory.options(50ms));
        w->Stop();
        w->Start();  // would log its start before returning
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
    const std::uint64_t slow = 1, fast = 2;
    ASSERT_TRUE(factory.waitForRuns("pw-slow", 1));
    ASSERT_TRUE(factory.waitForRuns("pw-fast", 1));
    ASSERT_TRUE(runAgain(*w, fast, "pw-fast"));
    ASSERT_TRUE(runAgain(*w, fast, "pw-fast"));
    EXPECT_EQ(factory.runs("pw-slow"), 1) << "cycles must skip a user whose run has not ended";

    factory.release();
    ASSERT_TRUE(runAgain(*w, slow, "pw-slow")) << "once the run ended the user is processed again";

    // Stop waits for a run in progress, held for 300 ms from here.
    factory.hold("pw-slow");
    ASSERT_TRUE(runAgain(*w, slow, "pw-slow"));
    auto before = std::chrono::steady_clock::now();
    std::thread releaser([&] {
        std::this_thread::sleep_until(before + 300ms);
        factory.release();
    });
    w->Stop();
    EXPECT_GE(std::chrono::steady_clock::now() - before, 250ms);
    releaser.join();
}

// Runs beyond worker.max_parallel_mailboxes wait their turn, in the order
// the cycle queued them, and every one of them still runs.
TEST_F(ScheduleTest, RunsBeyondTheBoundQueueAndAllComplete) {
    struct Row {
        std::int64_t bound;
        int users;
    };
    for (const Row row : {Row{2, 7}, Row{1, 4}}) {
        SCOPED_TRACE(::testing::Message() << "max_parallel_mailboxes " << row.bound);
        TempDir rowDir;
        ClientFactory rowFactory{freePort()};
        auto database = openDatabase(rowDir);
        for (int i = 0; i < row.users; ++i) {
            addUser(*database, fmt::format("u{}@example.test", i), mailbox(fmt::format("u{}@example.test", i), "",
                                                                         fmt::format("pw-{}", i)));
        }
        auto rows = database->GetUsersWithAutoStart();
        ASSERT_TRUE(rows) << rows.error().message();
        std::vector<std::string> queued;
        for (const auto& u : *rows) queued.push_back(u.IMAPPassEncrypted);
        cfg.Worker.MaxParallelMailboxes = row.bound;
        rowFactory.dwell(60ms);  // long enough for every run to be queued meanwhile

        LogCapture log;
        auto w = worker::NewWorker(*database, cfg, classifier, rowFactory.options());
        w->Start();
        ASSERT_TRUE(log.waitFor("Worker [user ", row.users, 10000));
        w->Stop();
        EXPECT_EQ(rowFactory.maxInside(), row.bound) << "runs at once";
        EXPECT_EQ(rowFactory.configs().size(), static_cast<std::size_t>(row.users)) << "each user once";
        if (row.bound == 1) {
            EXPECT_EQ(rowFactory.passwords(), queued) << "one at a time, first queued first";
        }
    }
}

TEST_F(ScheduleTest, AQueuedUserIsLeftOutOfLaterCyclesAndStopDropsTheQueue) {
    cfg.Worker.MaxParallelMailboxes = 1;
    auto database = openDatabase(dir);
    addUser(*database, "a@example.test", mailbox("a@example.test", "", "pw-a"));
    addUser(*database, "b@example.test", mailbox("b@example.test", "", "pw-b"));
    factory.hold("pw-a");
    const std::uint64_t a = 1, b = 2;
    auto& waiting = metrics::process().mailboxes(metrics::MailboxState::Waiting);
    auto& running = metrics::process().mailboxes(metrics::MailboxState::Running);

    ManualClock clock;  // never moved: cycles come only when asked for
    auto options = factory.options();
    options.clock = &clock;
    LogCapture log;
    auto w = worker::NewWorker(*database, cfg, classifier, options);
    w->Start();
    ASSERT_TRUE(factory.waitForRuns(1));
    // B waits behind A; cycles meanwhile must not queue it a second time.
    for (int i = 0; i < 5; ++i) {
        w->ProcessNow();
        ASSERT_TRUE(clock.waitForIdle());
    }
    factory.release();
    ASSERT_TRUE(log.waitFor("Worker [user 2]: IMAP connect failed", 1));
    // Nothing left queued or going: a second run of B would have begun.
    ASSERT_TRUE(waitUntil([&] { return waiting.value() == 0 && running.value() == 0 && !w->passStatusOf(b).running; },
                          10s));
    EXPECT_EQ(factory.runs("pw-b"), 1);
    EXPECT_EQ(factory.runs("pw-a"), 1);

    // A held again with B queued behind it: Stop waits for A only, and B
    // is never started.
    factory.hold("pw-a");
    ASSERT_TRUE(runAgain(*w, a, "pw-a"));
    ASSERT_EQ(factory.runs("pw-a"), 2);
    ASSERT_TRUE(clock.waitForIdle());  // the cycle that queued A has queued B too
    EXPECT_EQ(waiting.value(), 1);
    EXPECT_EQ(running.value(), 1);
    // A is held for 300 ms from here.
    auto before = std::chrono::steady_clock::now();
    std::thread releaser([&] {
        std::this_thread::sleep_until(before + 300ms);
        factory.release();
    });
    w->Stop();
    EXPECT_GE(std::chrono::steady_clock::now() - before, 250ms) << "Stop must wait for the run under way";
    releaser.join();
    EXPECT_EQ(factory.runs("pw-b"), 1) << "a run queued before the stop was started after it";
    EXPECT_EQ(waiting.value(), 0) << "the dropped run still counts as waiting";
    EXPECT_EQ(running.value(), 0);
    EXPECT_EQ(log.count("Worker [user 2]: "), 1);
}

TEST_F(ScheduleTest, ARunThatThrowsIsLoggedAndTheUserComesBackNextCycle) {
    auto database = openDatabase(dir);
    addUser(*database, "t@example.test", mailbox("t@example.test", "", "pw-throw"));
    addUser(*database, "i@example.test", mailbox("i@example.test", "", "pw-throw-int"));
    addUser(*database, "ok@example.test", mailbox("ok@example.test", "", "pw-ok"));

    LogCapture log;
    auto w = worker::NewWorker(*database, cfg, classifier, factory.options());
    w->Start();
    ASSERT_TRUE(log.waitFor("Worker [user 1]: run failed: factory broke", 1));
    ASSERT_TRUE(log.waitFor("Worker [user 2]: run failed: unknown exception", 1));
    ASSERT_TRUE(log.waitFor("Worker [user 3]: IMAP connect failed: ", 1));
    // Released after the failure: the next cycle runs the user again.
    ASSERT_TRUE(waitUntil([&] { return !w->passStatusOf(1).running; }, 10s));
    w->ProcessNow();
    (void)log.waitFor("Worker [user 1]: run failed: ", 2);
    EXPECT_GE(log.count("Worker [user 1]: run failed: "), 2);
    w->Stop();
    EXPECT_EQ(log.count("Worker: stopped"), 1);
}

}  // namespace
}  // namespace quillet::test
