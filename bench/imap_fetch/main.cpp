// Fetch figures against a private Dovecot:
//  1. messages per second for 1,000 small messages fetched in batches of 50;
//  2. peak resident memory while fetching one batch of 10 messages of 10 MB
//     each, against the idle figure (the body is kept to 4000 bytes while it
//     streams in, so the peak must stay within 10 MB of idle);
//  3. the time of one session from nothing: connect, TLS, LOGIN, one fetch
//     of a small message, LOGOUT, over implicit TLS and over STARTTLS, with
//     the system's trusted roots (plus the test CA) as the trust store.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fixtures/dovecot.hpp"
#include "imap/imap.hpp"

namespace {

using quillet::imap::Config;
using quillet::imap::NewClient;

// CPU time of this process (the client side; Dovecot is a child).
double cpuMs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

long statusKb(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    }
    return -1;
}

std::string smallMessage(int i) {
    std::string m = "From: Sender " + std::to_string(i) + " <sender" + std::to_string(i) +
                    "@example.com>\r\nTo: bench@example.org\r\nSubject: =?UTF-8?B?QmVuY2ggbWVzc2FnZQ==?= " +
                    std::to_string(i) + "\r\nMessage-ID: <" + std::to_string(i) + "@bench>\r\n\r\n";
    for (int l = 0; l < 20; ++l) m += "A line of ordinary text in a small message, about seventy bytes long.\r\n";
    return m;
}

}  // namespace

int main() {
    quillet::test::Dovecot dovecot;
    dovecot.trustCa();
    dovecot.addUser("big", "secret");
    dovecot.addUser("small", "secret");

    // Memory first, before anything else has raised the process's peak.
    for (int i = 0; i < 10; ++i) {
        std::string m = "From: big@example.com\r\nSubject: big " + std::to_string(i) + "\r\n\r\n";
        while (m.size() < 10 * 1024 * 1024) m += std::string(998, 'a' + i) + "\r\n";
        dovecot.append("big", m);
    }
    auto bigClient = NewClient(Config{"localhost", dovecot.imapsPort(), "big", "secret", true, {}});
    if (auto ok = bigClient->Connect(); !ok) {
        std::fprintf(stderr, "connect: %s\n", ok.error().message().c_str());
        return 1;
    }
    const long idle = statusKb("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";  // peak := current
    auto t0 = std::chrono::steady_clock::now();
    auto big = bigClient->FetchBatch("INBOX", 1, 4294967295u, 10);
    auto t1 = std::chrono::steady_clock::now();
    const long peak = statusKb("VmHWM:");
    if (!big || big->size() != 10) {
        std::fprintf(stderr, "big fetch failed\n");
        return 1;
    }
    bigClient->Close();
    std::printf("10 x 10 MB batch: %.2f s, idle RSS %ld KB, peak RSS %ld KB, peak - idle %ld KB (limit 10240 KB)\n",
                std::chrono::duration<double>(t1 - t0).count(), idle, peak, peak - idle);

    std::vector<quillet::test::Dovecot::NewMessage> many;
    for (int i = 0; i < 1000; ++i) many.push_back({smallMessage(i), "", {}});
    dovecot.appendMany("small", many);
    auto c = NewClient(Config{"localhost", dovecot.imapsPort(), "small", "secret", true, {}});
    if (!c->Connect()) return 1;
    std::size_t total = 0;
    std::uint32_t start = 1;
    int batches = 0;
    double cpu0 = cpuMs();
    t0 = std::chrono::steady_clock::now();
    while (true) {
        auto r = c->FetchBatch("INBOX", start, 4294967295u, 50);
        if (!r) {
            std::fprintf(stderr, "fetch: %s\n", r.error().message().c_str());
            return 1;
        }
        if (r->empty()) break;
        total += r->size();
        ++batches;
        start = r->back().UID + 1;
    }
    t1 = std::chrono::steady_clock::now();
    double secs = std::chrono::duration<double>(t1 - t0).count();
    std::printf("1000 small messages, batches of 50: %zu messages in %d batches, %.3f s, %.0f messages/s, client CPU %.0f ms\n",
                total, batches, secs, static_cast<double>(total) / secs, cpuMs() - cpu0);
    c->Close();

    // Whole sessions, as a worker run or a connection test makes them, with
    // a production-sized trust store: the system's roots plus the test CA.
    const std::string bundle = dovecot.configFile() + ".roots.pem";
    {
        std::ifstream system("/etc/ssl/certs/ca-certificates.crt"), own(dovecot.caFile());
        std::ofstream out(bundle);
        out << system.rdbuf() << own.rdbuf();
    }
    ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    for (bool tls : {true, false}) {
        constexpr int kSessions = 100;
        const double cpu0 = cpuMs();
        t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kSessions; ++i) {
            auto one = NewClient(Config{"localhost", tls ? dovecot.imapsPort() : dovecot.imapPort(), "small", "secret", tls, {}});
            auto r = one->FetchBatch("INBOX", 1000, 4294967295u, 1);
            if (!r || r->size() != 1) {
                std::fprintf(stderr, "session fetch failed\n");
                return 1;
            }
            one->Close();
        }
        t1 = std::chrono::steady_clock::now();
        std::printf("%d sessions (%s: connect, login, fetch 1, logout): %.2f ms each, client CPU %.2f ms each\n",
                    kSessions, tls ? "implicit TLS" : "STARTTLS",
                    std::chrono::duration<double, std::milli>(t1 - t0).count() / kSessions,
                    (cpuMs() - cpu0) / kSessions);
    }
    return 0;
}
