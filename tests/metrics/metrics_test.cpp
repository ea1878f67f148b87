// The exposition: bucket edges, label sets, and promtool's verdict on the
// text; the listener's answers and its deadline per connection.
#include <thread>

#include <gtest/gtest.h>

#include "http/client.hpp"
#include "metrics/listener.hpp"
#include "metrics/metrics.hpp"
#include "promtool.hpp"

namespace quillet::metrics {
namespace {

using namespace std::chrono_literals;

// Tests three layers in turn: a histogram alone, the full set of metrics as exposed text, and the
// HTTP listener that serves such text. Exposed text is checked by searching it for whole lines and
// by handing it to promtool. The listener tests that connect bind port 0 on loopback, ask the
// listener which port it got and send raw requests to it. They give it a callback with fixed text,
// so they need no Metrics object.
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST(Histogram, BoundsAreInclusiveAndCountEqualsInf) {
    const double bounds[] = {0.001, 0.01};
    Histogram h(bounds);
    // Values sit on both sides of an edge: 1000000ns is exactly 0.001 s and belongs to the first
    // bucket, while 1000001ns falls in the second. The 2 s value is above both bounds and shows up
    // in the last, unbounded count alone.
    for (std::chrono::nanoseconds d : {0ns, 1000000ns, 1000001ns, 10000000ns, 2000000000ns}) h.observe(d);
    h.observe(-5ns);  // a clock step back counts as zero
    auto s = h.snapshot();
    // Counts are cumulative. 0, 1 ms and the clamped -5ns give 3, then 1000001ns and 10 ms make 5,
    // then 2 s makes 6.
    EXPECT_EQ(s.cumulative, (std::vector<std::uint64_t>{3, 5, 6}));
    // 0.001 + 0.001000001 + 0.01 + 2. The negative value adds nothing, and the tolerance allows
    // for floating-point rounding.
    EXPECT_NEAR(s.sumSeconds, 2.012000001, 1e-9);
}

TEST(Metrics, ExpositionCarriesEveryUpdateAndPassesPromtool) {
    Metrics m;
    m.messageProcessed("Finance", MessageOutcome::Moved);
    m.messageProcessed("Finance", MessageOutcome::Moved);
    m.messageProcessed("Spam", MessageOutcome::TestMode);
    // A folder name outside the known set is counted under "unlisted", so names from mailboxes
    // cannot add label values without limit.
    m.messageProcessed("Some folder", MessageOutcome::MoveFailed);
    m.modelCall(1500ms);
    m.modelFailure(ModelFailure::Timeout);
    m.imapSession();
    m.imapFailure(IMAPFailure::Connect);
    m.cycle(3ms);
    m.mailboxes(MailboxState::Running).add(2);
    m.httpRequest("/dashboard", 200, 2ms);
    m.httpRequest("/static/style.css", 304, 1ms);
    // A path that is no known route is counted as "other", and a file below /static/ under that
    // prefix, which keeps the number of series bounded whatever clients ask for.
    m.httpRequest("/not-a-route", 404, 1ms);
    m.httpRequest("/login", 999, 1ms);
    m.loginCodeSent();
    m.loginCodeRefused();
    m.loginCodeMailFailed(CodeMailFailure::Unreachable);
    m.rateLimitRefused(RateLimit::WrongCode);

    const std::string text = m.exposition();
    // Most entries end in a newline so that the value must match in full: without it, "} 1" would
    // also accept 10. Zero entries such as folder "Other" or route "/settings" show that these
    // series are exposed before their first update.
    for (const char* line : {
             "quillet_messages_processed_total{folder=\"Finance\",outcome=\"moved\"} 2\n",
             "quillet_messages_processed_total{folder=\"Spam\",outcome=\"test_mode\"} 1\n",
             "quillet_messages_processed_total{folder=\"unlisted\",outcome=\"move_failed\"} 1\n",
             "quillet_messages_processed_total{folder=\"Other\",outcome=\"moved\"} 0\n",
             "quillet_model_call_duration_seconds_bucket{le=\"1\"} 0\n",
             "quillet_model_call_duration_seconds_bucket{le=\"2\"} 1\n",
             "quillet_model_call_duration_seconds_sum 1.5\n",
             "quillet_model_call_duration_seconds_count 1\n",
             "quillet_model_call_failures_total{kind=\"timeout\"} 1\n",
             "quillet_imap_sessions_total 1\n",
             "quillet_imap_failures_total{kind=\"connect\"} 1\n",
             "quillet_worker_cycle_duration_seconds_count 1\n",
             "quillet_mailboxes{state=\"running\"} 2\n",
             "quillet_mailboxes{state=\"waiting\"} 0\n",
             "quillet_http_requests_total{route=\"/dashboard\",status=\"200\"} 1\n",
             "quillet_http_requests_total{route=\"/static/\",status=\"304\"} 1\n",
             "quillet_http_requests_total{route=\"other\",status=\"404\"} 1\n",
             "quillet_http_requests_total{route=\"/login\",status=\"other\"} 1\n",
             "quillet_http_request_duration_seconds_bucket{route=\"/dashboard\",le=\"0.0025\"} 1\n",
             "quillet_http_request_duration_seconds_count{route=\"/settings\"} 0\n",
             "quillet_login_codes_sent_total 1\n",
             "quillet_login_codes_refused_total 1\n",
             "quillet_login_code_mail_failures_total{reason=\"unreachable\"} 1\n",
             "quillet_login_code_mail_failures_total{reason=\"rejected\"} 0\n",
             "quillet_rate_limit_refusals_total{limit=\"wrong_code\"} 1\n",
         }) {
        EXPECT_TRUE(contains(text, line)) << line;
    }
    // Statuses that never occurred are left out.
    EXPECT_FALSE(contains(text, "route=\"/dashboard\",status=\"500\""));
    EXPECT_EQ(m.messages("Finance", MessageOutcome::Moved), 2u);
    // The reader maps paths as the writer does: app.js was not requested, yet it finds the count
    // that style.css left under /static/.
    EXPECT_EQ(m.httpRequests("/static/app.js", 304), 1u);

    std::string out;
    EXPECT_EQ(test::promtoolCheck(text, &out), 0) << out;
    // promtool can print lint findings beside its verdict, so the output is checked as well as the
    // exit status.
    EXPECT_EQ(out, "") << "promtool lint findings";
}

TEST(Metrics, ConcurrentUpdatesAreAllCounted) {
    Metrics m;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The four threads share one Metrics and hit the same two series, so an update that was
        // not atomic would be likely to lose counts. The expected total is 4 * 10000.
        threads.emplace_back([&m] {
            for (int i = 0; i < 10000; ++i) {
                m.messageProcessed("Social", MessageOutcome::Moved);
                m.httpRequest("/dashboard", 200, 1us);
            }
        });
    }
    // The joins must come before the reads: they end the updates and make them visible to this
    // thread.
    for (auto& t : threads) t.join();
    EXPECT_EQ(m.messages("Social", MessageOutcome::Moved), 40000u);
    EXPECT_EQ(m.httpRequests("/dashboard", 200), 40000u);
    EXPECT_TRUE(contains(m.exposition(), "quillet_http_request_duration_seconds_count{route=\"/dashboard\"} 40000\n"));
}

std::optional<http::test::Reply> ask(int port, const std::string& requestLine) {
    // The caller's request line goes out as it is, so a test can send a malformed one. The Host
    // header is there because HTTP/1.1 requires it.
    return http::test::fetch(port, requestLine + "\r\nHost: 127.0.0.1\r\n\r\n");
}

TEST(Listener, AnswersOnlyMetrics) {
    // Counts how often the listener asks for the text, to show which requests get as far as the
    // callback.
    int calls = 0;
    ListenerOptions opts;
    opts.address = "127.0.0.1:0";
    auto l = Listener::start(opts, [&calls] {
        ++calls;
        return std::string("x_total 1\n");
    });
    ASSERT_TRUE(l) << l.error().message();
    int port = (*l)->port();

    auto ok = ask(port, "GET /metrics HTTP/1.1");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "x_total 1\n");
    EXPECT_EQ(ok->headers.get("Content-Type").value_or(""), "text/plain; version=0.0.4; charset=utf-8");
    struct Case {
        std::string line;
        int status;
    };
    // The query string is ignored when matching the path, but a trailing slash makes another path.
    // The last line has no HTTP version and is answered as malformed.
    for (const Case& c : std::vector<Case>{{"GET /metrics?x=1 HTTP/1.0", 200},
                                           {"GET / HTTP/1.1", 404},
                                           {"GET /metrics/ HTTP/1.1", 404},
                                           {"POST /metrics HTTP/1.1", 405},
                                           {"GET /metrics", 400}}) {
        SCOPED_TRACE(c.line);
        auto r = ask(port, c.line);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
    }
    // The first request and the one with ?x=1. The answers 404, 405 and 400 are given without
    // rendering the metrics.
    EXPECT_EQ(calls, 2);
    (*l)->stop();
    EXPECT_FALSE(http::test::Conn(port).ok());
}

