// IMAP access for one mailbox account: one logged-in session; an operation
// whose connection broke is run once more on a new session (a refusal by
// the server is returned as it is).
//
// Thread safety: a Client belongs to one thread, the one that first uses it
// (a worker's per-user run or a connection-test request); debug builds
// assert this on every call. Different Clients are independent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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
    // SHA-256 of the one leaf certificate the user vouched for, as 64
    // lower-case hex digits; empty: none. A certificate whose chain and
    // name verify is accepted either way; with a pin, so is exactly this
    // leaf (its chain and name are not checked then), and nothing else.
    std::string CertSHA256;

    bool operator==(const Config&) const = default;
};

// The server's leaf certificate, as a person would check it.
struct CertificateInfo {
    std::string subject;    // RFC 2253 form, e.g. "CN=mail.example.org,O=Example"
    std::string issuer;     // the same form
    std::string notBefore;  // UTC, "2026-12-20T12:00:00Z"
    std::string notAfter;
    std::string sha256;     // of the DER, 64 lower-case hex digits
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

// What looking for a message by its Message-ID found in one folder.
struct MessageLookup {
    enum class Found { None, One, Several };
    Found found = Found::None;
    std::uint32_t UID = 0;  // the message's UID when found is One, else 0
};

// A folder the server would not create.
struct RefusedFolder {
    std::string name;
    Error cause;  // "failed to create folder %q: " and the server's words
};

// Folder names given to a Client are the service's (configured or
// recorded): on a server whose personal namespace has a prefix ("INBOX."
// with "." on some), a name that is not INBOX, not below INBOX and not
// under the prefix already is placed under it, the same way for every
// operation (see namespace.hpp). Where the prefix is empty, names go to the
// server exactly as given. Errors name the folder as the server does.

// A live, logged-in libetpan session (defined in the implementation).
// A calendar day for a search (SINCE): no time, no zone.
struct SearchDate {
    int year = 0;
    int month = 0;  // 1-12
    int day = 0;    // 1-31
};

// The UIDs a search found, ascending, and the folder's UIDVALIDITY then
// (0 when the server sent none).
struct FolderUIDs {
    std::vector<std::uint32_t> uids;
    std::uint32_t uidValidity = 0;
};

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

    // True while the session is logged in and no failure left it in an
    // unknown state (a drop, a time-out, an answer cut short): only then
    // may another run use it.
    bool Reusable() const;
    // Readies a session kept from an earlier run (or taken out of IDLE) for
    // a new one: what that run learnt of folders, subscriptions and refusals
    // is forgotten (the user may have changed them since), and buffers
    // shrunk for waiting grow back.
    void StartAfresh();
    // The owner lets the client go: the next thread that uses it becomes
    // its owner. Called by the owner (or before any thread used it).
    void HandOver();
    // The settings the client logs in with.
    const Config& config() const { return config_; }

    // The leaf certificate of the last connection attempt when it failed
    // verification (untrusted chain, name mismatch, not the pinned leaf);
    // nullopt when the last attempt got past the certificate check or
    // failed before it. The error of such a failure has
    // ErrorKind::Certificate.
    const std::optional<CertificateInfo>& lastCertificateFailure() const { return lastCertFailure_; }

