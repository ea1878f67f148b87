// How fast mail that arrives while a mailbox idles is sorted, and what a
// thousand idle mailboxes cost, against a private Dovecot and a model that
// answers at once (in process).
//
//   idle_latency [messages=200] [mailboxes=1000] [quiet_seconds=10]
//
// Latency: a client of the bench APPENDs one message at a time to an idling
// mailbox; the time runs from just before the APPEND is sent to the moment
// the message's file appears in the target folder's Maildir (inotify). The
// same is measured for a plain client (plain_client.py: one session in
// IDLE, a second one doing the run's IMAP commands on EXISTS), and for
// messages appended right after the worker renewed its IDLE (DONE, IDLE).
//
// Many mailboxes: one worker watches every mailbox; once all of them idle
// and the first cycle's run threads have ended, the bench prints the
// process's threads, resident memory above what it held before the worker
// started (measured first: the process has opened no IMAP session), how
// that memory is made up (malloc's own figures, what a malloc_trim would
// give back), the CPU used while nothing arrives, and the latency of a
// message to one of them.
//
// Figures go to standard output; the worker's log to a file under TMPDIR.

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <libetpan/libetpan.h>

#include "common/memory.hpp"
#include "config/config.hpp"
#include "db/database.hpp"
#include "fixtures/dovecot.hpp"
#include "imap/email_summary.hpp"
#include "imap/imap.hpp"
#include "imap/etpan.hpp"
#include "imap/session.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "worker/worker.hpp"

using namespace quillet;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTarget = "Other";

// The model: every message goes to one folder, at once.
class InstantClassifier : public worker::AIClassifier {
public:
    Result<worker::Classification> Classify(const imap::EmailSummary&) override {
        return worker::Classification{kTarget, 90};
    }
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long statusField(const char* name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    std::string key = std::string(name) + ":";
    while (std::getline(in, line)) {
        if (line.starts_with(key)) return std::atol(line.c_str() + key.size());
    }
    return -1;
}

double cpuSeconds() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double loadAverage() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

// malloc's arenas as malloc_info lists them.
int arenaCount() {
    char* text = nullptr;
    std::size_t size = 0;
    FILE* f = ::open_memstream(&text, &size);
    ::malloc_info(0, f);
    std::fclose(f);
    std::string s(text, size);
    std::free(text);
    int n = 0;
    for (std::size_t at = 0; (at = s.find("<heap nr=", at)) != std::string::npos; ++at) ++n;
    return n;
}

struct Spread {
    double p50 = 0, p90 = 0, p99 = 0, max = 0;
};

Spread spread(std::vector<double> v) {
    Spread s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))]; };
    s.p50 = at(0.5);
    s.p90 = at(0.9);
    s.p99 = at(0.99);
    s.max = v.back();
    return s;
}

void printSpread(const char* what, std::size_t n, const Spread& s) {
    std::printf("  %-46s n %4zu  median %7.1f  p90 %7.1f  p99 %7.1f  max %7.1f ms\n", what, n, s.p50, s.p90, s.p99,
                s.max);
}

std::string message(const std::string& tag, int i) {
    return fmt::format("From: Sender {1} <s{1}@example.test>\r\nTo: user@example.test\r\nSubject: {0} {1}\r\n"
                       "Message-ID: <{0}-{1}@example.test>\r\nDate: Mon, 02 Mar 2026 10:00:00 +0000\r\n\r\n"
                       "Body of {0} {1}.\r\n",
                       tag, i);
}

// Sees files arrive in one Maildir folder.
class FolderWatch {
public:
    explicit FolderWatch(const std::string& maildir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        for (const char* sub : {"/new", "/cur"}) {
            if (::inotify_add_watch(fd_, (maildir + sub).c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
                throw std::runtime_error("inotify on " + maildir + sub);
            }
        }
    }
    ~FolderWatch() { ::close(fd_); }
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Drops what arrived so far.
    void drain() {
        char buf[4096];
        while (::read(fd_, buf, sizeof buf) > 0) {
        }
    }
    // Waits for the next file; false after the limit.
    bool wait(std::chrono::milliseconds limit) {
        auto end = Clock::now() + limit;
        for (;;) {
            char buf[4096];
            if (::read(fd_, buf, sizeof buf) > 0) return true;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left));
        }
    }

private:
    int fd_;
};

