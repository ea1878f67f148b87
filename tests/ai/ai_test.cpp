/*
 * Checks the chat client DeepSeekAPI against a local fake server and, for the cases that need no
 * network, its parsing and encoding functions directly. A networked test hands the fake a JSON
 * list of answer rules, makes calls through ChatCompletion and compares the text or error that
 * comes back, then often reads the fake's recorded requests to see what went over the wire. The
 * metrics are shared by the whole process, so tests compare a reading from before with one from
 * after. Several tests rely on real time: their delays, time limits and upper bounds are chosen to
 * fit together and have to be changed together.
 */
#include "ai/ai.hpp"

#include <chrono>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_chat.hpp"
#include "metrics/metrics.hpp"
#include "metrics/promtool.hpp"
#include "support/process.hpp"

namespace quillet::ai {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A conversation of one user message. Many tests put a rule's match text into the content, and
// that text is what selects the fake's answer.
std::vector<chatMessage> userMessage(std::string content) { return {{"user", std::move(content)}}; }

// The values are repeated in the expectations below (Bearer test-key, deepseek-chat, 150, 0.3), so
// changing one here means changing the expected headers and bodies too.
ChatClientSettings settings(std::string baseURL, std::chrono::milliseconds timeout = 5s) {
    return {.apiKey = "test-key",
            .model = "deepseek-chat",
            .maxTokens = 150,
            .temperature = 0.3,
            .baseURL = std::move(baseURL),
            .timeout = timeout};
}

// The client is built directly in the caller's variable, so this works whether or not DeepSeekAPI
// can be copied or moved.
DeepSeekAPI client(const test::FakeChat& fake, std::chrono::milliseconds timeout = 5s) {
    return DeepSeekAPI(settings(fake.baseURL(), timeout));
}

TEST(DeepSeekAPI, SendsOneRequestAndReturnsTheContentUntouched) {
    // The blanks before and the newlines after the JSON matter: the content must come back with
    // them, so a caller that wants clean JSON has to cope with the surrounding space itself.
    test::FakeChat fake(json::array({{{"content", "  {\"folder\": \"Spam\"}\n\n"}}}).dump());
    DeepSeekAPI api = client(fake);

    auto answer = api.ChatCompletion({{"system", "be brief"}, {"user", "Hi <b> & \"you\""}});
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, "  {\"folder\": \"Spam\"}\n\n");

    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer test-key");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    // With an Expect: 100-continue header a client holds the body back until the server agrees or
    // a wait runs out, which would delay the call.
    EXPECT_EQ(reqs[0].header("Expect"), "");
    EXPECT_EQ(reqs[0].body,
              "{\"model\":\"deepseek-chat\",\"messages\":[{\"role\":\"system\",\"content\":\"be brief\"},"
              "{\"role\":\"user\",\"content\":\"Hi \\u003cb\\u003e \\u0026 \\\"you\\\"\"}],"
              "\"max_tokens\":150,\"temperature\":0.3}");
}

