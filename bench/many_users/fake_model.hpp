// A chat-completion service for the benchmark: answers every POST after a
// fixed delay with a valid classification, over HTTP/1.1 keep-alive, on
// Asio timers, so thousands of requests can wait at once without a thread
// each. It runs in a child process, so the benchmark's thread and memory
// figures are the worker's alone.
//
//   FakeModel model(100ms);   // forks; call before any thread is started
//   model.baseURL();          // http://127.0.0.1:<port>
//   model.stats();            // requests answered, most in flight at once
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace quillet::bench {

class FakeModel {
public:
    struct Stats {
        long answered = 0;
        long peakInFlight = 0;  // requests received and not yet answered
    };

    explicit FakeModel(std::chrono::milliseconds latency);
    ~FakeModel();
    FakeModel(const FakeModel&) = delete;
    FakeModel& operator=(const FakeModel&) = delete;

    std::string baseURL() const;
    Stats stats() const;
    // Starts counting the peak again (after a warm-up).
    void resetPeak() const;

private:
    pid_t child_ = -1;
    int port_ = 0;
};

}  // namespace quillet::bench
