#include "auth/auth.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "common/address.hpp"
#include "common/text.hpp"

#include "db/database.hpp"
#include "db/otp_store.hpp"
#include "metrics/metrics.hpp"
#include "fixtures/postgres.hpp"
#include "smtp_peers.hpp"

namespace quillet::auth {
namespace {

const std::string kSecret = "0123456789abcdef0123456789abcdef-test";
const std::string kEmail = "user@example.org";

// A service over a real database file; codes and time can be fixed.
class AuthServiceTest : public ::testing::Test {
protected:
    // A fatal assertion here makes GoogleTest skip the test body, so tests may use database and
    // store without checking them.
    void SetUp() override {
        auto opened = db::NewDatabase(dir.file("quillet.db"), kSecret);
        ASSERT_TRUE(opened) << opened.error().message();
        database = std::move(*opened);
        store = db::NewDatabaseOTPStore(*database);
    }

    // Sender to a port where nothing listens: every mail fails to connect.
    std::shared_ptr<SMTPSender> deadSender() {
        // The port was free when asked for, so connecting is refused at once as a rule; the
        // two-second timeouts bound the wait otherwise.
        return NewSMTPSender(SMTPConfig{"127.0.0.1", test::freePort(), "u", "p", "mailer@quillet.test"},
                             SMTPTimeouts{std::chrono::seconds(2), std::chrono::seconds(2)});
    }

    std::shared_ptr<AuthService> service(std::shared_ptr<SMTPSender> sender, bool fixedTime = true,
                                         AuthOptions opts = {}) {
        if (fixedTime) opts.clock = [this] { return now; };
        // The limits count where start-up has them count.
        if (!opts.limits) opts.limits = db::newDatabaseLimitStore(*database);
        opts.random = [this](unsigned char* buf, std::size_t len) {
            if (codes.empty()) return osRandom(buf, len);
            std::string code = codes.front();
            codes.pop_front();
            if (code.size() != len) return false;
            for (std::size_t i = 0; i < len; ++i) buf[i] = static_cast<unsigned char>(code[i] - '0');
            return true;
        };
        return NewAuthService(std::move(sender), sessions, store, std::move(opts));
    }

    // Requests a code that is known in advance.
    void request(AuthService& svc, const std::string& code, const std::string& email = kEmail) {
        // The code must be queued before the call that draws it. The assertion below also holds
        // with deadSender, because a mail that cannot be delivered is logged and does not fail the
        // request. If it does fail, it returns from this helper only, and the calling test goes
        // on.
        codes.push_back(code);
        auto st = svc.RequestOTP(email);
        ASSERT_TRUE(st) << st.error().message();
    }