TEST(DeepSeekAPI, FailedAnswersCarryTheirTexts) {
    const std::string unauthorized = R"({"error":{"message":"Authentication Fails","type":"authentication_error","code":"invalid_request_error"}})";
    // A rule applies when its match text occurs in the request. Rules without a status are
    // answered as a success, which is why their failures below count as Answer and not as Status.
    test::FakeChat fake(json::array({
        {{"match", "case-401"}, {"status", 401}, {"body", unauthorized}},
        {{"match", "case-201"}, {"status", 201}, {"content", "created"}},
        {{"match", "case-500-empty"}, {"status", 500}, {"body", ""}},
        {{"match", "case-error-no-code"}, {"body", R"({"error":{"message":"Too many requests","type":"rate_limit"}})"}},
        {{"match", "case-error-and-choices"},
         {"body", R"({"choices":[{"message":{"role":"assistant","content":"x"}}],"ERROR":{"message":"m","type":"t","code":"c"}})"}},
        {{"match", "case-no-choices"}, {"body", R"({"id":"x","choices":[]})"}},
        {{"match", "case-not-json"}, {"body", "<html>Bad gateway</html>"}},
        {{"match", "case-code-number"}, {"body", R"({"error":{"message":"m","code":42}})"}},
        {{"match", "case-403"}, {"status", 403}, {"body", "forbidden"}},
        {{"match", "case-429"}, {"status", 429}, {"headers", {{"Retry-After", "30"}}}, {"body", "slow down"}},
        {{"match", "case-503-long"}, {"status", 503}, {"body", std::string(100000, 'e')}},
        {{"match", "case-long-error"}, {"body", json({{"error", {{"message", std::string(100000, 'm')}}}}).dump()}},
    }).dump());
    DeepSeekAPI api = client(fake);

    using metrics::ModelFailure;
    const ErrorKind unusable = ErrorKind::ModelAnswerUnusable, unavailable = ErrorKind::ModelUnavailable;
    struct Row {
        const char* name;
        std::string want;  // exact text, or a prefix when prefix is set
        ModelFailure counted;
        ErrorKind kind;
        bool prefix = false;
    };
    // The status decides first: 401 and 403 mean a refused key, 429 a rate limit, and the others
    // here, even 201, an unavailable service. After a good status the body decides: an error
    // object wins over choices beside it, and its key may be written ERROR. Long texts keep 2048
    // bytes and name the rest: 100000 - 2048 = 97952.
    const Row rows[] = {
        {"case-401", "api returned status 401: " + unauthorized, ModelFailure::Status, ErrorKind::ModelKeyRefused},
        {"case-403", "api returned status 403: forbidden", ModelFailure::Status, ErrorKind::ModelKeyRefused},
        {"case-429", "api returned status 429: slow down (Retry-After: 30)", ModelFailure::Status,
         ErrorKind::ModelRateLimited},
        {"case-201", "api returned status 201: ", ModelFailure::Status, unavailable, true},
        {"case-500-empty", "api returned status 500: ", ModelFailure::Status, unavailable},
        // The service's text is kept to a few KB in the error, so in the
        // log line and the stored record too.
        {"case-503-long", "api returned status 503: " + std::string(2048, 'e') + " [... 97952 more bytes]",
         ModelFailure::Status, unavailable},
        {"case-long-error", "api error: " + std::string(2048, 'm') + " [... 97952 more bytes] (type: , code: )",
         ModelFailure::Answer, unusable},
        {"case-error-no-code", "api error: Too many requests (type: rate_limit, code: )", ModelFailure::Answer,
         unusable},
        {"case-error-and-choices", "api error: m (type: t, code: c)", ModelFailure::Answer, unusable},
        {"case-no-choices", "no choices in api response", ModelFailure::Answer, unusable},
        {"case-not-json", "failed to parse response: parse error at line 1, column 1", ModelFailure::Answer, unusable,
         true},
        {"case-code-number", "failed to parse response: cannot read number 42 into string field \"code\"",
         ModelFailure::Answer, unusable},
    };
    for (const Row& row : rows) {
        // The counter belongs to the process and keeps what earlier rows and tests added, so the
        // row checks the difference. Exactly 1 also rules out a failure counted twice.
        const std::uint64_t before = metrics::process().modelFailures(row.counted);
        // The row's name is sent as the message and so selects the rule of the same name; a row
        // without a matching rule would not get the answer it expects.
        auto answer = api.ChatCompletion(userMessage(row.name));
        EXPECT_EQ(metrics::process().modelFailures(row.counted) - before, 1u) << row.name;
        ASSERT_FALSE(answer) << row.name << " gave " << *answer;
        if (row.prefix) {
            EXPECT_THAT(answer.error().message(), StartsWith(row.want)) << row.name;
        } else {
            EXPECT_EQ(answer.error().message(), row.want) << row.name;
        }
        EXPECT_TRUE(answer.error().is(row.kind)) << row.name;
        // Only the 429 carries the wait it asked for, as a number.
        EXPECT_EQ(answer.error().retryAfter(),
                  row.kind == ErrorKind::ModelRateLimited ? std::optional<std::chrono::seconds>(30s) : std::nullopt)
            << row.name;
    }
    // Twelve rows must make twelve requests: the client does not repeat a failed call by itself,
    // not even after a 429 or a 503.
    EXPECT_EQ(fake.requests().size(), std::size(rows));
}

