#include "http/session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "common/address.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "http/response_head.hpp"
#include "http/url.hpp"

namespace quillet::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr std::size_t kFileChunk = 64 * 1024;
constexpr std::size_t kFirstRead = 4096;

std::string endpointText(const tcp::endpoint& ep) {
    const std::string a = canonicalIP(ep.address().to_string());
    if (a.find(':') != std::string::npos) return fmt::format("[{}]:{}", a, ep.port());
    return fmt::format("{}:{}", a, ep.port());
}

}  // namespace

Session::Session(detail::ServerImpl& srv, detail::Registry::Entry& entry, tcp::socket socket)
    : srv_(srv),
      entry_(entry),
      id_(entry.id),
      stream_(std::move(socket)),
      // The parser bounds headers and bodies, not a chunk-size line:
      // without a bound on unparsed bytes one endless line would grow
      // the buffer until the read time-out.
      buffer_(srv.opt.headerLimit + kFirstRead + 64 * 1024) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = endpointText(ep);
}

Session::~Session() { srv_.registry.remove(id_); }

void Session::start() {
    // A fresh connection has the read limits from its accept on.
    requestStart_ = Clock::now();
    stream_.expires_after(headerLimit());
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->waitForRequest(); });
}

void Session::postShutdown() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
        if (self->state_ == State::Waiting) self->close();
    });
}

void Session::postEvict() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
        self->evicted_ = true;
        if (self->state_ == State::Waiting || self->state_ == State::Reading) self->close();
    });
}

void Session::postForceClose() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
}

std::chrono::milliseconds Session::headerLimit() const {
    return std::min(srv_.opt.headerTimeout, srv_.opt.readTimeout);
}

// A request's first byte is here: its read limits count from now.
void Session::requestBegins() {
    requestStart_ = Clock::now();
    stream_.expires_after(headerLimit());
}

void Session::setPhase(Phase phase, std::optional<Clock::time_point> since) {
    srv_.registry.setPhase(entry_, phase, since.value_or(Clock::now()));
}

void Session::waitForRequest() {
    if (state_ == State::Closed) return;
    state_ = State::Waiting;
    if (srv_.stopping.load() || evicted_) {
        close();
        return;
    }
    parser_.emplace();
    parser_->body_limit(srv_.opt.bodyLimit);
    // No longer than the longest field Beast can store: a field past that
    // is a 431, never a throw from inside the parser.
    parser_->header_limit(static_cast<std::uint32_t>(std::min(srv_.opt.headerLimit, kMaxFieldLength)));
    if (buffer_.size() > 0) {  // a pipelined request is already here
        if (!first_) requestBegins();
        readHeader();
        return;
    }
    if (!first_) stream_.expires_after(srv_.opt.idleTimeout);
    // While it waits, the connection may be closed to make room.
    setPhase(Phase::Idle, first_ ? std::nullopt : std::optional(answeredAt_));
    // The first bytes end the idle wait; the read limits start there.
    stream_.async_read_some(buffer_.prepare(kFirstRead),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                self->buffer_.commit(n);
                                if (ec || self->state_ == State::Closed) {
                                    self->setPhase(Phase::Busy);
                                    return self->close();
                                }
                                if (!self->first_) self->requestBegins();
                                self->readHeader();
                            });
}

void Session::readHeader() {
    state_ = State::Reading;
    // Still sending after slowReaderAfter, it is closed first at a bound.
    setPhase(Phase::Reading);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
}

void Session::onHeader(beast::error_code ec) {
    if (ec) return onReadError(ec);
    auto& msg = parser_->get();
    // A transfer coding that does not end in chunked leaves the body's
    // length open; the parser would read none and take the body for the
    // next request, which a proxy in front may frame differently.
    if (msg.find(bhttp::field::transfer_encoding) != msg.end() && !parser_->chunked()) {
        return sendError(400, "400 Bad Request: unsupported transfer encoding");
    }
    auto req = std::make_shared<Request>();
    req->method = std::string(msg.method_string());
    if (!parseTarget(msg.target(), *req)) return sendError(400, "400 Bad Request");
    if (msg.version() >= 11 && msg.find(bhttp::field::host) == msg.end()) {
        return sendError(400, "400 Bad Request: missing required Host header");
    }
    for (const auto& f : msg) req->headers.add(std::string(f.name_string()), std::string(f.value()));
    req->remoteAddress = remote_;
    // The body's bound is the application's to say, from the header:
    // a stranger's requests need far less than a signed-in form.
    std::size_t limit = srv_.opt.bodyLimit;
    if (srv_.opt.bodyLimitFor) {
        try {
            limit = std::min(limit, srv_.opt.bodyLimitFor(*req));
        } catch (const std::exception& e) {
            log::info("http: body limit for {} failed: {}", remote_, e.what());
            return sendError(500, "500 Internal Server Error");
        }
    }
    parser_->body_limit(limit);
    // The parser checked the length against the bound it had then.
    if (auto length = parser_->content_length(); length && *length > limit) {
        return sendError(413, "413 Request Entity Too Large");
    }
    req_ = std::move(req);
    if (parser_->is_done()) return onRequest({});
    // The body has what is left of the whole request's limit.
    stream_.expires_at(requestStart_ + srv_.opt.readTimeout);
    if (beast::iequals(msg[bhttp::field::expect], "100-continue") && msg.version() >= 11) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                          [self = shared_from_this()](beast::error_code ec2, std::size_t) {
                              if (ec2) return self->close();
                              self->readBody();
                          });
        return;
    }
    readBody();
}

