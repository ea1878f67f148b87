// Costs of the metrics: one counter add, a message outcome (folder looked
// up by name), a request (route looked up, histogram bucket found), and a
// whole exposition. Threads>1 rows update the same counters at once.
#include <benchmark/benchmark.h>

#include "metrics/metrics.hpp"

namespace {

using namespace quillet::metrics;

Metrics& shared() {
    static Metrics m;
    return m;
}

void CounterInc(benchmark::State& state) {
    static Counter c;
    for (auto _ : state) c.inc();
    benchmark::DoNotOptimize(c.value());
}
BENCHMARK(CounterInc)->Threads(1)->Threads(4);

void MessageProcessed(benchmark::State& state) {
    for (auto _ : state) shared().messageProcessed("Notifications", MessageOutcome::Moved);
}
BENCHMARK(MessageProcessed)->Threads(1)->Threads(4);

void HttpRequest(benchmark::State& state) {
    for (auto _ : state) shared().httpRequest("/dashboard", 200, std::chrono::microseconds(700));
}
BENCHMARK(HttpRequest)->Threads(1)->Threads(4);

void Exposition(benchmark::State& state) {
    Metrics& m = shared();
    for (int s : {200, 303, 304, 404}) m.httpRequest("/login", s, std::chrono::milliseconds(1));
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = m.exposition();
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(Exposition);

}  // namespace

BENCHMARK_MAIN();