TEST(DeepSeekAPI, RetryAfterReadsSecondsOrADate) {
    // 2026-01-01 00:00:00 UTC.
    const auto now = std::chrono::system_clock::from_time_t(1767225600);
    struct Row {
        const char* value;
        std::optional<std::chrono::seconds> want;
    };
    // The current time is passed in, so the date rows have fixed results: 00:02:00 minus 00:00:00
    // gives 120 s, and an hour ago gives 0 s, not a negative wait. A number too large for 64 bits
    // is cut to 24 h instead of overflowing. A sign, a fraction, a word or an empty value means no
    // wait was given.
    const Row rows[] = {
        {"30", 30s},
        {" 0 ", 0s},
        {"99999999999999999999", 24h},
        {"Thu, 01 Jan 2026 00:02:00 GMT", 120s},
        {"Wed, 31 Dec 2025 23:00:00 GMT", 0s},  // already past
        {"-5", std::nullopt},
        {"1.5", std::nullopt},
        {"soon", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row& r : rows) EXPECT_EQ(detail::parseRetryAfter(r.value, now), r.want) << r.value;
}

TEST(DeepSeekAPI, TimeLimitCoversWaitingAndReading) {
    // The two rules stall in different phases: the first holds back the whole answer, the second
    // sends part of it and then stops. A limit on connecting or on the first byte alone would miss
    // the second.
    test::FakeChat fake(json::array({
        {{"match", "slow-answer"}, {"delay", 5}, {"content", "late"}},
        {{"match", "slow-body"}, {"partial", true}, {"stall", 5}, {"content", std::string(200, 'x')}},
    }).dump());
    DeepSeekAPI api = client(fake, 800ms);
    const std::uint64_t timeoutsBefore = metrics::process().modelFailures(metrics::ModelFailure::Timeout);

    auto start = std::chrono::steady_clock::now();
    auto answer = api.ChatCompletion(userMessage("slow-answer"));
    ASSERT_FALSE(answer);
    EXPECT_THAT(answer.error().message(), StartsWith("api request failed: "));
    EXPECT_THAT(answer.error().message(), HasSubstr("timed out"));
    EXPECT_TRUE(answer.error().is(ErrorKind::Timeout));
    EXPECT_TRUE(answer.error().is(ErrorKind::ModelUnavailable));

    // The answer had begun when the time ran out, so the text says reading failed instead of the
    // request, while the kind is still Timeout.
    answer = api.ChatCompletion(userMessage("slow-body"));
    ASSERT_FALSE(answer);
    EXPECT_THAT(answer.error().message(), StartsWith("failed to read response: "));
    EXPECT_TRUE(answer.error().is(ErrorKind::Timeout));
    // Measured over both calls: two limits of 800 ms make about 1.6 s, while sitting out even one
    // of the 5 s stalls would pass 4 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ(metrics::process().modelFailures(metrics::ModelFailure::Timeout) - timeoutsBefore, 2u);
}

// A service that streams without end, or answers megabytes, is read up
// to kMaxAnswerBytes and no further: the call ends at once rather than at
// the time limit or the end of the body, and its error stays short.
TEST(DeepSeekAPI, AnswerPastTheCapIsNotRead) {
    // The cap covers the whole body, so 400 bytes are left for the JSON around the content. The
    // letter a needs no escaping, so the content keeps its length: 1048576 - 400 = 1048176 bytes.
    const std::string fits = std::string(kMaxAnswerBytes - 400, 'a');
    test::FakeChat fake(json::array({
        {{"match", "endless-200"}, {"stream", 8 << 20}, {"stall", 30}},
        {{"match", "endless-500"}, {"status", 500}, {"stream", 20 << 20}, {"stall", 30}},
        {{"match", "endless-429"}, {"status", 429}, {"stream", 4 << 20}, {"stall", 30}},
        {{"match", "just-fits"}, {"content", fits}},
    }).dump());
    // The 20 s limit sits between the 10 s allowed below and the 30 s stall. A client that read on
    // past the cap would end at the limit at the earliest, and the elapsed time would show it.
    DeepSeekAPI api = client(fake, 20s);
    struct Row {
        const char* name;
        ErrorKind kind;
    };
    // The kind still follows the status although the body was given up: an oversized 429 must stay
    // a rate limit, and an oversized 500 an unavailable service.
    for (const Row& row : {Row{"endless-200", ErrorKind::ModelAnswerUnusable},
                           Row{"endless-500", ErrorKind::ModelUnavailable},
                           Row{"endless-429", ErrorKind::ModelRateLimited}}) {
        auto start = std::chrono::steady_clock::now();
        auto answer = api.ChatCompletion(userMessage(row.name));
        ASSERT_FALSE(answer) << row.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << row.name << ": waited for the stall";
        // The text names the cap and holds nothing of the body, and it is the same for the three
        // statuses.
        EXPECT_EQ(answer.error().message(), "failed to read response: answer larger than 1048576 bytes") << row.name;
        EXPECT_TRUE(answer.error().is(row.kind)) << row.name;
    }
    auto answer = api.ChatCompletion(userMessage("just-fits"));
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, fits);
}

