/*
 * Sends one-time password mails over SMTP, with a new connection for each message. sendMail leads
 * the dialogue from greeting through EHLO, STARTTLS when offered, login, sender, recipients and
 * data to QUIT, and the first step that fails ends it. The connection class makes asynchronous
 * socket calls look blocking: reads, writes, lookup and handshake go through one helper that runs
 * the loop under a time limit. Received bytes wait in a buffer that outlives a single reply, and a
 * time-out marks the connection broken, so later steps fail without touching the network.
 */
#include "auth/smtp.hpp"

#include <array>
#include <map>
#include <optional>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "auth/smtp_reply.hpp"
#include "common/base64.hpp"
#include "common/text.hpp"

namespace quillet::auth {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using detail::kMaxReplyBytes;
using Reply = detail::SMTPReply;

// What a reply must carry for the dialogue to go on: one code, a range of
// ten (250..259) or a class (5xx).
struct ReplyExpectation {
    int low = 0;
    int high = 999;
    // Both ends are included: 250..259 takes 250 and 259 and refuses 260.
    bool matches(int code) const { return code >= low && code <= high; }
};
// For commands whose caller decides by the code itself; with a narrower range a mismatch comes
// back as an error holding the reply's text, without its code.
constexpr ReplyExpectation kAnyReply{0, 999};
constexpr ReplyExpectation kServiceReady{220, 220};
constexpr ReplyExpectation kActionOk{250, 250};
constexpr ReplyExpectation kRecipientOk{250, 259};  // 251 "will forward" too
constexpr ReplyExpectation kStartMailInput{354, 354};
constexpr ReplyExpectation kClosing{221, 221};
constexpr ReplyExpectation kNegative{500, 599};
// Codes the dialogue tests itself rather than expecting.
constexpr int kCodeActionOk = 250;
constexpr int kCodeAuthOk = 235;
// The server asks for more login data. AUTH PLAIN already carries everything in its one line, so
// this counts as a failure.
constexpr int kCodeAuthChallenge = 334;

bool isLocalHost(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// An address with a line break would end its command early, and the server would read the rest as
// another command.
bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Bare line feeds become CRLF, a line that begins with a dot gets a second
// one, and the data ends with the line of a single dot.
std::string dotStuff(std::string_view msg) {
    std::string out;
    out.reserve(msg.size() + msg.size() / 16 + 8);
    // The first byte starts a line too, so a message that opens with a dot gets it doubled.
    bool lineStart = true;
    char prev = 0;
    for (char c : msg) {
        // Without the second dot, a line holding just a dot would end the message early. "a\n.b"
        // leaves here as "a\r\n..b\r\n.\r\n".
        if (lineStart && c == '.') out += '.';
        // prev is the input's last byte, not the output's, so an existing CRLF passes unchanged.
        if (c == '\n' && prev != '\r') out += '\r';
        out += c;
        lineStart = c == '\n';
        prev = c;
    }
    // Text that already ends in a line feed gets no extra blank line; an empty message yields the
    // dot line alone.
    if (!lineStart) out += "\r\n";
    out += ".\r\n";
    return out;
}

// One SMTP connection, used by one thread. Every operation runs the
// connection's own io_context until it completes or its limit passes; after
// a time-out the socket is closed and the connection is unusable.
class Conn {
public:
    explicit Conn(const SMTPTimeouts& t) : timeouts_(t), socket_(ioc_), resolver_(ioc_) {}

    ~Conn() {
        error_code ignored;
        // The TLS stream works on socket_ by reference, so it goes first.
        if (tls_) tls_.reset();
        socket_.close(ignored);
    }

    bool tls() const { return tls_ != nullptr; }

    Status connect(const std::string& host, std::int64_t port) {
        // Lookup and connection share one limit: if the limit is 10 seconds and the lookup takes
        // 4, connecting gets 6.
        auto deadline = std::chrono::steady_clock::now() + timeouts_.connect;
        tcp::resolver::results_type endpoints;
        auto st = runFor(timeouts_.connect, [&](auto finish) {
            // The handler may write to this frame's locals because runFor does not return before
            // it has run, even after a time-out.
            resolver_.async_resolve(host, std::to_string(port),
                                    [&, finish](const error_code& ec, tcp::resolver::results_type r) {
                                        endpoints = std::move(r);
                                        finish(ec);
                                    });
        });
        if (!st) return st;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds(0)) return fail(timeoutError(timeouts_.connect));
        return runFor(left, [&](auto finish) {
            // Tries the resolved addresses in turn until one accepts; all of them share the time
            // left.
            asio::async_connect(socket_, endpoints,
                                [finish](const error_code& ec, const tcp::endpoint&) { finish(ec); });
        });
    }

    // The whole reply, all its lines, must arrive within the reply limit and
    // kMaxReplyBytes: a server that keeps sending continuation lines is as
    // stuck as a silent one.
    Result<Reply> readReply() {
        // The reader starts fresh for each reply, while buf_ keeps bytes that came in behind the
        // previous one.
        detail::SMTPReplyReader reader;
        const auto deadline = std::chrono::steady_clock::now() + timeouts_.reply;
        for (;;) {
            // Buffered bytes are parsed before the socket is read; otherwise a reply that had
            // already arrived would be waited for until the limit.
            if (!buf_.empty()) {
                auto used = reader.put(buf_);
                if (!used) {
                    // The rest of an oversized reply may still be on its way and would be taken
                    // for the answer to the next command, so the connection is given up.
                    if (reader.overLimit()) abandon();
                    return fail(std::move(used.error()));
                }
                buf_.erase(0, *used);
                if (reader.done()) return reader.reply();
            }
            // Worked out anew for each read, so a server sending one slow line after another
            // cannot stretch the limit.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= std::chrono::milliseconds(0)) {
                abandon();
                return fail(timeoutError(timeouts_.reply));
            }
            auto st = runFor(left, [&](auto finish) {
                auto done = [this, finish](const error_code& ec, std::size_t got) {
                    buf_.append(chunk_.data(), got);
                    finish(ec);
                };
                if (tls_) tls_->async_read_some(asio::buffer(chunk_), done);
                else socket_.async_read_some(asio::buffer(chunk_), done);
            });
            if (!st) {
                // runFor names just the time that was left for the last read; the error is made
                // again to name the whole reply limit.
                if (st.error().is(ErrorKind::Timeout)) return fail(timeoutError(timeouts_.reply));
                return fail(std::move(st.error()));
            }
        }
    }

