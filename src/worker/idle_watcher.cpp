#include "worker/idle_watcher.hpp"

#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "common/log.hpp"
#include "worker/backoff.hpp"

namespace quillet::worker {

namespace {
// Sessions read at once at most; more wait for a helper. Sessions opened at
// once at most (a thousand at start); more wait for an opener. A thread ends
// after this long with nothing to do.
constexpr std::size_t kHelpers = 8;
constexpr std::size_t kOpeners = 8;
constexpr auto kHelperIdle = std::chrono::seconds(10);
}  // namespace

IdleWatcher::IdleWatcher(IdleOptions options)
    : options_(std::move(options)),
      wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      helpers_(kHelpers, kHelperIdle),
      openers_(kOpeners, kHelperIdle) {
    pollThread_ = std::thread([this] { pollLoop(); });
}

IdleWatcher::~IdleWatcher() { stop(); }

bool IdleWatcher::sameConfig(const imap::Config& a, const imap::Config& b) {
    return a.Host == b.Host && a.Port == b.Port && a.User == b.User && a.Password == b.Password && a.TLS == b.TLS &&
           a.CertSHA256 == b.CertSHA256;
}

void IdleWatcher::wake() {
    std::uint64_t one = 1;
    (void)!::write(wakeFd_.get(), &one, sizeof one);
}

void IdleWatcher::queueOpen(std::uint64_t userID, Entry& e) {
    e.opening = true;
    ++opensLeft_;
    if (!openers_.submit([this, userID, generation = e.generation] { open(userID, generation); })) {
        // No thread to open it on: tried again as after a failed open.
        --opensLeft_;
        e.opening = false;
        failed(userID, e, Error("no thread to open the session on"));
    }
}

void IdleWatcher::watch(std::uint64_t userID, const imap::Config& config, bool afterLogin) {
    bool changed = false;
    {
        std::lock_guard lk(mu_);
        if (stopping_) return;
        changed = watchLocked(userID, config, afterLogin);
    }
    if (changed) wake();
}

bool IdleWatcher::watchLocked(std::uint64_t userID, const imap::Config& config, bool afterLogin, bool lentBack) {
    auto [it, added] = entries_.try_emplace(userID);
    Entry& e = it->second;
    // A run opens this session when it ends (after a save, or after the
    // mailbox's pause): a cycle's list, possibly read before the save,
    // must not log in beside that run with the password it is trying.
    if (!added && !afterLogin && e.waitsForRun) {
        e.config = config;
        return false;
    }
    if (!added && !lentBack && sameConfig(e.config, config) && !(afterLogin && e.waitsForRun)) return false;
    // Settings changed under a watched mailbox (saved a moment before
    // the worker is told, or on another instance): the run this cycle
    // or the save starts tries them first, and opens the session after.
    const bool changedUnderUs = !added && !afterLogin;
    // New settings: whatever the old ones did (dropped, refused, no
    // IDLE) is forgotten, and the old session ends.
    if (e.session) toClose_.push_back(std::move(e.session));
    e.collecting = false;  // a helper's session belongs to the old settings
    e.lent = false;        // so does a run's
    e.config = config;
    // Unique across entries: an open still running for a forgotten
    // entry never passes for the open of a new one.
    e.generation = ++generations_;
    e.noIdle = false;
    e.failures = 0;
    e.retryAt = {};
    // During the mailbox's pause no login goes out: the run after it
    // opens the session.
    e.waitsForRun = changedUnderUs || (!afterLogin && options_.paused && options_.paused(userID));
    if (!e.waitsForRun) queueOpen(userID, e);
    return true;
}

std::unique_ptr<imap::Client> IdleWatcher::take(std::uint64_t userID, const imap::Config& config) {
    std::unique_ptr<imap::IdleSession> s;
    {
        std::unique_lock lk(mu_);
        const auto deadline = Clock::now() + options_.timeouts.setup + options_.timeouts.command;
        for (;;) {
            auto it = entries_.find(userID);
            if (stopping_ || it == entries_.end() || !sameConfig(it->second.config, config)) return nullptr;
            Entry& e = it->second;
            if (e.session) {
                s = std::move(e.session);
                e.lent = true;
                break;
            }
            // Being read or opened: back in a moment.
            if ((!e.collecting && !e.opening) || settled_.wait_until(lk, deadline) == std::cv_status::timeout) {
                return nullptr;
            }
        }
    }
    wake();  // its descriptor leaves the wait
    auto client = imap::IdleSession::Release(std::move(s));
    if (!client) {
        log::info("Worker [user {}]: idle session ended: {}", userID, client.error().message());
        return nullptr;
    }
    (*client)->HandOver();
    return std::move(*client);
}

std::unique_ptr<imap::Client> IdleWatcher::give(std::uint64_t userID, const imap::Config& config,
                                                std::unique_ptr<imap::Client> session, bool paused) {
    // EXAMINE and IDLE here, on the run's thread: no thread of the
    // watcher waits on this server for it.
    std::unique_ptr<imap::IdleSession> idle;
    std::optional<Error> lost;
    bool noIdle = false;
    if (session) {
        auto adopted = imap::IdleSession::Adopt(session);
        if (adopted) {
            idle = std::move(*adopted);
            idle->handOver();
        } else if (adopted.error().is(ErrorKind::Invalid)) {
            noIdle = true;
            session->HandOver();
        } else {
            lost = adopted.error();
        }
    }
    bool told = false;
    bool changed = false;
    {
        std::unique_lock lk(mu_);
        if (stopping_) {
            // Stop may have closed the others already: this one here.
            lk.unlock();
            idle.reset();
            return session;
        }
        if (!idle && !noIdle && !lost) {
            // No session came back.
            auto it = entries_.find(userID);
            const bool wasLent = it != entries_.end() && it->second.lent;
            if (!paused) {
                changed = watchLocked(userID, config, /*afterLogin=*/true, wasLent);
            } else if (wasLent) {
                // Opened again once the pause is over, as after a drop.
                Entry& e = it->second;
                e.lent = false;
                e.failures = std::max(e.failures, 1);
                e.retryAt = Clock::now();
                changed = true;
            }
        } else {
            Entry& e = entries_[userID];
            if (e.session) toClose_.push_back(std::move(e.session));
            e.collecting = false;
            e.opening = false;  // an open under way is of the old generation: it ends its own session
            e.lent = false;
            e.config = config;
            e.generation = ++generations_;
            e.noIdle = noIdle;
            e.failures = 0;
            e.retryAt = {};
            e.waitsForRun = false;
            if (idle) {
                told = idle->mailBeforeIdle();
                e.session = std::move(idle);
                e.renewAt = Clock::now() + options_.renew;
                log::info("Worker [user {}]: idling on INBOX", userID);
            } else if (noIdle) {
                log::info("Worker [user {}]: no idle session: the server does not offer IDLE", userID);
            } else if (lost) {
                failed(userID, e, *lost);
            }
            changed = true;
        }
    }
    if (changed) wake();
    if (told && options_.onChange) options_.onChange(userID);
    return session;
}

void IdleWatcher::watchAfterRun(std::uint64_t userID, const imap::Config& config) {
    {
        std::lock_guard lk(mu_);
        if (stopping_) return;
        Entry& e = entries_[userID];
        if (e.session) toClose_.push_back(std::move(e.session));
        e.collecting = false;
        e.lent = false;  // the run's session has the old settings
        e.config = config;
        e.generation = ++generations_;  // an open under way belongs to the old settings
        e.noIdle = false;
        e.failures = 0;
        e.retryAt = {};
        e.waitsForRun = true;
    }
    wake();
}

void IdleWatcher::forget(std::uint64_t userID) {
    {
        std::lock_guard lk(mu_);
        auto it = entries_.find(userID);
        if (it == entries_.end()) return;
        if (it->second.session) toClose_.push_back(std::move(it->second.session));
        entries_.erase(it);
    }
    wake();
}

void IdleWatcher::sync(const std::map<std::uint64_t, imap::Config>& mailboxes) {
    std::vector<std::uint64_t> gone;
    {
        std::lock_guard lk(mu_);
        for (const auto& [id, e] : entries_) {
            if (!mailboxes.contains(id)) gone.push_back(id);
        }
    }
    for (auto id : gone) forget(id);
    for (const auto& [id, config] : mailboxes) watch(id, config);
}

std::size_t IdleWatcher::idling() const {
    std::lock_guard lk(mu_);
    return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [](const auto& kv) {
        return kv.second.session != nullptr || kv.second.collecting;
    }));
}