    // Members are destroyed in reverse order, so the store goes before the database it was built
    // on, and the database before the folder that holds its file. Keep this order when adding
    // members.
    test::TempDir dir;
    std::unique_ptr<db::Database> database;
    std::shared_ptr<db::DatabaseOTPStore> store;
    std::shared_ptr<SessionManager> sessions = NewSessionManager(kSecret);
    std::deque<std::string> codes;  // next codes the random source yields
    // Stands still unless a test assigns it, so a code's age and the limit windows are exact to
    // the second.
    Time now{1'750'000'000, 0, 0};
};

// Uses the real clock and the system's random source, so the code can be learned only from the
// received mail.
TEST_F(AuthServiceTest, CodeArrivesByMailAndWorksOnce) {
    test::Aiosmtpd server(false);
    auto svc = service(NewSMTPSender(SMTPConfig{"127.0.0.1", server.port(), test::kSMTPUser, test::kSMTPPassword,
                                                test::kSMTPUser}),
                       false);
    EXPECT_EQ(&svc->GetSessionManager(), sessions.get());
    metrics::Metrics& counters = metrics::process();
    // The counters belong to the whole process and other tests raise them too, so only the
    // differences are compared.
    const std::uint64_t sentBefore = counters.loginCodesSent(), refusedBefore = counters.loginCodesRefused();

    const Time before = Time::now();
    std::string log;
    {
        test::StderrCapture capture;
        ASSERT_TRUE(svc->RequestOTP(kEmail));
        // Read while the capture is still in place and right after the call returns: the line must
        // already be there, so the mail has been handed over within RequestOTP.
        log = capture.text();
    }
    const Time after = Time::now();
    EXPECT_NE(log.find("OTP sent to user@example.org\n"), std::string::npos) << log;

    // The first request created the user's row with the hash and expiry.
    auto user = database->GetUserByEmail(kEmail);
    ASSERT_TRUE(user) << user.error().message();
    // A bcrypt string is 60 characters: 7 for this prefix with version and cost, 22 of salt and 31
    // of hash.
    EXPECT_EQ(user->HashedOTP.substr(0, 7), "$2a$10$");
    EXPECT_EQ(user->HashedOTP.size(), 60u);
    ASSERT_TRUE(user->OTPExpiry);
    // The service read the clock somewhere between before and after, so the expiry must lie
    // between those two times plus the 600 seconds a code lives.
    EXPECT_GE(*user->OTPExpiry, before.addSeconds(600));
    EXPECT_LE(*user->OTPExpiry, after.addSeconds(600));

    auto msgs = server.messages();
    ASSERT_EQ(msgs.size(), 1u);
    std::string data = msgs[0]["data"];
    std::smatch m;
    // The line end in the pattern makes sure that exactly six digits follow, not the start of a
    // longer number.
    ASSERT_TRUE(std::regex_search(data, m, std::regex("Quillet is: ([0-9]{6})\r\n"))) << data;
    const std::string code = m[1];
    EXPECT_EQ(log.find(code), std::string::npos) << "the code must not be logged";

    // The code is random here, so a fixed wrong code could by chance be the right one; the second
    // choice rules that out.
    std::string wrong = code == "000000" ? "000001" : "000000";
    auto w = svc->VerifyOTP(kEmail, wrong);
    ASSERT_TRUE(w);
    EXPECT_FALSE(*w);
    auto ok = svc->VerifyOTP(kEmail, code);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_TRUE(*ok);
    // A used code gives an error, not false: nothing is pending any more, so there is nothing to
    // compare with. The user's row stays and only its hash is emptied.
    auto again = svc->VerifyOTP(kEmail, code);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "OTP not found or expired: OTP not found for email: user@example.org");
    EXPECT_TRUE(database->GetUserByEmail(kEmail)->HashedOTP.empty());
    EXPECT_EQ(counters.loginCodesSent() - sentBefore, 1u);
    // A check that ends in an error counts as refused just like one that ends in false.
    EXPECT_EQ(counters.loginCodesRefused() - refusedBefore, 2u) << "the wrong code and the used one";
}

TEST_F(AuthServiceTest, UnknownAddressHasNoCode) {
    auto svc = service(deadSender());
    auto r = svc->VerifyOTP("nobody@example.org", "123456");
    ASSERT_FALSE(r);
    // rfind with position 0 tests for a prefix; what the database adds after it is left open. The
    // text differs from that of a known user without a pending code, which says "OTP not found for
    // email".
    EXPECT_EQ(r.error().message().rfind("OTP not found or expired: user not found: ", 0), 0u) << r.error().message();
    EXPECT_TRUE(r.error().is(ErrorKind::NotFound));
    EXPECT_FALSE(database->GetUserByEmail("nobody@example.org"));
}

TEST_F(AuthServiceTest, FailedMailIsLoggedWithoutTheCodeAndTheCodeStaysValid) {
    auto svc = service(deadSender());
    std::string log;
    {
        test::StderrCapture capture;
        request(*svc, "714285");
        log = capture.text();
    }
    EXPECT_NE(log.find("user@example.org"), std::string::npos) << log;
    EXPECT_NE(log.find("failed to connect to SMTP server: "), std::string::npos) << log;
    EXPECT_EQ(log.find("714285"), std::string::npos) << log;
    EXPECT_EQ(log.find("OTP sent"), std::string::npos) << log;
    // The hash was stored before the mail was tried, so a failed delivery leaves a code that still
    // verifies.
    EXPECT_EQ(svc->VerifyOTP(kEmail, "714285"), true);

    // An address that could forge a log line is refused, and logged quoted.
    {
        test::StderrCapture capture;
        auto st = svc->RequestOTP("evil@example.org\n2026/01/01 00:00:00 forged");
        EXPECT_FALSE(st);
        log = capture.text();
    }
    // The raw line break must be gone, while the line below wants a backslash followed by the
    // letter n: the address is logged, but cannot begin a line of its own.
    EXPECT_EQ(log.find("\n2026/01/01"), std::string::npos) << log;
    EXPECT_NE(log.find("\\n2026/01/01"), std::string::npos) << log;
}

TEST_F(AuthServiceTest, ExpiryBoundary) {
    auto svc = service(deadSender());
    struct Row { std::int64_t after; bool want; };
    // The expiry second itself still counts: 600 seconds after issue passes and 601 does not. A
    // late code yields false rather than an error, which is why the loop first asserts that there
    // is a value.
    for (const Row r : {Row{0, true}, Row{600, true}, Row{601, false}}) {
        const Time issued = now;
        request(*svc, "000123");
        now = issued.addSeconds(r.after);
        auto v = svc->VerifyOTP(kEmail, "000123");
        ASSERT_TRUE(v) << r.after << ": " << v.error().message();
        EXPECT_EQ(*v, r.want) << r.after;
        // Starts the next row well past the last code's expiry, so that no row can pass on a code
        // left by the one before.
        now = issued.addSeconds(1000);
    }
}

TEST_F(AuthServiceTest, NewestCodeWins) {
    auto svc = service(deadSender());
    request(*svc, "111111");
    request(*svc, "222222");
    // The older code counts as a wrong attempt against the newer one, which stays usable after it.
    EXPECT_EQ(svc->VerifyOTP(kEmail, "111111"), false);
    EXPECT_EQ(svc->VerifyOTP(kEmail, "222222"), true);
}

TEST_F(AuthServiceTest, FiveWrongCodesDropThePendingCode) {
    auto svc = service(deadSender());
    // Four wrong codes leave the right one usable.
    request(*svc, "424242");
    for (int i = 0; i < 4; ++i) EXPECT_EQ(svc->VerifyOTP(kEmail, "000000"), false) << i;
    EXPECT_EQ(svc->VerifyOTP(kEmail, "424242"), true);

    // The fifth wrong code drops it; the right one no longer works.
    request(*svc, "313131");
    // The fifth wrong code itself still answers false; only the check after it finds nothing
    // pending and gets an error.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(svc->VerifyOTP(kEmail, "000000"), false) << i;
    auto late = svc->VerifyOTP(kEmail, "313131");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "OTP not found or expired: OTP not found for email: user@example.org");
    EXPECT_TRUE(database->GetUserByEmail(kEmail)->HashedOTP.empty());

