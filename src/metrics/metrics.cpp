/*
 * Keeps the process's counters and histograms in fixed tables and writes them out as Prometheus
 * text. Events arrive as names or enum values, are turned into a table index and add to one cell,
 * while exposition walks the same tables to print the cells with their labels. The two sides must
 * therefore use the same index arithmetic. Folders and routes outside the known lists fall into a
 * catch-all entry, which keeps the number of series bounded whatever a caller passes.
 */
#include "metrics/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

namespace quillet::metrics {

namespace {

constexpr std::size_t kStatusSlots = kMaxStatus - kMinStatus + 2;  // slot 0: out of range

// Valid codes start at slot 1, so kMinStatus gives 1 and kMaxStatus gives kStatusSlots - 1, the
// last slot of a route's row.
std::size_t statusSlot(int status) {
    if (status < kMinStatus || status > kMaxStatus) return 0;
    return static_cast<std::size_t>(status - kMinStatus + 1);
}

// A float as the text format writes it: shortest form that reads back.
std::string number(double v) {
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    return fmt::format("{}", v);
}

// Label values here are our own constants, but escape as the format says.
std::string labelValue(std::string_view v) {
    std::string out;
    for (char c : v) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// labels comes without braces so that le can be joined to it inside one pair. The lines come from
// one snapshot, and _count repeats the +Inf bucket's number, so the two agree even while observe
// runs on other threads.
void histogramLines(std::string& out, std::string_view name, std::string_view labels, const Histogram& h) {
    Histogram::Snapshot s = h.snapshot();
    std::string sep = labels.empty() ? "" : ",";
    for (std::size_t i = 0; i < s.bounds.size(); ++i) {
        fmt::format_to(std::back_inserter(out), "{}_bucket{{{}{}le=\"{}\"}} {}\n", name, labels, sep,
                       number(s.bounds[i]), s.cumulative[i]);
    }
    fmt::format_to(std::back_inserter(out), "{}_bucket{{{}{}le=\"+Inf\"}} {}\n", name, labels, sep,
                   s.cumulative.back());
    std::string braces = labels.empty() ? "" : fmt::format("{{{}}}", labels);
    fmt::format_to(std::back_inserter(out), "{}_sum{} {}\n{}_count{} {}\n", name, braces, number(s.sumSeconds), name,
                   braces, s.cumulative.back());
}

}  // namespace

// buckets_ takes its size from bounds_, so bounds_ has to be declared first. The extra bucket
// catches durations above the last bound.
Histogram::Histogram(std::span<const double> upperBoundsSeconds)
    : bounds_(upperBoundsSeconds.begin(), upperBoundsSeconds.end()),
      buckets_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1)) {
    // Nanosecond copies let observe compare integers: 0.25 becomes 250000000. Rounding keeps a
    // product just under a whole number from losing a nanosecond.
    for (double b : bounds_) boundsNs_.push_back(static_cast<std::int64_t>(std::llround(b * 1e9)));
}

// Finds the first bound not below the duration, so a value equal to a bound counts in that bucket,
// as le asks: with bounds of 1 s and 5 s, 1 s goes to bucket 0, 3 s to bucket 1 and 6 s to bucket
// 2. A negative duration counts as 0, since the cast to unsigned would add a huge number to the
// sum.
void Histogram::observe(std::chrono::nanoseconds d) noexcept {
    const std::int64_t ns = d.count() < 0 ? 0 : d.count();
    std::size_t i = 0;
    while (i < boundsNs_.size() && ns > boundsNs_[i]) ++i;
    buckets_[i].fetch_add(1, std::memory_order_relaxed);
    sumNs_.fetch_add(static_cast<std::uint64_t>(ns), std::memory_order_relaxed);
}

// Buckets hold separate counts and are added up here: 2, 3, 1 become 2, 5, 6. The loads are made
// one by one without a lock, so an observation made meanwhile may be in the sum but not in the
// counts, or the reverse.
Histogram::Snapshot Histogram::snapshot() const {
    Snapshot s;
    s.bounds = bounds_;
    std::uint64_t running = 0;
    for (std::size_t i = 0; i <= bounds_.size(); ++i) {
        running += buckets_[i].load(std::memory_order_relaxed);
        s.cumulative.push_back(running);
    }
    s.sumSeconds = static_cast<double>(sumNs_.load(std::memory_order_relaxed)) / 1e9;
    return s;
}