void IdleWatcher::stop() {
    {
        std::lock_guard lk(mu_);
        if (stopping_ && !pollThread_.joinable()) return;
        stopping_ = true;
    }
    settled_.notify_all();
    wake();
    // Opens not yet begun are dropped; those running end within their
    // setup limit and find the watcher stopping.
    openers_.shutdown();
    if (pollThread_.joinable()) pollThread_.join();
    // Sessions being read finish (and are ended); those queued are ended here.
    helpers_.shutdown();
    std::vector<std::unique_ptr<imap::IdleSession>> left;
    {
        std::lock_guard lk(mu_);
        left.swap(toClose_);
    }
    left.clear();  // DONE and LOGOUT
}

void IdleWatcher::closeLater(std::vector<std::unique_ptr<imap::IdleSession>> sessions) {
    for (auto& s : sessions) {
        auto held = std::make_shared<std::unique_ptr<imap::IdleSession>>(std::move(s));
        if (!helpers_.submit([held] { held->reset(); })) held->reset();
    }
}

void IdleWatcher::collect(std::uint64_t userID, std::uint64_t generation, std::unique_ptr<imap::IdleSession> s,
                          bool renewal) {
    auto r = s->collect();
    s->handOver();  // the next helper may be another thread
    bool changed = false;
    {
        std::lock_guard lk(mu_);
        auto it = entries_.find(userID);
        if (it == entries_.end() || it->second.generation != generation || stopping_) {
            // Forgotten or given new settings meanwhile (their collecting
            // mark went with the old generation).
            toClose_.push_back(std::move(s));
        } else {
            Entry& e = it->second;
            e.collecting = false;
            if (!r) {
                failed(userID, e, r.error());
            } else {
                e.session = std::move(s);
                if (renewal) renewals_.fetch_add(1, std::memory_order_relaxed);
                e.renewAt = Clock::now() + options_.renew;
                changed = *r;
            }
        }
    }
    settled_.notify_all();
    wake();
    if (changed && options_.onChange) options_.onChange(userID);
}