    // A new code starts from zero, also when the old one was never dropped.
    request(*svc, "515151");
    for (int i = 0; i < 4; ++i) EXPECT_EQ(svc->VerifyOTP(kEmail, "000000"), false) << i;
    request(*svc, "616161");
    // With four attempts against the replaced code and four here, a count carried over would reach
    // five at the first of these and drop the new code.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(svc->VerifyOTP(kEmail, "000000"), false) << i;
    EXPECT_EQ(svc->VerifyOTP(kEmail, "616161"), true);

    // Attempts on one address do not count against another.
    request(*svc, "717171", "a@example.org");
    request(*svc, "818181", "b@example.org");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(svc->VerifyOTP("a@example.org", "000000"), false) << i;
    EXPECT_EQ(svc->VerifyOTP("b@example.org", "818181"), true);
}

TEST_F(AuthServiceTest, FailingRandomSourceFailsTheRequest) {
    auto svc = service(deadSender());
    // The queue is not empty, so the system's source is not used; the length 0 differs from the
    // length asked for, and the callback returns false.
    codes.push_back("");  // the source fails
    auto st = svc->RequestOTP(kEmail);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "failed to generate OTP: secure random source failed");
    EXPECT_FALSE(database->GetUserByEmail(kEmail)) << "nothing may be stored";
}

// A store whose writes fail, to show that no mail goes out then.
class BrokenStore : public OTPStore {
public:
    Status StoreOTP(const std::string&, const std::string&, const Time&) override {
        return fail("failed to create user: database is locked");
    }
    Result<OTP> GetOTP(const std::string&) override { return fail("user not found"); }
    Status DeleteOTP(const std::string&) override { return {}; }
    Status deleteOTPIf(const std::string&, const std::string&) override { return {}; }
    Result<int> countAttempt(const std::string&, const std::string&, int) override { return 0; }
};

TEST_F(AuthServiceTest, StoreFailureSendsNoMail) {
    test::Aiosmtpd server(false);
    auto sender = NewSMTPSender(SMTPConfig{"127.0.0.1", server.port(), test::kSMTPUser, test::kSMTPPassword,
                                           test::kSMTPUser});
    auto svc = NewAuthService(sender, sessions, std::make_shared<BrokenStore>());
    auto st = svc->RequestOTP(kEmail);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "failed to store OTP: failed to create user: database is locked");
    EXPECT_TRUE(server.messages().empty());

    // Nor while the limits cannot be counted: they hold even then.
    struct BrokenLimits : LimitStore {
        Result<std::int64_t> retryAfter(const std::vector<RateLimitHit>&, const Time&) override {
            return fail("connection lost");
        }
        Status add(const std::vector<RateLimitHit>&, const Time&) override { return fail("connection lost"); }
        Result<std::int64_t> take(const std::vector<RateLimitHit>&, const Time&) override {
            return fail("connection lost");
        }
    };
    AuthOptions opts;
    opts.codeMailsPerAddressHour = 5;
    opts.limits = std::make_shared<BrokenLimits>();
    auto limited = NewAuthService(sender, sessions, store, opts);
    auto refused = limited->RequestOTP(kEmail);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "failed to count code request: connection lost");
    EXPECT_TRUE(server.messages().empty());
    EXPECT_FALSE(database->GetUserByEmail(kEmail)) << "nothing stored";
}

