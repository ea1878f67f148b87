#include "imap/stream.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <openssl/err.h>

#include "common/address.hpp"
#include "common/handle.hpp"
#include "common/text.hpp"
#include "imap/etpan.hpp"

namespace quillet::imap::detail {

// ---------------------------------------------------------------------------
// ResponseMeter

namespace {

// Enough of a line's end to read "BODY[] {18446744073709551615}\r" and a
// short section name before it.
constexpr std::size_t kTail = 96;

// The literal a line announces at its end, if any: "{123}", "{123+}" or
// "~{123}" right before the line break. `before` is what precedes it.
bool announcedLiteral(std::string_view line, std::uint64_t& size, std::string_view& before) {
    // feed() has already cut the '\n', so a carriage return is all that can follow the closing
    // brace.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.back() != '}') return false;
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '+') line.remove_suffix(1);
    std::size_t digits = 0;
    while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[line.size() - 1 - digits]))) ++digits;
    // With "* 1 FETCH (BODY[] {123}" the scan stops at digits = 3 with '{' just before them, and
    // `before` becomes "* 1 FETCH (BODY[] ". If digits fill the whole line there is no room for a
    // brace, and the index would run off the front.
    if (digits == 0 || digits == line.size() || line[line.size() - 1 - digits] != '{') return false;
    std::uint64_t n = 0;
    for (char c : line.substr(line.size() - digits)) {
        // A size past any real message saturates; the bound still applies.
        n = n > (UINT64_MAX - 9) / 10 ? UINT64_MAX : n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    size = n;
    before = line.substr(0, line.size() - digits - 1);
    // Dropping the '~' leaves the space before it as the last character, which isBodySection()
    // insists on.
    if (!before.empty() && before.back() == '~') before.remove_suffix(1);
    return true;
}

// "... BODY[section]<origin> " right before a literal: a message body.
bool isBodySection(std::string_view before) {
    // Works backwards: "* 1 FETCH (BODY[TEXT]<0> " loses the space, then "<0>", must then end in
    // ']', and leaves "* 1 FETCH (BODY" as the name to test. A section so long that its '[' fell
    // out of the kept tail does not match, so its literal is counted.
    if (before.empty() || before.back() != ' ') return false;
    before.remove_suffix(1);
    if (!before.empty() && before.back() == '>') {
        auto lt = before.rfind('<');
        if (lt == std::string_view::npos) return false;
        before = before.substr(0, lt);
    }
    if (before.empty() || before.back() != ']') return false;
    auto open = before.rfind('[');
    if (open == std::string_view::npos || open < 4) return false;
    std::string_view name = before.substr(0, open);
    // The word must start the text or follow a space or '(', so a longer name that merely ends in
    // BODY does not match.
    auto is = [&](std::string_view word) {
        if (name.size() < word.size()) return false;
        if (!equalFoldAscii(name.substr(name.size() - word.size()), word)) return false;
        return name.size() == word.size() || name[name.size() - word.size() - 1] == ' ' ||
               name[name.size() - word.size() - 1] == '(';
    };
    return is("BODY") || is("BINARY");
}

}  // namespace

bool ResponseMeter::feed(std::string_view bytes) {
    if (refused_) return false;
    while (!bytes.empty()) {
        if (literalLeft_ > 0) {
            auto take = static_cast<std::size_t>(std::min<std::uint64_t>(literalLeft_, bytes.size()));
            literalLeft_ -= take;
            if (literalCounted_) counted_ += take;
            bytes.remove_prefix(take);
            continue;
        }
        auto nl = bytes.find('\n');
        std::string_view part = bytes.substr(0, nl == std::string_view::npos ? bytes.size() : nl + 1);
        counted_ += part.size();
        std::string_view line = nl == std::string_view::npos ? part : part.substr(0, part.size() - 1);
        tail_.append(line);
        if (tail_.size() > kTail) tail_.erase(0, tail_.size() - kTail);
        for (char c : line) {
            if (!lex(c)) return !(refused_ = true);
        }
        if (nl != std::string_view::npos && !endOfLine()) return !(refused_ = true);
        bytes.remove_prefix(part.size());
        // A literal that cannot fit is refused before libetpan reads its
        // size (and sets memory aside for it).
        if (counted_ > limit_ || (literalCounted_ && literalLeft_ > limit_ - counted_)) return !(refused_ = true);
    }
    if (counted_ > limit_) refused_ = true;
    return !refused_;
}

