// Classifications per second through one shared DeepSeekAPI, with 1 and 32
// threads, against the local fake server that answers at once. The server
// is a Python process, so the figures are bounded by it; the client's own
// cost (JSON writing and reading, connection handling) shows as CPU time of
// this process per classification.
//
// Usage: classify_bench [seconds per run, default 3]
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ai/classifier.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

using namespace std::chrono;
using quillet::ai::Classifier;

namespace {

quillet::ai::ChatClientSettings benchSettings(const std::string& baseURL) {
    return {.apiKey = "bench-key", .model = "deepseek-chat", .maxTokens = 150, .temperature = 0.3, .baseURL = baseURL};
}

double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

quillet::imap::EmailSummary sampleEmail() {
    quillet::imap::EmailSummary e;
    e.UID = 1;
    e.From = "orders@shop.example.com";
    e.Subject = "Your order #12345 has shipped";
    std::string body =
        "Received: from mx.example.com\r\nFrom: Shop <orders@shop.example.com>\r\n"
        "Subject: Your order #12345 has shipped\r\nContent-Type: text/html; charset=utf-8\r\n\r\n";
    while (body.size() < 4000) body += "<p>Thanks for shopping with us &amp; see you soon. Tracking: 1Z999AA10123456784</p>\r\n";
    body.resize(4000);
    e.Body = body;
    return e;
}

struct Figures {
    double perSecond;
    double cpuMicros;  // this process's CPU time per classification
    long failures;
};

// newClientPerCall builds a fresh client for every call, so every call opens
// a new connection: the difference to the shared client is the reuse.
Figures run(const std::string& baseURL, const std::string& prompt, int threads, double seconds,
            bool newClientPerCall = false) {
    auto api = quillet::ai::NewDeepSeekAPI(benchSettings(baseURL));
    Classifier shared(api, prompt);
    const auto email = sampleEmail();
    std::atomic<long> done{0}, failed{0};
    std::atomic<bool> stop{false};

    // Warm up: open connections before timing.
    for (int i = 0; i < threads; ++i) (void)shared.Classify(email);

    double cpu0 = cpuSeconds();
    auto t0 = steady_clock::now();
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                quillet::Result<quillet::worker::Classification> r;
                if (newClientPerCall) {
                    Classifier own(quillet::ai::NewDeepSeekAPI(benchSettings(baseURL)), prompt);
                    r = own.Classify(email);
                } else {
                    r = shared.Classify(email);
                }
                if (r) ++done;
                else ++failed;
            }
        });
    }
    std::this_thread::sleep_for(duration<double>(seconds));
    stop = true;
    for (auto& t : pool) t.join();
    double elapsed = duration<double>(steady_clock::now() - t0).count();
    double cpu = cpuSeconds() - cpu0;
    long n = done.load();
    return {static_cast<double>(n) / elapsed, n > 0 ? cpu / static_cast<double>(n) * 1e6 : 0.0, failed.load()};
}

// The client's JSON work alone, without the network: render the prompt,
// write the request body, read a response and check the answer.
Figures jsonOnly(const std::string& prompt, double seconds) {
    const auto email = sampleEmail();
    const std::string response =
        R"({"id":"chatcmpl-test","object":"chat.completion","created":1700000000,"model":"deepseek-chat",)"
        R"("choices":[{"index":0,"message":{"role":"assistant","content":"{\"folder\": \"eCommerce\", \"score\": 92, \"context\": \"shipping notice\"}"},)"
        R"("finish_reason":"stop"}],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})";
    long n = 0, failed = 0;
    double cpu0 = cpuSeconds();
    auto t0 = steady_clock::now();
    auto until = t0 + duration_cast<steady_clock::duration>(duration<double>(seconds));
    while (steady_clock::now() < until) {
        for (int i = 0; i < 100; ++i) {
            std::vector<quillet::ai::chatMessage> messages{{"user", quillet::ai::renderPrompt(prompt, email)}};
            auto body = quillet::ai::detail::marshalChatRequest("deepseek-chat", messages, 150, 0.3);
            auto content = quillet::ai::detail::parseChatResponse(response);
            auto parsed = content ? quillet::ai::ParseClassification(*content) : std::unexpected(content.error());
            if (body && parsed) ++n;
            else ++failed;
        }
    }
    double elapsed = duration<double>(steady_clock::now() - t0).count();
    return {static_cast<double>(n) / elapsed, (cpuSeconds() - cpu0) / static_cast<double>(n) * 1e6, failed};
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    quillet::test::TempDir dir;
    std::string rules = dir.write("rules.json",
        R"({"rules": [{"content": "{\"folder\": \"eCommerce\", \"score\": 92, \"context\": \"shipping notice\"}"}]})");
    int port = quillet::test::freePort();
    quillet::test::Process server({quillet::test::kPython, std::string(QUILLET_FIXTURES_DIR) + "/fake_chat.py",
                                   "--port", std::to_string(port), "--script", rules});
    if (!quillet::test::waitForPort(port)) {
        std::fprintf(stderr, "fake chat server did not start\n");
        return 1;
    }
    auto prompt = quillet::ai::loadPromptFile(std::string(QUILLET_SOURCE_DIR) + "/prompts/classify.txt");
    if (!prompt) {
        std::fprintf(stderr, "%s\n", prompt.error().what());
        return 1;
    }
    std::string baseURL = "http://127.0.0.1:" + std::to_string(port);

    std::printf("classify: %.0f s per run, prompt %zu bytes + 4000-byte body, fake server on loopback\n",
                seconds, prompt->size());
    {
        // The process's first call also opens libcurl (and its TLS and other
        // libraries); the second is an ordinary call on a new connection.
        Classifier first(quillet::ai::NewDeepSeekAPI(benchSettings(baseURL)), *prompt);
        Classifier second(quillet::ai::NewDeepSeekAPI(benchSettings(baseURL)), *prompt);
        const auto email = sampleEmail();
        auto t0 = steady_clock::now();
        bool ok1 = first.Classify(email).has_value();
        auto t1 = steady_clock::now();
        bool ok2 = second.Classify(email).has_value();
        auto t2 = steady_clock::now();
        std::printf("%-30s %9.2f ms%s\n", "first call of the process", duration<double, std::milli>(t1 - t0).count(),
                    ok1 ? "" : " (failed)");
        std::printf("%-30s %9.2f ms%s\n", "second call, new connection", duration<double, std::milli>(t2 - t1).count(),
                    ok2 ? "" : " (failed)");
    }
    struct Case {
        const char* name;
        int threads;
        bool fresh;
    };
    for (const Case& c : {Case{"shared client,  1 thread ", 1, false}, Case{"shared client, 32 threads", 32, false},
                          Case{"new client per call, 1 thread", 1, true}}) {
        Figures f = run(baseURL, *prompt, c.threads, seconds, c.fresh);
        std::printf("%-30s %9.0f classifications/s  %7.1f us client CPU each  %ld failed\n", c.name, f.perSecond,
                    f.cpuMicros, f.failures);
    }
    Figures f = jsonOnly(*prompt, seconds);
    std::printf("%-30s %9.0f classifications/s  %7.1f us client CPU each  %ld failed\n", "JSON only, no network, 1 thread",
                f.perSecond, f.cpuMicros, f.failures);
    return 0;
}
