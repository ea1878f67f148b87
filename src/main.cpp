// Entry point: builds every component in a fixed order, starts the worker
// and the HTTP server, waits for SIGINT or SIGTERM and shuts down in order.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <iterator>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ai/ai.hpp"
#include "ai/classifier.hpp"
#include "auth/auth.hpp"
#include "auth/session.hpp"
#include "auth/smtp.hpp"
#include "common/log.hpp"
#include "common/memory.hpp"
#include "config/config.hpp"
#include "db/database.hpp"
#include "db/otp_store.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "metrics/listener.hpp"
#include "metrics/metrics.hpp"
#include "web/handler.hpp"
#include "worker/placeholder_classifier.hpp"
#include "worker/worker.hpp"

namespace {

using namespace quillet;

constexpr auto kShutdownDeadline = std::chrono::seconds(30);

// Self-pipe: the handler only notes what was asked and writes a byte; the
// main thread reads it. The flags, not the bytes, say what to do, so a
// stop is never lost behind a full pipe.
int signalPipe[2] = {-1, -1};
std::atomic<bool> stopAsked{false};
std::atomic<bool> reloadAsked{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void onSignal(int sig) {
    int saved = errno;
    (sig == SIGHUP ? reloadAsked : stopAsked).store(true);
    char b = 1;
    // A full pipe just means a wake-up is already pending.
    [[maybe_unused]] auto n = ::write(signalPipe[1], &b, 1);
    errno = saved;
}

// From here on SIGINT and SIGTERM no longer end the process by themselves:
// the first starts the shutdown and later ones are absorbed; SIGHUP asks for
// a reload of config.yaml.
void registerSignals() {
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) log::fatal("Failed to register signals: pipe");
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
}

// Returns once a stop is asked for; runs onReload for each reload asked
// for before that.
template <class F>
void waitForSignal(F&& onReload) {
    int flags = ::fcntl(signalPipe[0], F_GETFL);
    ::fcntl(signalPipe[0], F_SETFL, flags & ~O_NONBLOCK);
    while (!stopAsked.load()) {
        char b;
        if (::read(signalPipe[0], &b, 1) < 0 && errno == EINTR) continue;
        if (!stopAsked.load() && reloadAsked.exchange(false)) onReload();
    }
}

// logging.level: an unknown name keeps info and says so.
void applyLogLevel(const std::string& name) {
    if (name.empty()) {
        log::setLevel(log::Level::Info);
    } else if (auto level = log::parseLevel(name)) {
        log::setLevel(*level);
    } else {
        log::setLevel(log::Level::Info);
        log::warn("Warning: unknown logging.level \"{}\", using info (debug, info, warn, error)", name);
    }
}

// The keys a reload applies while the service runs; every other key is
// read once at start.
constexpr std::string_view kReloadableKeys[] = {"ai.api_key", "ai.base_url", "logging.level"};

bool isReloadable(const std::string& key) {
    return std::find(std::begin(kReloadableKeys), std::end(kReloadableKeys), key) != std::end(kReloadableKeys);
}

void warnIfNoModelKey(const config::AIConfig& ai) {
    // The vendor's service refuses every request without a key; another
    // service (ai.base_url) may not need one.
    if (ai.APIKey.empty() && ai.BaseURL.empty()) {
        log::warn("Warning: AI API key is empty (ai.api_key) and no ai.base_url is set");
        log::warn("Messages cannot be classified until ai.api_key is set in config.yaml");
    }
}

// SIGHUP (systemctl reload): reads config.yaml again and applies the
// reloadable keys; a file that cannot be read or is unsafe changes
// nothing. started holds the file's keys as they are in effect: the
// start's values, with the reloadable keys as last applied, so a key that
// waits for a restart is named at every reload until then.
void reloadConfig(const std::string& path, config::KeyValues& started, config::AIConfig& model,
                  ai::DeepSeekAPI& api) {
    config::KeyValues now;
    auto loaded = config::LoadConfig(path, now);
    if (!loaded) {
        log::error("Reload failed, the running configuration is kept: {}", loaded.error().message());
        return;
    }
    if (auto safe = config::checkConfigFileMode(path); !safe) {
        log::error("Reload refused, the running configuration is kept: {}", safe.error().message());
        return;
    }
    const config::Config& cfg = *loaded;
    std::vector<std::string> applied;
    for (const std::string& key : config::changedKeys(started, now)) {
        if (isReloadable(key)) {
            applied.push_back(key);
            if (auto it = now.find(key); it != now.end()) {
                started[key] = it->second;
            } else {
                started.erase(key);
            }
        } else {
            log::warn("changed in config.yaml, takes effect after a restart: {}", key);
            if (key == "server.session_secret") {
                if (auto usable = config::checkSessionSecret(cfg.Server.SessionSecret); !usable) {
                    log::warn("Warning: the next start will refuse: {}", usable.error().message());
                }
            }
        }
    }
    applyLogLevel(cfg.Logging.Level);
    if (cfg.AI.APIKey != model.APIKey || cfg.AI.BaseURL != model.BaseURL) {
        model.APIKey = cfg.AI.APIKey;
        model.BaseURL = cfg.AI.BaseURL;
        api.setKeyAndBaseURL(model.APIKey, model.BaseURL);
        warnIfNoModelKey(model);
    }
    std::string names;
    for (const auto& key : applied) names += (names.empty() ? "" : ", ") + key;
    log::info("Reloaded {}: {}", path, applied.empty() ? std::string("nothing to apply") : "applied " + names);
}

// Thousands of web connections and mailboxes need more descriptors than
// the usual soft limit of 1024; the hard limit is ours to take.
void raiseOpenFileLimit() {
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
        log::warn("Warning: cannot raise the open-file limit to {}: {}", lim.rlim_max, std::strerror(errno));
    }
}

}  // namespace