bool ResponseMeter::lex(char c) {
    if (line_ == Line::Status) {
        // Free text: its words count, since a response code in it (a
        // CAPABILITY list) is as many elements.
        if (c == ' ' || c == '\r') {
            inToken_ = false;
        } else if (!inToken_) {
            inToken_ = true;
            elements_ += 2;
        }
        return elements_ <= kMaxCommandElements;
    }
    if (inQuote_) {
        if (escape_) {
            escape_ = false;
        } else if (c == '\\') {
            escape_ = true;
        } else if (c == '"') {
            inQuote_ = false;
        }
        return true;
    }
    switch (c) {
    case ' ':
    case '\r':
        endToken();
        break;
    case '(':
        endToken();
        line_ = Line::Data;
        elements_ += 2;
        if (++depth_ > kMaxResponseDepth) return false;
        break;
    case ')':
        endToken();
        line_ = Line::Data;
        if (depth_ > 0) --depth_;
        break;
    case '"':
        endToken();
        line_ = Line::Data;
        elements_ += 2;
        inQuote_ = true;
        break;
    default:
        if (!inToken_) {
            inToken_ = true;
            ++elements_;
            word_.clear();
            number_ = true;
        }
        // A number costs one, an atom three (see kMaxCommandElements).
        if (number_ && (c < '0' || c > '9')) {
            number_ = false;
            elements_ += 2;
        }
        if (word_.size() < 8) word_.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        break;
    }
    return elements_ <= kMaxCommandElements;
}

void ResponseMeter::endToken() {
    if (!inToken_) return;
    inToken_ = false;
    ++tokens_;
    if (line_ != Line::Unknown) return;
    // "+ text", or "<tag> OK|NO|BAD|BYE|PREAUTH text": the rest of the line
    // is free text for libetpan.
    if (tokens_ == 1 && word_ == "+") {
        line_ = Line::Status;
    } else if (tokens_ == 2) {
        line_ = word_ == "OK" || word_ == "NO" || word_ == "BAD" || word_ == "BYE" || word_ == "PREAUTH" ? Line::Status
                                                                                                           : Line::Data;
    }
}

bool ResponseMeter::endOfLine() {
    std::uint64_t size = 0;
    std::string_view before;
    const bool literal = !inQuote_ && announcedLiteral(tail_, size, before);
    if (literal) {
        if (line_ == Line::Status) return false;
        // The response goes on after the literal's bytes.
        literalLeft_ = size;
        literalCounted_ = !(streamBodies_ && isBodySection(before));
        tail_.clear();
        inToken_ = false;
        line_ = Line::Data;
        return true;
    }
    tail_.clear();
    line_ = Line::Unknown;
    depth_ = 0;
    tokens_ = 0;
    inToken_ = inQuote_ = escape_ = false;
    return true;
}

// ---------------------------------------------------------------------------
// Connection