Metrics::Metrics()
    : modelDuration_(kModelBuckets),
      cycleDuration_(kCycleBuckets),
      httpRequests_(std::make_unique<Counter[]>(kRoutes.size() * kStatusSlots)) {
    // Each histogram sits behind a pointer because its atomics make it impossible to move, which a
    // vector of the objects themselves would need in order to grow.
    httpDuration_.reserve(kRoutes.size());
    for (std::size_t i = 0; i < kRoutes.size(); ++i) httpDuration_.push_back(std::make_unique<Histogram>(kRequestBuckets));
}

// The last entry is the catch-all: the loop stops before it, and a name that matches nothing gets
// its index.
std::size_t Metrics::folderIndex(std::string_view folder) noexcept {
    for (std::size_t i = 0; i + 1 < kFolders.size(); ++i) {
        if (kFolders[i] == folder) return i;
    }
    return kFolders.size() - 1;
}

std::size_t Metrics::routeIndex(std::string_view path) noexcept {
    // Index 0 stands for the whole /static/ prefix, so the exact comparison starts at 1; the last
    // entry again takes what is left.
    if (path.starts_with("/static/")) return 0;
    for (std::size_t i = 1; i + 1 < kRoutes.size(); ++i) {
        if (kRoutes[i] == path) return i;
    }
    return kRoutes.size() - 1;
}

void Metrics::messageProcessed(std::string_view folder, MessageOutcome outcome) noexcept {
    // One row per folder, one column per outcome: with four outcomes, folder 2 and outcome 1 land
    // in cell 2 * 4 + 1 = 9.
    messages_[folderIndex(folder) * kMessageOutcomes.size() + at<MessageOutcome, 4>(outcome)].inc();
}

std::uint64_t Metrics::messages(std::string_view folder, MessageOutcome outcome) const noexcept {
    return messages_[folderIndex(folder) * kMessageOutcomes.size() + at<MessageOutcome, 4>(outcome)].value();
}

void Metrics::httpRequest(std::string_view route, int status, std::chrono::nanoseconds took) noexcept {
    std::size_t r = routeIndex(route);
    httpRequests_[r * kStatusSlots + statusSlot(status)].inc();
    httpDuration_[r]->observe(took);
}

std::uint64_t Metrics::httpRequests(std::string_view route, int status) const noexcept {
    return httpRequests_[routeIndex(route) * kStatusSlots + statusSlot(status)].value();
}