    // EXAMINE, UID SEARCH startUID:maxUID, one UID FETCH of the first
    // batchSize UIDs (batchSize >= 1, 1 <= startUID <= maxUID). When
    // uidValidity is given it receives the mailbox's UIDVALIDITY from the
    // EXAMINE (0 when the server sent none).
    Result<std::vector<EmailSummary>> FetchBatch(const std::string& mailbox, std::uint32_t startUID,
                                                 std::uint32_t maxUID, std::int64_t batchSize,
                                                 std::uint32_t* uidValidity = nullptr);
    // CREATE each listed name that LIST "" "*" does not show, each on its
    // own, then SUBSCRIBE each one LSUB "" "*" does not show, so mail
    // clients show them. A folder the server will not create does not stop
    // the others: it is returned with the server's words (and added to
    // `notes`), and a later move into it on this session fails with the
    // same words without asking again. A subscription that fails is only
    // added to `notes`. The call fails when the folders cannot be listed or
    // the connection breaks.
    Result<std::vector<RefusedFolder>> EnsureFolders(const std::vector<std::string>& folders,
                                                     std::vector<Error>* notes = nullptr);
    // Moves the UIDs from mailbox into target (created and subscribed when
    // missing). A move whose answer was lost (the connection broke) is run
    // again only for what is missing: where each message is is looked up
    // first (by UID in mailbox, by exact Message-ID in target), so no
    // second copy lands in target and no copy is left flagged \Deleted.
    // A message found in neither fails with ErrorKind::MessageGone, and so
    // does one the server's answer shows was not there to move. Without
    // MOVE and UIDPLUS the moved copies are expunged only while no other
    // message of mailbox is flagged \Deleted; otherwise they stay flagged.
    // `messageIDs` gives each UID's Message-ID (same order, empty where
    // unknown); without it they are fetched from mailbox before the move.
    Status MoveMessages(const std::string& mailbox, const std::vector<std::uint32_t>& uids,
                        const std::string& target);
    Status MoveMessages(const std::string& mailbox, const std::vector<std::uint32_t>& uids,
                        const std::string& target, const std::vector<std::string>& messageIDs);
    // As MoveMessages, for a move an earlier session may have begun (one
    // that was cut off, or a process that stopped between the move and its
    // record): where each message is is looked up before anything is sent.
    Status resumeMove(const std::string& mailbox, const std::vector<std::uint32_t>& uids, const std::string& target,
                      const std::vector<std::string>& messageIDs);
    // EXAMINE, then UID SEARCH of first:last: the UIDs there, in the
    // server's order (how many wait above a last processed UID).
    Result<std::vector<std::uint32_t>> searchUIDs(const std::string& mailbox, std::uint32_t first, std::uint32_t last);
    // LIST "" "*": every folder name (UTF-8, INBOX as "INBOX"), sorted.
    Result<std::vector<std::string>> ListFolders();
    // EXAMINE, then UID SEARCH UID first:last, with SINCE the date when
    // given (the server's arrival date, as IMAP defines it): the UIDs in
    // that range, ascending.
    Result<FolderUIDs> SearchFolder(const std::string& mailbox, std::uint32_t first, std::uint32_t last,
                                    std::optional<SearchDate> since = std::nullopt);
    // EXAMINE, then one UID FETCH of those UIDs: the ones still in the
    // folder, ascending by UID (a UID gone is simply missing). uidValidity,
    // when given, receives the folder's UIDVALIDITY.
    Result<std::vector<EmailSummary>> FetchUIDs(const std::string& mailbox, const std::vector<std::uint32_t>& uids,
                                                std::uint32_t* uidValidity = nullptr);
    // The one message of mailbox (opened read-only) whose Message-ID header
    // is exactly messageID, its continuation lines unfolded and surrounding
    // blanks trimmed (messageID is trimmed too: an envelope keeps the blanks
    // of a folded field). The server's HEADER search only narrows the candidates
    // (it matches substrings); their headers are fetched and compared here.
    // Of several matches, the one not flagged \Deleted is taken when it is
    // the only such one (a move without MOVE and UIDPLUS may leave a
    // flagged copy behind). An empty id, or one that cannot go on the wire
    // quoted, is refused.
    Result<MessageLookup> findByMessageID(const std::string& mailbox, const std::string& messageID);
    // findByMessageID, then moves the message into target when it is the
    // only one with that id; with none or several nothing moves. Returns
    // what the lookup found.
    Result<MessageLookup> moveByMessageID(const std::string& mailbox, const std::string& messageID,
                                          const std::string& target);

private:
    friend class IdleSession;  // keeps the session in IDLE (idle.hpp)

    Status moveMessages(const std::string& mailbox, const std::vector<std::uint32_t>& uids, const std::string& target,
                        const std::vector<std::string>& messageIDs, bool resume);

    Status connectSession();
    void closeSession();
    // Binds the Client to the calling thread on first use; asserts it after.
    void assertOwner();

    const Config config_;
    const Timeouts timeouts_;
    std::unique_ptr<Session> session_;                  // logged in when set
    std::optional<CertificateInfo> lastCertFailure_;    // leaf of the last refused certificate
    std::atomic<std::thread::id> owner_{};              // the one thread that uses this Client
};

// A Client with no session yet; does no I/O and cannot fail.
inline std::unique_ptr<Client> NewClient(Config config, Timeouts timeouts = {}) {
    return std::make_unique<Client>(std::move(config), timeouts);
}

}  // namespace quillet::imap