namespace {

using Clock = Connection::Clock;

std::string lowerErrno(int err) {
    std::string s = std::strerror(err);
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

// One client context for every session: verification is ours (chain,
// name and pin are judged before anything but STARTTLS is sent).
SSL_CTX* clientContext() {
    // Built once, on first use, and kept for the life of the process. A failed set-up is kept too:
    // later calls get the same null.
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        if (c != nullptr) {
            SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
            SSL_CTX_set_mode(c, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        }
        return c;
    }();
    return ctx;
}

// Takes the oldest queued error, then empties the queue so that leftovers do not colour the next
// TLS call on this thread. Empty when nothing was queued.
std::string tlsReason() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return {};
    const char* r = ERR_reason_error_string(e);
    return r != nullptr ? std::string(r) : std::string();
}

// The libetpan driver table. Every entry is called from C: none may throw.
ssize_t driverRead(mailstream_low* s, void* buf, std::size_t count) noexcept {
    return static_cast<Connection*>(s->data)->read(buf, count);
}
ssize_t driverWrite(mailstream_low* s, const void* buf, std::size_t count) noexcept {
    return static_cast<Connection*>(s->data)->write(buf, count);
}
// Clearing data lets driverFree() run afterwards: it then deletes a null pointer, which does
// nothing.
int driverClose(mailstream_low* s) noexcept {
    delete static_cast<Connection*>(s->data);
    s->data = nullptr;
    return 0;
}
int driverGetFd(mailstream_low* s) noexcept {
    auto* c = static_cast<Connection*>(s->data);
    return c != nullptr ? c->fd() : -1;
}
void driverFree(mailstream_low* s) noexcept {
    delete static_cast<Connection*>(s->data);
    std::free(s);  // allocated by mailstream_low_new
}
void driverCancel(mailstream_low* s) noexcept {
    if (auto* c = static_cast<Connection*>(s->data)) c->abort();
}
// No cancel object: libetpan's idle wait, which would select() on the
// descriptor, then refuses to run instead of aborting the process.
struct mailstream_cancel* driverGetCancel(mailstream_low*) noexcept { return nullptr; }
// Gives libetpan DER copies of the certificates in chain order, or null without TLS. A certificate
// that cannot be encoded is left out, so the array may be shorter than the chain.
carray* driverChain(mailstream_low* s) noexcept {
    auto* c = static_cast<Connection*>(s->data);
    STACK_OF(X509)* chain = c != nullptr ? c->peerChain() : nullptr;
    if (chain == nullptr) return nullptr;
    carray* out = etpan().carray_new(4);
    if (out == nullptr) return nullptr;
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        // Given a null pointer, i2d_X509 allocates the output itself, which is why OPENSSL_free
        // must release it once the bytes are copied.
        unsigned char* der = nullptr;
        int len = i2d_X509(sk_X509_value(chain, i), &der);
        if (len < 0) continue;
        MMAPString* str = etpan().mmap_string_new_len(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
        OPENSSL_free(der);
        // A string that did not get into the array has no other owner.
        if (str != nullptr && etpan().carray_add(out, str, nullptr) < 0) etpan().mmap_string_free(str);
    }
    return out;
}

// The address of this table also serves as a tag: Connection::of() compares it before casting a
// stream's data.
mailstream_low_driver kDriver = {
    /* mailstream_read */ driverRead,
    /* mailstream_write */ driverWrite,
    /* mailstream_close */ driverClose,
    /* mailstream_get_fd */ driverGetFd,
    /* mailstream_free */ driverFree,
    /* mailstream_cancel */ driverCancel,
    /* mailstream_get_cancel */ driverGetCancel,
    /* mailstream_get_certificate_chain */ driverChain,
    /* mailstream_setup_idle */ nullptr,
    /* mailstream_unsetup_idle */ nullptr,
    /* mailstream_interrupt_idle */ nullptr,
};

// Bytes of libetpan's read and write buffers: what one read may bring in.
constexpr std::size_t kStreamBuffer = 8192;
// The same for a session that waits: its lines are short, and a longer
// answer only takes more reads.
constexpr std::size_t kWaitingStreamBuffer = 256;

}  // namespace

// Members are destroyed in reverse order of declaration, so ssl_ goes before the descriptor it
// uses. No TLS close message is sent.
Connection::~Connection() = default;