std::shared_ptr<SMTPSender> senderTo(const test::Aiosmtpd& server) {
    return NewSMTPSender(
        SMTPConfig{"127.0.0.1", server.port(), test::kSMTPUser, test::kSMTPPassword, test::kSMTPUser});
}

// Flattens the envelope recipients of the messages in the order the server lists them, which lets
// a test compare both who got mail and in what order.
std::vector<std::string> recipients(const test::Aiosmtpd& server) {
    std::vector<std::string> out;
    for (const auto& m : server.messages()) {
        for (const auto& r : m["rcpt_tos"]) out.push_back(r);
    }
    return out;
}

TEST_F(AuthServiceTest, OnlyListedWellFormedAddressesGetACode) {
    test::Aiosmtpd server(false);
    AuthOptions opts;
    opts.allowedEmails = {"ann@example.org", "@team.example"};
    auto svc = service(senderTo(server), true, opts);

    struct Row {
        std::string email;
        bool accepted;  // the request succeeds (mailed or silently not)
        bool mailed;
    };
    const std::vector<Row> rows = {
        {"ann@example.org", true, true},
        {"ANN@Example.ORG", true, true},   // the list ignores case
        {"bob@team.example", true, true},  // a listed domain
        {"bob@team.example.evil", true, false},
        {"eve@example.org", true, false},  // unlisted: the same answer, no mail
        {"not-an-email", false, false},
        {"a@b@team.example", false, false},
        {"@team.example", false, false},
        {"x@", false, false},
        {"a b@team.example", false, false},
        {"a\tb@team.example", false, false},
        {"<a>@team.example", false, false},
        {"a>@team.example", false, false},
        {std::string("a\0b@team.example", 16), false, false},
        {"a\r\nRCPT TO:<x@y>@team.example", false, false},
        {std::string(255 - 13, 'a') + "@team.example", false, false},  // 255 bytes
        {std::string(254 - 13, 'a') + "@team.example", true, true},    // 254 bytes
    };
    std::vector<std::string> wantMailed;
    for (const Row& r : rows) {
        SCOPED_TRACE(quote(r.email.substr(0, 40)));
        auto st = svc->RequestOTP(r.email);
        EXPECT_EQ(st.has_value(), r.accepted) << (st ? "" : st.error().message());
        if (!st) {
            EXPECT_TRUE(st.error().is(ErrorKind::Invalid));
            EXPECT_EQ(st.error().message(), "Please enter a valid e-mail address");
        }
        // Nothing is stored for an address that gets no code.
        EXPECT_EQ(database->GetUserByEmail(r.email).has_value(), r.mailed);
        if (r.mailed) wantMailed.push_back(canonicalEmail(r.email));
    }
    EXPECT_EQ(recipients(server), wantMailed);
}

