// Keeps one IDLE session per watched mailbox and tells when INBOX changed.
// One thread waits on all sessions' sockets with poll() (and says when each
// IDLE is due for renewal). A session with something to read, or due, is
// handed to a few helper threads (started as needed, gone when there is
// nothing to do) that end its IDLE, read the answers and start it again, so
// a server that stalls holds up its own session and not the waiting of the
// others. Sessions are opened on a few opener threads of their own (also
// started as needed), so a server that stalls while a session is set up
// holds up one opener, not the opening of the others, and never a helper.
// A session that drops is opened again after 1 s, 2 s, 4 s ... up to 5
// minutes, with jitter, never during the mailbox's pause; a server without
// IDLE is left to the cycle. A refused login is never tried again here: the
// mailbox is dropped and the refusal told (IdleOptions::refused).
//
// Thread safety: watch, forget, sync and stop may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/fd.hpp"
#include "imap/idle.hpp"
#include "imap/imap.hpp"
#include "worker/run_pool.hpp"

namespace quillet::worker {

struct IdleOptions {
    std::chrono::milliseconds renew = std::chrono::seconds(1740);
    std::chrono::milliseconds reconnectUnit = std::chrono::seconds(1);
    imap::Timeouts timeouts;
    // INBOX of that user changed, or its session came back after a drop.
    std::function<void(std::uint64_t userID)> onChange;
    // True while the user's mailbox waits out a pause after failures.
    std::function<bool(std::uint64_t userID)> paused;
    // The server refused the login (or the certificate): told here so that
    // the mailbox's pause begins. Its session is not tried again until a
    // run logged in (watch with afterLogin).
    std::function<void(std::uint64_t userID, const Error& cause)> refused;
};

class IdleWatcher {
public:
    explicit IdleWatcher(IdleOptions options);
    ~IdleWatcher();
    IdleWatcher(const IdleWatcher&) = delete;
    IdleWatcher& operator=(const IdleWatcher&) = delete;

    // Watches the mailbox; settings that differ from the watched ones end
    // its session and open a new one at once, unless the mailbox is paused
    // (then it waits for a run). afterLogin: a run just logged in with
    // these settings, so a session refused before is opened again.
    void watch(std::uint64_t userID, const imap::Config& config, bool afterLogin = false);
    // New settings whose first login is a run's: the session ends, and the
    // new one waits for a run that logged in with them (watch with
    // afterLogin), so a wrong password is not tried twice at once.
    void watchAfterRun(std::uint64_t userID, const imap::Config& config);
    // A run takes the mailbox's session over, so that it logs in no
    // second time: when one idles with exactly these settings, its IDLE
    // is ended (DONE, read up to the tagged OK) on the calling thread and
    // its client returned, owned by no thread; null when there is none
    // (then the run logs in itself). A read or open of the session under
    // way is waited for, at most one setup and one command limit. Until
    // give the watcher opens no other session of the mailbox.
    std::unique_ptr<imap::Client> take(std::uint64_t userID, const imap::Config& config);
    // A run of the mailbox ended, with these settings. Its session, when
    // it has one fit for use, goes into IDLE on the calling thread (no new
    // login) in place of any other; mail that came after the run's last
    // look is told at once (onChange). Without one a session is opened as
    // by watch with afterLogin, unless paused: then, when the run had taken
    // the mailbox's session, one is opened once the pause is over. A
    // server without IDLE gives the client back (the caller may keep it).
    std::unique_ptr<imap::Client> give(std::uint64_t userID, const imap::Config& config,
                                       std::unique_ptr<imap::Client> session, bool paused);
    // Ends the mailbox's session at once.
    void forget(std::uint64_t userID);
    // Watches exactly these mailboxes.
    void sync(const std::map<std::uint64_t, imap::Config>& mailboxes);
    // Ends every session; waits at most one setup limit for the sessions
    // being opened (they are opened side by side).
    void stop();
    // Mailboxes whose session is in IDLE right now.
    std::size_t idling() const;
    // IDLE commands renewed so far.
    std::uint64_t renewals() const { return renewals_.load(std::memory_order_relaxed); }

private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        imap::Config config;
        std::uint64_t generation = 0;  // new (unique across entries) at every watch of other settings
        std::unique_ptr<imap::IdleSession> session;
        bool opening = false;      // queued for or on an opener
        bool collecting = false;   // session out with a helper thread
        bool noIdle = false;       // the server offers no IDLE: left alone
        bool waitsForRun = false;  // refused, or watched during a pause: opened after a run's login
        bool lent = false;         // its session is out with a run (take): given back by give
        int failures = 0;          // drops or failed opens in a row
        Clock::time_point retryAt{};
        Clock::time_point renewAt{};
    };

    void pollLoop();
    // On an opener thread: opens the session of that generation, unless the
    // mailbox was meanwhile forgotten or given new settings.
    void open(std::uint64_t userID, std::uint64_t generation);
    void wake();
    // watch's work, under mu_; false when nothing changed. lentBack: the
    // run that had the session ends without one (a session is due again).
    bool watchLocked(std::uint64_t userID, const imap::Config& config, bool afterLogin, bool lentBack = false);
    void queueOpen(std::uint64_t userID, Entry& e);
    void failed(std::uint64_t userID, Entry& e, const Error& cause);
    // On a helper thread: ends the session's IDLE, reads, starts it again,
    // and puts it back (or ends it, when the mailbox was meanwhile forgotten
    // or given new settings).
    void collect(std::uint64_t userID, std::uint64_t generation, std::unique_ptr<imap::IdleSession> s,
                 bool renewal);
    // Ends sessions on a helper thread (DONE and LOGOUT wait on the server);
    // here when none can be had.
    void closeLater(std::vector<std::unique_ptr<imap::IdleSession>> sessions);
    static bool sameConfig(const imap::Config& a, const imap::Config& b);

    const IdleOptions options_;
    mutable std::mutex mu_;
    std::condition_variable settled_;  // a session came back from a helper or an opener
    std::map<std::uint64_t, Entry> entries_;
    std::vector<std::unique_ptr<imap::IdleSession>> toClose_;  // closed on the poll thread
    std::uint64_t generations_ = 0;  // the last generation given out
    std::size_t opensLeft_ = 0;      // opens queued or running
    bool stopping_ = false;
    std::atomic<std::uint64_t> renewals_{0};
    UniqueFd wakeFd_;  // eventfd: wakes the poll thread
    RunPool helpers_;  // collect and close sessions
    RunPool openers_;  // open sessions
    std::thread pollThread_;
};

}  // namespace quillet::worker