std::string Metrics::exposition() const {
    std::string out;
    out.reserve(16384);
    // The iterator holds the string's address and no position, so it stays valid while header and
    // histogramLines append to out and when out reallocates.
    auto it = std::back_inserter(out);

    header(out, "quillet_messages_processed_total", "counter", "Messages the worker handled, by folder and outcome.");
    for (std::size_t f = 0; f < kFolders.size(); ++f) {
        for (std::size_t o = 0; o < kMessageOutcomes.size(); ++o) {
            fmt::format_to(it, "quillet_messages_processed_total{{folder=\"{}\",outcome=\"{}\"}} {}\n",
                           labelValue(kFolders[f]), kMessageOutcomes[o],
                           messages_[f * kMessageOutcomes.size() + o].value());
        }
    }

    header(out, "quillet_model_call_duration_seconds", "histogram", "Time of each chat-completion request.");
    histogramLines(out, "quillet_model_call_duration_seconds", "", modelDuration_);
    header(out, "quillet_model_call_failures_total", "counter", "Chat-completion requests that failed, by kind.");
    for (std::size_t k = 0; k < kModelFailures.size(); ++k) {
        fmt::format_to(it, "quillet_model_call_failures_total{{kind=\"{}\"}} {}\n", kModelFailures[k],
                       modelFailures_[k].value());
    }

    header(out, "quillet_imap_sessions_total", "counter", "IMAP sessions the worker opened (logged in).");
    fmt::format_to(it, "quillet_imap_sessions_total {}\n", imapSessions_.value());
    header(out, "quillet_imap_failures_total", "counter", "Failed IMAP steps of mailbox runs, by kind.");
    for (std::size_t k = 0; k < kIMAPFailures.size(); ++k) {
        fmt::format_to(it, "quillet_imap_failures_total{{kind=\"{}\"}} {}\n", kIMAPFailures[k],
                       imapFailures_[k].value());
    }

    header(out, "quillet_run_errors_total", "counter", "Failures noted by mailbox runs, by kind.");
    for (std::size_t k = 0; k < kRunErrorKinds.size(); ++k) {
        fmt::format_to(it, "quillet_run_errors_total{{kind=\"{}\"}} {}\n", kindName(kRunErrorKinds[k]),
                       runErrors_[k].value());
    }

    header(out, "quillet_worker_cycle_duration_seconds", "histogram",
           "Time of each worker cycle (reading the mailboxes and starting their runs).");
    histogramLines(out, "quillet_worker_cycle_duration_seconds", "", cycleDuration_);
    header(out, "quillet_mailboxes", "gauge", "Auto-start mailboxes by state.");
    const std::int64_t running = mailboxes_[at<MailboxState, 3>(MailboxState::Running)].value();
    const std::int64_t waiting = mailboxes_[at<MailboxState, 3>(MailboxState::Waiting)].value();
    // The three gauges are read one after another, so running and waiting can briefly exceed the
    // total; idle is then shown as 0 instead of a negative number.
    const std::int64_t idle = std::max<std::int64_t>(0, autoStart_.value() - running - waiting);
    fmt::format_to(it, "quillet_mailboxes{{state=\"idle\"}} {}\n", idle);
    fmt::format_to(it, "quillet_mailboxes{{state=\"running\"}} {}\n", running);
    fmt::format_to(it, "quillet_mailboxes{{state=\"waiting\"}} {}\n", waiting);

    header(out, "quillet_http_requests_total", "counter", "Routed HTTP requests, by route and status.");
    for (std::size_t r = 0; r < kRoutes.size(); ++r) {
        for (std::size_t slot = 0; slot < kStatusSlots; ++slot) {
            std::uint64_t n = httpRequests_[r * kStatusSlots + slot].value();
            if (n == 0) continue;  // only statuses that occurred
            // Reverses statusSlot: slot 1 prints kMinStatus, hence the - 1.
            std::string status = slot == 0 ? "other" : std::to_string(kMinStatus + static_cast<int>(slot) - 1);
            fmt::format_to(it, "quillet_http_requests_total{{route=\"{}\",status=\"{}\"}} {}\n",
                           labelValue(kRoutes[r]), status, n);
        }
    }
    header(out, "quillet_http_request_duration_seconds", "histogram", "Time of each routed HTTP request, by route.");
    // Unlike the request counters, these are printed for routes without requests too, with zeros.
    for (std::size_t r = 0; r < kRoutes.size(); ++r) {
        histogramLines(out, "quillet_http_request_duration_seconds",
                       fmt::format("route=\"{}\"", labelValue(kRoutes[r])), *httpDuration_[r]);
    }

    header(out, "quillet_login_codes_sent_total", "counter", "Login codes mailed.");
    fmt::format_to(it, "quillet_login_codes_sent_total {}\n", codesSent_.value());
    header(out, "quillet_login_codes_refused_total", "counter", "Login codes entered and refused.");
    fmt::format_to(it, "quillet_login_codes_refused_total {}\n", codesRefused_.value());
    header(out, "quillet_login_code_mail_failures_total", "counter",
           "Login codes that could not be handed to the SMTP server, by reason.");
    for (std::size_t k = 0; k < kCodeMailFailures.size(); ++k) {
        fmt::format_to(it, "quillet_login_code_mail_failures_total{{reason=\"{}\"}} {}\n", kCodeMailFailures[k],
                       codeMailFailures_[k].value());
    }
    header(out, "quillet_rate_limit_refusals_total", "counter", "Requests refused by a rate limit, by limit.");
    for (std::size_t k = 0; k < kRateLimits.size(); ++k) {
        fmt::format_to(it, "quillet_rate_limit_refusals_total{{limit=\"{}\"}} {}\n", kRateLimits[k],
                       rateLimited_[k].value());
    }
    return out;
}

Metrics& process() {
    // Built at the first call; C++ guarantees a single initialization even when several threads
    // arrive at once.
    static Metrics instance;
    return instance;
}

}  // namespace quillet::metrics
