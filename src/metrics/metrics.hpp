// The process's metrics: counters, gauges and histograms updated with
// relaxed atomics (no lock, no allocation on the hot path), and their
// exposition in the Prometheus text format (version 0.0.4).
//
// Every label set is fixed when the process starts, so an update is an
// array index plus one atomic add; lookups by label text scan a short,
// constant table. The catalogue is process-wide (process()), like the log.
//
// Thread safety: every operation may be called from any thread at once.
#pragma once

#include "common/error.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::metrics {

class Counter {
public:
    void inc(std::uint64_t n = 1) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t value() const noexcept { return v_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> v_{0};
};

class Gauge {
public:
    void add(std::int64_t n) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
    void set(std::int64_t n) noexcept { v_.store(n, std::memory_order_relaxed); }
    std::int64_t value() const noexcept { return v_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::int64_t> v_{0};
};

// Durations in fixed buckets (upper bounds in seconds, ascending) plus +Inf.
class Histogram {
public:
    explicit Histogram(std::span<const double> upperBoundsSeconds);
    void observe(std::chrono::nanoseconds d) noexcept;

    struct Snapshot {
        std::vector<double> bounds;           // without +Inf
        std::vector<std::uint64_t> cumulative; // one per bound, then +Inf
        double sumSeconds = 0;
    };
    // count is cumulative.back(), so _count always equals the +Inf bucket.
    Snapshot snapshot() const;

private:
    std::vector<double> bounds_;
    std::vector<std::int64_t> boundsNs_;  // the same bounds, for the compare
    std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;  // bounds_.size() + 1
    std::atomic<std::uint64_t> sumNs_{0};
};

// Bucket bounds in seconds.
inline constexpr std::array<double, 12> kRequestBuckets{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                        0.05,   0.1,   0.25,   0.5,   1,    5};
inline constexpr std::array<double, 11> kModelBuckets{0.1, 0.25, 0.5, 1, 2, 3, 5, 8, 13, 20, 30};
inline constexpr std::array<double, 10> kCycleBuckets{0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5, 30, 120};

// The seven category labels; any other folder name counts as "unlisted".
inline constexpr std::array<std::string_view, 8> kFolders{
    "Important", "eCommerce", "Notifications", "Finance", "Social", "Spam", "Other", "unlisted"};

// What became of one message the worker handled.
enum class MessageOutcome : std::size_t {
    Moved,           // filed into its folder and recorded
    TestMode,        // classified and recorded, not moved
    ClassifyFailed,  // the classifier gave no label
    MoveFailed,      // the move was refused
    Count_
};
inline constexpr std::array<std::string_view, 4> kMessageOutcomes{"moved", "test_mode", "classify_failed",
                                                                  "move_failed"};

enum class ModelFailure : std::size_t { Timeout, Transport, Status, Answer, Count_ };
inline constexpr std::array<std::string_view, 4> kModelFailures{"timeout", "transport", "status", "answer"};

// Where an IMAP session of a mailbox run failed.
enum class IMAPFailure : std::size_t { Connect, Folders, Fetch, Move, Count_ };
inline constexpr std::array<std::string_view, 4> kIMAPFailures{"connect", "folders", "fetch", "move"};

// The kinds a mailbox run's failures are counted by (their stored names,
// kindName, are the labels).
inline constexpr std::array<ErrorKind, 12> kRunErrorKinds{
    ErrorKind::LoginRefused,     ErrorKind::Unreachable,      ErrorKind::Certificate,
    ErrorKind::AnswerRefused,    ErrorKind::MessageGone,      ErrorKind::PasswordUnreadable,
    ErrorKind::ModelKeyRefused,  ErrorKind::ModelRateLimited, ErrorKind::ModelUnavailable,
    ErrorKind::ModelAnswerUnusable, ErrorKind::Storage,       ErrorKind::Unknown};

enum class MailboxState : std::size_t { Idle, Running, Waiting, Count_ };
inline constexpr std::array<std::string_view, 3> kMailboxStates{"idle", "running", "waiting"};

// Which limit refused a request.
enum class RateLimit : std::size_t { CodeMail, WrongCode, Other, Count_ };
inline constexpr std::array<std::string_view, 3> kRateLimits{"code_mail", "wrong_code", "other"};

// Why a login code could not be handed to the SMTP server: nothing answered
// (or the connection broke or timed out), the server or its TLS refused a
// step of the dialogue, or the code could not be stored.
enum class CodeMailFailure : std::size_t { Unreachable, Rejected, Storage, Count_ };
inline constexpr std::array<std::string_view, 3> kCodeMailFailures{"unreachable", "rejected", "storage"};

// The routes of the web interface (keep in step with web's route table);
// every other path counts as "other".
inline constexpr std::array<std::string_view, 23> kRoutes{
    "/static/",        "/",           "/login",      "/verify",       "/resend-otp",         "/dashboard",
    "/settings",       "/logout",     "/toggle-test-mode", "/test-connection", "/process-now", "/activity",
    "/activity/move",  "/rules",      "/rules/delete", "/apply-test-results", "/status",     "/healthz",
    "/verify/status",  "/retry-failed",   "/rules/edit", "/rules/restore", "other"};
// Statuses 100-599 have a slot each.
inline constexpr int kMinStatus = 100;
inline constexpr int kMaxStatus = 599;

template <class E, std::size_t N>
constexpr std::size_t at(E e) {
    static_assert(static_cast<std::size_t>(E::Count_) == N);
    return static_cast<std::size_t>(e);
}

// Every metric of the process.
class Metrics {
public:
    Metrics();

