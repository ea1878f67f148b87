// One full worker cycle over many auto-start users: 200 users with 20 small
// messages each in INBOX, a model that takes 100 ms per answer, a private
// Dovecot. Prints the wall time against the ideal (20 x 100 ms plus the
// protocol floor of one user's 20 messages), the peak resident memory and
// the peak thread count of the process.
//
//   many_users [users=200] [messages=20] [latency_ms=100]
//
// The mail store and the database live below TMPDIR; on a disk the
// database's commits (two per message, each waiting for fsync, all users
// contending for one file lock) dominate, TMPDIR=/dev/shm leaves them out.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "db/database.hpp"
#include "fixtures/dovecot.hpp"
#include "imap/email_summary.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "worker/worker.hpp"

using namespace quillet;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const char* kLabels[] = {"Important", "eCommerce", "Notifications", "Finance", "Social", "Spam", "Other"};

// A model with a fixed answer time, safe from any number of threads.
class SlowClassifier : public worker::AIClassifier {
public:
    explicit SlowClassifier(std::chrono::milliseconds latency) : latency_(latency) {}
    Result<worker::Classification> Classify(const imap::EmailSummary& e) override {
        std::this_thread::sleep_for(latency_);
        calls.fetch_add(1);
        return worker::Classification{kLabels[e.UID % 7], 75};
    }
    std::atomic<int> calls{0};

private:
    const std::chrono::milliseconds latency_;
};

std::vector<test::Dovecot::NewMessage> smallMessages(int n) {
    std::vector<test::Dovecot::NewMessage> out;
    for (int i = 1; i <= n; ++i) {
        out.push_back({fmt::format("From: Friend {0} <friend{0}@example.test>\r\nTo: user@example.test\r\n"
                                   "Subject: Note {0}\r\nMessage-ID: <many-{0}@example.test>\r\n"
                                   "Date: Mon, 02 Mar 2026 10:00:00 +0000\r\n\r\nHello number {0}.\r\n",
                                   i),
                       "", std::nullopt});
    }
    return out;
}

long statusField(const char* name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    std::string key = std::string(name) + ":";
    while (std::getline(in, line)) {
        if (line.starts_with(key)) return std::atol(line.c_str() + key.size());
    }
    return -1;
}

double runFloor(const test::Dovecot& dovecot, const std::vector<std::string>& argsTail) {
    std::vector<std::string> argv = {test::kPython,
                                     std::string(QUILLET_SOURCE_DIR) + "/bench/sort_throughput/imap_floor.py",
                                     "--port", std::to_string(dovecot.imapsPort()), "--cafile", dovecot.caFile()};
    argv.insert(argv.end(), argsTail.begin(), argsTail.end());
    std::string out;
    if (test::run(argv, &out) != 0) throw std::runtime_error("imap_floor.py failed: " + out);
    return nlohmann::json::parse(out.substr(out.find('{')))["seconds"];
}

}  // namespace

