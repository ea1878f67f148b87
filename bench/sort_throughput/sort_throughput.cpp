// Messages per second that the worker sorts for one user with 1,000 small
// messages in INBOX, against a private Dovecot and a model that answers at
// once, side by side with the bare protocol floor (imap_floor.py: the same
// IMAP commands per message and nothing else).
//
//   sort_throughput [messages=1000] [batch=50] [rounds=3] [model_ms=0]
//
// With model_ms the model takes that long for each answer: in the worker
// (a batch's calls go out together, worker.max_parallel_classifications
// at a time) and in the floor, which asks about one message after another
// as a plain client would.
//
// On a shared machine the floor itself varies by a third from one minute
// to the next, so the floor and the two worker rows run in turn, once per
// round, and the ratios are taken within each round (their median is the
// figure).
//
// The mail store and the database live below TMPDIR, on disk by default,
// in the default rollback journal: each message's record and last UID share
// one commit, whose fsyncs the floor does not have (it writes nothing). A
// second worker row keeps the database in /dev/shm (the mail store stays on
// disk), so the difference between the two rows is what those commits cost.
//
// Figures go to standard output; the worker's own log goes to a file.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/ai.hpp"
#include "ai/classifier.hpp"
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

// A model that answers after a fixed time (at once by default), in
// rotation over the seven labels.
class InstantClassifier : public worker::AIClassifier {
public:
    explicit InstantClassifier(std::chrono::milliseconds delay = {}) : delay_(delay) {}
    Result<worker::Classification> Classify(const imap::EmailSummary& e) override {
        if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
        return worker::Classification{kLabels[e.UID % 7], 90};
    }

private:
    const std::chrono::milliseconds delay_;
};

std::vector<test::Dovecot::NewMessage> smallMessages(int n) {
    std::vector<test::Dovecot::NewMessage> out;
    for (int i = 1; i <= n; ++i) {
        out.push_back({fmt::format("From: Shop {0} <shop{0}@example.test>\r\nTo: user@example.test\r\n"
                                   "Subject: Order {0} has shipped\r\nMessage-ID: <bench-{0}@example.test>\r\n"
                                   "Date: Mon, 02 Mar 2026 10:00:00 +0000\r\n\r\nYour order {0} is on its way.\r\n",
                                   i),
                       "", std::nullopt});
    }
    return out;
}

config::Config benchConfig(std::int64_t batch) {
    config::Config cfg;
    cfg.Worker.SteadyStateBatchSize = batch;
    cfg.Worker.CatchUpBatchSize = batch;
    cfg.Worker.CatchUpCooldownSeconds = 0;  // the floor has no pause either
    cfg.Folders = {"Important", "eCommerce", "Notifications", "Finance", "Social", "Other", "Spam"};
    return cfg;
}

// Counts the classifications, so the wait for the end does not poll the
// database while the worker writes to it.
class Counting : public worker::AIClassifier {
public:
    explicit Counting(worker::AIClassifier& inner) : inner_(inner) {}
    Result<worker::Classification> Classify(const imap::EmailSummary& e) override {
        auto r = inner_.Classify(e);
        calls.fetch_add(1);
        return r;
    }
    std::atomic<int> calls{0};

private:
    worker::AIClassifier& inner_;
};

// Runs one catch-up of the login's INBOX; returns the seconds until every
// message has its record.
struct WorkerRun {
    double seconds = 0;
    double commitsPerMessage = 0;
};

WorkerRun sortWithWorker(test::Dovecot& dovecot, const std::string& dbPath, const std::string& login,
                         worker::AIClassifier& inner, int messages, std::int64_t batch) {
    Counting classifier(inner);
    auto database = db::NewDatabase(dbPath, "bench-secret-0123456789abcdef0123456789");
    if (!database) throw std::runtime_error(database.error().message());
    auto user = (*database)->CreateUser(login + "@example.test");
    db::MailboxSettings s;
    s.UserID = user->ID;
    s.IMAPHost = "localhost";
    s.IMAPPort = dovecot.imapsPort();
    s.IMAPTLS = true;
    s.IMAPUser = login;
    s.IMAPPassEncrypted = "pw";
    s.AutoStart = true;
    if (auto st = (*database)->SaveMailboxSettings(s); !st) throw std::runtime_error(st.error().message());

    auto cfg = benchConfig(batch);
    auto w = worker::NewWorker(**database, cfg, classifier);
    const auto before = (*database)->stats();
    auto began = Clock::now();
    w->Start();
    while (classifier.calls.load() < messages) std::this_thread::sleep_for(1ms);
    for (;;) {
        auto n = (*database)->GetTotalProcessed(user->ID);
        if (n && *n >= messages) break;
        std::this_thread::sleep_for(1ms);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    w->Stop();
    if (auto left = dovecot.messages(login, "INBOX").size(); left != 0) {
        throw std::runtime_error(fmt::format("{} messages left in {}'s INBOX", left, login));
    }
    const auto after = (*database)->stats();
    return {seconds, double(after.commits - before.commits) / messages};
}

}  // namespace