TEST(Listener, StuckClientIsDroppedAtTheDeadline) {
    ListenerOptions opts;
    opts.address = "127.0.0.1:0";
    opts.connectionDeadline = 300ms;
    auto l = Listener::start(opts, [] { return std::string("x_total 1\n"); });
    ASSERT_TRUE(l);
    // Connects before the good request, so that the listener already has a silent client on its
    // hands when the scrape arrives.
    http::test::Conn stuck((*l)->port());  // sends nothing
    ASSERT_TRUE(stuck.ok());
    auto start = std::chrono::steady_clock::now();
    auto r = ask((*l)->port(), "GET /metrics HTTP/1.1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // The bound is well above the 300 ms deadline, so the scrape may wait for the stuck client to
    // be dropped but not hang behind it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(stuck.closedWithin(1s));
}

TEST(Listener, BadAddressesAreRefused) {
    // In turn: no port, a port that is not a number, a port above 65535, and a bracket that is not
    // closed.
    for (const char* address : {"127.0.0.1", "127.0.0.1:http", "127.0.0.1:70000", "[::1:9464"}) {
        SCOPED_TRACE(address);
        ListenerOptions opts;
        opts.address = address;
        auto l = Listener::start(opts, [] { return std::string(); });
        ASSERT_FALSE(l);
        EXPECT_TRUE(l.error().message().starts_with("metrics listener: ")) << l.error().message();
    }
    // A port already taken.
    ListenerOptions opts;
    opts.address = "127.0.0.1:0";
    auto first = Listener::start(opts, [] { return std::string(); });
    ASSERT_TRUE(first);
    // first is still in scope and holds its port, so a second listener on the same number has to
    // fail.
    opts.address = "127.0.0.1:" + std::to_string((*first)->port());
    EXPECT_FALSE(Listener::start(opts, [] { return std::string(); }));
}

}  // namespace
}  // namespace quillet::metrics
