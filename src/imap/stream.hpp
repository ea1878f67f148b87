// The byte stream under every IMAP session: our own libetpan low-level
// driver over a TCP socket and OpenSSL.
//
// libetpan's own socket and TLS drivers wait with select(), which aborts the
// whole process once a descriptor number reaches FD_SETSIZE; this driver
// waits with poll(), so any descriptor the process hands out is safe. It is
// also the one place where an IMAP connection's time limits and the bound on
// what a response may make us hold are enforced. Internal to quillet_imap.
//
// Thread safety: a Connection is used by the one thread that owns its
// session.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <libetpan/libetpan.h>
#include <openssl/ssl.h>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/handle.hpp"

namespace quillet::imap::detail {

// Counts the bytes of server responses as they arrive, in any split. A line
// ending in "{123}" (or "{123+}", "~{123}") announces 123 bytes of literal;
// they count too, except a message body ("BODY[...] {123}") while bodies
// are streamed to a handler that keeps only their start.
class ResponseMeter {
public:
    // Counts from zero again, against a new limit; the position in the
    // stream (inside a line or a literal) is kept.
    void restart(std::size_t limit) {
        limit_ = limit;
        counted_ = 0;
    }
    void streamBodies(bool on) { streamBodies_ = on; }
    // False once the bytes counted since restart exceed the limit.
    bool feed(std::string_view bytes);
    std::size_t counted() const { return counted_; }
    // Gives back the memory of the line buffer when no line is under way.
    void shrink() {
        if (tail_.empty()) tail_.shrink_to_fit();
    }

private:
    void endOfLine();

    std::size_t limit_ = 0;
    std::size_t counted_ = 0;        // bytes since restart
    std::uint64_t literalLeft_ = 0;  // bytes of the current literal still to come
    bool literalCounted_ = true;     // the current literal counts
    bool streamBodies_ = false;      // body literals go to a streaming handler
    std::string tail_;               // last bytes of the current line
};

// What one phase of a session may take: the time from each write (or from
// the start of a step) to its answer, and the bytes of one answer.
struct Budget {
    std::chrono::milliseconds time{30000};
    std::size_t responseBytes = 0;
};

class Connection {
public:
    using Clock = std::chrono::steady_clock;

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Opens a TCP connection to host:port within the budget's time. Errors
    // read "dial tcp host:port: <reason>".
    static Result<std::unique_ptr<Connection>> dial(const std::string& host, std::uint16_t port, Budget budget);

    // TLS handshake on the open socket, with host as the server name (SNI
    // when it is a name). The certificate is not judged here: see
    // peerChain().
    Status startTls(const std::string& host);
    bool tls() const { return ssl_ != nullptr; }
    // The peer's certificates, leaf first (owned by the TLS session).
    STACK_OF(X509) * peerChain() const;

    // Applies from the next write on (or from now, with restartNow): a new
    // deadline and a fresh count of response bytes.
    void setBudget(Budget budget) { budget_ = budget; }
    void restartNow();
    // While on, message bodies stream past the response bound.
    void streamBodies(bool on) { meter_.streamBodies(on); }
    // Ends every later read and write at once (a callback failed).
    void abort() { failed_ = true; }
    // libetpan's line buffer of the session, checked before every read.
    void watchBuffer(const MMAPString* const* buffer) { watched_ = buffer; }

    bool timedOut() const { return timedOut_; }
    bool overLimit() const { return overLimit_; }
    std::size_t responseLimit() const { return budget_.responseBytes; }
    int fd() const { return fd_.get(); }
    // Bytes TLS has read and decrypted but not handed over yet.
    bool pending() const;

    // Hands the connection to a libetpan stream, which owns it from then on
    // (mailstream_close frees it). Null when out of memory; the connection
    // is freed then.
    static mailstream* intoStream(std::unique_ptr<Connection> c);
    // The connection under a stream made by intoStream, or null.
    static Connection* of(mailstream* s);
    // For a session that mostly waits (IDLE): TLS gives its record buffers
    // back whenever they are empty, and the stream's read and write buffers
    // shrink to a size that holds the short lines of an idle session. Only
    // while both buffers are empty; false (nothing changed) otherwise.
    static bool slimForWaiting(mailstream* s);

    // Reads and writes as the libetpan driver calls them: -1 on failure,
    // time-out or a response over its bound.
    ssize_t read(void* buf, std::size_t count);
    ssize_t write(const void* buf, std::size_t count);

private:
    explicit Connection(int fd) : fd_(fd) {}
    // Waits for the socket until the deadline; false once it passed.
    bool wait(short events);
    bool heldTooMuch() const;

    UniqueFd fd_;
    CHandle<SSL, SSL_free> ssl_;
    Budget budget_{};
    Clock::time_point deadline_{};      // end of the current step or command
    ResponseMeter meter_;               // response bytes since the last write
    const MMAPString* const* watched_ = nullptr;  // libetpan's line buffer
    bool failed_ = false;               // no further I/O
    bool timedOut_ = false;             // a deadline passed
    bool overLimit_ = false;            // a response grew past its bound
};

}  // namespace quillet::imap::detail