TEST_F(AuthServiceTest, CodeMailLimitsAtTheirEdges) {
    test::Aiosmtpd server(false);
    AuthOptions opts;
    opts.codeMailIntervalSeconds = 60;
    opts.codeMailsPerAddressHour = 3;
    opts.codeMailsPerClientHour = 4;
    auto svc = service(senderTo(server), true, opts);
    const Time start = now;
    // Times are seconds from the start, not from the previous request, so each expected wait can
    // be worked out from the numbers in the calls.
    auto ask = [&](std::int64_t at, const std::string& email, const std::string& client) {
        now = start.addSeconds(at);
        return svc->RequestOTP(email, client);
    };
    auto limited = [](const Status& st, const std::string& wait) {
        return !st && st.error().is(ErrorKind::RateLimited) &&
               st.error().message() == "Too many code requests. Please try again in " + wait + ".";
    };

    // One mail per address per minute.
    EXPECT_TRUE(ask(0, "a@example.org", "10.0.0.1"));
    // Comes from another client, so only the limit on the address can refuse it: 60 - 59 leaves 1
    // second.
    EXPECT_TRUE(limited(ask(59, "a@example.org", "10.0.0.2"), "1 second"));
    EXPECT_TRUE(ask(60, "a@example.org", "10.0.0.2"));
    // Three per address per hour: the fourth waits until the first is an hour old.
    EXPECT_TRUE(ask(120, "a@example.org", "10.0.0.3"));
    // Mails went out at 0, 60 and 120. The first leaves the window at 3600, and 3600 - 180 is 3420
    // seconds, or 57 minutes.
    EXPECT_TRUE(limited(ask(180, "a@example.org", "10.0.0.3"), "57 minutes"));
    EXPECT_TRUE(limited(ask(3599, "a@example.org", "10.0.0.3"), "1 second"));
    // Refused requests do not count. Had those at 180 and 3599 been recorded, the address would
    // still be over its three per hour.
    EXPECT_TRUE(ask(3600, "a@example.org", "10.0.0.3"));

    // Four per client per hour, whatever the addresses; another client is free.
    now = start.addSeconds(10000);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(ask(10000 + i, "c" + std::to_string(i) + "@example.org", "10.9.9.9")) << i;
    // The client's first request at 10000 leaves the window at 13600, 3596 seconds from now, which
    // is rounded up to 60 minutes.
    EXPECT_TRUE(limited(ask(10004, "c9@example.org", "10.9.9.9"), "60 minutes"));
    // The same address in the same second: the refusal just before must not have counted against
    // it, or the 60-second interval would apply.
    EXPECT_TRUE(ask(10004, "c9@example.org", "10.9.9.8"));

    // Exactly the allowed requests were mailed: 4 to a@, 4 + 1 others.
    EXPECT_EQ(recipients(server).size(), 9u);
}

TEST_F(AuthServiceTest, WrongCodesPerClientAcrossAddresses) {
    AuthOptions opts;
    opts.wrongCodesPerClient = 3;
    auto svc = service(deadSender(), true, opts);
    request(*svc, "123123", "a@example.org");
    request(*svc, "456456", "b@example.org");
    const Time start = now;
    metrics::Metrics& counters = metrics::process();
    const std::uint64_t refusedBefore = counters.loginCodesRefused();
    const std::uint64_t limitedBefore = counters.rateLimitRefusals(metrics::RateLimit::WrongCode);

    // Wrong codes and unknown addresses all count, across addresses.
    EXPECT_EQ(svc->VerifyOTP("a@example.org", "000000", "10.0.0.1"), false);
    EXPECT_EQ(svc->VerifyOTP("b@example.org", "000000", "10.0.0.1"), false);
    // An address without a user gives an error instead of false, so this tests that there is no
    // value; it still counts for the client.
    EXPECT_FALSE(svc->VerifyOTP("nobody@example.org", "000000", "10.0.0.1"));
    // Over the limit even the right code is refused, without being used up.
    auto refused = svc->VerifyOTP("a@example.org", "123123", "10.0.0.1");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(ErrorKind::RateLimited));
    EXPECT_EQ(refused.error().message(), "Too many wrong codes. Please try again in 15 minutes.");
    // The attempt over the limit is not among the refused codes. It raises the rate limit counter
    // alone, so one attempt is not counted twice.
    EXPECT_EQ(counters.loginCodesRefused() - refusedBefore, 3u);
    EXPECT_EQ(counters.rateLimitRefusals(metrics::RateLimit::WrongCode) - limitedBefore, 1u);
    // Another client is not held back.
    EXPECT_EQ(svc->VerifyOTP("b@example.org", "456456", "10.0.0.2"), true);
    // After the window the first client may try again.
    now = start.addSeconds(15 * 60);
    request(*svc, "789789", "a@example.org");
    EXPECT_EQ(svc->VerifyOTP("a@example.org", "789789", "10.0.0.1"), true);
}