void IdleWatcher::failed(std::uint64_t userID, Entry& e, const Error& cause) {
    e.session.reset();
    ++e.failures;
    const auto pause = std::chrono::milliseconds(static_cast<std::int64_t>(
        static_cast<double>(unreachablePause(e.failures, options_.reconnectUnit).count()) * randomJitter()));
    e.retryAt = Clock::now() + pause;
    log::info("Worker [user {}]: idle session ended: {}; again in {} ms", userID, cause.message(), pause.count());
}

void IdleWatcher::open(std::uint64_t userID, std::uint64_t generation) {
    imap::Config config;
    bool current = false;
    {
        std::lock_guard lk(mu_);
        auto it = entries_.find(userID);
        current = !stopping_ && it != entries_.end() && it->second.generation == generation;
        if (current) config = it->second.config;
    }
    Result<std::unique_ptr<imap::IdleSession>> opened = std::unexpected(Error("not opened"));
    if (current) {
        opened = imap::IdleSession::open(config, options_.timeouts);
        if (opened) (*opened)->handOver();
    }
    bool resumed = false;
    bool drained = false;
    std::optional<Error> refusal;
    {
        std::lock_guard lk(mu_);
        drained = --opensLeft_ == 0;
        auto it = entries_.find(userID);
        if (!current) {
            // Forgotten or given new settings before its turn came.
        } else if (it == entries_.end() || it->second.generation != generation || stopping_) {
            if (opened) toClose_.push_back(std::move(*opened));
        } else {
            Entry& e = it->second;
            e.opening = false;
            if (opened) {
                resumed = e.failures > 0;
                e.failures = 0;
                e.session = std::move(*opened);
                e.renewAt = Clock::now() + options_.renew;
                log::info("Worker [user {}]: idling on INBOX", userID);
            } else if (opened.error().is(ErrorKind::Invalid)) {
                e.noIdle = true;
                log::info("Worker [user {}]: no idle session: {}", userID, opened.error().message());
            } else if (connectFailureKind(opened.error()) == FailureKind::Refused) {
                // Tried again only after the mailbox's pause, by its run:
                // on its own schedule it would try a wrong password every
                // few seconds.
                log::info("Worker [user {}]: idle session refused: {}", userID, opened.error().message());
                refusal = opened.error();
                e.waitsForRun = true;
            } else {
                failed(userID, e, opened.error());
            }
        }
    }
    settled_.notify_all();
    wake();
    if (refusal && options_.refused) options_.refused(userID, *refusal);
    // Mail may have come while the session was away.
    if (resumed && options_.onChange) options_.onChange(userID);
    if (drained) {
        // Each handshake and login leaves freed pieces between the kept
        // ones; after a run of opens (a thousand at start) their pages go
        // back to the system instead of staying resident.
        ::malloc_trim(0);
    }
}