int main(int argc, char** argv) {
    const int users = argc > 1 ? std::atoi(argv[1]) : 200;
    const int messages = argc > 2 ? std::atoi(argv[2]) : 20;
    const auto latency = std::chrono::milliseconds(argc > 3 ? std::atoi(argv[3]) : 100);

    test::TempDir dir;
    int logFd = ::open(dir.file("worker.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int savedErr = ::dup(2);
    int savedOut = ::dup(1);
    ::dup2(logFd, 2);
    ::dup2(logFd, 1);
    auto restore = [&] {
        std::fflush(stdout);
        ::dup2(savedErr, 2);
        ::dup2(savedOut, 1);
    };

    test::Dovecot dovecot;
    dovecot.trustCa();
    dovecot.addUser("floor", "pw");
    for (int i = 0; i < users; ++i) dovecot.addUser(fmt::format("u{}", i), "pw");
    std::this_thread::sleep_for(1100ms);  // the user list is re-read by its mtime
    dovecot.appendMany("floor", smallMessages(messages));
    for (int i = 0; i < users; ++i) dovecot.appendMany(fmt::format("u{}", i), smallMessages(messages));

    auto database = db::NewDatabase(dir.file("quillet.db"), "bench-secret-0123456789abcdef0123456789");
    if (!database) throw std::runtime_error(database.error().message());
    for (int i = 0; i < users; ++i) {
        auto user = (*database)->CreateUser(fmt::format("u{}@example.test", i));
        db::MailboxSettings s;
        s.UserID = user->ID;
        s.IMAPHost = "localhost";
        s.IMAPPort = dovecot.imapsPort();
        s.IMAPTLS = true;
        s.IMAPUser = fmt::format("u{}", i);
        s.IMAPPassEncrypted = "pw";
        s.AutoStart = true;
        if (auto st = (*database)->SaveMailboxSettings(s); !st) throw std::runtime_error(st.error().message());
    }

    // The protocol of one user's 20 messages, alone.
    double floorOne = runFloor(dovecot, {"--user", "floor", "--password", "pw"});

    config::Config cfg;
    cfg.Worker.SteadyStateBatchSize = 50;
    cfg.Worker.CatchUpBatchSize = 50;
    cfg.Worker.CatchUpCooldownSeconds = 0;
    cfg.Folders = {"Important", "eCommerce", "Notifications", "Finance", "Social", "Other", "Spam"};
    SlowClassifier classifier(latency);

    long baseThreads = statusField("Threads");
    std::atomic<bool> sampling{true};
    std::atomic<long> peakThreads{0};
    std::thread sampler([&] {
        while (sampling.load()) {
            long t = statusField("Threads");
            if (t > peakThreads.load()) peakThreads.store(t);
            std::this_thread::sleep_for(2ms);
        }
    });

    const int total = users * messages;
    auto w = worker::NewWorker(**database, cfg, classifier);
    auto began = Clock::now();
    w->Start();
    // Every message classified: what is left is each run's last move and
    // record, which a stop does not cut short; Stop returns at the cycle's end.
    while (classifier.calls.load() < total) std::this_thread::sleep_for(2ms);
    w->Stop();
    double cycle = std::chrono::duration<double>(Clock::now() - began).count();
    sampling.store(false);
    sampler.join();
    long hwmKB = statusField("VmHWM");
    int recorded = 0;
    {
        SQLite::Database sql(dir.file("quillet.db"), SQLite::OPEN_READONLY);
        recorded = sql.execAndGet("SELECT COUNT(*) FROM processed_emails WHERE moved = 1").getInt();
    }
    int lockFailures = 0;
    {
        std::ifstream log(dir.file("worker.log"));
        std::string line;
        while (std::getline(log, line)) lockFailures += line.find("failed to record success") != std::string::npos;
    }

    // The same protocol for every user at once (Python threads), on a
    // fresh copy of the messages.
    std::string usersFile;
    for (int i = 0; i < users; ++i) {
        dovecot.appendMany(fmt::format("u{}", i), smallMessages(messages));
        usersFile += fmt::format("u{} pw\n", i);
    }
    double floorAll = runFloor(dovecot, {"--users-file", dir.write("users.txt", usersFile)});

    restore();
    const double ideal = messages * std::chrono::duration<double>(latency).count() + floorOne;
    std::printf("many_users: %d users x %d messages, model latency %lld ms, catch-up batch 50, cooldown 0\n", users,
                messages, static_cast<long long>(latency.count()));
    std::printf("  one full cycle (start to last record)   %7.3f s\n", cycle);
    std::printf("  ideal (%d x %lld ms + floor %.3f s)       %7.3f s   ratio %.2f\n", messages,
                static_cast<long long>(latency.count()), floorOne, ideal, cycle / ideal);
    std::printf("  protocol floor, all users at once        %7.3f s (imap_floor.py, no model)\n", floorAll);
    std::printf("  records written / messages moved         %d / %d (%d \"failed to record\" lines)\n", recorded,
                total, lockFailures);
    std::printf("  peak resident memory (VmHWM)             %7.1f MB\n", hwmKB / 1024.0);
    std::printf("  peak threads                              %6ld (before start: %ld)\n", peakThreads.load(),
                baseThreads);
    return 0;
}