int main() {
    // A peer that closes a TLS connection must not kill the process on write.
    ::signal(SIGPIPE, SIG_IGN);
    limitMallocArenas();
    raiseOpenFileLimit();

    // The configuration: config.yaml beside the executable; nothing is
    // built from a file that cannot be read, is unsafe or holds a weak secret.
    const std::string configPath = config::GetDefaultConfigPath();
    config::KeyValues startedKeys;  // compared with the file at each reload
    auto loaded = config::LoadConfig(configPath, startedKeys);
    if (!loaded) log::fatal("Failed to load configuration: {}", loaded.error().message());
    const config::Config cfg = std::move(*loaded);
    // logging.level filters every later line; an unknown name keeps info.
    if (!cfg.Logging.Level.empty()) applyLogLevel(cfg.Logging.Level);
    // The file holds the session secret and the API key; the secret is the
    // key of every stored password.
    if (auto safe = config::checkConfigFileMode(configPath); !safe) {
        log::fatal("Refusing to start: {}", safe.error().message());
    }
    if (auto usable = config::checkSessionSecret(cfg.Server.SessionSecret); !usable) {
        log::fatal("Refusing to start: {}", usable.error().message());
    }

    // The database, closed as the very last step of the shutdown.
    // A new SQLite file is made private to the service's user; a missing
    // one of an installation that ran before stops the start.
    auto opened = db::Database::open(cfg.Database.Path, cfg.Database.URL, cfg.Server.SessionSecret,
                                     {.expectSchema = cfg.Database.ExpectSchema});
    if (!opened) log::fatal("Failed to initialize database: {}", opened.error().message());
    std::unique_ptr<db::Database> database = std::move(*opened);

    // The mailer of login codes; incomplete settings only warn.
    auth::SMTPConfig smtpConfig{cfg.SMTP.Host, cfg.SMTP.Port, cfg.SMTP.Username, cfg.SMTP.Password,
                                cfg.SMTP.Username};
    if (auto valid = smtpConfig.ValidateConfig(); !valid) {
        log::warn("Warning: SMTP configuration incomplete: {}", valid.error().message());
        log::warn("OTP emails will not be sent until SMTP is configured in config.yaml");
    }
    auto smtpSender = auth::NewSMTPSender(smtpConfig);

    // Signed-in sessions; only APP_ENV's exact value "development" drops
    // the cookie's Secure flag.
    auto sessionManager = auth::NewSessionManager(cfg.Server.SessionSecret);
    // Sessions count only while the user's generation is the one they were
    // made under: a sign-out or a deleted user ends them.
    sessionManager->setGenerations(
        {[db = database.get()](const std::string& email) -> Result<auth::SessionRow> {
             auto k = db->getUserKey(email);
             if (!k) return std::unexpected(std::move(k.error()));
             return auth::SessionRow{k->SessionGeneration, k->SessionKey, k->CreatedAt};
         },
         [db = database.get()](const std::string& email) { return db->bumpSessionGeneration(email); }});
    if (const char* env = std::getenv("APP_ENV"); env != nullptr && std::string(env) == "development") {
        sessionManager->UpdateSessionOptions(false, 604800);
    }

    // Login codes and their limits, kept in the database.
    auto otpStore = db::NewDatabaseOTPStore(*database);
    auth::AuthOptions authOptions;
    authOptions.allowedEmails = cfg.Auth.AllowedEmails;
    authOptions.codeMailIntervalSeconds = cfg.Auth.CodeMailIntervalSeconds;
    authOptions.codeMailsPerAddressHour = cfg.Auth.CodeMailsPerAddressHour;
    authOptions.codeMailsPerClientHour = cfg.Auth.CodeMailsPerClientHour;
    authOptions.wrongCodesPerClient = cfg.Auth.WrongCodesPerClient;
    // Counted where every instance on the database sees them.
    authOptions.limits = db::newDatabaseLimitStore(*database);
    // The answer to a code request must not show whether a mail went out.
    authOptions.mailInBackground = true;
    if (cfg.Auth.AllowedEmails.empty()) {
        log::info("Sign-up is open: anyone who reaches the login page can sign up "
                  "(list addresses or @domains in auth.allowed_emails to limit it)");
    }
    auto authService = auth::NewAuthService(smtpSender, sessionManager, otpStore, std::move(authOptions));

    // The model client and the classifier that asks it, or the placeholder
    // classifier when the prompt file cannot be read.
    warnIfNoModelKey(cfg.AI);
    config::AIConfig modelInUse = cfg.AI;  // the key and address as last applied; the main thread's
    auto deepSeekAPI = ai::NewDeepSeekAPI({.apiKey = cfg.AI.APIKey,
                                           .model = cfg.AI.Model,
                                           .maxTokens = cfg.AI.MaxTokens,
                                           .temperature = cfg.AI.Temperature,
                                           .baseURL = cfg.AI.BaseURL,
                                           .maxParallelRequests = cfg.AI.MaxParallelRequests});
    std::unique_ptr<worker::AIClassifier> classifier;
    if (auto made = ai::NewClassifier(deepSeekAPI, cfg.AI.PromptFile)) {
        classifier = std::move(*made);
    } else {
        log::warn("Warning: AI classifier initialization failed: {}", made.error().message());
        log::warn("Falling back to placeholder classifier (all emails -> Other)");
        classifier = worker::NewPlaceholderClassifier(cfg.Folders.Other);
    }

    // The worker; built here, started once the server listens.
    worker::WorkerOptions workerOptions;
    // The owner's mail about a stopped mailbox goes through the login-code
    // mailer, when it is configured.
    if (smtpConfig.ValidateConfig()) {
        workerOptions.mailFrom = smtpConfig.From;
        workerOptions.sendMail = [smtpSender](const std::string& to, std::string_view message) {
            return smtpSender->sendMail({to}, message);
        };
    }
    auto bgWorker = worker::NewWorker(*database, cfg, *classifier, std::move(workerOptions));

    // The web handlers; templates that cannot be parsed stop the start.
    auto madeHandler = web::NewHandler(*authService, *database, cfg, *bgWorker);
    if (!madeHandler) log::fatal("Failed to initialize web handlers: {}", madeHandler.error().message());
    std::unique_ptr<web::Handler> handler = std::move(*madeHandler);

    // The routes: logging outermost, then the login check, then the
    // cross-site checks and security headers.
    http::Router router;
    handler->RegisterRoutes(router);
    router.use(web::loggingMiddleware);
    router.use(web::authMiddleware(*authService));
    router.use(web::securityMiddleware(*authService, cfg));

    // The HTTP server and each connection's time limits; it listens below.
    const std::string address = fmt::format("{}:{}", cfg.Server.Host, cfg.Server.Port);
    http::ServerOptions serverOptions;
    serverOptions.address = address;
    serverOptions.readTimeout = std::chrono::seconds(10);
    serverOptions.writeTimeout = std::chrono::seconds(10);
    serverOptions.idleTimeout = std::chrono::seconds(60);
    serverOptions.maxConnections = static_cast<std::size_t>(std::max<std::int64_t>(0, cfg.Server.MaxConnections));
    serverOptions.maxConnectionsPerClient =
        static_cast<std::size_t>(std::max<std::int64_t>(0, cfg.Server.MaxConnectionsPerClient));
    serverOptions.trustedProxies = cfg.Server.TrustedProxies;
    serverOptions.ioThreads = static_cast<int>(cfg.Server.IOThreads);  // 0: one per core, up to 4
    // Strangers send small bodies; the settings form's bound is for signed-in browsers.
    serverOptions.bodyLimitFor = [&handler](const http::Request& r) { return handler->requestBodyLimit(r); };
    http::Server server(serverOptions, router.handler(), router.nonBlocking());

    // Metrics on a listener of their own, off unless metrics.listen is set.
    std::unique_ptr<metrics::Listener> metricsListener;
    if (!cfg.Metrics.Listen.empty()) {
        metrics::ListenerOptions metricsOptions;
        metricsOptions.address = cfg.Metrics.Listen;
        auto listening = metrics::Listener::start(metricsOptions, [] { return metrics::process().exposition(); });
        if (!listening) log::fatal("Failed to start metrics: {}", listening.error().message());
        metricsListener = std::move(*listening);
        log::info("Serving metrics on http://{}/metrics", cfg.Metrics.Listen);
    }

    // What start-up parsed and dropped (configuration, schema, templates)
    // is handed back to the system instead of staying in the idle heap.
    ::malloc_trim(0);

    // Signals are taken from before the port opens, so a stop asked for
    // once the pages answer is a clean shutdown.
    registerSignals();

    // Listen and serve, then start the worker: should a mailbox's run stop
    // the process, the pages are still reached at the next start (the
    // worker sets such a mailbox aside).
    log::info("Starting server on {}", address);
    log::info("Access the application at http://localhost:{}", cfg.Server.Port);
    if (auto listening = server.listen(); !listening) {
        log::fatal("Server error: {}", listening.error().message());
    }
    std::thread serverTask([&] { server.serve(); });
    bgWorker->Start();

    // Wait for the first stop signal, reloading config.yaml on each SIGHUP.
    waitForSignal([&] { reloadConfig(configPath, startedKeys, modelInUse, *deepSeekAPI); });

    // Shut down: the worker first (runs end, their leases go), then the
    // server (requests in progress finish, up to the deadline), then the
    // metrics listener.
    log::info("Shutting down...");
    bgWorker->Stop();
    auto down = server.shutdown(std::chrono::steady_clock::now() + kShutdownDeadline);
    if (!down) log::error("Server shutdown error: {}", down.error().message());
    serverTask.join();
    log::info("Server stopped");
    if (metricsListener) metricsListener->stop();

    // The database last (after the codes still to be stored and mailed);
    // its error is of no use any more.
    if (down) authService->flushMail();
    (void)database->Close();
    // A handler that outlived the deadline may still hold references to the
    // components; end the process without running their destructors.
    if (!down) {
        std::fflush(stdout);
        std::_Exit(0);
    }
    return 0;
}
