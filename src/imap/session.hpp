// The libetpan session behind a Client, and RAII owners for the libetpan
// values the mailbox operations create. Internal to quillet_imap.
//
// Thread safety: a Session is used by one thread at a time (the task that
// runs an operation through Client::Execute).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <libetpan/libetpan.h>

#include "common/error.hpp"
#include "common/handle.hpp"
#include "imap/imap.hpp"

namespace quillet::imap {

namespace detail {

// mailimap_free sends LOGOUT and waits a full time-out on a stalled peer, so
// the stream is closed first: by the time a session is freed its LOGOUT has
// been sent (or abandoned) already.
struct MailimapDeleter {
    void operator()(mailimap* s) const noexcept;
};
using MailimapPtr = std::unique_ptr<mailimap, MailimapDeleter>;

using SetPtr = CHandle<mailimap_set, mailimap_set_free>;
using FetchTypePtr = CHandle<mailimap_fetch_type, mailimap_fetch_type_free>;
using FetchListPtr = CHandle<clist, mailimap_fetch_list_free>;
using MailboxListPtr = CHandle<clist, mailimap_list_result_free>;
using CapabilityPtr = CHandle<mailimap_capability_data, mailimap_capability_data_free>;
using FlagListPtr = CHandle<mailimap_flag_list, mailimap_flag_list_free>;
using StoreAttPtr = CHandle<mailimap_store_att_flags, mailimap_store_att_flags_free>;

// The UIDs in ascending order, runs of consecutive UIDs as ranges. UID 0 is
// left out: libetpan would send it as "*" (the newest message).
SetPtr makeUidSet(std::span<const std::uint32_t> uids);
// "1:3,7,9:10" for the same set, as it goes on the wire.
std::string uidSetText(std::span<const std::uint32_t> uids);

}  // namespace detail

class Session {
public:
    Session(detail::MailimapPtr imap, Timeouts timeouts);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    mailimap* raw() const { return imap_.get(); }

    // Turns a libetpan return code of the command `what` into an Error: a
    // NO or BAD answer gives the server's human-readable text, a broken
    // connection the library's reason. Also marks the session dead when the
    // connection cannot be used any more.
    Error error(int rc);
    // True once the connection broke, timed out or the server said BYE.
    bool dead() const;

    // Sends a command exactly as given (tag and CRLF added) and reads its
    // answer into the session's response info. Returns a libetpan code:
    // NO gives MAILIMAP_ERROR_CUSTOM_COMMAND, BAD MAILIMAP_ERROR_PROTOCOL.
    // (mailimap_custom_command adds a trailing space strict servers reject.)
    int rawCommand(std::string_view command);

    // The per-command limit of a logged-in session.
    void useCommandLimit() { limit_ = timeouts_.command; }
    // The limit of one step before and during LOGIN.
    void useSetupLimit() { limit_ = timeouts_.setup; }

    // The response code ("BADCHARSET", "TRYCREATE", ...) of the last tagged
    // answer, upper case, empty when it carried none.
    const std::string& lastResponseCode() const { return lastCode_; }
    // "OK", "NO" or "BAD" of the last tagged answer; empty before one arrived.
    const std::string& lastTaggedStatus() const { return lastStatus_; }

    // Capabilities the session knows right now (empty when none are known).
    bool capabilitiesKnown() const;
    bool hasCapability(std::string_view name) const;
    // Drops what the session knows of the server's capabilities.
    void forgetCapabilities();

    // Sends LOGOUT, waiting at most one setup limit, and closes the stream.
    void logout();
    // Closes the stream without a word (after a failure, or when abandoning).
    void abandon();

private:
    static void onLog(mailimap* s, int type, const char* data, std::size_t size, void* self);
    void onSent();
    void onReceived(const char* data, std::size_t size);
    void examineLine();
    void setReadTimeout(std::chrono::seconds s);

    detail::MailimapPtr imap_;
    Timeouts timeouts_;
    std::chrono::seconds limit_;                       // limit of the current command
    std::chrono::steady_clock::time_point deadline_{};  // set each time a command is sent
    bool timedOut_ = false;                             // the deadline cut the connection
    bool dead_ = false;                                 // connection unusable
    std::string line_;                                  // start of the line being received
    bool lineAtStart_ = true;                           // next byte begins a line
    std::string lastCode_;                              // code of the last tagged answer
    std::string lastStatus_;                            // status word of the last tagged answer
};

}  // namespace quillet::imap