int main(int argc, char** argv) {
    const int messages = argc > 1 ? std::atoi(argv[1]) : 1000;
    const std::int64_t batch = argc > 2 ? std::atoll(argv[2]) : 50;
    const int rounds = std::max(1, argc > 3 ? std::atoi(argv[3]) : 3);
    const int modelMs = std::max(0, argc > 4 ? std::atoi(argv[4]) : 0);

    test::TempDir dir;
    // The worker logs a line per message and the database each statement;
    // both go to a file, the figures to the real standard output.
    std::string logPath = dir.file("worker.log");
    int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int savedErr = ::dup(2);
    int savedOut = ::dup(1);
    ::dup2(logFd, 2);
    ::dup2(logFd, 1);

    test::Dovecot dovecot;
    dovecot.trustCa();
    std::vector<std::string> logins = {"viahttp"};
    for (int r = 0; r < rounds; ++r) {
        for (const char* who : {"floor", "worker", "workershm"}) logins.push_back(fmt::format("{}{}", who, r));
    }
    for (const auto& login : logins) dovecot.addUser(login, "pw");
    std::this_thread::sleep_for(1100ms);  // the user list is re-read by its mtime
    for (const auto& login : logins) dovecot.appendMany(login, smallMessages(messages));

    auto floorRun = [&](const std::string& login) -> double {
        std::string out;
        int rc = test::run({test::kPython, std::string(QUILLET_SOURCE_DIR) + "/bench/sort_throughput/imap_floor.py",
                            "--port", std::to_string(dovecot.imapsPort()), "--user", login, "--password", "pw",
                            "--cafile", dovecot.caFile(), "--batch", std::to_string(batch), "--model-ms",
                            std::to_string(modelMs)},
                           &out);
        if (rc != 0) throw std::runtime_error("imap_floor.py failed: " + out);
        return nlohmann::json::parse(out.substr(out.find('{')))["seconds"];
    };

    struct Round {
        double floor = 0;
        WorkerRun onDisk, inMemory;
    };
    std::vector<Round> done;
    InstantClassifier instant{std::chrono::milliseconds(modelMs)};
    try {
        for (int r = 0; r < rounds; ++r) {
            Round round;
            round.floor = floorRun(fmt::format("floor{}", r));
            round.onDisk = sortWithWorker(dovecot, dir.file(fmt::format("worker{}.db", r)), fmt::format("worker{}", r),
                                          instant, messages, batch);
            std::string shmPath = fmt::format("/dev/shm/sort_throughput-{}-{}.db", ::getpid(), r);
            round.inMemory = sortWithWorker(dovecot, shmPath, fmt::format("workershm{}", r), instant, messages, batch);
            std::remove(shmPath.c_str());
            done.push_back(round);
        }
    } catch (const std::exception& e) {
        ::dup2(savedErr, 2);
        ::dup2(savedOut, 1);
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    const double floorSeconds = done.back().floor;

    // The real classifier over HTTP to the scripted server answering at once.
    std::string rules = fmt::format(R"({{"rules": [{{"delay": {}, "content": "{{\"folder\": \"Finance\", \"score\": 90}}"}}]}})",
                                    modelMs / 1000.0);
    std::string rulesPath = dir.write("rules.json", rules);
    int chatPort = test::freePort();
    test::Process chat({test::kPython, std::string(QUILLET_SOURCE_DIR) + "/tests/fixtures/fake_chat.py", "--port",
                        std::to_string(chatPort), "--script", rulesPath});
    test::waitForPort(chatPort);
    auto api = ai::NewDeepSeekAPI({.apiKey = "bench-key",
                                   .model = "deepseek-chat",
                                   .maxTokens = 100,
                                   .temperature = 0.1,
                                   .baseURL = fmt::format("http://127.0.0.1:{}", chatPort)});
    auto classifier = ai::NewClassifier(api, dir.write("prompt.txt", "From {sender}: {subject}\n{body}"));
    WorkerRun viaHttp = sortWithWorker(dovecot, dir.file("viahttp.db"), "viahttp", **classifier, messages, batch);

    std::fflush(stdout);
    ::dup2(savedErr, 2);
    ::dup2(savedOut, 1);
    std::printf("sort_throughput: %d small messages, batch %lld, cooldown 0, one user, private Dovecot (TLS), "
                "model answer %d ms, %lld calls at once\n",
                messages, static_cast<long long>(batch), modelMs,
                static_cast<long long>(benchConfig(batch).Worker.MaxParallelClassifications));
    auto row = [&](const char* what, const WorkerRun& r, double floor) {
        std::printf("  %-34s %7.3f s  %8.1f msg/s  ratio to floor %.2f  commits/msg %.2f\n", what, r.seconds,
                    messages / r.seconds, r.seconds / floor, r.commitsPerMessage);
    };
    std::vector<double> diskRatios, shmRatios;
    for (std::size_t r = 0; r < done.size(); ++r) {
        const Round& d = done[r];
        std::printf(" round %zu\n", r + 1);
        std::printf("  protocol floor (imap_floor.py)     %7.3f s  %8.1f msg/s\n", d.floor, messages / d.floor);
        row("worker, in-process model", d.onDisk, d.floor);
        row("  the same, database in /dev/shm", d.inMemory, d.floor);
        diskRatios.push_back(d.onDisk.seconds / d.floor);
        shmRatios.push_back(d.inMemory.seconds / d.floor);
    }
    row("worker, classifier over HTTP fake", viaHttp, floorSeconds);
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    std::printf("  median ratio to floor over %zu rounds: on disk %.2f, database in /dev/shm %.2f\n", done.size(),
                median(diskRatios), median(shmRatios));
    return 0;
}
