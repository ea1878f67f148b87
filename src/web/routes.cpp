// The handler's construction, the route table and the two middlewares.
#include <chrono>
#include <set>

#include "common/log.hpp"
#include "common/text.hpp"
#include "metrics/metrics.hpp"
#include "http/server.hpp"
#include "http/static_files.hpp"
#include "web/error_page.hpp"
#include "web/handler.hpp"
#include "worker/worker.hpp"

namespace quillet::web {

Handler::Handler(auth::AuthService& authService, db::Database& database, const config::Config& cfg,
                 ProcessNowFn processNow, TemplateMap templates, HandlerOptions options)
    : authService_(authService),
      db_(database),
      config_(cfg),
      templates_(compileTemplates(std::move(templates))),
      processNow_(std::move(processNow)),
      options_(std::move(options)),
      health_(newHealthProbe(database)) {}

Result<std::unique_ptr<Handler>> NewHandler(auth::AuthService& authService, db::Database& database,
                                            const config::Config& cfg, ProcessNowFn processNow,
                                            HandlerOptions options) {
    auto templates = parseTemplates(options.templatesDir);
    if (!templates) return wrapFail("failed to parse templates", templates.error());
    return std::make_unique<Handler>(authService, database, cfg, std::move(processNow), std::move(*templates),
                                     std::move(options));
}

Result<std::unique_ptr<Handler>> NewHandler(auth::AuthService& authService, db::Database& database,
                                            const config::Config& cfg, worker::Worker& bgWorker) {
    HandlerOptions options;
    options.workerCycles = [&bgWorker] {
        auto t = bgWorker.cycleTimes();
        return WorkerCycles{t.started, t.lastCycle, t.period, t.startedSteady, t.lastCycleSteady};
    };
    options.processUserNow = [&bgWorker](std::uint64_t userID) { return bgWorker.processUserNow(userID); };
    options.mailboxSaved = [&bgWorker](std::uint64_t userID) { bgWorker.mailboxSaved(userID); };
    options.mailboxRemoved = [&bgWorker](std::uint64_t userID) {
        // Longer than one message's classification and move take.
        if (!bgWorker.mailboxRemoved(userID, std::chrono::seconds(90))) {
            log::info("Worker [user {}]: a run of the removed mailbox is still going", userID);
        }
    };
    options.lastPause = [&bgWorker](std::uint64_t userID) -> std::optional<MailboxPause> {
        auto p = bgWorker.lastPause(userID);
        if (!p) return std::nullopt;
        // The worker counts pauses on the steady clock; the page shows wall time.
        const auto left = p->until - std::chrono::steady_clock::now();
        return MailboxPause{p->kind == worker::FailureKind::Refused,
                            std::chrono::system_clock::now() +
                                std::chrono::duration_cast<std::chrono::system_clock::duration>(left),
                            p->reason, p->cause};
    };
    options.retryFailedNow = [&bgWorker](std::uint64_t userID) { return bgWorker.retryFailedNow(userID); };
    options.sortExisting.folders = [&bgWorker](std::uint64_t userID) { return bgWorker.SortableFolders(userID); };
    options.sortExisting.prepare = [&bgWorker](std::uint64_t userID, const std::string& folder,
                                               std::optional<imap::SearchDate> since) {
        return bgWorker.PrepareSort(userID, folder, since);
    };
    options.sortExisting.start = [&bgWorker](std::uint64_t userID, std::uint64_t jobID) {
        return bgWorker.StartSort(userID, jobID);
    };
    options.sortExisting.pause = [&bgWorker](std::uint64_t userID) { return bgWorker.PauseSort(userID); };
    options.sortExisting.resume = [&bgWorker](std::uint64_t userID) { return bgWorker.ResumeSort(userID); };
    options.sortExisting.job = [&bgWorker](std::uint64_t userID) { return bgWorker.SortJobOf(userID); };
    options.passProgress = [&bgWorker](std::uint64_t userID) {
        auto p = bgWorker.passStatusOf(userID);
        return PassProgress{p.running, p.waiting, p.sorted};
    };
    return NewHandler(authService, database, cfg, [&bgWorker] { bgWorker.ProcessNow(); }, std::move(options));
}

std::optional<std::uint64_t> Handler::sessionCheckInMemory(const http::Request& r) const {
    auto value = r.cookie(auth::kSessionCookieName);
    // No cookie, an empty one (a sign-out's) or one that does not verify:
    // no session, and nothing to look up.
    if (!value || value->empty()) return 0;
    auto values = sessions().decode(*value);
    if (!values) return 0;
    auto email = values->find("user_email");
    const std::string* e = email == values->end() ? nullptr : std::get_if<std::string>(&email->second);
    if (e == nullptr || !values->contains("generation")) return 0;
    auto key = db_.keptUserKey(*e);
    if (!key) return std::nullopt;
    return key->ID;
}

void Handler::RegisterRoutes(http::Router& router) {
    auto bind = [this](void (Handler::*m)(const http::Request&, http::Response&)) {
        return [this, m](const http::Request& r, http::Response& w) { (this->*m)(r, w); };
    };
    // Static files and the GET forms of the sign-in pages only read local
    // files and cookies: they answer on the I/O threads, unless the request
    // carries a session cookie whose check would read the user's session
    // generation from the database (on SQLite it is kept in memory once
    // read). The dashboard answers there too while everything it shows is
    // kept. Everything else that touches the database, bcrypt or a mail
    // server runs on the pool.
    const http::NonBlocking quick = [this](const http::Request& r) { return sessionCheckInMemory(r).has_value(); };
    const http::NonBlocking keptDashboard = [this](const http::Request& r) {
        auto session = sessionCheckInMemory(r);
        return session && (*session == 0 || db_.dashboardViewKept(*session));
    };
    // A new path also needs its label in metrics::kRoutes (else "other").
    router.handlePrefix("/static/", {}, http::staticFileHandler(options_.staticDir, "/static/"), quick);
    router.handle("/", {"GET"}, bind(&Handler::LoginHandler), quick);
    router.handle("/login", {"GET"}, bind(&Handler::LoginHandler), quick);
    router.handle("/login", {"POST"}, bind(&Handler::LoginHandler));
    router.handle("/verify", {"GET"}, bind(&Handler::VerifyHandler), quick);
    router.handle("/verify", {"POST"}, bind(&Handler::VerifyHandler));
    router.handle("/resend-otp", {"POST"}, bind(&Handler::ResendOTPHandler));
    // Reads the auth service's memory only.
    router.handle("/verify/status", {"GET"}, bind(&Handler::codeMailStatusHandler), quick);
    router.handle("/dashboard", {"GET"}, bind(&Handler::DashboardHandler), keptDashboard);
    router.handle("/settings", {"GET", "POST"}, bind(&Handler::SettingsHandler));
    // POST is the sign-out button of the page that GET shows to a link
    // from another site.
    router.handle("/logout", {"GET", "POST"}, bind(&Handler::LogoutHandler));
    router.handle("/toggle-test-mode", {"POST"}, bind(&Handler::ToggleTestModeHandler));
    router.handle("/test-connection", {"POST"}, bind(&Handler::TestConnectionHandler));
    router.handle("/process-now", {"POST"}, bind(&Handler::ProcessNowHandler));
    router.handle("/activity", {"GET"}, bind(&Handler::activityHandler));
    router.handle("/activity/move", {"POST"}, bind(&Handler::moveMessageHandler));
    router.handle("/rules", {"GET", "POST"}, bind(&Handler::rulesHandler));
    router.handle("/rules/edit", {"POST"}, bind(&Handler::editRuleHandler));
    router.handle("/rules/delete", {"POST"}, bind(&Handler::deleteRuleHandler));
    router.handle("/rules/restore", {"POST"}, bind(&Handler::restoreRuleHandler));
    router.handle("/apply-test-results", {"POST"}, bind(&Handler::applyTestResultsHandler));
    router.handle("/retry-failed", {"POST"}, bind(&Handler::retryFailedHandler));
    router.handle("/sort-existing", {"GET"}, bind(&Handler::SortExistingHandler));
    router.handle("/sort-existing/status", {"GET"}, bind(&Handler::SortExistingHandler));
    for (const char* path : {"/sort-existing/count", "/sort-existing/start", "/sort-existing/pause",
                             "/sort-existing/resume"}) {
        router.handle(path, {"POST"}, bind(&Handler::SortExistingHandler));
    }
    router.handle("/status", {"GET"}, bind(&Handler::statusHandler));
    router.handle("/healthz", {"GET"}, bind(&Handler::healthHandler));
    router.handle("/export.csv", {"GET"}, bind(&Handler::exportHandler));
    router.handle("/export.json", {"GET"}, bind(&Handler::exportHandler));
    router.handle("/settings/disconnect", {"GET", "POST"}, bind(&Handler::disconnectHandler));
    router.handle("/account/delete", {"GET", "POST"}, bind(&Handler::deleteAccountHandler));
}

void storageUnavailable(http::Response& w) {
    errorPage(w, 503, "The service cannot read its database right now. Please try again in a moment.");
    w.headers.set("Retry-After", "5");
    w.headers.set("Cache-Control", "no-store");
}

std::size_t Handler::requestBodyLimit(const http::Request& r) const {
    // Whoever sends them, the sign-in forms are small.
    if (r.path == "/" || r.path == "/login" || r.path == "/verify" || r.path == "/resend-otp") return kPublicBodyLimit;
    // A cookie that verifies was made by us for someone who signed in: a
    // check of its signature and age, no storage.
    auto value = r.cookie(auth::kSessionCookieName);
    if (value && !value->empty() && sessions().decode(*value)) return http::kFormBodyLimit;
    return kPublicBodyLimit;
}

http::Handler loggingMiddleware(http::Handler next) {
    return [next = std::move(next)](const http::Request& r, http::Response& w) {
        auto start = std::chrono::steady_clock::now();
        next(r, w);
        auto elapsed = std::chrono::steady_clock::now() - start;
        metrics::process().httpRequest(r.path, w.status, elapsed);
        log::info("{} {} {}", r.method, r.path,
                  formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
    };
}

http::Middleware authMiddleware(auth::AuthService& authService) {
    auto protectedPaths = std::make_shared<const std::set<std::string, std::less<>>>(std::set<std::string, std::less<>>{
        "/dashboard", "/settings", "/logout", "/toggle-test-mode", "/test-connection", "/process-now", "/activity",
        "/activity/move", "/rules", "/rules/delete", "/apply-test-results", "/status", "/retry-failed",
        "/rules/edit", "/rules/restore", "/export.csv", "/export.json", "/settings/disconnect", "/account/delete",
        "/sort-existing", "/sort-existing/status", "/sort-existing/count", "/sort-existing/start",
        "/sort-existing/pause", "/sort-existing/resume"});
    return [&authService, protectedPaths](http::Handler next) -> http::Handler {
        return [&authService, protectedPaths, next = std::move(next)](const http::Request& r, http::Response& w) {
            if (protectedPaths->contains(r.path)) {
                // A signed-in page is that person's alone: no cache may keep it.
                w.headers.set("Cache-Control", "no-store");
                if (!authService.GetSessionManager().IsLoggedIn(r)) {
                    // A session that could not be checked is no sign-out: the
                    // browser keeps its cookie and tries again.
                    if (authService.GetSessionManager().checkUnavailable(r)) {
                        storageUnavailable(w);
                        return;
                    }
                    w.redirect("/login");
                    return;
                }
            }
            next(r, w);
        };
    };
}

}  // namespace quillet::web