// What the asking browser is told of its code mail, against a real server
// that accepts, one that refuses the recipient, and a port where nothing
// listens. An address outside the allow-list reads as a sent code, and
// while the code is being sent every address reads alike.
TEST_F(AuthServiceTest, TheAskingBrowserLearnsWhetherTheCodeWasHandedOver) {
    test::Aiosmtpd server(false, "refused.example");
    const int deadPort = test::freePort();
    using metrics::CodeMailFailure;
    metrics::Metrics& counters = metrics::process();
    struct Row {
        const char* email;
        bool deadServer;
        CodeMail want;
        std::optional<CodeMailFailure> counted;
    };
    const Row rows[] = {
        {"ann@example.org", false, CodeMail::Sent, std::nullopt},
        {"bob@refused.example", false, CodeMail::Failed, CodeMailFailure::Rejected},
        {"cid@example.org", true, CodeMail::Failed, CodeMailFailure::Unreachable},
        {"dan@elsewhere.example", false, CodeMail::Sent, std::nullopt},  // not listed: no mail at all
    };
    for (const std::chrono::milliseconds settle : {std::chrono::milliseconds(0), std::chrono::milliseconds(3600000)}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.email) + " settle " + std::to_string(settle.count()));
            AuthOptions opts;
            opts.allowedEmails = {"@example.org", "@refused.example"};
            opts.mailInBackground = true;
            opts.codeMailSettle = settle;
            auto svc = service(NewSMTPSender(SMTPConfig{"127.0.0.1", row.deadServer ? deadPort : server.port(),
                                                        test::kSMTPUser, test::kSMTPPassword, test::kSMTPUser}),
                               true, opts);
            std::array<std::uint64_t, 3> before{};
            for (std::size_t k = 0; k < before.size(); ++k) {
                before[k] = counters.loginCodeMailFailures(static_cast<CodeMailFailure>(k));
            }
            std::string log;
            {
                test::StderrCapture capture;
                ASSERT_TRUE(svc->RequestOTP(row.email, "10.0.0.1", "ticket-1"));
                svc->flushMail();
                log = capture.text();
            }
            const CodeMailStatus got = svc->codeMailOutcome("ticket-1", row.email);
            if (row.want == CodeMail::Failed) {
                EXPECT_EQ(got, (CodeMailStatus{CodeMail::Failed, true}));
                EXPECT_NE(log.find(fmt::format("Failed to send OTP email to {}: ", row.email)), std::string::npos)
                    << log;
            } else {
                // Until the settle time has passed nobody is told "sent".
                EXPECT_EQ(got, (CodeMailStatus{settle.count() == 0 ? CodeMail::Sent : CodeMail::Sending, false}));
            }
            for (std::size_t k = 0; k < before.size(); ++k) {
                const auto why = static_cast<CodeMailFailure>(k);
                EXPECT_EQ(counters.loginCodeMailFailures(why) - before[k], row.counted == why ? 1u : 0u) << k;
            }
            // Another browser, or this one for another address, learns nothing.
            EXPECT_EQ(svc->codeMailOutcome("ticket-2", row.email), CodeMailStatus{});
            EXPECT_EQ(svc->codeMailOutcome("ticket-1", "eve@example.org"), CodeMailStatus{});
            EXPECT_EQ(svc->codeMailOutcome("", row.email), CodeMailStatus{});
        }
    }
    EXPECT_EQ(recipients(server), (std::vector<std::string>{"ann@example.org", "ann@example.org"}));
}

// Parallel wrong codes from one client, on SQLite and on PostgreSQL shared
// by two instances: the limit is checked and counted in one step, so no
// more checks are made than it allows. (Checked first and counted after
// the bcrypt work, all of them used to pass the check at once.)
TEST(AuthWrongCodes, ParallelWrongCodesFromOneClientNeverPassTheLimit) {
    constexpr int kLimit = 4, kParallel = 16;
    test::TempDir dir;
    struct Engine {
        const char* name;
        std::string path, url;
    };
    for (const Engine& e : {Engine{"sqlite", dir.file("quillet.db"), ""},
                            Engine{"postgres", "", test::Postgres::shared().createDatabase()}}) {
        std::vector<std::unique_ptr<db::Database>> databases;
        std::vector<std::shared_ptr<AuthService>> instances;
        for (int i = 0; i < (e.url.empty() ? 1 : 2); ++i) {
            auto opened = db::Database::open(e.path, e.url, kSecret);
            ASSERT_TRUE(opened) << e.name << ": " << opened.error().message();
            databases.push_back(std::move(*opened));
            AuthOptions opts;
            opts.wrongCodesPerClient = kLimit;
            opts.maxAttempts = 1000;  // only the client limit stops the guesses
            opts.limits = db::newDatabaseLimitStore(*databases.back());
            instances.push_back(NewAuthService(NewSMTPSender(SMTPConfig{}), NewSessionManager(kSecret),
                                               db::NewDatabaseOTPStore(*databases.back()), opts));
        }
        ASSERT_TRUE(databases[0]->CreateUser(kEmail)) << e.name;
        auto code = GenerateOTP();
        ASSERT_TRUE(code);
        ASSERT_TRUE(databases[0]->UpdateUserOTP(kEmail, code->otp.Hash, code->otp.Expiry)) << e.name;

        std::atomic<int> checked{0}, limited{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kParallel; ++t) {
            threads.emplace_back([&, t] {
                const std::string guess = code->code == "000000" ? "111111" : "000000";
                auto r = instances[t % instances.size()]->VerifyOTP(kEmail, guess, "10.1.2.3");
                if (!r && r.error().is(ErrorKind::RateLimited)) {
                    limited.fetch_add(1);
                } else if (r && !*r) {
                    checked.fetch_add(1);
                }
            });
        }
        for (auto& th : threads) th.join();
        EXPECT_EQ(checked.load(), kLimit) << e.name;
        EXPECT_EQ(limited.load(), kParallel - kLimit) << e.name;
    }
}

