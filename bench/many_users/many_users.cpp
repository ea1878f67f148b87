// One full worker cycle over many auto-start users: N users with 20 small
// messages each in INBOX, a chat-completion service that answers after
// 100 ms (bench/many_users/fake_model, in a child process, on Asio timers),
// the real classifier and chat client in front of it, and a private
// Dovecot. Prints the wall time against the ideal (20 x latency plus the
// protocol time of one user's 20 messages alone), when the runs began and
// the calls ended, the peak model calls in flight at the service, the peak thread
// count and resident memory of this process, and the logins per mailbox
// (Dovecot's log): in the cycle (each mailbox's first run logs in, and its
// session goes on to IDLE) and in a later cycle over the idling mailboxes
// with as many new messages each (its runs take the idle sessions).
//
//   many_users [users=200] [messages=20] [latency_ms=100]
//              [max_parallel_mailboxes=default] [max_parallel_requests=default]
//              [shared_login=0] [storage=sqlite|postgres] [instances=1]
//              [pg_durable=1]
//
// shared_login=1 runs Dovecot's login service in its performance mode (a
// few processes take every connection) instead of a new process per
// connection, which is most of what a thousand logins at once cost it.
//
// storage=postgres keeps the database on a private PostgreSQL server
// (tests/fixtures/postgres, fsync and synchronous commit on, as a real
// server runs) instead of the SQLite file. instances=N (PostgreSQL only)
// runs N workers as N instances of the service, each with its own
// database connections, chat client and instance id, sharing the mailboxes
// through their leases; the counts then say how the mailboxes and messages
// were shared and that none was sorted twice. pg_durable=0 turns the
// server's fsync and synchronous commit off, to show what the commits'
// flushes cost.
//
// The mail store and the database live below TMPDIR; on a disk the
// database's commits (a message's record and UID in one, made while its
// run goes on, shared when runs commit at once) weigh in; TMPDIR=/dev/shm
// leaves the disk out.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/ai.hpp"
#include "ai/classifier.hpp"
#include "common/memory.hpp"
#include "config/config.hpp"
#include "db/database.hpp"
#include "fake_model.hpp"
#include "fixtures/dovecot.hpp"
#include "fixtures/postgres.hpp"
#include "imap/email_summary.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "worker/worker.hpp"

using namespace quillet;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double cpuSeconds() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// When each user run began (its IMAP client was made), and when each
// classification began and ended. A batch's calls run on the worker's call
// threads, not the run's, so they are kept apart from the runs.
struct RunTimeline {
    Clock::time_point began;
};
using CallTime = std::pair<Clock::time_point, Clock::time_point>;

class Timelines {
public:
    // Called on the run's thread as the run begins.
    void begin() {
        std::lock_guard lk(mu_);
        runs_.push_back({Clock::now()});
    }
    void call(Clock::time_point a, Clock::time_point b) {
        std::lock_guard lk(mu_);
        calls_.emplace_back(a, b);
    }
    std::vector<RunTimeline> runs() {
        std::lock_guard lk(mu_);
        return runs_;
    }
    std::vector<CallTime> calls() {
        std::lock_guard lk(mu_);
        return calls_;
    }

private:
    std::mutex mu_;
    std::vector<RunTimeline> runs_;
    std::vector<CallTime> calls_;
};

// The real classifier, timed and counted.
class TimedClassifier : public worker::AIClassifier {
public:
    TimedClassifier(worker::AIClassifier& inner, Timelines& t) : inner_(inner), timelines_(t) {}
    Result<worker::Classification> Classify(const imap::EmailSummary& e) override {
        auto a = Clock::now();
        auto r = inner_.Classify(e);
        timelines_.call(a, Clock::now());
        if (r) ok.fetch_add(1);
        calls.fetch_add(1);
        return r;
    }
    std::atomic<int> calls{0};
    std::atomic<int> ok{0};

private:
    worker::AIClassifier& inner_;
    Timelines& timelines_;
};