// A mail client of the bench's own that APPENDs to a user's INBOX.
class Appender {
public:
    Appender(const test::Dovecot& dovecot, const std::string& user)
        : client_(imap::NewClient({.Host = "localhost", .Port = dovecot.imapsPort(), .User = user, .Password = "pw",
                                   .TLS = true, .CertSHA256 = {}})) {
        if (auto st = client_->Connect(); !st) throw std::runtime_error("appender: " + st.error().message());
    }
    void append(const std::string& raw) {
        auto st = client_->Execute([&](imap::Session& s) -> Status {
            int rc = imap::etpan().mailimap_append_simple(s.raw(), "INBOX", raw.data(), raw.size());
            if (rc != MAILIMAP_NO_ERROR) {
                return std::unexpected(s.error(rc));
            }
            return {};
        });
        if (!st) throw std::runtime_error("append: " + st.error().message());
    }

private:
    std::unique_ptr<imap::Client> client_;
};

struct Sample {
    double total = 0;   // APPEND sent -> file in the target folder
    double append = 0;  // the APPEND's own round trip
    double started = -1;  // APPEND sent -> the run (or the plain client's EXISTS) began
    std::int64_t sentNs = 0;
};

// When the latest run began (its IMAP client was made), or when the plain
// client saw EXISTS.
std::atomic<std::int64_t> lastStartNs{0};

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// One message to an idling mailbox, timed until it is in its folder.
Sample timeOne(Appender& appender, FolderWatch& watch, const std::string& raw) {
    watch.drain();
    lastStartNs.store(0);
    auto t0 = Clock::now();
    appender.append(raw);
    auto t1 = Clock::now();
    if (!watch.wait(10s)) throw std::runtime_error("a message was not sorted within 10 s");
    auto t2 = Clock::now();
    const auto started = lastStartNs.load();
    const std::int64_t sent = std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count();
    return {ms(t2 - t0), ms(t1 - t0), started == 0 ? -1.0 : static_cast<double>(started - sent) / 1e6, sent};
}

void addMailbox(db::Database& database, const test::Dovecot& dovecot, const std::string& login) {
    auto user = database.CreateUser(login + "@example.test");
    if (!user) throw std::runtime_error(user.error().message());
    db::MailboxSettings s;
    s.UserID = user->ID;
    s.IMAPHost = "localhost";
    s.IMAPPort = dovecot.imapsPort();
    s.IMAPTLS = true;
    s.IMAPUser = login;
    s.IMAPPassEncrypted = "pw";
    s.AutoStart = true;
    if (auto st = database.SaveMailboxSettings(s); !st) throw std::runtime_error(st.error().message());
}

config::Config benchConfig(std::int64_t renewSeconds) {
    config::Config cfg;
    cfg.Worker.Idle = true;
    cfg.Worker.IdleRenewSeconds = renewSeconds;
    cfg.Worker.CatchUpCooldownSeconds = 0;
    cfg.Folders = {"Important", "eCommerce", "Notifications", "Finance", "Social", "Other", "Spam"};
    return cfg;
}

template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A sorted message's file appears in the target folder only once it exists:
// the first run creates it.
void waitForFolder(test::Dovecot& dovecot, const std::string& login) {
    if (!waitFor([&] {
            auto f = dovecot.folders(login);
            return std::find(f.begin(), f.end(), kTarget) != f.end();
        }, 60s)) {
        throw std::runtime_error("the first run of " + login + " did not create its folders");
    }
}

struct Memory {
    long rssKB = 0;
    std::size_t inUse = 0;
    static Memory now() { return {statusField("VmRSS"), ::mallinfo2().uordblks}; }
};

// The IDLE sessions alone, without a worker and its runs: what each one
// costs by itself.
struct SessionFigures {
    int sessions = 0;
    double openSeconds = 0;
    double rssKBPer = 0, inUseKBPer = 0;
    long threads = 0;
};