    Status write(std::string_view data) {
        // The bytes are not copied: data must stay valid until runFor returns. The reply limit
        // also bounds the sending.
        return runFor(timeouts_.reply, [&](auto finish) {
            auto done = [finish](const error_code& ec, std::size_t) { finish(ec); };
            if (tls_) asio::async_write(*tls_, asio::buffer(data), done);
            else asio::async_write(socket_, asio::buffer(data), done);
        });
    }

    // Sends one command line and reads its reply, which must meet want.
    Result<Reply> cmd(ReplyExpectation want, std::string_view line) {
        if (auto st = write(std::string(line) + "\r\n"); !st) return fail(std::move(st.error()));
        return expect(want);
    }

    // Used alone where the server speaks without a new command line: for the greeting and after
    // the message's final dot.
    Result<Reply> expect(ReplyExpectation want) {
        auto reply = readReply();
        if (!reply) return reply;
        if (!want.matches(reply->code)) return fail(reply->text());
        return reply;
    }

    Status startTLS(const std::string& host) {
        // Bytes received in clear would stay in buf_ and later be read as if they had come through
        // TLS.
        if (!buf_.empty()) return fail("server sent data before the TLS handshake");
        ctx_.emplace(ssl::context::tls_client);
        error_code ec;
        ctx_->set_default_verify_paths(ec);
        if (ec) return fail("cannot load trusted certificates: " + ec.message());
        ctx_->set_verify_mode(ssl::verify_peer);
        auto stream = std::make_unique<ssl::stream<tcp::socket&>>(socket_, *ctx_);
        SSL* s = stream->native_handle();
        error_code addrEc;
        // Just a test of the form: the parsed address is dropped, and no error means that host is
        // an IP address.
        asio::ip::make_address(host, addrEc);
        if (!addrEc) {
            // An address is checked against the certificate's IP entries.
            if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), host.c_str()) != 1) {
                return fail("cannot verify certificate for " + host);
            }
        } else {
            // The first call tells the server which name is wanted, so it can choose its
            // certificate; the second has the certificate checked against that name. Peer
            // verification alone would accept a trusted certificate issued for another host.
            if (SSL_set_tlsext_host_name(s, host.c_str()) != 1 || SSL_set1_host(s, host.c_str()) != 1) {
                return fail("cannot verify certificate for " + host);
            }
        }
        // From here readReply and write use TLS. tls() is true even if the handshake then fails,
        // so the caller must stop on a failure, as sendMail does.
        tls_ = std::move(stream);
        return runFor(timeouts_.reply, [&](auto finish) {
            tls_->async_handshake(ssl::stream_base::client, [finish](const error_code& e) { finish(e); });
        });
    }