TEST(DeepSeekAPI, UnreachableOrUnusableAddressFails) {
    int port = test::freePort();  // nothing listens there
    DeepSeekAPI refused(settings("http://127.0.0.1:" + std::to_string(port)));
    auto answer = refused.ChatCompletion(userMessage("x"));
    ASSERT_FALSE(answer);
    EXPECT_THAT(answer.error().message(), StartsWith("api request failed: "));
    EXPECT_TRUE(answer.error().is(ErrorKind::ModelUnavailable));

    // These fail while the request is being built, before a connection is tried, hence a different
    // text from the refused connection above. A scheme other than HTTP is turned down here even
    // when the address is otherwise well formed.
    for (const char* bad : {"ftp://127.0.0.1:1", "file:///etc", "not a url at all"}) {
        DeepSeekAPI api(settings(bad));
        answer = api.ChatCompletion(userMessage("x"));
        ASSERT_FALSE(answer) << bad;
        EXPECT_THAT(answer.error().message(), StartsWith("failed to create request: ")) << bad;
    }

    // The address is the one where nothing listens. Getting the marshal error instead of a
    // connection error shows that the body is encoded before the client connects.
    auto nanSettings = settings("http://127.0.0.1:" + std::to_string(port));
    nanSettings.temperature = std::nan("");
    DeepSeekAPI nan(nanSettings);
    answer = nan.ChatCompletion(userMessage("x"));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "failed to marshal request: unsupported value: NaN");
}

TEST(DeepSeekAPI, BaseAddress) {
    EXPECT_EQ(NewDeepSeekAPI({.apiKey = "k", .model = "m"})->endpoint(), "https://api.deepseek.com/v1/chat/completions");
    EXPECT_EQ(NewDeepSeekAPI(settings(""))->endpoint(), "https://api.deepseek.com/v1/chat/completions");
    // The slash at the end is dropped before the path is added; otherwise the endpoint would
    // contain //v1.
    EXPECT_EQ(NewDeepSeekAPI(settings("http://127.0.0.1:9/"))->endpoint(), "http://127.0.0.1:9/v1/chat/completions");
    // Whose name the errors may carry.
    EXPECT_TRUE(NewDeepSeekAPI(settings(""))->defaultService());
    // The default service is recognised with a trailing slash too, so writing the default address
    // out by hand is the same as leaving it empty.
    EXPECT_TRUE(NewDeepSeekAPI(settings("https://api.deepseek.com/"))->defaultService());
    EXPECT_FALSE(NewDeepSeekAPI(settings("http://127.0.0.1:9/"))->defaultService());
}

