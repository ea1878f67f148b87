// One session kept in IDLE on INBOX (read-only), for a watcher that waits
// on many sessions' descriptors with poll(): the session does no waiting of
// its own while idle.
//
// Thread safety: an IdleSession belongs to one thread at a time.
#pragma once

#include <memory>

#include "common/error.hpp"
#include "imap/imap.hpp"

namespace quillet::imap {

class IdleSession {
public:
    // Connects, logs in, EXAMINEs INBOX and starts IDLE. A server that
    // does not offer IDLE gives an error of kind Invalid.
    static Result<std::unique_ptr<IdleSession>> open(Config config, Timeouts timeouts = {});
    // The same for a run's session, logged in already (no second LOGIN):
    // EXAMINEs INBOX and starts IDLE. On success the client is the
    // session's. A server that does not offer IDLE gives an error of kind
    // Invalid and leaves the client with the caller, still usable; any
    // other failure closes it (client is null then).
    static Result<std::unique_ptr<IdleSession>> Adopt(std::unique_ptr<Client>& client);
    // Ends IDLE (DONE, read up to its tagged OK) and gives the logged-in
    // session back for a run, on the calling thread. An error means the
    // session is gone (closed).
    static Result<std::unique_ptr<Client>> Release(std::unique_ptr<IdleSession> session);
    // True when INBOX got mail between the last fetch of the run whose
    // session this became and the start of IDLE (Adopt).
    bool mailBeforeIdle() const { return mailBeforeIdle_; }
    ~IdleSession();
    IdleSession(const IdleSession&) = delete;
    IdleSession& operator=(const IdleSession&) = delete;

    // The socket to wait on for reading.
    int fd() const;
    // True when the server's bytes already wait in a buffer (libetpan's or
    // TLS's), where poll() does not see them.
    bool buffered() const;
    // The server said something: ends IDLE (DONE), reads the answers and
    // starts IDLE again. True when INBOX holds more messages than before.
    // An error means the session is gone (BYE, a drop, a time-out).
    Result<bool> collect();
    // Ends IDLE and starts it again, as servers end an IDLE left too long.
    Status renew() {
        auto r = collect();
        if (!r) return std::unexpected(r.error());
        return {};
    }
    // Ends IDLE and logs out, waiting at most one setup limit.
    void close();
    // Lets another thread take the session over (it belongs to the thread
    // that opened it until then).
    void handOver();

private:
    explicit IdleSession(std::unique_ptr<Client> client) : client_(std::move(client)) {}
    // EXAMINE of INBOX, the session slimmed for waiting, IDLE.
    Status begin();
    Status start();

    std::unique_ptr<Client> client_;
    std::uint32_t exists_ = 0;  // INBOX messages when IDLE began
    bool idling_ = false;
    bool mailBeforeIdle_ = false;
};

}  // namespace quillet::imap