Result<std::unique_ptr<Connection>> Connection::dial(const std::string& host, std::uint16_t port, Budget budget) {
    const std::string address = fmt::format("{}:{}", host, port);
    std::string name = host;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // An address needs no lookup (and no descriptor for one).
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found);
    // With AI_NUMERICHOST this code means that the text is not an address, so it is looked up as a
    // name. Other errors are reported without a second try.
    if (rc == EAI_NONAME) {
        hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
        rc = ::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found);
    }
    if (rc != 0) {
        return fail(fmt::format("dial tcp {}: lookup {}: {}", address, name,
                                rc == EAI_SYSTEM ? lowerErrno(errno) : std::string(gai_strerror(rc))));
    }
    CHandle<addrinfo, ::freeaddrinfo> list(found);

    // One deadline covers all addresses together; each attempt gets what the earlier ones left.
    const auto deadline = Clock::now() + budget.time;
    std::string reason = "no address";
    for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            reason = "socket: " + lowerErrno(errno);
            continue;
        }
        std::unique_ptr<Connection> c(new Connection(fd));
        c->budget_ = budget;
        c->deadline_ = deadline;
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                reason = lowerErrno(errno);
                continue;
            }
            if (!c->wait(POLLOUT)) {
                reason = "i/o timeout";
                break;
            }
            // A socket also turns writable when the connect failed; SO_ERROR tells which it was.
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            if (err != 0) {
                reason = lowerErrno(err);
                continue;
            }
        }
        c->timedOut_ = false;
        return c;
    }
    // The error kind hangs on the exact text "i/o timeout" set above, so both places must change
    // together. A time-out reported by the kernel carries its own errno text and gets
    // ErrorKind::None.
    return fail(fmt::format("dial tcp {}: {}", address, reason), reason == "i/o timeout" ? ErrorKind::Timeout
                                                                                         : ErrorKind::None);
}

Status Connection::startTls(const std::string& host) {
    SSL_CTX* ctx = clientContext();
    if (ctx == nullptr) return fail("tls: cannot set up a client context");
    ERR_clear_error();
    ssl_.reset(SSL_new(ctx));
    if (ssl_ == nullptr || SSL_set_fd(ssl_.get(), fd_.get()) != 1) return fail("tls: out of memory");
    std::string name = host;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    // SNI carries names only; an address is matched against the
    // certificate's IP entries instead.
    if (!isIPAddress(name) && SSL_set_tlsext_host_name(ssl_.get(), name.c_str()) != 1) return fail("tls: bad server name");

    deadline_ = Clock::now() + budget_.time;
    while (true) {
        int rc = SSL_connect(ssl_.get());
        if (rc == 1) return {};
        int err = SSL_get_error(ssl_.get(), rc);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            if (!wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) return fail("tls handshake timed out", ErrorKind::Timeout);
            continue;
        }
        // Bytes that are no TLS record: most likely a plain IMAP greeting.
        const int code = ERR_GET_REASON(ERR_peek_error());
        if (err == SSL_ERROR_SSL && (code == SSL_R_WRONG_VERSION_NUMBER || code == SSL_R_PACKET_LENGTH_TOO_LONG ||
                                     code == SSL_R_UNKNOWN_PROTOCOL)) {
            ERR_clear_error();
            return fail("tls handshake failed: the server does not speak TLS on this port (plain IMAP?); "
                        "turn TLS off to use STARTTLS");
        }
        std::string reason = tlsReason();
        if (reason.empty() && err == SSL_ERROR_SYSCALL) reason = errno != 0 ? lowerErrno(errno) : "connection closed";
        return fail(reason.empty() ? "tls handshake failed" : "tls handshake failed: " + reason);
    }
}