SessionFigures sessionsAlone(test::Dovecot& dovecot, int count) {
    SessionFigures f;
    f.sessions = count;
    ::malloc_trim(0);
    const long threadsBefore = statusField("Threads");
    auto before = Memory::now();
    worker::IdleWatcher watcher({});
    auto began = Clock::now();
    for (int i = 0; i < count; ++i) {
        watcher.watch(static_cast<std::uint64_t>(i + 1),
                      {.Host = "localhost", .Port = dovecot.imapsPort(), .User = fmt::format("m{}", i), .Password = "pw",
                       .TLS = true, .CertSHA256 = {}});
    }
    if (!waitFor([&] { return watcher.idling() == static_cast<std::size_t>(count); }, 10min)) {
        throw std::runtime_error(fmt::format("only {} of {} sessions idle", watcher.idling(), count));
    }
    f.openSeconds = std::chrono::duration<double>(Clock::now() - began).count();
    std::this_thread::sleep_for(500ms);
    auto after = Memory::now();
    f.threads = statusField("Threads") - threadsBefore;
    f.rssKBPer = static_cast<double>(after.rssKB - before.rssKB) / count;
    f.inUseKBPer = static_cast<double>(after.inUse - before.inUse) / 1024.0 / count;
    if (std::getenv("IDLE_LATENCY_MALLOC_STATS")) {
        std::fprintf(stderr, "malloc_stats with %d sessions alone:\n", count);
        ::malloc_stats();
    }
    watcher.stop();
    return f;
}

// plain_client.py on one login, idling once it is constructed.
class PlainClient {
public:
    PlainClient(test::Dovecot& dovecot, test::TempDir& dir, const std::string& login, int renewMs)
        : log_(dir.file(login + ".log")) {
        // Its folder exists before it starts, as the worker's first run made it.
        dovecot.createFolder(login, kTarget);
        process_ = test::Process({test::kPython, std::string(QUILLET_SOURCE_DIR) + "/bench/idle_latency/plain_client.py",
                                  "--port", std::to_string(dovecot.imapsPort()), "--user", login, "--password", "pw",
                                  "--cafile", dovecot.caFile(), "--folder", kTarget, "--renew-ms",
                                  std::to_string(renewMs)},
                                 {}, log_);
        if (!waitFor([&] { return count("ready") > 0; }, 20s)) throw std::runtime_error("plain_client.py did not start");
    }
    // Lines of its output that begin with prefix.
    int count(const std::string& prefix) const {
        int n = 0;
        forEach(prefix, [&](const std::string&) { ++n; });
        return n;
    }
    // The number after the last such line (a CLOCK_MONOTONIC time in ns).
    std::optional<std::int64_t> last(const std::string& prefix) const {
        std::optional<std::int64_t> v;
        forEach(prefix, [&](const std::string& line) { v = std::atoll(line.c_str() + prefix.size()); });
        return v;
    }

private:
    template <class F>
    void forEach(const std::string& prefix, F f) const {
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with(prefix)) f(line);
        }
    }
    std::string log_;
    test::Process process_;
};

struct ManyFigures {
    int mailboxes = 0;
    double openSeconds = 0;
    long threadsBefore = 0, threadsIdle = 0;
    long rssBeforeKB = 0, rssIdleKB = 0, rssIdleTrimmedKB = 0, rssTrimmedKB = 0;
    long fileBeforeKB = 0, fileIdleKB = 0;  // of which file pages: the libraries' code and data
    std::size_t heapInUseStopped = 0;
    std::size_t heapInUseBefore = 0, heapInUse = 0, heapFree = 0, heapMapped = 0;
    int arenas = 0;
    double quietSeconds = 0, quietCpu = 0;
    std::vector<double> latency;
};