private:
    static Error timeoutError(std::chrono::milliseconds limit) {
        return Error("timed out after " + formatDuration(limit), ErrorKind::Timeout);
    }

    // Starts one asynchronous operation and runs the loop until it finishes
    // or the limit passes.
    template <class Start>
    Status runFor(std::chrono::milliseconds limit, Start&& start) {
        // start must launch one operation whose handler calls the callback it is given. A broken
        // connection is refused before anything is launched.
        if (broken_) return fail("connection is closed after an earlier time-out", ErrorKind::Closed);
        bool finished = false;
        error_code result;
        start([&finished, &result](const error_code& ec) {
            finished = true;
            result = ec;
        });
        // A loop that has run out of work stays stopped; without the restart the next run would
        // return at once and look like a time-out.
        ioc_.restart();
        // Returns as soon as the operation is done, so the limit is a ceiling and not a delay.
        ioc_.run_for(limit);
        if (!finished) {
            abandon();
            ioc_.restart();
            // The handler holds references to finished and result, so it has to run before this
            // frame ends.
            ioc_.run();  // lets the cancelled operation complete
            return fail(timeoutError(limit));
        }
        if (result) {
            if (result == asio::error::eof) return fail("connection closed by server", ErrorKind::Closed);
            return fail(result.message());
        }
        return {};
    }

    // Closes the socket for good; every later operation fails at once.
    void abandon() {
        broken_ = true;
        error_code ignored;
        // A time-out can strike during the lookup, before the socket is open, so both are stopped.
        resolver_.cancel();
        socket_.close(ignored);
    }

    SMTPTimeouts timeouts_;
    // Declared before the socket and resolver, which are built on it and must be destroyed before
    // it.
    asio::io_context ioc_;                          // this connection's own loop
    tcp::socket socket_;                            // the TCP connection
    tcp::resolver resolver_;                        // host name lookup
    std::optional<ssl::context> ctx_;               // set once STARTTLS begins
    std::unique_ptr<ssl::stream<tcp::socket&>> tls_;  // set once STARTTLS begins
    std::string buf_;                               // received bytes not yet parsed
    // A reply longer than this takes several reads, gathered in buf_.
    std::array<char, 4096> chunk_{};                // one read's bytes
    bool broken_ = false;                           // a time-out closed the socket
};

// Extensions from an EHLO reply: keyword (upper case) to its parameters.
std::map<std::string, std::string> parseExtensions(const Reply& r) {
    std::map<std::string, std::string> ext;
    // The first line is the server's greeting and names no extension.
    for (std::size_t i = 1; i < r.lines.size(); ++i) {
        const std::string& l = r.lines[i];
        auto sp = l.find(' ');
        // Upper case lets the later lookups find "starttls" as well as "STARTTLS". "SIZE 1000"
        // becomes SIZE with "1000"; a keyword given twice keeps its last parameters.
        std::string key = upperAscii(l.substr(0, sp));
        ext[key] = sp == std::string::npos ? std::string() : l.substr(sp + 1);
    }
    return ext;
}

}  // namespace