Status Connection::awaitPlainGreeting(const std::string& host, std::uint16_t port) {
    // A plain server greets at once; one that says nothing may be waiting
    // for a TLS handshake. A second connection asks it, so that TLS off
    // against a TLS-only port is told in seconds, not at the time limit.
    constexpr std::chrono::milliseconds kQuiet{1500};
    constexpr std::chrono::milliseconds kProbe{2000};
    const auto quietUntil = std::min(deadline_, Clock::now() + kQuiet);
    pollfd p{fd_.get(), POLLIN, 0};
    int rc = 0;
    do {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(quietUntil - Clock::now()).count();
        rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(ms, 0)));
    } while (rc < 0 && errno == EINTR);
    if (rc != 0) return {};  // the greeting (or an end the read reports)
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) return {};
    auto probe = dial(host, port, Budget{std::min(left, kProbe), 0});
    if (!probe) return {};
    if ((*probe)->startTls(host)) {
        return fail("tls: the server expects TLS from the start on this port; turn TLS on for it");
    }
    return {};
}

STACK_OF(X509) * Connection::peerChain() const { return ssl_ != nullptr ? SSL_get_peer_cert_chain(ssl_.get()) : nullptr; }

// Needed before a read that no write precedes, such as the server's greeting: the meter starts
// with a limit of 0 and would refuse the first byte.
void Connection::restartNow() {
    deadline_ = Clock::now() + budget_.time;
    meter_.restart(budget_.responseBytes);
}

mailstream* Connection::intoStream(std::unique_ptr<Connection> c) {
    mailstream_low* low = etpan().mailstream_low_new(c.get(), &kDriver);
    if (low == nullptr) return nullptr;
    c.release();  // the driver's free deletes it
    mailstream* s = etpan().mailstream_new(low, kStreamBuffer);
    // Freeing the low-level stream runs driverFree(), which deletes the Connection released above.
    if (s == nullptr) etpan().mailstream_low_free(low);
    return s;
}

Connection* Connection::of(mailstream* s) {
    if (s == nullptr) return nullptr;
    mailstream_low* low = etpan().mailstream_get_low(s);
    if (low == nullptr || low->driver != &kDriver) return nullptr;
    return static_cast<Connection*>(low->data);
}

bool Connection::slimForWaiting(mailstream* s) {
    Connection* c = of(s);
    if (c == nullptr || s->read_buffer_len != 0 || s->write_buffer_len != 0) return false;
    if (s->buffer_max_size > kWaitingStreamBuffer) {
        // Both buffers hold buffer_max_size bytes: they shrink together.
        // Fresh small blocks rather than shrunk big ones: a shrunk block
        // stays where the big one began, and keeps its page from going back
        // to the system once what surrounded it is freed (a session kept
        // from a run waits amid what the run freed). Both are empty.
        char* r = static_cast<char*>(std::malloc(kWaitingStreamBuffer));
        char* w = static_cast<char*>(std::malloc(kWaitingStreamBuffer));
        if (r == nullptr || w == nullptr) {
            std::free(r);
            std::free(w);
            return false;
        }
        std::free(s->read_buffer);
        std::free(s->write_buffer);
        s->read_buffer = r;
        s->write_buffer = w;
        s->buffer_max_size = kWaitingStreamBuffer;
    }
    // The ~34 KB of TLS record buffers are held only while a record is in
    // flight; OpenSSL frees them after the next read or write that empties them.
    if (c->ssl_ != nullptr) SSL_set_mode(c->ssl_.get(), SSL_MODE_RELEASE_BUFFERS);
    c->meter_.shrink();
    return true;
}

bool Connection::readyForWork(mailstream* s) {
    Connection* c = of(s);
    if (c == nullptr || s->write_buffer_len != 0) return false;
    if (s->buffer_max_size < kStreamBuffer) {
        // Growing keeps what the read buffer holds.
        char* r = static_cast<char*>(std::realloc(s->read_buffer, kStreamBuffer));
        if (r == nullptr) return false;
        s->read_buffer = r;
        char* w = static_cast<char*>(std::realloc(s->write_buffer, kStreamBuffer));
        if (w == nullptr) return false;  // both stay at least buffer_max_size
        s->write_buffer = w;
        s->buffer_max_size = kStreamBuffer;
    }
    // A run's FETCH answers fill record after record: buffers kept.
    if (c->ssl_ != nullptr) SSL_clear_mode(c->ssl_.get(), SSL_MODE_RELEASE_BUFFERS);
    return true;
}