// A reload's key and address: a call in flight ends where it started, the
// next goes to the new place with the new key, and key and address never
// mix while threads call during the swaps.
TEST(DeepSeekAPI, KeyAndAddressSwappedBetweenCalls) {
    // The rule without a match comes last and takes whatever the slow rule did not. The 1 s delay
    // keeps the first call open long enough for the swap to happen in the middle of it.
    test::FakeChat a(json::array({{{"match", "slow"}, {"delay", 1}, {"content", "slow from a"}}, {{"content", "a"}}}).dump());
    test::FakeChat b(json::array({{{"content", "b"}}}).dump());
    DeepSeekAPI api = client(a);

    std::thread slow([&] {
        auto answer = api.ChatCompletion(userMessage("slow"));
        EXPECT_TRUE(answer && *answer == "slow from a") << (answer ? *answer : answer.error().message());
    });
    // The swap must not come before the slow call has picked up its key and address. Its request
    // showing up at a proves that it has; the 5 s bound keeps a failure from hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (a.requests().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(a.requests().size(), 1u);

    // From here two servers are in play: the call under way must still end at a with test-key, and
    // the next one must reach b with key-b.
    api.setKeyAndBaseURL("key-b", b.baseURL());
    EXPECT_EQ(api.endpoint(), b.baseURL() + "/v1/chat/completions");
    auto answer = api.ChatCompletion(userMessage("x"));
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, "b");
    slow.join();
    EXPECT_EQ(a.requests().at(0).header("Authorization"), "Bearer test-key");
    EXPECT_EQ(b.requests().at(0).header("Authorization"), "Bearer key-b");

    std::atomic<bool> done{false};
    std::vector<std::thread> callers;
    std::atomic<int> good{0};
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&] {
            while (!done.load()) {
                auto got = api.ChatCompletion(userMessage("x"));
                // A caller may land on either server, depending on the swap it falls between, so
                // both answers are right.
                if (got && (*got == "a" || *got == "b")) ++good;
            }
        });
    }
    // Forty swaps 5 ms apart give the four callers about 200 ms of constant change. The address of
    // b is given with a trailing slash here, so that form is swapped in as well.
    for (int i = 0; i < 40; ++i) {
        if (i % 2 == 0) {
            api.setKeyAndBaseURL("key-a", a.baseURL());
        } else {
            api.setKeyAndBaseURL("key-b", b.baseURL() + "/");
        }
        std::this_thread::sleep_for(5ms);
    }
    done = true;
    for (auto& t : callers) t.join();
    EXPECT_GT(good.load(), 0);
    const auto atA = a.requests();
    const auto atB = b.requests();
    // Starts at 1 because request 0 at a is the slow call, which carried test-key. A key-b here
    // would mean that a call took its key and its address from two different settings.
    for (std::size_t i = 1; i < atA.size(); ++i) EXPECT_EQ(atA[i].header("Authorization"), "Bearer key-a") << i;
    for (const auto& r : atB) EXPECT_NE(r.header("Authorization"), "Bearer key-a");
    // One request at a and one at b were made before the callers started, so more than 4 takes at
    // least three from the swapping phase.
    EXPECT_GT(atA.size() + atB.size(), 4u);
}

TEST(DeepSeekAPI, ReusesTheConnectionBetweenCalls) {
    test::FakeChat fake(json::array({{{"content", "ok"}}}).dump());
    DeepSeekAPI api = client(fake);
    for (int i = 0; i < 3; ++i) {
        auto answer = api.ChatCompletion(userMessage("x"));
        ASSERT_TRUE(answer) << answer.error().message();
    }
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 3u);
    // The peer port is the client's end of the connection. A new connection would normally come
    // from another port, so equal ports mean the first one was kept open and used again.
    EXPECT_EQ(reqs[1].peerPort, reqs[0].peerPort);
    EXPECT_EQ(reqs[2].peerPort, reqs[0].peerPort);
}

TEST(DeepSeekAPI, ASlowCallDoesNotHoldUpOtherThreads) {
    std::vector<json> rules{{{"match", "slow"}, {"delay", 3}, {"content", "slow"}}};
    // The exclamation mark closes the number, so one thread's text can never be the beginning of
    // another's. Answers differ by thread, which would expose an answer delivered to the wrong
    // caller.
    for (int i = 0; i < 8; ++i) rules.push_back({{"match", "thread-" + std::to_string(i) + "!"}, {"content", "answer " + std::to_string(i)}});
    test::FakeChat fake(json(rules).dump());
    DeepSeekAPI api = client(fake);

    std::thread slow([&] {
        auto answer = api.ChatCompletion(userMessage("slow"));
        EXPECT_TRUE(answer && *answer == "slow");
    });
    // The slow call has its connection once its request is at the server.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (fake.requests().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(fake.requests().size(), 1u);

    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            for (int k = 0; k < 3; ++k) {
                auto answer = api.ChatCompletion(userMessage("thread-" + std::to_string(i) + "!"));
                if (answer && *answer == "answer " + std::to_string(i)) ++good;
            }
        });
    }
    for (auto& t : threads) t.join();
    // 8 threads with 3 calls each make 24, and a call counts only when it got its own thread's
    // answer.
    EXPECT_EQ(good.load(), 24);
    // The clock starts once the slow request has arrived, with nearly all of its 3 s delay still
    // to come. Calls that had to wait for it would need close to 3 s, more than the 2.5 s allowed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms) << "the fast calls waited for the slow one";
    slow.join();
}

