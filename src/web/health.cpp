// GET /healthz: whether the database answers a read and takes writes, and
// whether the worker's loop keeps finishing cycles. Public and free of
// secrets: it says which part fails and the storage's own words for why
// (never a statement or a value).
#include <time.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "web/handler.hpp"

namespace quillet::web {

namespace {

// The storage's own message at the bottom of an error's chain, cut short.
std::string innermost(const Error& e) {
    const Error* at = &e;
    while (at->cause() != nullptr) at = at->cause();
    std::string text = at->message();
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    constexpr std::size_t kMaxReason = 200;
    if (text.size() > kMaxReason) {
        text.resize(kMaxReason);
        // Not inside a UTF-8 sequence.
        while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
        if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
    }
    return text;
}

// At most one database check of each kind is in flight: while the file is
// locked a read can wait out the storage's 5 s busy time-out, and checks
// arriving then wait for that same one instead of piling up threads.
// Thread-safe.
class Probe {
public:
    explicit Probe(std::function<Status()> op) : op_(std::move(op)) {}
    ~Probe() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !running_; });
        lk.unlock();
        if (thread_.joinable()) thread_.join();
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    // "ok", "error" (why: the failure) or "timeout" (no answer within limit).
    std::string_view check(std::chrono::milliseconds limit, std::string* why) {
        std::unique_lock lk(mu_);
        if (!running_) {
            // The earlier check has ended; its thread only has to be reaped.
            if (thread_.joinable()) thread_.join();
            running_ = true;
            ++startedProbes_;
            thread_ = std::thread([this] {
                Status st = op_();
                std::lock_guard g(mu_);
                running_ = false;
                finishedProbes_ = startedProbes_;
                lastOk_ = st.has_value();
                lastError_ = st ? std::string() : innermost(st.error());
                cv_.notify_all();
            });
        }
        const std::uint64_t wanted = startedProbes_;
        if (!cv_.wait_for(lk, limit, [&] { return finishedProbes_ >= wanted; })) return "timeout";
        if (!lastOk_ && why != nullptr) *why = lastError_;
        return lastOk_ ? "ok" : "error";
    }

private:
    const std::function<Status()> op_;
    std::mutex mu_;                     // guards everything below
    std::condition_variable cv_;        // signalled when a check ends
    bool running_ = false;              // a check is in flight
    std::uint64_t startedProbes_ = 0;   // checks started so far
    std::uint64_t finishedProbes_ = 0;  // the newest check that has ended
    bool lastOk_ = false;               // outcome of that check
    std::string lastError_;             // its failure, when it failed
    std::thread thread_;                // the current or last check
};

}  // namespace

// The read of every check, and the write tried only while writes fail, so
// that the answer turns healthy again once they go through.
class HealthProbe {
public:
    explicit HealthProbe(db::Database& database)
        :  // Any read of a table needs the file's shared lock.
          read_([&database]() -> Status {
              auto r = database.GetTotalProcessed(0);
              if (!r) return std::unexpected(std::move(r.error()));
              return {};
          }),
          write_([&database] { return database.probeWrite(); }) {}

    Probe read_;
    Probe write_;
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

// The text as a JSON string, with <, > and & escaped as well.
std::string jsonText(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || c == '<' || c == '>' || c == '&') {
            out += fmt::format("\\u{:04x}", u);
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace

void Handler::healthHandler(const http::Request&, http::Response& w) {
    std::string reason;
    std::string readWhy;
    std::string_view database = health_->read_.check(options_.healthDatabaseLimit, &readWhy);
    if (database == "error") {
        reason = "database cannot be read: " + readWhy;
    } else if (database == "timeout") {
        reason = "database did not answer a read in time";
    } else if (auto failed = db_.writeFailure()) {
        // Tried again here, so that the answer follows the storage back.
        std::string writeWhy;
        const std::string_view wrote = health_->write_.check(options_.healthDatabaseLimit, &writeWhy);
        if (wrote != "ok") {
            database = "unwritable";
            reason = "database cannot be written: " + (wrote == "error" ? writeWhy : innermost(*failed));
        }
    }

    std::string_view worker = "ok";
    std::string lastCycle = "null";
    if (options_.workerCycles) {
        WorkerCycles c = options_.workerCycles();
        if (c.lastCycle) lastCycle = "\"" + rfc3339(*c.lastCycle) + "\"";
        // Counted on the steady clock, which a step of the wall clock does
        // not move; from the start until the first cycle has finished.
        auto since = c.lastCycleSteady ? c.lastCycleSteady : c.startedSteady;
        if (!since || std::chrono::steady_clock::now() - *since > kHealthStalledPeriods * c.period) {
            worker = "stalled";
            if (reason.empty()) reason = "worker stalled: no cycle finished for three periods";
        }
    }

    const bool ok = database == "ok" && worker == "ok";
    w.status = ok ? 200 : 503;
    w.headers.set("Content-Type", "application/json");
    w.headers.set("Cache-Control", "no-store");
    w.body = fmt::format(R"({{"status":"{}","database":"{}","worker":"{}","last_cycle":{}{}}})", ok ? "ok" : "fail",
                         database, worker, lastCycle, ok ? std::string() : ",\"reason\":" + jsonText(reason)) +
             "\n";
}

}  // namespace quillet::web
