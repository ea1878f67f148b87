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

// What one server answer may make libetpan build, whatever its bytes:
// libetpan's parser recurses once per open parenthesis (some thousands
// overflow a thread's stack) and keeps every element of every response of a
// command until its tagged answer: about 70 bytes of heap for a number of a
// SEARCH, up to about 120 for a flag (an atom), less for a string or a list.
// The element bound counts a number as one, a string or a list as two and
// an atom as three, so that no answer makes libetpan hold much more than a
// SEARCH over a million-message INBOX does (+69 MB; the dearest flood found,
// FETCH lines full of flags, stops at about +80 MB: bench/imap_answer_memory).
// Real mailboxes stay far below both bounds: a MIME tree a few dozen levels
// deep, a SEARCH over 1,000,000 messages, a FETCH of a batch, a LIST of
// thousands of folders.
inline constexpr int kMaxResponseDepth = 100;
inline constexpr std::size_t kMaxCommandElements = 2'000'000;

// Reads the bytes of server responses as they arrive, in any split, the
// way libetpan's parser will see them: lines, quoted strings, and literals
// (a line ending in "{123}", "{123+}" or "~{123}" announces 123 bytes).
// It counts the bytes (a literal's too, except a message body
// "BODY[...] {123}" while bodies are streamed to a handler that keeps only
// their start), the elements of everything received for one command
// (a number one, a string, a list or a word of status text two, an atom
// three: responses included) and the nesting of parentheses of each
// response. Parentheses inside quoted strings and literals do not nest, nor
// do those in the free text of a status response ("* OK ...", "a1 NO ...",
// "+ ..."), which libetpan keeps as one string; such text ending in a
// literal's announcement is refused, since libetpan may not read that
// literal (it does inside some response codes) and the two views of the
// stream would part.
class ResponseMeter {
public:
    // Counts from zero again, against a new limit; the position in the
    // stream (inside a line or a literal) is kept.
    void restart(std::size_t limit) {
        limit_ = limit;
        counted_ = 0;
        elements_ = 0;
    }
    void streamBodies(bool on) { streamBodies_ = on; }
    // False once the bytes counted since restart exceed the limit, or the
    // elements or the nesting their bounds; false from then on.
    bool feed(std::string_view bytes);
    std::size_t counted() const { return counted_; }
    // Gives back the memory of the line buffer when no line is under way.
    void shrink() {
        if (tail_.empty()) tail_.shrink_to_fit();
    }

private:
    enum class Line : std::uint8_t { Unknown, Status, Data };
    // One byte of a line (not of a literal); false past a bound.
    bool lex(char c);
    void endToken();
    bool endOfLine();

    std::size_t limit_ = 0;
    std::size_t counted_ = 0;        // bytes since restart
    std::size_t elements_ = 0;       // elements since restart
    std::uint64_t literalLeft_ = 0;  // bytes of the current literal still to come
    bool literalCounted_ = true;     // the current literal counts
    bool streamBodies_ = false;      // body literals go to a streaming handler
    bool refused_ = false;           // a bound was passed: nothing more is accepted
    std::string tail_;               // last bytes of the current line
    // Where the current line's lexer is (a literal continues its line).
    Line line_ = Line::Unknown;      // status response (free text) or data
    int depth_ = 0;                  // open parentheses of the current response
    int tokens_ = 0;                 // tokens ended on this line (0, 1, 2 matter)
    bool inToken_ = false;           // inside an atom, number or literal announcement
    bool number_ = false;            // the current token is digits so far
    bool inQuote_ = false;           // inside a quoted string
    bool escape_ = false;            // after a backslash in a quoted string
    std::string word_;               // start of the current token, upper case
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
    // A connection over a socket already open (fuzzing, tests).
    static std::unique_ptr<Connection> overSocket(UniqueFd fd, Budget budget) {
        std::unique_ptr<Connection> c(new Connection(fd.release()));
        c->budget_ = budget;
        return c;
    }

    // TLS handshake on the open socket, with host as the server name (SNI
    // when it is a name). The certificate is not judged here: see
    // peerChain().
    Status startTls(const std::string& host);
    bool tls() const { return ssl_ != nullptr; }
    // Before the greeting of a plain connection: fails at once when the
    // server stays silent and a handshake on a second connection shows it
    // waits for TLS. Otherwise returns with the greeting still to be read.
    Status awaitPlainGreeting(const std::string& host, std::uint16_t port);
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
    // The reverse, for a stream that carries a run's commands again.
    static bool readyForWork(mailstream* s);

    // Reads and writes as the libetpan driver calls them: -1 on failure,
    // time-out or a response over its bound.
    ssize_t read(void* buf, std::size_t count);
    ssize_t write(const void* buf, std::size_t count);

private:
    explicit Connection(int fd) : fd_(fd) {}
    // Waits for the socket until the deadline; false once it passed.
    bool wait(short events);
    // True (and the connection failed) once the current deadline passed.
    bool pastDeadline();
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