// maxParallelRequests calls at once on the wire, the rest served in the
// order they came.
TEST(DeepSeekAPI, CallsBeyondTheBoundWaitTheirTurnInOrder) {
    test::FakeChat fake(json::array({{{"delay", 0.25}, {"content", "ok"}}}).dump());
    struct Row {
        std::int64_t bound;
        int callers;
    };
    // Bounds below the number of callers make calls queue; 8 with 8 callers shows that the bound
    // does not hold back calls that fit.
    for (const Row row : {Row{2, 6}, Row{1, 4}, Row{8, 8}}) {
        SCOPED_TRACE(::testing::Message() << "max_parallel_requests " << row.bound);
        // The fake is shared by the three rows, so this row's requests begin at this index.
        const std::size_t before = fake.requests().size();
        const double timedBefore = test::sample(metrics::process().exposition(), "quillet_model_call_duration_seconds_sum");
        auto s = settings(fake.baseURL());
        s.maxParallelRequests = row.bound;
        DeepSeekAPI api(s);
        std::atomic<int> good{0};
        std::vector<std::thread> callers;
        for (int i = 0; i < row.callers; ++i) {
            callers.emplace_back([&, i] {
                auto answer = api.ChatCompletion(userMessage("caller " + std::to_string(i) + "."));
                if (answer && *answer == "ok") ++good;
            });
            // The gap settles who comes first, yet stays short enough for calls to overlap: the
            // eighth caller starts about 210 ms after the first, before the first 250 ms answer is
            // out, so eight can be in flight together.
            std::this_thread::sleep_for(30ms);  // callers arrive one after another
        }
        for (auto& t : callers) t.join();
        EXPECT_EQ(good.load(), row.callers) << "a queued call failed";

        auto reqs = fake.requests();
        ASSERT_EQ(reqs.size(), before + row.callers);
        int most = 0;
        std::vector<std::string> order;
        for (std::size_t i = before; i < reqs.size(); ++i) {
            most = std::max(most, reqs[i].inFlight);
            // Nine characters cover "caller 0.", dot included; that holds while the caller numbers
            // have one digit.
            order.push_back(reqs[i].body.substr(reqs[i].body.find("caller "), 9));
        }
        // The fake answers in 250 ms, so the bound is reached every time.
        EXPECT_EQ(most, std::min<int>(row.bound, row.callers)) << "requests at the server at once";
        // With one call on the wire at a time, the server sees them in the order the queue let
        // them go. With more, neighbouring requests could arrive swapped, so the order is checked
        // for this bound only.
        if (row.bound == 1) {
            EXPECT_EQ(order, (std::vector<std::string>{"caller 0.", "caller 1.", "caller 2.", "caller 3."}));
            // The call time metric counts from each call's turn: four 250 ms
            // answers, not the 2.5 s the queued callers spent in all.
            const double timed =
                test::sample(metrics::process().exposition(), "quillet_model_call_duration_seconds_sum") - timedBefore;
            // Four answers of 0.25 s make 1.0 s, so 0.95 leaves a little room for timer error.
            // Counted from arrival, with the 30 ms gaps taken off, the sum would be about 2.3 s,
            // well above the 1.8 s limit.
            EXPECT_GE(timed, 0.95);
            EXPECT_LT(timed, 1.8);
        }
    }
}

TEST(DeepSeekAPI, VerifiesTheServerCertificate) {
    test::FakeChat fake(json::array({{{"content", "over tls"}}}).dump(), /*tls=*/true);
    const char* old = std::getenv("SSL_CERT_FILE");
    // Copied now because changing the environment may invalidate the pointer; after this, old only
    // tells whether the variable was set.
    std::string saved = old ? old : "";

    // The system's roots do not know the test CA.
    ::unsetenv("SSL_CERT_FILE");
    auto answer = client(fake).ChatCompletion(userMessage("x"));
    ASSERT_FALSE(answer);
    EXPECT_THAT(answer.error().message(), StartsWith("api request failed: "));

    ::setenv("SSL_CERT_FILE", fake.caFile().c_str(), 1);
    answer = client(fake).ChatCompletion(userMessage("x"));
    // Put back before the assertion, since a failed ASSERT leaves the test at once and later tests
    // would run with the fake's CA file.
    if (old) ::setenv("SSL_CERT_FILE", saved.c_str(), 1); else ::unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, "over tls");
    // Only the second call counts: the first broke off in the TLS handshake, so its request, with
    // the key in it, was never sent.
    EXPECT_EQ(fake.requests().size(), 1u);
}