// Gathers all the problems into one error, so an empty host and password are reported together.
// Neither the constructor nor sendMail calls this.
Status SMTPConfig::ValidateConfig() const {
    std::vector<std::string> problems;
    if (Host.empty()) problems.emplace_back("SMTP host is required");
    if (Port == 0) problems.emplace_back("SMTP port is required");
    if (Username.empty()) problems.emplace_back("SMTP username is required");
    if (Password.empty()) problems.emplace_back("SMTP password is required");
    if (From.empty()) problems.emplace_back("From address is required");
    if (problems.empty()) return {};
    return fail(fmt::format("invalid SMTP configuration: {}", fmt::join(problems, ", ")));
}

SMTPSender::SMTPSender(SMTPConfig config, SMTPTimeouts timeouts)
    : config_(std::move(config)), timeouts_(timeouts) {}

std::shared_ptr<SMTPSender> NewSMTPSender(SMTPConfig config, SMTPTimeouts timeouts) {
    return std::make_shared<SMTPSender>(std::move(config), timeouts);
}

std::string buildOTPMessage(std::string_view from, std::string_view to, std::string_view otp) {
    // The bare line feeds here become CRLF in dotStuff. The ten minutes are fixed text, not taken
    // from a setting.
    std::string body = fmt::format(
        "Your one-time password for Quillet is: {}\n\nThis code will expire in 10 minutes.\n\n"
        "If you didn't request this code, please ignore this email.",
        otp);
    return fmt::format("From: {}\r\nTo: {}\r\nSubject: {}\r\n\r\n{}\r\n", from, to, kOTPSubject, body);
}

std::string heloHostname(std::string_view from, std::string_view smtpHost) {
    if (auto at = from.rfind('@'); at != std::string_view::npos) {
        std::string_view domain = from.substr(at + 1);
        if (domain.find('.') != std::string_view::npos) return std::string(domain);
    }
    // host:port, or [v6]:port; a bare v6 address has more than one colon.
    if (!smtpHost.empty() && smtpHost.front() == '[') {
        // Brackets come off only in front of a port: "[::1]:25" gives "::1", but "[::1]" stays
        // whole.
        auto close = smtpHost.find("]:");
        if (close != std::string_view::npos && smtpHost.find(']') == close &&
            smtpHost.find(':', close + 2) == std::string_view::npos) {
            return std::string(smtpHost.substr(1, close - 1));
        }
        return std::string(smtpHost);
    }
    auto colon = smtpHost.find(':');
    // "mail.example.org:587" loses its port; "::1" has a second colon and is returned whole.
    if (colon != std::string_view::npos && smtpHost.find(':', colon + 1) == std::string_view::npos) {
        return std::string(smtpHost.substr(0, colon));
    }
    return std::string(smtpHost);
}

Status SMTPSender::SendOTP(const std::string& to, const std::string& otp) const {
    // Both addresses also stand in the message's header lines; sendMail refuses line breaks in
    // them before any of the message is sent.
    return sendMail({to}, buildOTPMessage(config_.From, to, otp));
}