// Junk addresses (no mail, no bcrypt for them once) used to push the
// victim's entries out of the limiters. Addresses outside the allow-list
// now count apart, and a full table refuses new keys instead of forgetting
// live ones, with the allow-list and without.
TEST_F(AuthServiceTest, AFloodOfOtherAddressesLeavesTheVictimLimited) {
    constexpr std::size_t kBound = 5;  // the limiters' size, small to keep the bcrypt work short
    struct Case {
        const char* name;
        std::vector<std::string> allowed;
        bool friendMayAsk;  // a listed address new to the limits gets its code after the flood
    };
    const std::vector<Case> cases = {
        {"junk outside the allow-list", {"victim@example.org", "friend@example.org"}, true},
        {"open sign-up: junk fills the table, which then refuses new keys", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AuthOptions opts;
        opts.allowedEmails = c.allowed;
        opts.codeMailIntervalSeconds = 60;
        opts.codeMailsPerAddressHour = 3;
        opts.limits = std::make_shared<MemoryLimitStore>(kBound);
        auto svc = service(deadSender(), true, opts);
        const Time start = now;
        ASSERT_TRUE(svc->RequestOTP("victim@example.org"));
        for (std::size_t i = 0; i < kBound + 3; ++i) {
            now = start.addSeconds(1);
            (void)svc->RequestOTP(fmt::format("junk{}@example.org", i));
        }
        now = start.addSeconds(30);
        auto again = svc->RequestOTP("Victim@Example.org");
        ASSERT_FALSE(again);
        EXPECT_TRUE(again.error().is(ErrorKind::RateLimited)) << again.error().message();
        EXPECT_EQ(svc->RequestOTP("friend@example.org").has_value(), c.friendMayAsk);
        // Once the entries have left their window there is room again.
        now = start.addSeconds(3601);
        EXPECT_TRUE(svc->RequestOTP("newcomer@example.org"));
        EXPECT_TRUE(svc->RequestOTP("victim@example.org"));
        now = start;
    }
}

// The limiter at its real size: 10,050 new keys and the first one still
// holds its count; the keys past the bound are refused, not let through.
TEST(RateLimiter, AFullTableRefusesNewKeysInsteadOfForgettingLiveOnes) {
    const Time t0{1'750'000'000, 0, 0};
    RateLimiter one(1, 60);
    EXPECT_EQ(one.take("victim", t0), 0);
    std::size_t refused = 0;
    for (int i = 0; i < 10'050; ++i) refused += one.take("junk" + std::to_string(i), t0.addSeconds(1)) > 0;
    EXPECT_EQ(refused, 10'050u - (RateLimiter::kDefaultMaxKeys - 1));
    EXPECT_EQ(one.keys(), RateLimiter::kDefaultMaxKeys);
    EXPECT_EQ(one.take("victim", t0.addSeconds(30)), 30);
    // A refused new key waits until the first key leaves the table.
    EXPECT_EQ(one.retryAfter("latecomer", t0.addSeconds(30)), 30);
    EXPECT_EQ(one.take("latecomer", t0.addSeconds(60)), 0);
    EXPECT_EQ(one.keys(), RateLimiter::kDefaultMaxKeys);
}

TEST(RateLimiter, LimitWindowAndBoundedSize) {
    const Time t0{1'750'000'000, 0, 0};
    RateLimiter none(0, 60);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(none.take("k", t0), 0);
    EXPECT_EQ(none.keys(), 0u) << "no limit keeps nothing";

    // Two events per 60 seconds, with at most three keys kept.
    RateLimiter two(2, 60, 3);
    EXPECT_EQ(two.take("k", t0), 0);
    EXPECT_EQ(two.take("k", t0.addSeconds(10)), 0);
    // Events at 0 and 10 fill the limit, and the older one leaves at 60, so 40 seconds remain.
    EXPECT_EQ(two.take("k", t0.addSeconds(20)), 40);  // refused: nothing counted
    EXPECT_EQ(two.take("k", t0.addSeconds(60)), 0);   // the first event has left the window
    // The events are now at 10 and 60. The older leaves at 70, ten seconds away; asking does not
    // count as an event.
    EXPECT_EQ(two.retryAfter("k", t0.addSeconds(60)), 10);
    // Many keys: the map stays at its bound, and the key in use keeps its count.
    for (int i = 0; i < 50; ++i) {
        two.add("other" + std::to_string(i), t0.addSeconds(61));
        // Adding k again after each new key keeps it in recent use, so making room must drop one
        // of the others.
        two.add("k", t0.addSeconds(61));
        EXPECT_LE(two.keys(), 3u);
    }
    EXPECT_GT(two.retryAfter("k", t0.addSeconds(61)), 0);
}

// Instances on one PostgreSQL database: 30 code requests for one address at
// once, spread over two of them, mail exactly one code (the limit is one a
// minute), in any spelling.
TEST(AuthOnPostgres, ParallelCodeRequestsMailExactlyTheLimit) {
    test::Aiosmtpd server(false);
    const std::string url = test::Postgres::shared().createDatabase();
    std::vector<std::shared_ptr<AuthService>> instances;
    std::vector<std::unique_ptr<db::Database>> databases;
    for (int i = 0; i < 2; ++i) {
        auto opened = db::Database::open("", url, kSecret);
        ASSERT_TRUE(opened) << opened.error().message();
        databases.push_back(std::move(*opened));
        AuthOptions opts;
        opts.codeMailIntervalSeconds = 60;
        opts.codeMailsPerAddressHour = 5;
        opts.limits = db::newDatabaseLimitStore(*databases.back());
        instances.push_back(NewAuthService(senderTo(server), NewSessionManager(kSecret),
                                           db::NewDatabaseOTPStore(*databases.back()), opts));
    }
    constexpr int kRequests = 30;
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kRequests; ++t) {
        threads.emplace_back([&, t] {
            const std::string spelling = t % 3 == 0 ? "Ann@Example.org" : t % 3 == 1 ? " ann@example.org" : "ANN@example.ORG";
            if (instances[t % 2]->RequestOTP(spelling, "10.0.0.1")) passed.fetch_add(1);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(passed.load(), 1);
    EXPECT_EQ(recipients(server), std::vector<std::string>{"ann@example.org"});
    EXPECT_EQ(test::Postgres::shared().query(url, "SELECT count(*) FROM users"), "1");
}

// Measured around one call: milliseconds.
double millisOf(const std::function<void()>& f) {
    const auto t = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Whether an address may sign in, and whether it has a code pending, does
// not show in the time of the answer: both paths do the same bcrypt work,
// and the code is stored and mailed off the request's thread. The rounds
// alternate so that the machine's load weighs on both alike; the bound
// (half of the slower median) is loose against noise, yet the old paths
// (about 90 ms against 0.2 ms, and 50 ms against 0.3 ms) fail it.
// Figures: bench/sign_in.
TEST_F(AuthServiceTest, AnswersTakeAsLongForEveryAddressAndCode) {
    test::Aiosmtpd server(false);
    AuthOptions opts;
    opts.allowedEmails = {"@listed.example"};
    opts.mailInBackground = true;
    auto svc = service(senderTo(server), true, opts);
    constexpr int kRounds = 5;
    std::vector<double> listed, unlisted, pending, none;
    for (int i = 0; i < kRounds; ++i) {
        const std::string who = fmt::format("user{}@listed.example", i);
        listed.push_back(millisOf([&] { ASSERT_TRUE(svc->RequestOTP(who)); }));
        unlisted.push_back(millisOf([&] { ASSERT_TRUE(svc->RequestOTP(fmt::format("user{}@other.example", i))); }));
        svc->flushMail();  // the code is stored now
        pending.push_back(millisOf([&] { EXPECT_EQ(svc->VerifyOTP(who, "abcdef"), false); }));
        none.push_back(millisOf([&] { EXPECT_FALSE(svc->VerifyOTP(fmt::format("user{}@other.example", i), "abcdef")); }));
    }
    const double a = median(listed), b = median(unlisted), c = median(pending), d = median(none);
    EXPECT_LT(std::abs(a - b), std::max(a, b) / 2) << "code request: listed " << a << " ms, other " << b << " ms";
    EXPECT_LT(std::abs(c - d), std::max(c, d) / 2) << "wrong code: pending " << c << " ms, none " << d << " ms";
    // The mails went out all the same, to the listed addresses only.
    EXPECT_EQ(recipients(server).size(), static_cast<std::size_t>(kRounds));
}

}  // namespace
}  // namespace quillet::auth