void Session::readBody() {
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRequest(ec); });
}

void Session::onReadError(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) return sendError(413, "413 Request Entity Too Large");
    if (ec == bhttp::error::header_limit) return sendError(431, "431 Request Header Fields Too Large");
    // Any other parser error is a malformed request; end_of_stream and
    // partial_message only mean the peer went away.
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        return sendError(400, "400 Bad Request");
    }
    close();  // time-out, peer gone, or closed by shutdown
}

void Session::onRequest(beast::error_code ec) {
    if (ec) return onReadError(ec);
    setPhase(Phase::Busy);
    auto& msg = parser_->get();
    auto req = std::move(req_);
    req->body = std::move(msg.body());
    keepAlive_ = msg.keep_alive();
    http10_ = msg.version() < 11;
    head_ = req->method == "HEAD";
    parser_.reset();
    first_ = false;

    state_ = State::Handling;
    // A handler that never blocks answers right here, without two
    // thread hand-offs; any other runs on the pool.
    if (srv_.nonBlocking && srv_.nonBlocking(*req)) return writeResponse(handle(*req));
    const bool posted = srv_.pool.post([self = shared_from_this(), req] {
        auto res = self->handle(*req);
        asio::post(self->stream_.get_executor(), [self, res = std::move(res)] { self->writeResponse(res); });
    });
    // No handler thread to be had (shutting down, or none could start).
    if (!posted) sendError(503, "Service Unavailable");
}

std::shared_ptr<Response> Session::handle(const Request& req) {
    auto res = std::make_shared<Response>();
    try {
        srv_.handler(req, *res);
    } catch (const std::exception& e) {
        log::info("http: panic serving {}: {}", remote_, e.what());
        *res = Response{};
        res->plainError(500, "Internal Server Error");
    } catch (...) {
        log::info("http: panic serving {}", remote_);
        *res = Response{};
        res->plainError(500, "Internal Server Error");
    }
    return res;
}

void Session::sendError(int status, std::string_view text) {
    setPhase(Phase::Busy);
    req_.reset();
    auto res = std::make_shared<Response>();
    res->plainError(status, text);
    keepAlive_ = false;
    head_ = false;
    writeResponse(res);
}

void Session::writeResponse(std::shared_ptr<Response> res) {
    if (state_ == State::Closed) return;
    state_ = State::Writing;
    answeredAt_ = Clock::now();
    res_ = std::move(res);
    Response& r = *res_;
    if (!sendableHead(r)) {
        log::info("http: response header from {} cannot be sent", remote_);
        r = Response{};
        r.plainError(500, "500 Internal Server Error");
    }

    std::uint64_t length = r.body.size();
    bool fromFile = !r.filePath.empty();
    if (fromFile) {
        fd_.reset(::open(r.filePath.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd_) {
            r = Response{};
            r.plainError(500, "500 Internal Server Error");
            fromFile = false;
            length = r.body.size();
        } else {
            length = r.fileLength;
            fileOffset_ = r.fileOffset;
        }
    }
    thread_local HttpDateCache date;
    // The header goes out with the (first part of the) body: one send per answer.
    const HeadOutcome head =
        writeResponseHead(r,
                          {.bodyLength = length,
                           .bodyInMemory = !fromFile,
                           .date = date.text(Time::fromSys(std::chrono::system_clock::now(), /*utc=*/true)),
                           .keepAlive = keepAlive_ && !srv_.stopping.load() && !evicted_,
                           .http10 = http10_,
                           .headRequest = head_},
                          headerText_);
    keepAlive_ = head.keepAlive;
    remaining_ = head.bodyToSend;
    fromFile_ = fromFile;
    headerPending_ = true;
    writeBody();
}

// Writes what is still to send of the answer: the header if pending, then
// the body from memory or the next chunk of the file.
void Session::writeBody() {
    auto& out = out_;  // lives on: the write keeps only a view of it
    std::size_t count = 0;
    if (headerPending_) out[count++] = asio::buffer(headerText_);
    std::size_t n = 0;
    if (remaining_ > 0 && !fromFile_) {
        n = static_cast<std::size_t>(remaining_);
        out[count++] = asio::buffer(res_->body.data(), n);
    } else if (remaining_ > 0) {
        chunk_.resize(kFileChunk);
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, chunk_.size()));
        ssize_t got = ::pread(fd_.get(), chunk_.data(), want, static_cast<off_t>(fileOffset_));
        if (got <= 0) {
            // The file shrank or failed under us; the length is already
            // promised, so the connection cannot carry on.
            return close();
        }
        n = static_cast<std::size_t>(got);
        fileOffset_ += n;
        out[count++] = asio::buffer(chunk_.data(), n);
    }
    if (count == 0) return finishResponse();
    headerPending_ = false;
    remaining_ -= n;
    // The answer's last bytes go out: from here it waits for the next
    // request, and may be chosen to make room (it closes after this write).
    if (remaining_ == 0 && keepAlive_ && !srv_.stopping.load() && !evicted_) setPhase(Phase::Idle, answeredAt_);
    stream_.expires_after(srv_.opt.writeTimeout);
    asio::async_write(stream_, std::span<const asio::const_buffer>(out.data(), count),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                          if (ec) return self->close();
                          self->writeBody();
                      });
}

void Session::finishResponse() {
    fd_.reset();
    res_.reset();
    if (!keepAlive_ || srv_.stopping.load() || evicted_) return close();
    waitForRequest();
}

void Session::close() {
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
}

}  // namespace quillet::http