Status SMTPSender::sendMail(const std::vector<std::string>& to, std::string_view msg) const {
    Conn c(timeouts_);
    if (auto st = c.connect(config_.Host, config_.Port); !st) {
        return fail(Error::wrap("failed to connect to SMTP server", std::move(st.error()), ErrorKind::Unreachable));
    }
    // In SMTP the server speaks first, so its greeting is read before anything is sent.
    if (auto r = c.expect(kServiceReady); !r) return wrapFail("failed to create SMTP client", std::move(r.error()));

    std::string name = heloHostname(config_.From, config_.Host);
    std::map<std::string, std::string> ext;
    // HELO only when the server answers EHLO with a refusal; a broken or
    // silent connection would not take HELO either.
    auto ehlo = c.cmd(kAnyReply, "EHLO " + name);
    if (!ehlo) return wrapFail("failed to send HELO", std::move(ehlo.error()));
    if (ehlo->code == kCodeActionOk) {
        // After a fallback to HELO this map stays empty: no STARTTLS is tried, and a remote host
        // is then refused at the password check.
        ext = parseExtensions(*ehlo);
    } else if (auto h = c.cmd(kActionOk, "HELO " + name); !h) {
        return wrapFail("failed to send HELO", std::move(h.error()));
    }

    if (ext.contains("STARTTLS")) {
        auto upgrade = [&]() -> Status {
            if (auto r = c.cmd(kServiceReady, "STARTTLS"); !r) return fail(std::move(r.error()));
            // Once the server offers STARTTLS, a failed upgrade ends the send; there is no return
            // to plain text.
            if (auto st = c.startTLS(config_.Host); !st) return st;
            auto r = c.cmd(kActionOk, "EHLO " + name);
            if (!r) return fail(std::move(r.error()));
            // What was announced in clear is replaced, since the list may differ under TLS and the
            // earlier one was not protected.
            ext = parseExtensions(*r);
            return {};
        }();
        if (!upgrade) return wrapFail("STARTTLS upgrade failed", std::move(upgrade.error()));
    }

    // The password goes only over TLS or to this machine.
    if (!c.tls() && !isLocalHost(config_.Host)) {
        (void)c.cmd(kClosing, "QUIT");
        return wrapFail("SMTP authentication failed", Error("unencrypted connection"));
    }
    std::string plain;
    plain.reserve(config_.Username.size() + config_.Password.size() + 2);
    // The form is NUL, user, NUL, password, with the leading identity left empty; "ann" and "pw"
    // make 7 bytes. The NULs are appended by count because a "\0" literal would add nothing.
    plain.append(1, '\0').append(config_.Username).append(1, '\0').append(config_.Password);
    auto auth = c.cmd(kAnyReply, "AUTH PLAIN " + base64Encode(plain));
    if (!auth || auth->code != kCodeAuthOk) {
        Error cause = auth ? Error(auth->code == kCodeAuthChallenge ? "unexpected server challenge" : auth->text())
                           : std::move(auth.error());
        // A server that sent a challenge would take QUIT for the login data, so the exchange is
        // cancelled first.
        if (auth && auth->code == kCodeAuthChallenge) (void)c.cmd(kNegative, "*");  // cancels the exchange
        // After a time-out the connection is already closed, so no QUIT is tried.
        if (auth || !cause.is(ErrorKind::Timeout)) (void)c.cmd(kClosing, "QUIT");
        return wrapFail("SMTP authentication failed", std::move(cause));
    }

    if (hasLineBreak(config_.From)) {
        return wrapFail("failed to set sender", Error("address contains CR or LF"));
    }
    std::string mailFrom = "MAIL FROM:<" + config_.From + ">";
    // These parameters are sent only if the latest EHLO announced them; a server without the
    // extension may refuse the command.
    if (ext.contains("8BITMIME")) mailFrom += " BODY=8BITMIME";
    if (ext.contains("SMTPUTF8")) mailFrom += " SMTPUTF8";
    if (auto r = c.cmd(kActionOk, mailFrom); !r) return wrapFail("failed to set sender", std::move(r.error()));

    for (const auto& rcpt : to) {
        auto context = "failed to set recipient " + rcpt;
        if (hasLineBreak(rcpt)) return wrapFail(context, Error("address contains CR or LF"));
        // One refused recipient ends the send before DATA, so none of the others gets the message
        // either.
        if (auto r = c.cmd(kRecipientOk, "RCPT TO:<" + rcpt + ">"); !r) return wrapFail(context, std::move(r.error()));
    }

    if (auto r = c.cmd(kStartMailInput, "DATA"); !r) return wrapFail("failed to start data transfer", std::move(r.error()));
    // The result ends in the three bytes of the dot line even for an empty message, so the
    // subtraction below cannot wrap.
    std::string data = dotStuff(msg);
    // The final dot line goes out separately: only its acceptance counts as
    // the end of the message.
    std::string_view body(data.data(), data.size() - 3);
    if (auto st = c.write(body); !st) return wrapFail("failed to write message body", std::move(st.error()));
    if (auto st = c.write(".\r\n"); !st) return wrapFail("failed to close message body", std::move(st.error()));
    // This reply, not the finished write, shows that the server has accepted the message.
    if (auto r = c.expect(kActionOk); !r) return wrapFail("failed to close message body", std::move(r.error()));

    if (auto r = c.cmd(kClosing, "QUIT"); !r) return fail(std::move(r.error()));
    return {};
}

}  // namespace quillet::auth
