// Many mailboxes filing messages at once into one database file on disk
// (default rollback journal, synchronous NORMAL), with a dashboard reader
// beside them.
//
//   group_commit [threads=16] [messages per thread=100]
//
// Each writer files its messages one after another as the worker does: the
// record, then the user's last processed UID, each call returning when
// durable. Two rows: the two as separate calls, and as the one call the
// worker makes. Meanwhile one reader loops over the dashboard's three
// queries for one user. Printed: messages and commits per second, writes per
// commit, the reader's page time (p50, p99, max), busy-handler sleeps and
// calls that failed. Built with -DGROUP_COMMIT_BENCH_BEFORE, the first row
// also compiles against a storage without the combined call or counters.
// The file lives below TMPDIR (default /tmp).

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "db/database.hpp"

using namespace quillet;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
    double seconds = 0;
    std::uint64_t commits = 0;
    std::uint64_t writes = 0;
    std::uint64_t readerBusy = 0;
    std::uint64_t writerBusy = 0;
    std::vector<double> pagesMs;
    int failures = 0;
};

// The file's change counter (header bytes 24 to 27): one step per commit.
std::uint32_t changeCounter(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return 0;
    unsigned char h[28] = {};
    std::size_t n = std::fread(h, 1, sizeof h, f);
    std::fclose(f);
    if (n < sizeof h) return 0;
    return (std::uint32_t(h[24]) << 24) | (std::uint32_t(h[25]) << 16) | (std::uint32_t(h[26]) << 8) | h[27];
}

Figures run(const std::string& dir, int threads, int messages, bool together) {
    std::string path = fmt::format("{}/{}.db", dir, together ? "together" : "apart");
    auto opened = db::NewDatabase(path, "bench-secret-0123456789abcdef0123456789");
    if (!opened) throw std::runtime_error(opened.error().message());
    auto& database = **opened;
    std::vector<std::uint64_t> ids;
    for (int t = 0; t < threads; ++t) {
        auto user = database.CreateUser(fmt::format("u{}@example.test", t));
        if (!user) throw std::runtime_error(user.error().message());
        db::MailboxSettings s;
        s.UserID = user->ID;
        s.IMAPHost = "imap.example.test";
        s.IMAPUser = "u";
        s.AutoStart = true;
        if (auto st = database.SaveMailboxSettings(s); !st) throw std::runtime_error(st.error().message());
        ids.push_back(user->ID);
    }

    Figures fig;
    std::atomic<int> failures{0};
    std::atomic<bool> writing{true};
    const std::uint32_t counterBefore = changeCounter(path);
#ifndef GROUP_COMMIT_BENCH_BEFORE
    const auto statsBefore = database.stats();
#endif
    std::thread reader([&] {
        while (writing.load()) {
            auto began = Clock::now();
            bool ok = database.GetTotalProcessed(ids[0]) && database.GetFolderCounts(ids[0]) &&
                      database.GetLastProcessedTime(ids[0]);
            fig.pagesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
            if (!ok) failures.fetch_add(1);
        }
    });
    auto began = Clock::now();
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 1; i <= messages; ++i) {
                db::ProcessedEmail e;
                e.UserID = ids[t];
                e.MessageID = fmt::format("<{}.{}@example.test>", t, i);
                e.UID = std::uint32_t(i);
                e.From = "shop@example.test";
                e.Subject = "Your order has shipped";
                e.ClassifiedFolder = i % 2 ? "eCommerce" : "Notifications";
                e.ConfidenceScore = 90;
                e.Moved = true;
                bool ok = true;
                if (together) {
#ifndef GROUP_COMMIT_BENCH_BEFORE
                    auto r = database.createProcessedEmailAndUpdateUID(e, ids[t], e.UID);
                    ok = r.record && r.uid;
#endif
                } else {
                    ok = database.CreateProcessedEmail(e).has_value();
                    ok = database.UpdateLastProcessedUID(ids[t], e.UID).has_value() && ok;
                }
                if (!ok) failures.fetch_add(1);
            }
        });
    }
    for (auto& w : writers) w.join();
    fig.seconds = std::chrono::duration<double>(Clock::now() - began).count();
    writing = false;
    reader.join();
    fig.commits = changeCounter(path) - counterBefore;
    fig.writes = std::uint64_t(threads) * messages * 2;
#ifndef GROUP_COMMIT_BENCH_BEFORE
    const auto statsAfter = database.stats();
    fig.readerBusy = statsAfter.readerBusyWaits - statsBefore.readerBusyWaits;
    fig.writerBusy = statsAfter.writerBusyWaits - statsBefore.writerBusyWaits;
#endif
    fig.failures = failures.load();
    return fig;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * (v.size() - 1) + 0.5))];
}

void print(const char* what, int threads, int messages, const Figures& f) {
    const int total = threads * messages;
#ifdef GROUP_COMMIT_BENCH_BEFORE
    const std::string busy = "busy sleeps not counted";
#else
    const std::string busy = fmt::format("busy sleeps reader {} writer {}", f.readerBusy, f.writerBusy);
#endif
    const std::string failed = f.failures ? fmt::format("  FAILED CALLS {}", f.failures) : "";
    std::printf("  %-26s %8.1f msg/s %8.1f commits/s %6.1f writes/commit  reader page p50 %6.2f ms  p99 %7.2f ms  "
                "max %7.2f ms (%zu pages)  %s%s\n",
                what, total / f.seconds, f.commits / f.seconds, f.commits ? double(f.writes) / f.commits : 0.0,
                percentile(f.pagesMs, 0.5), percentile(f.pagesMs, 0.99), percentile(f.pagesMs, 1.0), f.pagesMs.size(),
                busy.c_str(), failed.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const int threads = argc > 1 ? std::atoi(argv[1]) : 16;
    const int messages = argc > 2 ? std::atoi(argv[2]) : 100;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/group_commit-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    // The statement log goes to standard output; keep the figures apart.
    std::fflush(stdout);
    int savedOut = ::dup(1);
    int logFd = ::open((pattern + "/statements.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(logFd, 1);
    Figures apart = run(pattern, threads, messages, false);
#ifndef GROUP_COMMIT_BENCH_BEFORE
    Figures together = run(pattern, threads, messages, true);
#endif
    std::fflush(stdout);
    ::dup2(savedOut, 1);
    std::printf("group_commit: %d writer threads x %d messages (record + last UID each), one dashboard reader, "
                "on disk below %s, rollback journal, synchronous NORMAL\n",
                threads, messages, tmp && *tmp ? tmp : "/tmp");
    print("record, UID as two calls", threads, messages, apart);
#ifndef GROUP_COMMIT_BENCH_BEFORE
    print("record and UID as one", threads, messages, together);
#endif
    std::filesystem::remove_all(pattern);
    return 0;
}
