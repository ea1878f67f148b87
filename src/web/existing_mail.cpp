// "Sort my existing mail": the user picks INBOX (all of it, or since a
// day) or another folder, sees how many messages a UID SEARCH finds, and
// starts the sort; its progress, pause and resume. The work is the
// worker's (worker/existing_mail.hpp); every path here acts on the
// signed-in user's own job only.
#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "web/error_page.hpp"
#include "web/handler.hpp"
#include "web/render.hpp"

namespace quillet::web {
namespace mustache = kainjow::mustache;

namespace {

// "YYYY-MM-DD" as a date input sends it; nullopt for anything else.
std::optional<imap::SearchDate> dayOf(std::string_view s) {
    // The length and dashes are checked first, so the fixed offsets below stay inside the string.
    // "2024-2-9" has 8 characters and is refused here.
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
    auto num = [&](std::size_t at, std::size_t n, int& out) {
        // The parse must use up the whole field: in "2024-1x-05" it stops at the x, so the month
        // is refused. A minus sign does parse, as in a month of "-1", and the range check below
        // turns that away.
        auto [end, ec] = std::from_chars(s.data() + at, s.data() + at + n, out);
        return ec == std::errc() && end == s.data() + at + n;
    };
    imap::SearchDate d;
    if (!num(0, 4, d.year) || !num(5, 2, d.month) || !num(8, 2, d.day)) return std::nullopt;
    if (d.year < 1970 || d.year > 9999 || d.month < 1 || d.month > 12 || d.day < 1) return std::nullopt;
    // February stands at 29 here, and the leap test takes the 29th away in common years: 2000
    // divides by 400 and keeps it, 2100 divides by 100 only and does not. The month is already
    // known to be 1 to 12, so the index is in range.
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (d.year % 4 == 0 && d.year % 100 != 0) || d.year % 400 == 0;
    if (d.day > kDays[d.month - 1] || (d.month == 2 && d.day == 29 && !leap)) return std::nullopt;
    return d;
}

std::string messages(std::int64_t n) { return n == 1 ? std::string("1 message") : fmt::format("{} messages", n); }

std::string scopeText(const db::SortJob& j) {
    return j.Since.empty() ? fmt::format("all of {}", j.Folder) : fmt::format("{} since {}", j.Folder, j.Since);
}

// The job's state in one line, the same on the page, the card and in /status.
std::string lineOf(const db::SortJob& j) {
    // Starts with its own comma so that it can follow a count directly: 2 skipped messages add ",
    // 2 no longer there", none add nothing.
    const std::string gone = j.Skipped > 0 ? fmt::format(", {} no longer there", j.Skipped) : std::string();
    switch (j.State) {
    case db::SortJobState::Counted:
        return fmt::format("{} will be sorted ({}). Not started yet.", messages(j.Total), scopeText(j));
    case db::SortJobState::Running:
        return fmt::format("Sorting {}: {} of {} done ({} sorted{}).", scopeText(j), j.Done, j.Total, j.Sorted, gone);
    case db::SortJobState::Paused:
        return fmt::format("Paused: {} of {} done ({} sorted{}) in {}.", j.Done, j.Total, j.Sorted, gone, scopeText(j));
    case db::SortJobState::Done:
        return fmt::format("Finished: {} sorted of {} in {}{}.", j.Sorted, messages(j.Total), scopeText(j), gone);
    case db::SortJobState::Failed:
        return fmt::format("Stopped after {} of {} ({} sorted). {}", j.Done, j.Total, j.Sorted, j.Message);
    }
    // Reached only for a state that matches no case, which then gives an empty line.
    return {};
}

// The query value only selects one of these sentences and is not itself returned; an unknown or
// missing notice gives an empty text.
std::string_view noticeText(std::string_view notice) {
    if (notice == "started") return "Sorting your existing mail now.";
    if (notice == "paused") return "The sort is paused; it goes on from where it stopped when you resume it.";
    if (notice == "resumed") return "The sort goes on.";
    return {};
}

}  // namespace

// Gives the template one job as texts and flags. The same set serves a count waiting for
// confirmation and a job already started, so the state flags tell the template which parts apply.
mustache::data detail::sortJobData(const db::SortJob& j) {
    mustache::data d;
    d.set("JobID", std::to_string(j.ID));
    d.set("Folder", j.Folder);
    d.set("Line", lineOf(j));
    d.set("State", std::string(db::sortJobStateName(j.State)));
    d.set("Done", std::to_string(j.Done));
    d.set("Total", std::to_string(j.Total));
    d.set("CountText", fmt::format("{} will be sorted", messages(j.Total)));
    d.set("Scope", scopeText(j));
    d.set("HasMessages", flag(j.Total > 0));
    d.set("Counted", flag(j.State == db::SortJobState::Counted));
    d.set("Running", flag(j.State == db::SortJobState::Running));
    d.set("Paused", flag(j.State == db::SortJobState::Paused));
    // Covers both ways a job ends: a failed job has Over and Failed set, a finished one only Over.
    d.set("Over", flag(j.State == db::SortJobState::Done || j.State == db::SortJobState::Failed));
    d.set("Failed", flag(j.State == db::SortJobState::Failed));
    return d;
}

// Serves all the sort paths. Status answers with JSON; start, pause and resume act and then
// redirect or show an error page; count and any other path go on to render the sort page.
void Handler::SortExistingHandler(const http::Request& r, http::Response& w) {
    auto user = signedInUser(r, w, /*endStaleSession=*/false);
    if (!user) return;
    const SortExistingFns& fns = options_.sortExisting;
    // All five functions are required before any path is looked at, so the calls below need no
    // check of their own.
    if (!fns.prepare || !fns.start || !fns.pause || !fns.resume || !fns.folders) {
        errorPage(w, 404, "Sorting existing mail is not offered here");
        return;
    }
    const std::string_view path = r.path;
    // What a refusal or a failure says to the person: a refusal in its own
    // words, anything else without its detail (which goes to the log).
    auto words = [&](const Error& e) -> std::string {
        if (e.is(ErrorKind::Invalid)) return e.message();
        log::info("Sort [user {}]: {}", user->ID, e.message());
        if (e.is(ErrorKind::Storage)) return "The database cannot be used right now. Please try again in a moment.";
        return failureText(reasonOf(e), e.message());
    };

    if (path == "/sort-existing/status") {
        auto job = db_.GetSortJob(user->ID);
        if (!job) {
            storageUnavailable(w);
            return;
        }
        // There are two layers here: job is the outcome of the read, *job the row that may be
        // absent. A user without a job gets the state "none", zeros and an empty line, not an
        // error.
        nlohmann::json out = {{"state", *job ? std::string(db::sortJobStateName((*job)->State)) : std::string("none")},
                              {"done", *job ? (*job)->Done : 0},
                              {"total", *job ? (*job)->Total : 0},
                              {"line", *job ? lineOf(**job) : std::string()}};
        w.headers.set("Content-Type", "application/json");
        // The answer changes while the job runs, so a cached copy would show old progress.
        w.headers.set("Cache-Control", "no-store");
        // Non-ASCII characters are escaped, and invalid UTF-8 in a folder name or message is
        // replaced; the default error handler would throw on it.
        w.body = out.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + "\n";
        return;
    }
    if (path == "/sort-existing/start" || path == "/sort-existing/pause" || path == "/sort-existing/resume") {
        Status st;
        std::string notice;
        if (path == "/sort-existing/start") {
            // Stays 0 when the field is empty, does not start with a digit or is too large,
            // because from_chars then leaves it alone. Trailing characters are ignored: "12x"
            // gives 12.
            std::uint64_t jobID = 0;
            const std::string id = r.formValue("job_id");
            (void)std::from_chars(id.data(), id.data() + id.size(), jobID);
            st = fns.start(user->ID, jobID);
            notice = "started";
        } else if (path == "/sort-existing/pause") {
            st = fns.pause(user->ID);
            notice = "paused";
        } else {
            st = fns.resume(user->ID);
            notice = "resumed";
        }
        if (!st) {
            // A refusal becomes 409 with its own words, any other failure 503; words() also logs
            // the detail of the latter.
            errorPage(w, st.error().is(ErrorKind::Invalid) ? 409 : 503, words(st.error()));
            return;
        }
        // Back where the button was: the dashboard's card or this page.
        w.redirect(r.formValue("back") == "dashboard" ? "/dashboard" : "/sort-existing?notice=" + notice);
        return;
    }

    TemplateData base = NewTemplateData(r);
    base.CurrentPage = "sort";
    mustache::data d;
    // Filled only by a successful count. While it is empty, the block further down builds the
    // page, so a refused count shows the form again with its error.
    std::optional<db::SortJob> job;
    if (path == "/sort-existing/count") {
        const std::string folder = r.formValue("folder");
        std::optional<imap::SearchDate> since;
        if (r.formValue("scope") == "since") {
            since = dayOf(r.formValue("since"));
            if (!since) base.Error = "Enter the day to sort from (year, month and day).";
        }
        // With both fields wrong, this message replaces the one about the day. Either one keeps
        // prepare from being called.
        if (folder.empty()) base.Error = "Choose the folder to sort.";
        if (base.Error.empty()) {
            auto prepared = fns.prepare(user->ID, folder, since);
            if (!prepared) {
                base.Error = words(prepared.error());
            } else {
                job = *prepared;
                // The base data comes first, since this assignment replaces the whole of d and
                // would drop a Confirm set earlier.
                d = detail::baseData(base);
                d.set("Confirm", detail::sortJobData(*job));
            }
        }
    }
    if (!job) {
        auto stored = db_.GetSortJob(user->ID);
        if (!stored) {
            storageUnavailable(w);
            return;
        }
        base.Success = std::string(noticeText(r.formValue("notice")));
        d = detail::baseData(base);
        // A job that was counted but not started is offered for confirmation again whenever the
        // page is opened; one in any other state is shown as a job.
        if (*stored) d.set((*stored)->State == db::SortJobState::Counted ? "Confirm" : "Job", detail::sortJobData(**stored));
        // Counted, finished and failed jobs are not under way, so the folder choice can appear
        // beside any of them.
        const bool underWay = *stored && ((*stored)->State == db::SortJobState::Running ||
                                          (*stored)->State == db::SortJobState::Paused);
        if (!underWay) {
            // The choice needs the mailbox's folders: only while no job is under way.
            auto folders = fns.folders(user->ID);
            // A failed folder listing costs only the choice: the rest of the page is still
            // rendered, with the reason in its place.
            if (!folders) {
                d.set("FoldersError", words(folders.error()));
            } else {
                mustache::data list{mustache::data::type::list};
                const std::string chosen = r.formValue("folder");
                for (const auto& f : *folders) {
                    mustache::data item;
                    item.set("Name", f);
                    // The folder sent with the form stays selected, so after a mistyped day
                    // "Archive" is still chosen. Without one, INBOX is preselected.
                    item.set("Selected", detail::flag(f == chosen || (chosen.empty() && f == "INBOX")));
                    list.push_back(item);
                }
                d.set("Folders", list);
                d.set("Choose", detail::flag(true));
            }
        }
    }
    // By now d holds the base data on either way here, from the successful count or from the block
    // above.
    detail::render(templates_, w, "sort", std::move(d));
}

}  // namespace quillet::web
