// GET /healthz: whether the database answers a read and the worker's loop
// keeps finishing cycles. Public and free of secrets: it only says which
// part fails, never why in detail.
#include <time.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "web/handler.hpp"

namespace quillet::web {

// At most one database read is in flight: while the file is locked a read
// can wait out the storage's 5 s busy time-out, and checks arriving then
// wait for that same read instead of piling up threads. Thread-safe.
class HealthProbe {
public:
    explicit HealthProbe(db::Database& database) : db_(database) {}
    ~HealthProbe() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !running_; });
        lk.unlock();
        if (thread_.joinable()) thread_.join();
    }
    HealthProbe(const HealthProbe&) = delete;
    HealthProbe& operator=(const HealthProbe&) = delete;

    // "ok", "error" (the read failed) or "timeout" (no answer within limit).
    std::string_view check(std::chrono::milliseconds limit) {
        std::unique_lock lk(mu_);
        if (!running_) {
            // The earlier read has ended; its thread only has to be reaped.
            if (thread_.joinable()) thread_.join();
            running_ = true;
            ++startedProbes_;
            thread_ = std::thread([this] {
                // Any read of a table needs the file's shared lock.
                bool ok = db_.GetTotalProcessed(0).has_value();
                std::lock_guard g(mu_);
                running_ = false;
                finishedProbes_ = startedProbes_;
                lastOk_ = ok;
                cv_.notify_all();
            });
        }
        const std::uint64_t wanted = startedProbes_;
        if (!cv_.wait_for(lk, limit, [&] { return finishedProbes_ >= wanted; })) return "timeout";
        return lastOk_ ? "ok" : "error";
    }

private:
    db::Database& db_;
    std::mutex mu_;                     // guards everything below
    std::condition_variable cv_;        // signalled when a read ends
    bool running_ = false;              // a read is in flight
    std::uint64_t startedProbes_ = 0;   // reads started so far
    std::uint64_t finishedProbes_ = 0;  // the newest read that has ended
    bool lastOk_ = false;               // outcome of that read
    std::thread thread_;                // the current or last read
};

std::shared_ptr<HealthProbe> newHealthProbe(db::Database& database) {
    return std::make_shared<HealthProbe>(database);
}

namespace {

std::string rfc3339(std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    struct tm tm {};
    ::gmtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

void Handler::HealthHandler(const http::Request&, http::Response& w) {
    const std::string_view database = health_->check(options_.healthDatabaseLimit);

    std::string_view worker = "ok";
    std::string lastCycle = "null";
    if (options_.workerCycles) {
        WorkerCycles c = options_.workerCycles();
        if (c.lastCycle) lastCycle = "\"" + rfc3339(*c.lastCycle) + "\"";
        // Counted from the start until the first cycle has finished.
        auto since = c.lastCycle ? c.lastCycle : c.started;
        if (!since || std::chrono::system_clock::now() - *since > kHealthStalledPeriods * c.period) {
            worker = "stalled";
        }
    }

    const bool ok = database == "ok" && worker == "ok";
    w.status = ok ? 200 : 503;
    w.headers.set("Content-Type", "application/json");
    w.headers.set("Cache-Control", "no-store");
    w.body = fmt::format(R"({{"status":"{}","database":"{}","worker":"{}","last_cycle":{}}})", ok ? "ok" : "fail",
                         database, worker, lastCycle) +
             "\n";
}

}  // namespace quillet::web