std::vector<test::Dovecot::NewMessage> smallMessages(int n, const char* tag = "many") {
    std::vector<test::Dovecot::NewMessage> out;
    for (int i = 1; i <= n; ++i) {
        out.push_back({fmt::format("From: Friend {0} <friend{0}@example.test>\r\nTo: user@example.test\r\n"
                                   "Subject: Note {0}\r\nMessage-ID: <{1}-{0}@example.test>\r\n"
                                   "Date: Mon, 02 Mar 2026 10:00:00 +0000\r\n\r\nHello number {0}.\r\n",
                                   i, tag),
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

double loadAverage() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

// CPU seconds a server spent so far: its main process, the children it
// has reaped (ended sessions) and its live children.
double treeCpu(const std::string& master) {
    auto fields = [](const std::string& pid) {
        std::ifstream in("/proc/" + pid + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> f;
        auto close = text.rfind(')');
        if (close == std::string::npos) return f;
        std::istringstream rest(text.substr(close + 2));
        for (std::string x; rest >> x;) f.push_back(x);
        return f;  // f[0] is the state (field 3)
    };
    if (master.empty()) return 0;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    double total = 0;
    auto m = fields(master);
    if (m.size() > 14) {
        for (int i : {11, 12, 13, 14}) total += std::atof(m[static_cast<std::size_t>(i)].c_str()) / tick;
    }
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::string pid = e.path().filename();
        if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0])) || pid == master) continue;
        auto f = fields(pid);
        if (f.size() > 12 && f[1] == master) total += (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / tick;
    }
    return total;
}

double dovecotCpu(const std::string& configFile) {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::ifstream cmd(e.path() / "cmdline");
        std::string line((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
        if (line.find(configFile) != std::string::npos && line.find("dovecot") != std::string::npos &&
            line.find("doveadm") == std::string::npos) {
            return treeCpu(e.path().filename());
        }
    }
    return 0;
}

struct Spread {
    double mean = 0, p50 = 0, p99 = 0, max = 0;
};

Spread spread(std::vector<double> v) {
    Spread s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (double x : v) sum += x;
    s.mean = sum / static_cast<double>(v.size());
    s.p50 = v[v.size() / 2];
    s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    s.max = v.back();
    return s;
}

void printSpread(const char* what, const Spread& s) {
    std::printf("    %-44s mean %7.1f  p50 %7.1f  p99 %7.1f  max %7.1f ms\n", what, s.mean * 1e3, s.p50 * 1e3,
                s.p99 * 1e3, s.max * 1e3);
}

}  // namespace

// One instance of the service: its own storage connections, chat client,
// classifier and worker.
struct Instance {
    std::unique_ptr<db::Database> database;
    std::shared_ptr<ai::DeepSeekAPI> api;
    std::unique_ptr<ai::Classifier> real;
    std::unique_ptr<TimedClassifier> classifier;
    std::unique_ptr<worker::Worker> worker;
    std::atomic<int> runs{0};  // user runs begun (IMAP clients made)
};

int main(int argc, char** argv) {
    quillet::limitMallocArenas();  // as the service does at start
    // Positional numbers as before; key=value for the storage options.
    std::vector<std::string> positional;
    std::string storage = "sqlite";
    int instanceCount = 1;
    bool pgDurable = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.starts_with("storage=")) {
            storage = a.substr(8);
        } else if (a.starts_with("pg_durable=")) {
            pgDurable = a != "pg_durable=0";
        } else if (a.starts_with("instances=")) {
            instanceCount = std::atoi(a.c_str() + 10);
        } else {
            positional.push_back(a);
        }
    }
    auto arg = [&](std::size_t i, long long def) {
        return positional.size() > i ? std::atoll(positional[i].c_str()) : def;
    };
    const int users = static_cast<int>(arg(0, 200));
    const int messages = static_cast<int>(arg(1, 20));
    const auto latency = std::chrono::milliseconds(arg(2, 100));
    const std::int64_t maxMailboxes = arg(3, config::WorkerConfig{}.MaxParallelMailboxes);
    const std::int64_t maxRequests = arg(4, config::AIConfig{}.MaxParallelRequests);
    const bool sharedLogin = arg(5, 0) != 0;
    const bool postgres = storage == "postgres";
    if ((storage != "sqlite" && !postgres) || instanceCount < 1 || (instanceCount > 1 && !postgres)) {
        std::fprintf(stderr, "many_users: storage=sqlite|postgres, instances=N (N > 1 needs storage=postgres)\n");
        return 2;
    }

    // Forked before any thread exists.
    bench::FakeModel model(latency);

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

    std::unique_ptr<test::Postgres> pgServer;
    std::string url;
    if (postgres) {
        pgServer = std::make_unique<test::Postgres>(test::Postgres::Options{.durable = pgDurable});
        url = pgServer->createDatabase();
    }
    const std::string file = dir.file("quillet.db");
    const std::string secret = "bench-secret-0123456789abcdef0123456789";
    auto openDatabase = [&] {
        auto d = db::Database::open(postgres ? "" : file, url, secret);
        if (!d) throw std::runtime_error(d.error().message());
        return std::move(*d);
    };

    test::Dovecot::Options dovecotOptions;
    dovecotOptions.processLimit = users + 50;
    dovecotOptions.sharedLoginProcesses = sharedLogin;
    // The sessions idle after their runs: each takes an inotify instance of
    // the mail user, whose limit (often 1024) other Dovecots must not share.
    dovecotOptions.mailUid = 5418;
    test::Dovecot dovecot(dovecotOptions);
    dovecot.trustCa();
    dovecot.addUser("floor", "pw");
    for (int i = 0; i < users; ++i) dovecot.addUser(fmt::format("u{}", i), "pw");
    std::this_thread::sleep_for(1100ms);  // the user list is re-read by its mtime
    dovecot.appendMany("floor", smallMessages(messages));

    auto database = openDatabase();
    for (int i = 0; i < users; ++i) {
        auto user = database->CreateUser(fmt::format("u{}@example.test", i));
        if (!user) throw std::runtime_error(user.error().message());
        db::MailboxSettings s;
        s.UserID = user->ID;
        s.IMAPHost = "localhost";
        s.IMAPPort = dovecot.imapsPort();
        s.IMAPTLS = true;
        s.IMAPUser = fmt::format("u{}", i);
        s.IMAPPassEncrypted = "pw";
        s.AutoStart = true;
        if (auto st = database->SaveMailboxSettings(s); !st) throw std::runtime_error(st.error().message());
    }

    // The protocol of one user's messages, alone.
    double floorOne = runFloor(dovecot, {"--user", "floor", "--password", "pw"});

    config::Config cfg;
    cfg.Worker.SteadyStateBatchSize = 50;
    cfg.Worker.CatchUpBatchSize = 50;
    cfg.Worker.CatchUpCooldownSeconds = 0;
    cfg.Worker.MaxParallelMailboxes = maxMailboxes;
    cfg.AI.MaxParallelRequests = maxRequests;
    cfg.Folders = {"Important", "eCommerce", "Notifications", "Finance", "Social", "Other", "Spam"};

    const ai::ChatClientSettings chat{.apiKey = "bench-key",
                                      .model = "deepseek-chat",
                                      .maxTokens = 100,
                                      .temperature = 0.1,
                                      .baseURL = model.baseURL(),
                                      .maxParallelRequests = cfg.AI.MaxParallelRequests};
    const char* prompt = "Sender: {sender}\nSubject: {subject}\n\n{body}";
    Timelines timelines;
    std::vector<std::unique_ptr<Instance>> instances;
    for (int i = 0; i < instanceCount; ++i) {
        auto in = std::make_unique<Instance>();
        // The first instance keeps the connections that made the users.
        in->database = i == 0 ? std::move(database) : openDatabase();
        in->api = ai::NewDeepSeekAPI(chat);
        in->real = std::make_unique<ai::Classifier>(in->api, prompt);
        in->classifier = std::make_unique<TimedClassifier>(*in->real, timelines);
        instances.push_back(std::move(in));
    }
    auto classified = [&] {
        int n = 0;
        for (const auto& in : instances) n += in->classifier->calls.load();
        return n;
    };
    model.resetPeak();

    // A first cycle over the empty mailboxes creates their folders, as the
    // first visit of every mailbox does once; the measured cycle then
    // sorts what arrived since, as later cycles do.
    double warmUp = 0;
    {
        Timelines visits;
        worker::WorkerOptions o;
        o.newClient = [&visits](imap::Config c) {
            visits.begin();
            return imap::NewClient(std::move(c));
        };
        o.instanceID = "bench-warm-up";
        auto first = worker::NewWorker(*instances[0]->database, cfg, *instances[0]->classifier, o);
        auto t0 = Clock::now();
        first->Start();
        while (visits.runs().size() < static_cast<std::size_t>(users)) std::this_thread::sleep_for(1ms);
        first->Stop();
        warmUp = seconds(Clock::now() - t0);
    }
    for (int i = 0; i < users; ++i) dovecot.appendMany(fmt::format("u{}", i), smallMessages(messages));

    long baseThreads = statusField("Threads");
    std::atomic<bool> sampling{true};
    std::atomic<long> peakThreads{0};
    std::atomic<long> peakFd{0};
    std::thread sampler([&] {
        long rounds = 0;
        while (sampling.load()) {
            long t = statusField("Threads");
            if (t > peakThreads.load()) peakThreads.store(t);
            // Listing the descriptors costs more: every tenth round.
            if (++rounds % 10 == 0) {
                long fd = 0;
                for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
                    fd = std::max(fd, std::atol(e.path().filename().c_str()));
                }
                if (fd > peakFd.load()) peakFd.store(fd);
            }
            std::this_thread::sleep_for(2ms);
        }
    });

    const int total = users * messages;
    for (int i = 0; i < instanceCount; ++i) {
        Instance& in = *instances[static_cast<std::size_t>(i)];
        worker::WorkerOptions options;
        options.instanceID = fmt::format("bench-{}", i + 1);
        options.newClient = [&timelines, &in](imap::Config c) {
            timelines.begin();
            in.runs.fetch_add(1);
            return imap::NewClient(std::move(c));
        };
        in.worker = worker::NewWorker(*in.database, cfg, *in.classifier, options);
    }
    std::uint64_t commitsBefore = 0, writesBefore = 0;
    for (const auto& in : instances) {
        auto st = in->database->stats();
        commitsBefore += st.commits;
        writesBefore += st.writes;
    }
    // MANY_USERS_PERF=<file>: a CPU profile of this process over the cycle.
    test::Process perf;
    if (const char* out = std::getenv("MANY_USERS_PERF")) {
        perf = test::Process({"perf", "record", "-F", "999", "-g", "-o", out, "-p", std::to_string(::getpid())}, {},
                             dir.file("perf.log"));
        std::this_thread::sleep_for(500ms);
    }
    const std::string pgPid = pgServer ? std::to_string(pgServer->pid()) : std::string();
    // PostgreSQL's own count of the database's transactions: committed, and
    // rolled back (a serializable write that lost to another is run again).
    const std::string xactSql =
        "SELECT xact_commit, xact_rollback FROM pg_stat_database WHERE datname = current_database()";
    auto xacts = [&] {
        std::pair<long long, long long> out{0, 0};
        if (!pgServer) return out;
        std::string row = pgServer->query(url, xactSql);
        std::sscanf(row.c_str(), "%lld|%lld", &out.first, &out.second);
        return out;
    };
    const auto xactsBefore = xacts();
    const int loginsBefore = dovecot.logins("");
    auto began = Clock::now();
    double dovecotBefore = dovecotCpu(dovecot.configFile());
    double pgBefore = treeCpu(pgPid);
    double cpuBefore = cpuSeconds();
    for (auto& in : instances) in->worker->Start();
    // Every message classified: what is left is each run's last move and
    // record, which a stop does not cut short; Stop returns at the cycle's end.
    auto giveUp = began + std::chrono::minutes(5);
    while (classified() < total && Clock::now() < giveUp) std::this_thread::sleep_for(1ms);
    auto lastCall = Clock::now();
    // The cycle ends with its last run (its last move and record).
    auto runsGoing = [&] {
        for (const auto& in : instances) {
            for (int u = 1; u <= users; ++u) {
                if (in->worker->passStatusOf(static_cast<std::uint64_t>(u)).running) return true;
            }
        }
        return false;
    };
    while (runsGoing() && Clock::now() < giveUp) std::this_thread::sleep_for(1ms);
    auto ended = Clock::now();
    double cycleCpu = cpuSeconds() - cpuBefore;
    double pgCycleCpu = treeCpu(pgPid) - pgBefore;
    double dovecotCycleCpu = dovecotCpu(dovecot.configFile()) - dovecotBefore;
    std::this_thread::sleep_for(300ms);  // the last logins reach Dovecot's log
    const int cycleLogins = dovecot.logins("") - loginsBefore;

    // A later cycle: every mailbox idles on the session its run logged in
    // with (or keeps it, without IDLE); new mail for each, and a cycle.
    double laterSeconds = 0;
    int laterLogins = 0;
    {
        auto idling = [&] {
            std::size_t n = 0;
            for (const auto& in : instances) n += in->worker->idling();
            return n;
        };
        auto until = Clock::now() + 60s;
        while (idling() < static_cast<std::size_t>(users) && Clock::now() < until) std::this_thread::sleep_for(5ms);
        const int before = dovecot.logins("");
        const auto laterBegan = Clock::now();
        for (int i = 0; i < users; ++i) dovecot.appendMany(fmt::format("u{}", i), smallMessages(messages, "later"));
        for (auto& in : instances) in->worker->ProcessNow();
        until = Clock::now() + std::chrono::minutes(5);
        while (classified() < 2 * total && Clock::now() < until) std::this_thread::sleep_for(1ms);
        while (runsGoing() && Clock::now() < until) std::this_thread::sleep_for(1ms);
        laterSeconds = seconds(Clock::now() - laterBegan);
        std::this_thread::sleep_for(300ms);
        laterLogins = dovecot.logins("") - before;
    }
    const auto stopBegan = Clock::now();
    {
        std::vector<std::thread> stopping;
        for (auto& in : instances) stopping.emplace_back([&in] { in->worker->Stop(); });
        for (auto& t : stopping) t.join();
    }
    const double stopSeconds = seconds(Clock::now() - stopBegan);
    std::this_thread::sleep_for(300ms);  // the last sessions' processes end
    if (pgServer) std::this_thread::sleep_for(1200ms);  // the server's statistics are sent once a second
    auto xactsAfter = xacts();
    if (perf.pid() > 0) ::kill(perf.pid(), SIGINT), perf.wait(10s);
    double cycle = seconds(ended - began);
    sampling.store(false);
    sampler.join();
    long hwmKB = statusField("VmHWM");
    auto modelStats = model.stats();
    std::uint64_t commits = 0, writes = 0;
    for (const auto& in : instances) {
        auto st = in->database->stats();
        commits += st.commits;
        writes += st.writes;
    }
    commits -= commitsBefore;
    writes -= writesBefore;

    // Records written, and messages with more than one moved record (a
    // message sorted twice).
    const std::string movedSql = "SELECT COUNT(*) FROM processed_emails WHERE moved = TRUE";
    const std::string twiceSql = "SELECT COUNT(*) FROM (SELECT user_id, message_id FROM processed_emails WHERE moved = TRUE "
                                 "GROUP BY user_id, message_id HAVING COUNT(*) > 1) AS twice";
    int recorded = 0, sortedTwice = 0;
    if (postgres) {
        recorded = std::atoi(pgServer->query(url, movedSql).c_str());
        sortedTwice = std::atoi(pgServer->query(url, twiceSql).c_str());
    } else {
        SQLite::Database sql(file, SQLite::OPEN_READONLY);
        recorded = sql.execAndGet(movedSql).getInt();
        sortedTwice = sql.execAndGet(twiceSql).getInt();
    }
    int recordFailures = 0, otherFailures = 0, leaseLost = 0;
    std::vector<std::string> failureLines;  // the first few, for the report
    int slowStatements = 0;
    double slowSeconds = 0;
    {
        // The storage logs every statement slower than 200 ms: those are
        // the writes that waited for the file lock.
        std::ifstream log(dir.file("worker.log"));
        std::string line;
        bool slowNext = false;
        while (std::getline(log, line)) {
            if (slowNext && line.starts_with("[")) {
                ++slowStatements;
                slowSeconds += std::atof(line.c_str() + 1) / 1e3;
            }
            slowNext = line.find("SLOW SQL") != std::string::npos;
            if (line.find("failed to record") != std::string::npos) {
                ++recordFailures;
            } else if (line.find("failed") != std::string::npos) {
                if (++otherFailures <= 5) failureLines.push_back(line);
            }
            if (line.find("the mailbox lease was lost") != std::string::npos) ++leaseLost;
        }
    }

    // Where the time of each run went.
    std::vector<double> startDelay, call, callDone;
    for (const auto& r : timelines.runs()) {
        if (r.began > ended) continue;  // the later cycle's
        startDelay.push_back(seconds(r.began - began));
    }
    for (const auto& [a, b] : timelines.calls()) {
        if (a > ended) continue;
        call.push_back(seconds(b - a));
        callDone.push_back(seconds(b - began));
    }

    // The fake model and the chat client can carry every mailbox at once:
    // as many calls as users, all started together.
    model.resetPeak();
    auto burstBegan = Clock::now();
    {
        std::vector<std::thread> burst;
        std::atomic<int> burstOK{0};
        imap::EmailSummary probe;
        probe.From = "probe@example.test";
        probe.Subject = "probe";
        ai::Classifier& real = *instances[0]->real;
        for (int i = 0; i < users; ++i) {
            burst.emplace_back([&] {
                if (real.Classify(probe)) burstOK.fetch_add(1);
            });
        }
        for (auto& t : burst) t.join();
        if (burstOK.load() != users) std::fprintf(stderr, "burst: %d of %d calls failed\n", users - burstOK.load(), users);
    }
    double burst = seconds(Clock::now() - burstBegan);
    auto burstStats = model.stats();

    // The same protocol for every user at once (Python threads), on a
    // fresh copy of the messages.
    std::string usersFile;
    for (int i = 0; i < users; ++i) {
        dovecot.appendMany(fmt::format("u{}", i), smallMessages(messages));
        usersFile += fmt::format("u{} pw\n", i);
    }
    double floorAll = runFloor(dovecot, {"--users-file", dir.write("users.txt", usersFile)});

    restore();
    const double ideal = messages * seconds(latency) + floorOne;
    std::printf("many_users: %d users x %d messages, model latency %lld ms, catch-up batch 50, cooldown 0,\n"
                "            max_parallel_mailboxes %lld, max_parallel_requests %lld, Dovecot logins %s\n",
                users, messages, static_cast<long long>(latency.count()), static_cast<long long>(maxMailboxes),
                static_cast<long long>(maxRequests), sharedLogin ? "in shared processes" : "one process each");
    std::printf("            storage %s, %d instance%s%s\n",
                !postgres    ? "SQLite file"
                : pgDurable ? "PostgreSQL 15 (private, fsync and synchronous commit on)"
                            : "PostgreSQL 15 (private, fsync and synchronous commit OFF)", instanceCount,
                instanceCount == 1 ? "" : "s", instanceCount > 1 ? " (each its own pool of connections, chat client, id)" : "");
    std::printf("  first cycle, empty mailboxes (folders)  %7.3f s (not counted below)\n", warmUp);
    std::printf("  one full cycle (start to last record)   %7.3f s\n", cycle);
    std::printf("  ideal (%d x %lld ms + floor %.3f s)       %7.3f s   ratio %.2f\n", messages,
                static_cast<long long>(latency.count()), floorOne, ideal, cycle / ideal);
    // With fewer mailboxes at once than users, the mailboxes go in waves.
    const long long atOnce = std::max<long long>(1, maxMailboxes) * instanceCount;
    const long long waves = (users + atOnce - 1) / atOnce;
    if (waves > 1) {
        std::printf("  ideal in %lld waves (%d x %lld mailboxes at once) %6.3f s   ratio %.2f\n", waves, instanceCount,
                    static_cast<long long>(maxMailboxes), ideal * static_cast<double>(waves),
                    cycle / (ideal * static_cast<double>(waves)));
    }
    std::printf("  last classification -> last run ended    %7.3f s\n", seconds(ended - lastCall));
    std::printf("  logins per mailbox in the cycle          %7.2f (%d logins; each mailbox's first run)\n",
                static_cast<double>(cycleLogins) / users, cycleLogins);
    std::printf("  a later cycle, mailboxes idling: %d x %d new messages appended and sorted in %.3f s,\n"
                "    logins per mailbox %.2f (%d logins)\n",
                users, messages, laterSeconds, static_cast<double>(laterLogins) / users, laterLogins);
    std::printf("  Stop (every idle session logged out)     %7.3f s\n", stopSeconds);
    std::printf("  CPU time of this process in the cycle    %7.3f s (machine load %.1f at the end)\n", cycleCpu,
                loadAverage());
    std::printf("  CPU time of Dovecot in the cycle         %7.3f s\n", dovecotCycleCpu);
    if (postgres) std::printf("  CPU time of PostgreSQL in the cycle      %7.3f s\n", pgCycleCpu);
    std::printf("  per message: this process %.3f ms CPU%s\n", cycleCpu * 1e3 / total,
                postgres ? fmt::format(", PostgreSQL {:.3f} ms CPU", pgCycleCpu * 1e3 / total).c_str() : "");
    std::printf("  storage commits / writes in the cycle    %llu / %llu (%.2f commits per message)\n",
                static_cast<unsigned long long>(commits), static_cast<unsigned long long>(writes),
                static_cast<double>(commits) / total);
    if (postgres) {
        std::printf("  PostgreSQL transactions committed / rolled back %lld / %lld (its statistics; reads included)\n",
                    xactsAfter.first - xactsBefore.first, xactsAfter.second - xactsBefore.second);
    }
    std::printf("  protocol floor, all users at once        %7.3f s (imap_floor.py, no model)\n", floorAll);
    std::printf("  records moved / messages (both cycles)   %d / %d (%d \"failed to record\", %d other failure lines)\n",
                recorded, 2 * total, recordFailures, otherFailures);
    for (const auto& l : failureLines) std::printf("    %s\n", l.c_str());
    std::printf("  messages with more than one moved record %d\n", sortedTwice);
    if (instanceCount > 1) {
        std::printf("  per instance: runs begun / messages classified:");
        for (const auto& in : instances) std::printf("  %d / %d", in->runs.load(), in->classifier->calls.load());
        std::printf("\n  runs beyond one per mailbox               %d (a mailbox run again after another instance's run; "
                    "%d runs stopped by a lost lease)\n",
                    std::max(0, static_cast<int>(startDelay.size()) - users), leaseLost);
    }
    std::printf("  model calls answered / peak in flight    %ld / %ld (at the service, both cycles)\n", modelStats.answered,
                modelStats.peakInFlight);
    std::printf("  %d calls started at once (after the cycle) %7.3f s, peak in flight %ld\n", users, burst,
                burstStats.peakInFlight);
    std::printf("  statements slower than 200 ms            %d, %.1f s in all\n", slowStatements, slowSeconds);
    std::printf("  peak resident memory (VmHWM, both)       %7.1f MB\n", hwmKB / 1024.0);
    std::printf("  peak threads                              %6ld (before start: %ld)\n", peakThreads.load(),
                baseThreads);
    std::printf("  highest descriptor number open            %6ld\n", peakFd.load());
    std::printf("  %zu runs, %zu classifications in the cycle:\n", startDelay.size(), call.size());
    printSpread("run start after the cycle began (queue, thread)", spread(startDelay));
    printSpread("one classification (client side)", spread(call));
    printSpread("classification done after the cycle began", spread(callDone));
    return 0;
}