ManyFigures manyMailboxes(test::Dovecot& dovecot, const std::string& dir, int count, int quietSeconds) {
    ManyFigures f;
    f.mailboxes = count;
    auto database = db::NewDatabase(dir + "/many.db", "bench-secret-0123456789abcdef0123456789");
    if (!database) throw std::runtime_error(database.error().message());
    for (int i = 0; i < count; ++i) addMailbox(**database, dovecot, fmt::format("m{}", i));

    auto cfg = benchConfig(1740);
    InstantClassifier model;
    worker::WorkerOptions options;
    options.period = std::chrono::hours(24);          // no second cycle
    options.idleThreadTimeout = std::chrono::seconds(2);  // run threads end soon after the first cycle
    std::this_thread::sleep_for(100ms);
    f.threadsBefore = statusField("Threads");
    f.rssBeforeKB = statusField("VmRSS");
    f.fileBeforeKB = statusField("RssFile");
    f.heapInUseBefore = ::mallinfo2().uordblks;

    auto w = worker::NewWorker(**database, cfg, model, options);
    auto began = Clock::now();
    w->Start();
    if (!waitFor([&] { return w->idling() == static_cast<std::size_t>(count); }, 10min)) {
        throw std::runtime_error(fmt::format("only {} of {} mailboxes idle", w->idling(), count));
    }
    f.openSeconds = std::chrono::duration<double>(Clock::now() - began).count();
    // The first cycle's run threads end after 2 s without work, the idle
    // watcher's helpers after 10 s: the count must hold for 12 s.
    long prev = -1;
    for (int same = 0; same < 24;) {
        std::this_thread::sleep_for(500ms);
        long t = statusField("Threads");
        same = t == prev ? same + 1 : 0;
        prev = t;
    }
    f.threadsIdle = statusField("Threads");
    f.rssIdleKB = statusField("VmRSS");
    f.fileIdleKB = statusField("RssFile");
    auto mi = ::mallinfo2();
    f.heapInUse = mi.uordblks;
    f.heapFree = mi.fordblks;
    f.heapMapped = mi.hblkhd;
    f.arenas = arenaCount();
    if (std::getenv("IDLE_LATENCY_MALLOC_STATS")) {
        std::fprintf(stderr, "malloc_stats with %d idle mailboxes:\n", count);
        ::malloc_stats();
    }

    auto cpu0 = cpuSeconds();
    auto q0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(quietSeconds));
    f.quietCpu = cpuSeconds() - cpu0;
    f.quietSeconds = std::chrono::duration<double>(Clock::now() - q0).count();

    // A message to a few of them, one at a time.
    std::mt19937 rng(7);
    for (int i = 0; i < 10; ++i) {
        std::string login = fmt::format("m{}", rng() % static_cast<unsigned>(count));
        FolderWatch watch(dovecot.maildir(login, kTarget));
        Appender appender(dovecot, login);
        f.latency.push_back(timeOne(appender, watch, message("many", i)).total);
    }
    // What malloc keeps and a trim would give back, the sessions still open.
    ::malloc_trim(0);
    f.rssIdleTrimmedKB = statusField("VmRSS");
    w->Stop();
    // What stays after the worker is gone.
    ::malloc_trim(0);
    f.rssTrimmedKB = statusField("VmRSS");
    f.heapInUseStopped = ::mallinfo2().uordblks;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    quillet::limitMallocArenas();  // as the service does at start
    const int messages = argc > 1 ? std::atoi(argv[1]) : 200;
    const int mailboxes = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int quietSeconds = argc > 3 ? std::atoi(argv[3]) : 10;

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
    const double loadBefore = loadAverage();

    try {
        test::Dovecot::Options dovecotOptions;
        dovecotOptions.processLimit = mailboxes + 100;
        dovecotOptions.sharedLoginProcesses = true;
        // A mail user of its own: its thousand idle sessions' inotify
        // instances do not take those of other Dovecots on the machine.
        dovecotOptions.mailUid = 5417;
        test::Dovecot dovecot(dovecotOptions);
        dovecot.trustCa();

        // The many mailboxes first, from a process that has not yet opened an
        // IMAP session, so their figure counts loading the IMAP and TLS code
        // and holds no other phase's leftovers.
        ManyFigures many;
        SessionFigures alone;
        if (mailboxes > 0) {
            for (int i = 0; i < mailboxes; ++i) dovecot.addUser(fmt::format("m{}", i), "pw");
            std::this_thread::sleep_for(1100ms);  // the user list is re-read by its mtime
            many = manyMailboxes(dovecot, dir.path().string(), mailboxes, quietSeconds);
            ::malloc_trim(0);
            alone = sessionsAlone(dovecot, mailboxes);
        }

        for (const char* login : {"solo", "renew", "plain", "plainrenew"}) dovecot.addUser(login, "pw");
        std::this_thread::sleep_for(1100ms);
        auto database = db::NewDatabase(dir.file("latency.db"), "bench-secret-0123456789abcdef0123456789");
        if (!database) throw std::runtime_error(database.error().message());
        InstantClassifier model;
        std::mt19937 rng(11);
        // Each message arrives in a quiet mailbox: Dovecot reports changes in
        // batches about 0.5 s after the first one, so a message that follows
        // the last one's move within that time comes out sooner.
        auto gap = [&] { std::this_thread::sleep_for(std::chrono::milliseconds(600 + rng() % 200)); };

        // The worker, one idling mailbox.
        std::vector<Sample> worker;
        {
            addMailbox(**database, dovecot, "solo");
            auto cfg = benchConfig(1740);
            worker::WorkerOptions options;
            options.period = std::chrono::hours(24);
            options.newClient = [](imap::Config c) {
                lastStartNs.store(nowNs());
                return imap::NewClient(std::move(c));
            };
            auto w = worker::NewWorker(**database, cfg, model, options);
            w->Start();
            waitForFolder(dovecot, "solo");
            if (!waitFor([&] { return w->idling() == 1; }, 30s)) throw std::runtime_error("solo does not idle");
            FolderWatch watch(dovecot.maildir("solo", kTarget));
            Appender appender(dovecot, "solo");
            for (int i = 0; i < messages; ++i) {
                gap();
                worker.push_back(timeOne(appender, watch, message("solo", i)));
            }
            w->Stop();
        }

        // Right after a renewal: IDLE renewed every 2 s, the APPEND sent as
        // soon as the renewal is counted.
        std::vector<double> afterRenewal;
        {
            addMailbox(**database, dovecot, "renew");
            auto cfg = benchConfig(2);
            worker::WorkerOptions options;
            options.period = std::chrono::hours(24);
            auto w = worker::NewWorker(**database, cfg, model, options);
            w->Start();
            waitForFolder(dovecot, "renew");
            FolderWatch watch(dovecot.maildir("renew", kTarget));
            Appender appender(dovecot, "renew");
            for (int i = 0; i < std::max(10, messages / 10); ++i) {
                auto seen = w->idleRenewals();
                if (!waitFor([&] { return w->idleRenewals() > seen; }, 10s)) throw std::runtime_error("no renewal");
                afterRenewal.push_back(timeOne(appender, watch, message("renew", i)).total);
            }
            w->Stop();
        }

        // The plain client doing the same IMAP work.
        std::vector<Sample> plain;
        {
            PlainClient client(dovecot, dir, "plain", 0);
            FolderWatch watch(dovecot.maildir("plain", kTarget));
            Appender appender(dovecot, "plain");
            for (int i = 0; i < messages; ++i) {
                gap();
                auto sample = timeOne(appender, watch, message("plain", i));
                if (auto seen = client.last("exists ")) sample.started = static_cast<double>(*seen - sample.sentNs) / 1e6;
                plain.push_back(sample);
            }
        }
        // The same right after its own renewal (DONE, IDLE): what the server
        // does after an IDLE begins, without the worker.
        std::vector<double> plainAfterRenewal;
        {
            PlainClient client(dovecot, dir, "plainrenew", 2000);
            FolderWatch watch(dovecot.maildir("plainrenew", kTarget));
            Appender appender(dovecot, "plainrenew");
            for (int i = 0; i < std::max(10, messages / 10); ++i) {
                const auto seen = client.count("renewed ");
                if (!waitFor([&] { return client.count("renewed ") > seen; }, 10s)) {
                    throw std::runtime_error("the plain client did not renew");
                }
                plainAfterRenewal.push_back(timeOne(appender, watch, message("plainrenew", i)).total);
            }
        }

        restore();
        std::printf("idle_latency: private Dovecot (TLS), instant in-process model (0 ms); load %.1f before, %.1f after\n",
                    loadBefore, loadAverage());
        std::printf("APPEND sent -> message file in its folder:\n");
        std::vector<double> wt, wa, pt;
        for (auto& s : worker) wt.push_back(s.total), wa.push_back(s.append);
        for (auto& s : plain) pt.push_back(s.total);
        auto ws = spread(wt), ps = spread(pt);
        printSpread("worker (IDLE, then its usual run)", wt.size(), ws);
        printSpread("plain client (IDLE, then the same commands)", pt.size(), ps);
        std::printf("  %-46s         median %+7.1f  p99 %+7.1f ms  (targets: median <= 200, p99 <= 1000 above the model's time)\n",
                    "worker minus plain client", ws.p50 - ps.p50, ws.p99 - ps.p99);
        printSpread("  of which the APPEND's own round trip", wa.size(), spread(wa));
        std::vector<double> ws1, ws2, ps1;
        for (auto& x : worker) {
            if (x.started >= 0) ws1.push_back(x.started), ws2.push_back(x.total - x.started);
        }
        for (auto& x : plain) {
            if (x.started >= 0) ps1.push_back(x.started);
        }
        printSpread("  worker: APPEND sent -> its run began", ws1.size(), spread(ws1));
        printSpread("  worker: run began -> in the folder", ws2.size(), spread(ws2));
        printSpread("  plain client: APPEND sent -> EXISTS read", ps1.size(), spread(ps1));
        printSpread("worker, APPEND right after an IDLE renewal", afterRenewal.size(), spread(afterRenewal));
        printSpread("plain client, right after its IDLE renewal", plainAfterRenewal.size(), spread(plainAfterRenewal));
        if (many.mailboxes > 0) {
            const double rssMB = static_cast<double>(many.rssIdleKB - many.rssBeforeKB) / 1024.0;
            std::printf("%d idle mailboxes, one worker (first cycle ran, its run threads ended):\n", many.mailboxes);
            // Each of Dovecot's IDLE processes takes an inotify instance of
            // the mail user; past the limit it looks for new mail every 30 s.
            std::ifstream limit("/proc/sys/fs/inotify/max_user_instances");
            long instances = 0;
            limit >> instances;
            if (instances > 0 && instances < many.mailboxes + 64) {
                std::printf("  (note: fs.inotify.max_user_instances is %ld; Dovecot's IDLE needs one per session)\n",
                            instances);
            }
            std::printf("  all idle after                 %8.1f s (first cycle and every session opened)\n",
                        many.openSeconds);
            std::printf("  threads                        %8ld (%ld before the worker started; target <= 20)\n",
                        many.threadsIdle, many.threadsBefore);
            std::printf("  resident memory above idle     %8.1f MB = %.1f kB per mailbox (target <= 40 MB)\n", rssMB,
                        rssMB * 1024.0 / many.mailboxes);
            // Libraries opened at first use (libetpan, libcurl and theirs)
            // are mapped once, whatever the number of mailboxes.
            std::printf("    file pages (libraries)       %8.1f MB above idle\n",
                        static_cast<double>(many.fileIdleKB - many.fileBeforeKB) / 1024.0);
            std::printf("    malloc in use                %8.1f MB above idle = %.1f kB per mailbox\n",
                        static_cast<double>(many.heapInUse - many.heapInUseBefore) / 1048576.0,
                        static_cast<double>(many.heapInUse - many.heapInUseBefore) / 1024.0 / many.mailboxes);
            std::printf("    malloc free, kept            %8.1f MB in %d arenas (mmapped blocks %.1f MB)\n",
                        static_cast<double>(many.heapFree) / 1048576.0, many.arenas,
                        static_cast<double>(many.heapMapped) / 1048576.0);
            std::printf("    after a malloc_trim          %8.1f MB above idle (the sessions still open)\n",
                        static_cast<double>(many.rssIdleTrimmedKB - many.rssBeforeKB) / 1024.0);
            std::printf("    after Stop and malloc_trim   %8.1f MB above idle, %.1f MB malloc in use above idle\n",
                        static_cast<double>(many.rssTrimmedKB - many.rssBeforeKB) / 1024.0,
                        (static_cast<double>(many.heapInUseStopped) - static_cast<double>(many.heapInUseBefore)) /
                            1048576.0);
            std::printf("  CPU while quiet                %8.2f %% of one core over %.0f s\n",
                        100.0 * many.quietCpu / many.quietSeconds, many.quietSeconds);
            printSpread("a message to one of them", many.latency.size(), spread(many.latency));
            std::printf("%d IDLE sessions alone (an idle watcher, no worker, no runs; after the worker's figures,\n"
                        "  so resident memory reuses what the worker freed):\n", alone.sessions);
            std::printf("  all idle after                 %8.1f s; %ld threads\n", alone.openSeconds, alone.threads);
            std::printf("  per session                    %8.1f kB resident, %.1f kB malloc in use\n", alone.rssKBPer,
                        alone.inUseKBPer);
        }
    } catch (const std::exception& e) {
        restore();
        std::fprintf(stderr, "idle_latency failed: %s\n", e.what());
        std::ifstream log(dir.file("worker.log"));
        std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        std::fprintf(stderr, "last of the log:\n%s\n", text.substr(text.size() > 4000 ? text.size() - 4000 : 0).c_str());
        return 1;
    }
    return 0;
}