TEST(RequestBody, Encoding) {
    struct Row {
        const char* name;
        std::string content;
        std::int64_t maxTokens;
        double temperature;
        std::string wantTail;  // the body from the content on
    };
    // Zero and negative numbers are written out, not left out, and a whole 1.0 becomes 1. Bytes
    // that are not UTF-8 become one U+FFFD each: the two bytes of a cut-off sequence give two, an
    // encoded surrogate of three bytes gives three. Some literals are split because a hex escape
    // would swallow a following b, c or d as another digit.
    const Row rows[] = {
        {"plain", "hello", 150, 0.3, R"("hello"}],"max_tokens":150,"temperature":0.3})"},
        {"temperature one", "", 1, 1.0, R"(""}],"max_tokens":1,"temperature":1})"},
        {"zero tokens and temperature", "", 0, 0.0, R"(""}],"max_tokens":0,"temperature":0})"},
        {"tiny temperature", "", -5, 1e-7, R"(""}],"max_tokens":-5,"temperature":1e-7})"},
        {"big temperature", "", 2, 1e21, R"(""}],"max_tokens":2,"temperature":1e+21})"},
        {"html and quotes", "<a href=\"x\">&amp;</a>\\",
         1, 0.5, R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e\\"}],"max_tokens":1,"temperature":0.5})"},
        {"control characters", "a\nb\rc\td\b\f\x01\x1f", 1, 0.5,
         R"("a\nb\rc\td\b\f\u0001\u001f"}],"max_tokens":1,"temperature":0.5})"},
        {"line separators", "x\u2028y\u2029z", 1, 0.5, R"("x\u2028y\u2029z"}],"max_tokens":1,"temperature":0.5})"},
        {"valid multibyte kept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 1, 0.5,
         "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}],\"max_tokens\":1,\"temperature\":0.5}"},
        {"invalid bytes one by one", "a\xFF" "b\xE2\x82" "c\xC0\xAF" "d\xED\xA0\x80", 1, 0.5,
         R"("a\ufffdb\ufffd\ufffdc\ufffd\ufffdd\ufffd\ufffd\ufffd"}],"max_tokens":1,"temperature":0.5})"},
        {"truncated at end", "z\xF0\x9F\x98", 1, 0.5, R"("z\ufffd\ufffd\ufffd"}],"max_tokens":1,"temperature":0.5})"},
    };
    const std::string head = R"({"model":"deepseek-chat","messages":[{"role":"user","content":)";
    for (const Row& row : rows) {
        auto body = detail::marshalChatRequest("deepseek-chat", userMessage(row.content), row.maxTokens, row.temperature);
        ASSERT_TRUE(body) << row.name;
        EXPECT_EQ(*body, head + row.wantTail) << row.name;
        // Whatever went in, the body is valid JSON that reads back.
        EXPECT_TRUE(json::accept(*body)) << row.name;
    }
    // Compared for exact equality: the number written must have enough digits to read back as the
    // same double, for 2/3 as well as for 1e-300.
    for (double t : {0.1, 0.7, 1.3, 2.0 / 3.0, 1e-300, 123456.789}) {
        auto body = detail::marshalChatRequest("m", {}, 1, t);
        ASSERT_TRUE(body);
        EXPECT_EQ(json::parse(*body)["temperature"].get<double>(), t) << *body;
    }
    auto inf = detail::marshalChatRequest("m", {}, 1, std::numeric_limits<double>::infinity());
    ASSERT_FALSE(inf);
    // JSON has no infinity, so encoding fails instead of sending an invalid body. The text is bare
    // here; ChatCompletion puts "failed to marshal request: " in front, as the NaN case above
    // shows.
    EXPECT_EQ(inf.error().message(), "unsupported value: +Inf");
}

