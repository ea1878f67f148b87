// The libetpan session behind a Client, and RAII owners for the libetpan
// values the mailbox operations create. Internal to quillet_imap.
//
// Thread safety: a Session belongs to the thread that owns its Client.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <libetpan/libetpan.h>

#include "common/error.hpp"
#include "common/handle.hpp"
#include "imap/etpan.hpp"
#include "imap/imap.hpp"
#include "imap/namespace.hpp"
#include "imap/stream.hpp"
#include "imap/uid_set.hpp"

namespace quillet::imap {

namespace detail {

// mailimap_free sends LOGOUT and waits a full time-out on a stalled peer, so
// the stream is closed first: by the time a session is freed its LOGOUT has
// been sent (or abandoned) already.
struct MailimapDeleter {
    void operator()(mailimap* s) const noexcept;
};
using MailimapPtr = std::unique_ptr<mailimap, MailimapDeleter>;

using SetPtr = std::unique_ptr<mailimap_set, EtpanFree<&EtpanApi::mailimap_set_free>>;
using FetchTypePtr = std::unique_ptr<mailimap_fetch_type, EtpanFree<&EtpanApi::mailimap_fetch_type_free>>;
using FetchListPtr = std::unique_ptr<clist, EtpanFree<&EtpanApi::mailimap_fetch_list_free>>;
using MailboxListPtr = std::unique_ptr<clist, EtpanFree<&EtpanApi::mailimap_list_result_free>>;
using CapabilityPtr = std::unique_ptr<mailimap_capability_data, EtpanFree<&EtpanApi::mailimap_capability_data_free>>;
using FlagListPtr = std::unique_ptr<mailimap_flag_list, EtpanFree<&EtpanApi::mailimap_flag_list_free>>;
using StoreAttPtr = std::unique_ptr<mailimap_store_att_flags, EtpanFree<&EtpanApi::mailimap_store_att_flags_free>>;

// libetpan's form of uidRuns (uid_set.hpp).
SetPtr makeUidSet(std::span<const std::uint32_t> uids);
// The UIDs of the last SEARCH answer (sent as a custom command), as listed.
std::vector<std::uint32_t> searchResult(mailimap* s);
// The UIDs of the selected (or examined) mailbox whose own Message-ID field
// is exactly messageID, at most two (two already mean "several"). The
// server's HEADER search matches substrings, so it only names candidates.
// Refused for an id that cannot be sent as a quoted string.
Result<std::vector<std::uint32_t>> exactMessageIDMatches(Session& session, std::string_view messageID);
// Opens the mailbox (its name as on the server) read-only: EXAMINE.
Status examineFolder(Session& session, const std::string& mailbox);

// Reads the tagged answers out of the bytes a session receives, in any
// split: "<tag> <status> [CODE ...] text". libetpan does not keep every
// response code (BADCHARSET without a list), so the raw lines are read here.
class TaggedReplyReader {
public:
    // Forgets the last answer (a new command is on its way).
    void clear() {
        status_.clear();
        code_.clear();
    }
    // Feeds received bytes; lines that begin with `tag` and a space are
    // tagged answers of the command in progress.
    void feed(std::string_view bytes, std::string_view tag);
    // "OK", "NO" or "BAD" of the last tagged answer; empty before one.
    const std::string& status() const { return status_; }
    // Its response code ("BADCHARSET", ...), upper case; empty when none.
    const std::string& code() const { return code_; }
    // Gives back the memory of the line buffer between lines.
    void shrink() {
        if (atLineStart_) std::string().swap(line_);
    }

private:
    void examine(std::string_view tag);

    std::string line_;         // start of the line being received
    bool atLineStart_ = true;  // next byte begins a line
    std::string status_;
    std::string code_;
};

}  // namespace detail

// Byte bounds of one server answer: a few KiB while connecting and logging
// in (nothing legitimate is longer), and a bound no real mailbox reaches for
// the commands after LOGIN. Message bodies stream past both.
inline constexpr std::size_t kSetupResponseBytes = 8 * 1024;
inline constexpr std::size_t kCommandResponseBytes = 32 * 1024 * 1024;
// An answer past any of its bounds (bytes, elements, nesting: stream.hpp)
// ends the session with this error, of kind AnswerRefused.
inline constexpr std::string_view kAnswerRefusedText = "the mail server sent an answer too large or too deeply nested";

class Session {
public:
    Session(detail::MailimapPtr imap, Timeouts timeouts);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    mailimap* raw() const { return imap_.get(); }
    // The connection under the session; null once the stream is closed.
    detail::Connection* connection() const;

    // Turns a libetpan return code into an Error and marks the session dead
    // when the code says the connection cannot be used any more: the two
    // steps below.
    Error error(int rc);
    // What a libetpan code means for the caller: a NO or BAD answer gives
    // the server's human-readable text, a broken connection the reason.
    Error describe(int rc) const;
    // True for the codes after which the connection cannot be used.
    static bool breaksSession(int rc);
    // True once the connection broke, timed out or the server said BYE.
    bool dead() const;
    void markDead() { dead_ = true; }