bool Connection::wait(short events) {
    while (true) {
        auto left = deadline_ - Clock::now();
        if (left <= Clock::duration::zero()) {
            timedOut_ = true;
            return false;
        }
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        pollfd p{fd_.get(), events, 0};
        int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 60000)));
        if (rc > 0) return true;  // ready, or an error the next call reports
        if (rc < 0 && errno != EINTR) {
            failed_ = true;
            return false;
        }
    }
}

// Looks through two pointers to find the buffer in use at this moment, if there is one. It
// measures what is held, whereas the meter counts what arrived since the last restart.
bool Connection::heldTooMuch() const {
    return watched_ != nullptr && *watched_ != nullptr && (*watched_)->len > budget_.responseBytes;
}

bool Connection::pastDeadline() {
    if (Clock::now() < deadline_) return false;
    timedOut_ = failed_ = true;
    return true;
}

ssize_t Connection::read(void* buf, std::size_t count) {
    // Every way a read can end is a failure libetpan sees as one: a read
    // that returned 0 would be tried again at once, forever, by its literal
    // reader. And the deadline holds even while data keeps coming.
    if (failed_ || pastDeadline()) return -1;
    if (heldTooMuch()) {
        overLimit_ = failed_ = true;
        return -1;
    }
    while (true) {
        std::size_t got = 0;
        if (ssl_ != nullptr) {
            ERR_clear_error();
            int rc = SSL_read_ex(ssl_.get(), buf, count, &got);
            if (rc != 1) {
                int err = SSL_get_error(ssl_.get(), rc);
                if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) &&
                    wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) {
                    continue;
                }
                // SSL_ERROR_ZERO_RETURN (close_notify) included.
                failed_ = true;
                return -1;
            }
        } else {
            ssize_t n = ::recv(fd_.get(), buf, count, 0);
            if (n < 0) {
                if (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && wait(POLLIN))) continue;
                failed_ = true;
                return -1;
            }
            if (n == 0) {
                failed_ = true;
                return -1;
            }
            got = static_cast<std::size_t>(n);
        }
        if (!meter_.feed(std::string_view(static_cast<const char*>(buf), got))) {
            overLimit_ = failed_ = true;
            return -1;
        }
        return static_cast<ssize_t>(got);
    }
}

ssize_t Connection::write(const void* buf, std::size_t count) {
    if (failed_) return -1;
    // A write starts a command (or a part of one): its answer is due within
    // the budget from now, however slowly it trickles in.
    restartNow();
    // Loops until everything is sent. A failure part-way returns the short count, and failed_
    // makes the next call return -1.
    std::size_t done = 0;
    while (done < count) {
        const char* p = static_cast<const char*>(buf) + done;
        std::size_t sent = 0;
        if (ssl_ != nullptr) {
            ERR_clear_error();
            int rc = SSL_write_ex(ssl_.get(), p, count - done, &sent);
            if (rc != 1) {
                int err = SSL_get_error(ssl_.get(), rc);
                if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) &&
                    wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) {
                    continue;
                }
                failed_ = true;
                return done > 0 ? static_cast<ssize_t>(done) : -1;
            }
        } else {
            // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a signal. OpenSSL's
            // socket writes lack the flag; for them main() ignores SIGPIPE.
            ssize_t n = ::send(fd_.get(), p, count - done, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && wait(POLLOUT))) continue;
                failed_ = true;
                return done > 0 ? static_cast<ssize_t>(done) : -1;
            }
            sent = static_cast<std::size_t>(n);
        }
        done += sent;
    }
    return static_cast<ssize_t>(done);
}

// Ask this before polling fd() from outside: decrypted bytes waiting here do not wake a poll.
bool Connection::pending() const { return ssl_ != nullptr && SSL_pending(ssl_.get()) > 0; }

}  // namespace quillet::imap::detail
