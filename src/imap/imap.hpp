// IMAP access for one mailbox account: one logged-in session, with a
// reconnection check and a single retry around every operation.
//
// Thread safety: a Client belongs to one task (a worker's per-user run or a
// connection test). Connect, EnsureConnected and Close are serialised by an
// internal mutex; operations passed to Execute run without it and must not
// overlap on one Client.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "imap/email_summary.hpp"

namespace quillet::imap {

struct Config {
    std::string Host;
    std::int64_t Port = 0;
    std::string User;
    std::string Password;  // clear text; never logged
    bool TLS = true;       // false: STARTTLS before anything else
};

// Time limits of one session. Tests shorten them; production uses the
// defaults.
struct Timeouts {
    // Each step before the session is usable: TCP connect, TLS handshake,
    // greeting, STARTTLS, LOGIN (and the LOGOUT of a session being dropped).
    std::chrono::seconds setup{30};
    // Every command after LOGIN, with all of its responses.
    std::chrono::seconds command{30};
};

// A live, logged-in libetpan session (defined in the implementation).
class Session;

using Operation = std::function<Status(Session&)>;

class Client {
public:
    explicit Client(Config config, Timeouts timeouts = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    Status Connect();
    Status EnsureConnected();
    Status Close();
    Status Execute(const Operation& op);

    // EXAMINE, UID SEARCH startUID:maxUID, one UID FETCH of the first
    // batchSize UIDs (batchSize >= 1, 1 <= startUID <= maxUID).
    Result<std::vector<EmailSummary>> FetchBatch(const std::string& mailbox, std::uint32_t startUID,
                                                 std::uint32_t maxUID, std::int64_t batchSize);
    // CREATE each listed name that LIST "" "*" does not show.
    Status EnsureFolders(const std::vector<std::string>& folders);
    // Moves the UIDs from mailbox into target (created when missing).
    Status MoveMessages(const std::string& mailbox, const std::vector<std::uint32_t>& uids,
                        const std::string& target);

private:
    Status connectLocked();
    void closeLocked();

    const Config config_;
    const Timeouts timeouts_;
    std::mutex mu_;                    // guards session_
    std::unique_ptr<Session> session_; // logged in when set
};

// A Client with no session yet; does no I/O and cannot fail.
inline std::unique_ptr<Client> NewClient(Config config, Timeouts timeouts = {}) {
    return std::make_unique<Client>(std::move(config), timeouts);
}

}  // namespace quillet::imap