void IdleWatcher::pollLoop() {
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> users;
    for (;;) {
        std::vector<std::unique_ptr<imap::IdleSession>> closing;
        std::vector<std::uint64_t> ready;  // sessions with bytes already buffered
        Clock::time_point next = Clock::now() + std::chrono::minutes(5);
        fds.assign(1, pollfd{wakeFd_.get(), POLLIN, 0});
        users.assign(1, 0);
        bool stop = false;
        {
            std::lock_guard lk(mu_);
            stop = stopping_;
            closing.swap(toClose_);
            const auto now = Clock::now();
            for (auto& [id, e] : entries_) {
                if (stop) break;
                if (e.session) {
                    if (e.session->buffered()) ready.push_back(id);
                    fds.push_back(pollfd{e.session->fd(), POLLIN, 0});
                    users.push_back(id);
                    next = std::min(next, e.renewAt);
                } else if (!e.opening && !e.noIdle && !e.waitsForRun && !e.lent && e.failures > 0) {
                    if (e.retryAt <= now && !(options_.paused && options_.paused(id))) {
                        queueOpen(id, e);
                    } else {
                        // A paused mailbox is looked at again every second.
                        next = std::min(next, e.retryAt > now ? e.retryAt : now + std::chrono::seconds(1));
                    }
                }
            }
            if (stop) {
                for (auto& [id, e] : entries_) {
                    if (e.session) closing.push_back(std::move(e.session));
                }
                entries_.clear();
            }
        }
        if (stop) {
            // Stop() ends them once the helpers are done.
            std::lock_guard lk(mu_);
            for (auto& s : closing) toClose_.push_back(std::move(s));
            return;
        }
        closeLater(std::move(closing));

        if (ready.empty()) {
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
            int timeout = static_cast<int>(std::clamp<std::int64_t>(wait, 0, 300000));
            int n = ::poll(fds.data(), fds.size(), timeout);
            if (n < 0 && errno != EINTR) {
                log::info("Worker: idle wait failed: {}", std::strerror(errno));
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
        }
        if (fds[0].revents & POLLIN) {
            std::uint64_t drain = 0;
            (void)!::read(wakeFd_.get(), &drain, sizeof drain);
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents != 0) ready.push_back(users[i]);
        }
        const auto now = Clock::now();
        std::vector<std::uint64_t> due;
        {
            std::lock_guard lk(mu_);
            for (auto& [id, e] : entries_) {
                if (e.session && e.renewAt <= now) due.push_back(id);
            }
        }
        std::sort(ready.begin(), ready.end());
        ready.erase(std::unique(ready.begin(), ready.end()), ready.end());
        for (auto id : due) {
            if (!std::binary_search(ready.begin(), ready.end(), id)) ready.push_back(id);
        }

        for (auto id : ready) {
            // Taken out while a helper reads its answers, so neither this
            // thread nor watch and forget ever wait on a server.
            std::unique_ptr<imap::IdleSession> s;
            std::uint64_t generation = 0;
            bool renewal = false;
            {
                std::lock_guard lk(mu_);
                auto it = entries_.find(id);
                if (it == entries_.end() || !it->second.session) continue;
                s = std::move(it->second.session);
                generation = it->second.generation;
                renewal = it->second.renewAt <= now;
                it->second.collecting = true;
            }
            auto held = std::make_shared<std::unique_ptr<imap::IdleSession>>(std::move(s));
            if (!helpers_.submit([this, id, generation, renewal, held] {
                    collect(id, generation, std::move(*held), renewal);
                })) {
                // No helper thread could be had: read it here.
                collect(id, generation, std::move(*held), renewal);
            }
        }
    }
}

}  // namespace quillet::worker