    // The worker, for each message it handled (folder = the label used).
    void messageProcessed(std::string_view folder, MessageOutcome outcome) noexcept;
    void modelCall(std::chrono::nanoseconds took) noexcept { modelDuration_.observe(took); }
    void modelFailure(ModelFailure kind) noexcept { modelFailures_[at<ModelFailure, 4>(kind)].inc(); }
    void imapSession() noexcept { imapSessions_.inc(); }
    void imapFailure(IMAPFailure kind) noexcept { imapFailures_[at<IMAPFailure, 4>(kind)].inc(); }
    // A failure a mailbox run noted (a message's or the run's own), by kind;
    // a kind not in kRunErrorKinds counts as unknown.
    void runError(ErrorKind kind) noexcept { runErrors_[runErrorIndex(kind)].inc(); }
    std::uint64_t runErrors(ErrorKind kind) const noexcept { return runErrors_[runErrorIndex(kind)].value(); }
    void cycle(std::chrono::nanoseconds took) noexcept { cycleDuration_.observe(took); }
    // Running and Waiting are counted by the worker; Idle is the auto-start
    // mailboxes of the last cycle that are in neither.
    Gauge& mailboxes(MailboxState s) noexcept { return mailboxes_[at<MailboxState, 3>(s)]; }
    void autoStartMailboxes(std::int64_t n) noexcept { autoStart_.set(n); }
    // route: the path of a routed request ("/static/..." counts as "/static/").
    void httpRequest(std::string_view route, int status, std::chrono::nanoseconds took) noexcept;
    void loginCodeSent() noexcept { codesSent_.inc(); }
    void loginCodeRefused() noexcept { codesRefused_.inc(); }
    void loginCodeMailFailed(CodeMailFailure why) noexcept { codeMailFailures_[at<CodeMailFailure, 3>(why)].inc(); }
    void rateLimitRefused(RateLimit which) noexcept { rateLimited_[at<RateLimit, 3>(which)].inc(); }

    // The whole exposition, one scrape.
    std::string exposition() const;

    // Test access to single values.
    std::uint64_t messages(std::string_view folder, MessageOutcome outcome) const noexcept;
    std::uint64_t httpRequests(std::string_view route, int status) const noexcept;
    std::uint64_t modelFailures(ModelFailure kind) const noexcept {
        return modelFailures_[at<ModelFailure, 4>(kind)].value();
    }
    std::uint64_t loginCodesSent() const noexcept { return codesSent_.value(); }
    std::uint64_t loginCodesRefused() const noexcept { return codesRefused_.value(); }
    std::uint64_t loginCodeMailFailures(CodeMailFailure why) const noexcept {
        return codeMailFailures_[at<CodeMailFailure, 3>(why)].value();
    }
    std::uint64_t rateLimitRefusals(RateLimit which) const noexcept {
        return rateLimited_[at<RateLimit, 3>(which)].value();
    }

private:
    static std::size_t folderIndex(std::string_view folder) noexcept;
    static std::size_t runErrorIndex(ErrorKind kind) noexcept {
        for (std::size_t i = 0; i < kRunErrorKinds.size(); ++i) {
            if (kRunErrorKinds[i] == kind) return i;
        }
        return kRunErrorKinds.size() - 1;  // Unknown
    }
    static std::size_t routeIndex(std::string_view path) noexcept;

    std::array<Counter, kFolders.size() * kMessageOutcomes.size()> messages_;
    Histogram modelDuration_;
    std::array<Counter, kModelFailures.size()> modelFailures_;
    Counter imapSessions_;
    std::array<Counter, kIMAPFailures.size()> imapFailures_;
    std::array<Counter, kRunErrorKinds.size()> runErrors_;
    Histogram cycleDuration_;
    std::array<Gauge, kMailboxStates.size()> mailboxes_;  // Idle unused: computed
    Gauge autoStart_;
    // Route x status; statuses outside 100-599 go to slot 0.
    std::unique_ptr<Counter[]> httpRequests_;
    std::vector<std::unique_ptr<Histogram>> httpDuration_;  // one per route
    Counter codesSent_;
    Counter codesRefused_;
    std::array<Counter, kCodeMailFailures.size()> codeMailFailures_;
    std::array<Counter, kRateLimits.size()> rateLimited_;
};

// The process-wide catalogue.
Metrics& process();

}  // namespace quillet::metrics
