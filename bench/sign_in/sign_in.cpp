// What the sign-in side's storage costs per request on each engine: an
// SQLite file on disk (below TMPDIR, default /tmp) and a private PostgreSQL
// started here (the test fixture), one client thread.
//
//   sign_in [rounds=200]
//
// Rows, each as p50 / p95 / mean over the rounds:
//   code check before   the stored code read, then the bcrypt check
//                       (what a typed code cost when the attempt count was
//                       the process's memory)
//   code check now      the same with the attempt counted in the code's row
//   attempt count       that one conditional UPDATE alone
//   limit read          the wait of the three code-mail limits
//   limit count         counting one hit of each (on SQLite: memory)
//   limit take          the check and the count in one step, as a code
//                       request takes them
//   request, listed     RequestOTP for an address in auth.allowed_emails
//                       (the code stored and mailed on the service's thread)
//   request, other      RequestOTP for an address outside it
//   wrong code, pending VerifyOTP with a wrong code against a stored one
//   wrong code, none    VerifyOTP for an address without a code
// The last four (at most 40 rounds: each is a bcrypt) alternate round by
// round, so that the pairs can be compared.
// The first two are measured back to back, round by round, so that the
// machine's load weighs on both alike. The fixture's PostgreSQL runs with
// fsync off: its writes here cost no disk flush, SQLite's do.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "auth/auth.hpp"
#include "auth/otp.hpp"
#include "db/otp_store.hpp"
#include "db/database.hpp"
#include "fixtures/postgres.hpp"

using namespace quillet;
using Clock = std::chrono::steady_clock;

namespace {

struct Samples {
    std::vector<double> ms;
    void add(Clock::duration d) { ms.push_back(std::chrono::duration<double, std::milli>(d).count()); }
    std::string text() {
        if (ms.empty()) return "-";
        std::sort(ms.begin(), ms.end());
        double sum = 0;
        for (double v : ms) sum += v;
        auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
        return fmt::format("{:8.3f} {:8.3f} {:8.3f}", at(0.5), at(0.95), sum / ms.size());
    }
};

Samples timed(int rounds, const std::function<void()>& f) {
    Samples s;
    for (int i = 0; i < rounds; ++i) {
        auto t = Clock::now();
        f();
        s.add(Clock::now() - t);
    }
    return s;
}

void must(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "sign_in: %s failed\n", what);
        std::exit(1);
    }
}

void run(const char* engine, db::Database& d, int rounds) {
    const std::string email = "ann@example.org";
    auto generated = auth::GenerateOTP();
    must(generated.has_value(), "code");
    must(d.CreateUser(email).has_value(), "user");
    must(d.UpdateUserOTP(email, generated->otp.Hash, generated->otp.Expiry).has_value(), "store");
    const std::int64_t kNoLimit = 1'000'000'000;  // every attempt is counted

    Samples before, now;
    for (int i = 0; i < rounds; ++i) {
        auto t = Clock::now();
        auto user = d.GetUserByEmail(email);
        must(user && !auth::bcryptMatches("000000", user->HashedOTP), "check");
        before.add(Clock::now() - t);

        t = Clock::now();
        user = d.GetUserByEmail(email);
        must(user && d.countOTPAttempt(email, user->HashedOTP, kNoLimit).value_or(0) > 0, "count");
        must(!auth::bcryptMatches("000000", user->HashedOTP), "check");
        now.add(Clock::now() - t);
    }
    Samples count = timed(rounds, [&] { must(d.countOTPAttempt(email, generated->otp.Hash, kNoLimit).value_or(0) > 0, "count"); });

    const std::vector<RateLimitHit> hits = {{"code_mail_interval", email, 1, 60},
                                            {"code_mails_per_address", email, 5, 3600},
                                            {"code_mails_per_client", "10.0.0.1", 20, 3600}};
    int n = 0;
    Samples read = timed(rounds, [&] { must(d.rateLimitWait(hits, Time::now()).has_value(), "limit read"); });
    Samples add = timed(rounds, [&] {
        // Another address each time, so that the limits' rows keep growing as with many visitors.
        auto h = hits;
        for (auto& x : h) x.key += std::to_string(n);
        ++n;
        must(d.countRateLimitHits(h, Time::now()).has_value(), "limit count");
    });

    Samples take = timed(rounds, [&] {
        auto h = hits;
        for (auto& x : h) x.key += "-take" + std::to_string(n);
        ++n;
        must(d.takeRateLimit(h, Time::now()).value_or(1) == 0, "limit take");
    });

    // The service as start-up builds it, mailing to a port where nothing
    // listens (off the request's thread either way).
    auth::AuthOptions opts;
    opts.allowedEmails = {"@listed.example"};
    opts.mailInBackground = true;
    opts.limits = db::newDatabaseLimitStore(d);
    auto sender = auth::NewSMTPSender(auth::SMTPConfig{"127.0.0.1", 9, "u", "p", "mailer@quillet.test"});
    auto svc = auth::NewAuthService(sender, auth::NewSessionManager(std::string(40, 's')), db::NewDatabaseOTPStore(d),
                                    opts);
    Samples listed, other, pending, none;
    for (int i = 0; i < std::min(rounds, 40); ++i) {
        const std::string who = fmt::format("user{}@listed.example", i);
        const std::string stranger = fmt::format("user{}@other.example", i);
        auto t = Clock::now();
        must(svc->RequestOTP(who).has_value(), "request");
        listed.add(Clock::now() - t);
        t = Clock::now();
        must(svc->RequestOTP(stranger).has_value(), "request");
        other.add(Clock::now() - t);
        svc->flushMail();
        t = Clock::now();
        must(svc->VerifyOTP(who, "abcdef").value_or(true) == false, "wrong code");
        pending.add(Clock::now() - t);
        t = Clock::now();
        must(!svc->VerifyOTP(stranger, "abcdef").has_value(), "no code");
        none.add(Clock::now() - t);
    }

    fmt::print("{:<10} {:<22} {}\n", engine, "code check before", before.text());
    fmt::print("{:<10} {:<22} {}\n", engine, "code check now", now.text());
    fmt::print("{:<10} {:<22} {}\n", engine, "attempt count", count.text());
    fmt::print("{:<10} {:<22} {}\n", engine, "limit read", read.text());
    fmt::print("{:<10} {:<22} {}\n", engine, "limit count", add.text());
    fmt::print("{:<10} {:<22} {}\n", engine, "limit take", take.text());
    fmt::print("{:<10} {:<22} {}\n", engine, "request, listed", listed.text());
    fmt::print("{:<10} {:<22} {}\n", engine, "request, other", other.text());
    fmt::print("{:<10} {:<22} {}\n", engine, "wrong code, pending", pending.text());
    fmt::print("{:<10} {:<22} {}\n", engine, "wrong code, none", none.text());
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const std::string secret(40, 'k');
    const char* tmp = std::getenv("TMPDIR");
    const std::filesystem::path dir = std::filesystem::path(tmp ? tmp : "/tmp") / fmt::format("sign_in_bench_{}", ::getpid());
    std::filesystem::create_directories(dir);

    fmt::print("{} rounds, one thread; milliseconds{:>23} {:>8} {:>8}\n", rounds, "p50", "p95", "mean");
    {
        auto d = db::Database::open((dir / "quillet.db").string(), "", secret);
        must(d.has_value(), "SQLite open");
        run("SQLite", **d, rounds);
    }
    {
        auto& pg = test::Postgres::shared();
        auto d = db::Database::open("", pg.createDatabase(), secret);
        must(d.has_value(), "PostgreSQL open");
        run("PostgreSQL", **d, rounds);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