TEST(ResponseBody, Reading) {
    struct Row {
        const char* name;
        std::string body;
        std::string want;       // content, or error text (prefix when prefix is set)
        bool ok = true;
        bool prefix = false;
    };
    // Keys match in any case, even through the long s and the Kelvin sign: 1.5 under the folded
    // total_tokens key fails as a non-integer, whereas an unknown key would have been ignored. The
    // last of several equal keys wins, and a later null clears an error. Known fields are
    // type-checked even when their value is not used, so 1e2 is refused as a token count. Half a
    // surrogate pair becomes U+FFFD, a whole pair its character.
    const Row rows[] = {
        {"keys in any case", R"({"CHOICES":[{"Message":{"Content":"hi"}}]})", "hi"},
        {"first choice wins", R"({"choices":[{"message":{"content":"a"}},{"message":{"content":"b"}}]})", "a"},
        {"last duplicate key wins", R"({"choices":[{"message":{"content":"a"}}],"Choices":[{"message":{"content":"b"}}]})", "b"},
        {"null error is no error", R"({"error":null,"choices":[{"message":{"content":"a"}}]})", "a"},
        {"unknown keys ignored", R"({"x":{"code":1},"choices":[{"message":{"content":"a","extra":[1]}}],"system_fingerprint":7})", "a"},
        {"null content", R"({"choices":[{"message":{"content":null}}]})", ""},
        {"first choice null", R"({"choices":[null]})", ""},
        {"lone surrogates read as U+FFFD", R"({"choices":[{"message":{"content":"a\ud83db\udc00c\ud83d\ude00\ud83d\ud83d"}}]})",
         "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"escaped backslash before u is no escape", R"({"choices":[{"message":{"content":"\\ud83d \"\\\ud83d"}}]})",
         "\\ud83d \"\\\xEF\xBF\xBD"},
        {"long s folds onto s", "{\"choice\xC5\xBF" "\":[{\"me\xC5\xBF\xC5\xBF" "age\":{\"content\":\"a\"}}]}", "a"},
        {"kelvin sign folds onto k", "{\"usage\":{\"total_to\xE2\x84\xAA" "ens\":1.5}}", "failed to parse response: ", false, true},
        {"byte order mark", "\xEF\xBB\xBF{\"choices\":[{\"message\":{\"content\":\"a\"}}]}", "failed to parse response: ", false, true},
        {"usage integers", R"({"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3},"choices":[{"message":{"content":"a"}}]})", "a"},
        {"json null", "null", "no choices in api response", false},
        {"choices null", R"({"choices":null})", "no choices in api response", false},
        {"error with all parts", R"({"error":{"message":"m","type":"t","code":"c"}})", "api error: m (type: t, code: c)", false},
        {"error emptied by a later null", R"({"error":{"message":"m"},"error":null})", "no choices in api response", false},
        {"created as text", R"({"created":"now"})", "failed to parse response: cannot read string into integer field \"created\"", false},
        {"created as fraction", R"({"created":1.5})", "failed to parse response: cannot read number 1.5 into integer field \"created\"", false},
        {"index as text", R"({"choices":[{"index":"0","message":{"content":"a"}}]})", "failed to parse response: ", false, true},
        {"content as number", R"({"choices":[{"message":{"content":5}}]})", "failed to parse response: ", false, true},
        {"choices as object", R"({"choices":{}})", "failed to parse response: ", false, true},
        {"usage tokens as float", R"({"usage":{"total_tokens":1e2}})", "failed to parse response: ", false, true},
        {"error as text", R"({"error":"bad"})", "failed to parse response: ", false, true},
        {"array at top", R"([1])", "failed to parse response: ", false, true},
        {"trailing garbage", R"({"choices":[]} x)", "failed to parse response: ", false, true},
        {"empty body", "", "failed to parse response: ", false, true},
        {"deep nesting", "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
         "failed to parse response: exceeded max depth of 1000", false},
    };
    // Rows with ok compare the content, the others the error text. A prefix is used where the rest
    // of the text is not pinned down, so the wording after "failed to parse response: " may change
    // there without breaking a row.
    for (const Row& row : rows) {
        // Parsing takes just the body, with no status or connection involved. The deep nesting row
        // sits under an unknown key, so the limit of 1000 levels also holds for parts that are
        // otherwise skipped.
        auto got = detail::parseChatResponse(row.body);
        if (row.ok) {
            ASSERT_TRUE(got) << row.name << ": " << got.error().message();
            EXPECT_EQ(*got, row.want) << row.name;
        } else if (row.prefix) {
            ASSERT_FALSE(got) << row.name;
            EXPECT_THAT(got.error().message(), StartsWith(row.want)) << row.name;
        } else {
            ASSERT_FALSE(got) << row.name;
            EXPECT_EQ(got.error().message(), row.want) << row.name;
        }
    }
}

}  // namespace
}  // namespace quillet::ai
