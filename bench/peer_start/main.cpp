// How long the interop fixtures take, per server, over ten rounds:
//  1. from launch until both ports accept connections;
//  2. addUser with the first login (Cyrus creates the INBOX then);
//  3. the stop (the destructor), until every process has ended.
// Each figure is printed as median and maximum in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/courier.hpp"
#include "fixtures/cyrus.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void report(const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("  %-28s median %7.1f ms   max %7.1f ms\n", what, v[v.size() / 2], v.back());
}

void measure(const char* name, const std::optional<std::string>& why,
             const std::function<std::unique_ptr<quillet::test::ImapPeer>()>& start) {
    if (why) {
        std::printf("%s: cannot run here: %s\n", name, why->c_str());
        return;
    }
    std::vector<double> listening, firstLogin, stop;
    for (int round = 0; round < 10; ++round) {
        auto server = start();
        listening.push_back(server->startSeconds() * 1e3);
        auto t = Clock::now();
        server->addUser("alice", "secret");
        server->command("alice", "NOOP");
        firstLogin.push_back(msSince(t));
        t = Clock::now();
        server.reset();
        stop.push_back(msSince(t));
    }
    std::printf("%s\n", name);
    report("ports accept", listening);
    report("addUser + a login", firstLogin);
    report("stop", stop);
}

}  // namespace

int main() {
    using namespace quillet::test;
    measure("Cyrus IMAP", Cyrus::unavailable(), [] { return std::make_unique<Cyrus>(); });
    measure("Courier-IMAP", Courier::unavailable(), [] { return std::make_unique<Courier>(); });
    return 0;
}