    // Sends a command exactly as given (tag and CRLF added) and reads its
    // answer into the session's response info. Returns a libetpan code:
    // NO gives MAILIMAP_ERROR_CUSTOM_COMMAND, BAD MAILIMAP_ERROR_PROTOCOL.
    // (mailimap_custom_command adds a trailing space strict servers reject.)
    int rawCommand(std::string_view command);

    // The per-command limits of a logged-in session.
    void useCommandLimit();
    // The limits of one step before and during LOGIN.
    void useSetupLimit();

    // The response code ("BADCHARSET", "TRYCREATE", ...) of the last tagged
    // answer, upper case, empty when it carried none.
    const std::string& lastResponseCode() const { return replies_.code(); }
    // "OK", "NO" or "BAD" of the last tagged answer; empty before one arrived.
    const std::string& lastTaggedStatus() const { return replies_.status(); }

    // Capabilities the session knows right now (empty when none are known).
    bool capabilitiesKnown() const;
    bool hasCapability(std::string_view name) const;
    // Drops what the session knows of the server's capabilities.
    void forgetCapabilities();
    // For a session that from now on mostly waits (IDLE): gives back what
    // its buffers grew to and forgets the capabilities. Between commands only.
    void slimForWaiting();
    // Undoes slimForWaiting's buffers for a session that works again, and
    // forgets what an earlier run learnt of the folders. Between commands only.
    void readyForWork();

    // What the session's own commands have told it, so that a move need not
    // ask again (MoveMessages once per message): the mailbox it opened
    // read-write, empty when none is (or one was opened read-only), and the
    // folder names of its last LIST with those it created since. An
    // operation that fails forgets both, so its second run asks afresh.
    const std::string& selectedForWrite() const { return selectedForWrite_; }
    void selectedForWrite(std::string mailbox) { selectedForWrite_ = std::move(mailbox); }
    const std::unordered_set<std::string>* knownFolders() const { return foldersKnown_ ? &folders_ : nullptr; }
    void knownFolders(std::unordered_set<std::string> names) {
        folders_ = std::move(names);
        foldersKnown_ = true;
    }
    void addKnownFolder(const std::string& name) {
        if (foldersKnown_) folders_.insert(name);
    }
    void forgetState() {
        selectedForWrite_.clear();
        folders_.clear();
        foldersKnown_ = false;
    }
    // Folders the server refused to create in this session, with its
    // words: a move into one fails with them at once instead of asking
    // again for every message. Kept across forgetState().
    const Error* refusedFolder(const std::string& name) const {
        auto it = refused_.find(name);
        return it != refused_.end() ? &it->second : nullptr;
    }
    void refuseFolder(const std::string& name, Error cause) { refused_.insert_or_assign(name, std::move(cause)); }
    void acceptFolder(const std::string& name) { refused_.erase(name); }
    // The personal namespace, once asked (see namespace.hpp); null before.
    const PersonalNamespace* personalNamespace() const { return namespace_ ? &*namespace_ : nullptr; }
    void personalNamespace(PersonalNamespace ns) { namespace_ = std::move(ns); }
    // The subscribed folders as this session's LSUB showed them, with those
    // it subscribed since; null before an LSUB. Kept across forgetState().
    const std::unordered_set<std::string>* knownSubscribed() const { return subscribedKnown_ ? &subscribed_ : nullptr; }
    void knownSubscribed(std::unordered_set<std::string> names) {
        subscribed_ = std::move(names);
        subscribedKnown_ = true;
    }
    void addSubscribed(const std::string& name) {
        if (subscribedKnown_) subscribed_.insert(name);
    }

    // INBOX's UIDNEXT when a fetch up to its end last found nothing new
    // (0: none yet, or the server sent no UIDNEXT): a larger one later
    // means mail came since.
    std::uint32_t inboxDoneBelow() const { return inboxDoneBelow_; }
    void inboxDoneBelow(std::uint32_t uidNext) { inboxDoneBelow_ = uidNext; }

    // Ends the transfer in progress: every later read and write fails.
    void abort();
    // Sends LOGOUT, waiting at most one setup limit, and closes the stream.
    void logout();
    // Closes the stream without a word (after a failure, or when abandoning).
    void abandon();

private:
    static void onLog(mailimap* s, int type, const char* data, std::size_t size, void* self) noexcept;

    detail::MailimapPtr imap_;
    Timeouts timeouts_;
    bool dead_ = false;                  // connection unusable
    detail::TaggedReplyReader replies_;  // status and code of the last tagged answer
    std::string selectedForWrite_;       // see selectedForWrite()
    std::unordered_set<std::string> folders_;
    bool foldersKnown_ = false;
    std::unordered_map<std::string, Error> refused_;  // see refusedFolder()
    std::optional<PersonalNamespace> namespace_;      // see personalNamespace()
    std::unordered_set<std::string> subscribed_;      // see knownSubscribed()
    bool subscribedKnown_ = false;
    std::uint32_t inboxDoneBelow_ = 0;  // see inboxDoneBelow()
};

}  // namespace quillet::imap
