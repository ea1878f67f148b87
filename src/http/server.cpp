#include "http/server.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "common/address.hpp"
#include "common/fd.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "http/handler_pool.hpp"
#include "http/static_files.hpp"
#include "http/url.hpp"

namespace quillet::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr std::size_t kFileChunk = 64 * 1024;
constexpr std::size_t kFirstRead = 4096;
// Below the 64 KiB that Beast can hold in one field (see ServerOptions).
constexpr std::size_t kMaxHeaderLimit = 64000;

asio::ip::address normalized(asio::ip::address a);

std::string endpointText(const tcp::endpoint& ep) {
    asio::ip::address a = normalized(ep.address());
    if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
    return fmt::format("{}:{}", a.to_string(), ep.port());
}

bool iequals(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

using Clock = std::chrono::steady_clock;

// An IPv4 client on a dual-stack socket is the same client as on IPv4.
asio::ip::address normalized(asio::ip::address a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

// Beast stores a field in at most 64 KiB and throws on anything longer; a
// line break in a field would split the answer. Either is the handler's
// fault (an address echoed into a Location, say) and ends in a 500.
bool sendable(const Headers& headers) {
    constexpr std::size_t kMaxField = 65000;
    // One pass per field (find_first_of looks each character up in the set).
    auto has = [](std::string_view text, auto&& bad) {
        return std::any_of(text.begin(), text.end(), [&](char c) { return bad(c); });
    };
    auto badInName = [](char c) { return c == ':' || c == '\r' || c == '\n' || c == '\0' || c == ' ' || c == '\t'; };
    auto badInValue = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
    for (const auto& [name, value] : headers.all()) {
        if (name.empty() || name.size() > kMaxField || value.size() > kMaxField) return false;
        if (has(name, badInName) || has(value, badInValue)) return false;
    }
    return true;
}

}  // namespace

int defaultIOThreads() {
    // The cores this process may run on (taskset, a container's cpuset),
    // not every core of the machine.
    cpu_set_t set;
    int cores = 0;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
    if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(cores, 1, kMaxDefaultIOThreads);
}

class Session;


struct detail::ServerImpl {
    ServerImpl(ServerOptions o, Handler h, NonBlocking nb)
        : opt(std::move(o)),
          handler(std::move(h)),
          nonBlocking(std::move(nb)),
          loops(makeLoops(opt.ioThreads)),
          works(makeWorks(loops)),
          acceptor(asio::make_strand(*loops.front())),
          pool(static_cast<std::size_t>(std::max(1, opt.handlerThreads)),
               static_cast<std::size_t>(std::max(1, opt.maxHandlerThreads))) {
        for (std::size_t i = 0; i < loops.size(); ++i) shards.push_back(std::make_unique<IdleShard>());
        for (const auto& text : opt.trustedProxies) {
            beast::error_code ec;
            auto a = asio::ip::make_address(text, ec);
            if (!ec) trustedProxies.push_back(normalized(a));
        }
    }

    ~ServerImpl() {
        // Handlers may still be running after a missed deadline; they post
        // their answers to the stopped loop, which the loop's destruction
        // then drops together with the sessions.
        pool.join();
    }

    void doAccept();
    void onAccept(beast::error_code ec, tcp::socket socket, std::size_t loop);
    void retryAccept(std::chrono::milliseconds after);

    // The connection registry, under mu. A connection counts against the
    // bounds until it is closed or chosen to make room (evicted). Whether
    // it waits for a request changes twice per request, on its loop's
    // thread: that is kept per loop (IdleShard), so the loops do not share
    // one lock per request; only choosing a connection to evict looks at
    // every loop's.
    struct Entry {
        std::weak_ptr<Session> session;
        std::string client;          // whose per-client bound it counts against (clientLimitKey)
        bool perClientBound = true;  // false for a trusted proxy
        std::size_t shard = 0;       // its loop's
        std::uint64_t id = 0;
        // Written under mu and the shard's lock, read under either.
        bool evicted = false;
        // Under the shard's lock: since when it waits for a request, or
        // since when it has been receiving one (at most one is set).
        std::optional<Clock::time_point> idleSince;
        std::optional<Clock::time_point> readingSince;
    };
    using Waiting = std::set<std::pair<Clock::time_point, std::uint64_t>>;  // longest first
    struct IdleShard {
        std::mutex mu;
        Waiting idle;     // between requests (or none sent yet)
        Waiting reading;  // a request's header or body still arriving
    };
    // Where a connection is, as far as choosing one to close goes.
    enum class Phase { Busy, Idle, Reading };
    // Makes room for a newcomer from client, or says it cannot; the chosen
    // connections are returned to be closed once mu is released.
    bool admit(const std::string& client, bool perClientBound, std::vector<std::shared_ptr<Session>>& evict);
    // Under mu and the entry's shard lock.
    std::shared_ptr<Session> evictLocked(std::map<std::uint64_t, Entry>::iterator it);
    // Under mu: every shard's lock, taken in order.
    std::vector<std::unique_lock<std::mutex>> lockShards();
    // Under mu and every shard's lock: over all loops, the connection of
    // client (when given) that has been longest in the given set, since
    // before `before` when given; sessions.end() when there is none.
    std::map<std::uint64_t, Entry>::iterator oldestLocked(Waiting IdleShard::*set, const std::string* client,
                                                          std::optional<Clock::time_point> before = std::nullopt);
    // Under mu and every shard's lock: the connection a newcomer takes the
    // place of (see ServerOptions::maxConnections), or sessions.end().
    std::map<std::uint64_t, Entry>::iterator victimLocked(const std::string* client);
    std::shared_ptr<Session> evictOldestIdleLocked();
    // On the connection's loop; e stays while its session lives.
    void setPhase(Entry& e, Phase phase);
    void unregister(std::uint64_t id);
    bool trusted(const asio::ip::address& a) const {
        return std::find(trustedProxies.begin(), trustedProxies.end(), a) != trustedProxies.end();
    }

    const ServerOptions opt;
    const Handler handler;
    const NonBlocking nonBlocking;  // may be empty: everything on the pool
    std::vector<asio::ip::address> trustedProxies;

    // Live connections; declared before the loop so they outlive it.
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::uint64_t, Entry> sessions;
    std::vector<std::unique_ptr<IdleShard>> shards;               // one per loop, for ever
    std::map<std::string, std::size_t> perClient;                 // counted connections by client key
    std::size_t counted = 0;                                      // connections not evicted
    std::uint64_t nextId = 1;
    bool serving = false;     // Serve has started its threads (under mu)
    bool shutDown = false;    // Shutdown has begun (under mu)

    std::atomic<bool> stopping{false};  // read by sessions on their loops
    std::atomic<int> boundPort{0};
    bool listening = false;

    // One event loop per I/O thread: a connection stays on the loop it was
    // accepted for, so its completions never wake another thread (with one
    // shared loop that hand-off cost more than the answers themselves).
    using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
    static std::vector<std::unique_ptr<asio::io_context>> makeLoops(int n) {
        std::vector<std::unique_ptr<asio::io_context>> v;
        if (n <= 0) n = defaultIOThreads();
        for (int i = 0; i < n; ++i) v.push_back(std::make_unique<asio::io_context>(1));
        return v;
    }
    static std::vector<WorkGuard> makeWorks(const std::vector<std::unique_ptr<asio::io_context>>& loops) {
        std::vector<WorkGuard> v;
        for (const auto& l : loops) v.push_back(asio::make_work_guard(*l));
        return v;
    }
    std::vector<std::unique_ptr<asio::io_context>> loops;
    std::vector<WorkGuard> works;  // cleared by Shutdown, so the loops end
    std::size_t nextLoop = 0;      // the loop of the next connection (acceptor strand)
    tcp::acceptor acceptor;        // on its own strand of the first loop
    std::optional<asio::steady_timer> acceptRetry;
    HandlerPool pool;
};

// One connection. Its operations run on its loop, which one thread runs
// (so they need no strand); the handler runs on the pool and hands its
// Response back to the loop, so at most one write is in flight.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(detail::ServerImpl& srv, detail::ServerImpl::Entry& entry, tcp::socket socket)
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
    ~Session() {
        srv_.unregister(id_);
    }

    void start() {
        // A fresh connection has the read limits from its accept on.
        requestStart_ = Clock::now();
        stream_.expires_after(headerLimit());
        asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->waitForRequest(); });
    }

    // From any thread: the server begins to shut down, so an idle
    // connection closes now and a busy one after its answer.
    void postShutdown() {
        asio::post(stream_.get_executor(), [self = shared_from_this()] {
            if (self->state_ == State::Waiting) self->close();
        });
    }
    // From any thread: the connection was chosen to make room for a
    // newcomer. Waiting or still receiving a request, it closes now;
    // otherwise after the answer it is on.
    void postEvict() {
        asio::post(stream_.get_executor(), [self = shared_from_this()] {
            self->evicted_ = true;
            if (self->state_ == State::Waiting || self->state_ == State::Reading) self->close();
        });
    }
    // From any thread: the shutdown deadline has passed.
    void postForceClose() {
        asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
    }

private:
    enum class State { Waiting, Reading, Handling, Writing, Closed };
    using Phase = detail::ServerImpl::Phase;

    std::chrono::milliseconds headerLimit() const { return std::min(srv_.opt.headerTimeout, srv_.opt.readTimeout); }
    // A request's first byte is here: its read limits count from now.
    void requestBegins() {
        requestStart_ = Clock::now();
        stream_.expires_after(headerLimit());
    }

    void waitForRequest() {
        if (state_ == State::Closed) return;
        state_ = State::Waiting;
        if (srv_.stopping.load() || evicted_) {
            close();
            return;
        }
        parser_.emplace();
        parser_->body_limit(srv_.opt.bodyLimit);
        parser_->header_limit(static_cast<std::uint32_t>(std::min(srv_.opt.headerLimit, kMaxHeaderLimit)));
        if (buffer_.size() > 0) {  // a pipelined request is already here
            if (!first_) requestBegins();
            readHeader();
            return;
        }
        if (!first_) stream_.expires_after(srv_.opt.idleTimeout);
        // While it waits, the connection may be closed to make room.
        srv_.setPhase(entry_, Phase::Idle);
        // The first bytes end the idle wait; the read limits start there.
        stream_.async_read_some(buffer_.prepare(kFirstRead),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->buffer_.commit(n);
                                    if (ec || self->state_ == State::Closed) {
                                        self->srv_.setPhase(self->entry_, Phase::Busy);
                                        return self->close();
                                    }
                                    if (!self->first_) self->requestBegins();
                                    self->readHeader();
                                });
    }

    void readHeader() {
        state_ = State::Reading;
        // Still sending after slowReaderAfter, it is closed first at a bound.
        srv_.setPhase(entry_, Phase::Reading);
        bhttp::async_read_header(stream_, buffer_, *parser_,
                                 [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                     self->onHeader(ec);
                                 });
    }

    void onHeader(beast::error_code ec) {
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
        if (iequals(msg[bhttp::field::expect], "100-continue") && msg.version() >= 11) {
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

    void readBody() {
        bhttp::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->onRequest(ec);
        });
    }

    void onReadError(beast::error_code ec) {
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

    void onRequest(beast::error_code ec) {
        if (ec) return onReadError(ec);
        srv_.setPhase(entry_, Phase::Busy);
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

    std::shared_ptr<Response> handle(const Request& req) {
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

    void sendError(int status, std::string_view text) {
        srv_.setPhase(entry_, Phase::Busy);
        req_.reset();
        auto res = std::make_shared<Response>();
        res->plainError(status, text);
        keepAlive_ = false;
        head_ = false;
        writeResponse(res);
    }

    void writeResponse(std::shared_ptr<Response> res) {
        if (state_ == State::Closed) return;
        state_ = State::Writing;
        res_ = std::move(res);
        Response& r = *res_;
        if (!sendable(r.headers) || r.status < 0 || r.status > 999) {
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
        bool bodyAllowed = !(r.status / 100 == 1 || r.status == 204 || r.status == 304);
        bool hasDate = false, hasType = false;
        for (const auto& [name, value] : r.headers.all()) {
            if (iequals(name, "Connection") && iequals(value, "close")) keepAlive_ = false;
            hasDate = hasDate || iequals(name, "Date");
            hasType = hasType || iequals(name, "Content-Type");
        }
        bool keep = keepAlive_ && !srv_.stopping.load() && !evicted_;

        // The header as text, written with the (first part of the) body:
        // one send per answer. The handler's fields come in its order, then
        // what the server adds, each as "Name: value".
        std::string& h = headerText_;
        h.clear();
        const unsigned code = static_cast<unsigned>(r.status);
        const char statusLine[] = {'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', static_cast<char>('0' + code / 100),
                                   static_cast<char>('0' + code / 10 % 10), static_cast<char>('0' + code % 10), ' '};
        h.append(statusLine, sizeof statusLine);
        h.append(bhttp::obsolete_reason(static_cast<bhttp::status>(code)));
        h.append("\r\n");
        auto field = [&h](std::string_view name, std::string_view value) {
            h.append(name);
            h.append(": ");
            h.append(value);
            h.append("\r\n");
        };
        for (const auto& [name, value] : r.headers.all()) {
            if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") || iequals(name, "Connection")) {
                continue;
            }
            field(name, value);
        }
        if (!hasDate) {
            thread_local HttpDateCache date;
            field("Date", date.text(Time::fromSys(std::chrono::system_clock::now(), /*utc=*/true)));
        }
        if (bodyAllowed) {
            field("Content-Length", std::to_string(length));
            if (!fromFile && length > 0 && !hasType) field("Content-Type", detectContentType(r.body));
        } else {
            length = 0;
        }
        if (!keep) {
            field("Connection", "close");
        } else if (http10_) {
            field("Connection", "keep-alive");
        }
        h.append("\r\n");
        keepAlive_ = keep;
        remaining_ = head_ ? 0 : length;
        fromFile_ = fromFile;
        headerPending_ = true;
        writeBody();
    }

    // Writes what is still to send of the answer: the header if pending,
    // then the body from memory or the next chunk of the file.
    void writeBody() {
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
        stream_.expires_after(srv_.opt.writeTimeout);
        asio::async_write(stream_, std::span<const asio::const_buffer>(out.data(), count),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->writeBody();
                          });
    }

    void finishResponse() {
        fd_.reset();
        res_.reset();
        if (!keepAlive_ || srv_.stopping.load() || evicted_) return close();
        waitForRequest();
    }

    void close() {
        if (state_ == State::Closed) return;
        state_ = State::Closed;
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream_.close();
    }

    detail::ServerImpl& srv_;
    detail::ServerImpl::Entry& entry_;  // its place in the registry, until unregister
    const std::uint64_t id_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;  // bytes read ahead, kept across requests
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    std::shared_ptr<Request> req_;  // the request whose body is being read
    Clock::time_point requestStart_;  // its first byte (a fresh connection: the accept)
    State state_ = State::Waiting;
    bool first_ = true;       // no request finished on this connection yet
    bool evicted_ = false;    // closes at its next chance to make room
    std::string remote_;      // "ip:port" of the peer

    // The request being answered.
    bool keepAlive_ = false;
    bool http10_ = false;
    bool head_ = false;
    std::shared_ptr<Response> res_;
    std::string headerText_;       // the serialized header
    bool headerPending_ = false;   // headerText_ not sent yet
    std::array<asio::const_buffer, 2> out_;  // the buffers of the write in flight
    bool fromFile_ = false;
    UniqueFd fd_;  // the file being sent
    std::uint64_t fileOffset_ = 0;
    std::uint64_t remaining_ = 0;  // body bytes still to send
    std::vector<char> chunk_;
};

void detail::ServerImpl::doAccept() {
    const std::size_t index = nextLoop++ % loops.size();
    acceptor.async_accept(loops[index]->get_executor(), [this, index](beast::error_code ec, tcp::socket socket) {
        onAccept(ec, std::move(socket), index);
    });
}

void detail::ServerImpl::retryAccept(std::chrono::milliseconds after) {
    acceptRetry.emplace(acceptor.get_executor(), after);
    acceptRetry->async_wait([this](beast::error_code e) {
        if (!e && acceptor.is_open()) doAccept();
    });
}

void detail::ServerImpl::onAccept(beast::error_code ec, tcp::socket socket, std::size_t loop) {
    if (!acceptor.is_open() || ec == asio::error::operation_aborted) return;
    if (ec == asio::error::no_descriptors) {
        // Out of descriptors: the longest-idle connection gives its own up
        // for the waiting visitor; with none idle, pause instead of spinning.
        std::shared_ptr<Session> victim;
        {
            std::lock_guard lock(mu);
            victim = evictOldestIdleLocked();
        }
        if (victim) victim->postEvict();
        return retryAccept(std::chrono::milliseconds(victim ? 5 : 100));
    }
    if (ec) return retryAccept(std::chrono::milliseconds(100));
    beast::error_code ignored;
    if (stopping.load()) {
        socket.close(ignored);
        return;
    }
    tcp::endpoint peer = socket.remote_endpoint(ignored);
    asio::ip::address client = normalized(peer.address());
    // One subscriber usually holds a whole IPv6 /64: its addresses share one bound.
    const std::string clientKey = clientLimitKey(canonicalIP(client.to_string()));
    // Responses go out as header and body writes; with Nagle's algorithm
    // the second waits for the client's delayed ACK (~40 ms per request).
    socket.set_option(tcp::no_delay(true), ignored);
    std::shared_ptr<Session> s;
    std::vector<std::shared_ptr<Session>> evict;
    {
        std::lock_guard lock(mu);
        if (admit(clientKey, !trusted(client), evict)) {
            std::uint64_t id = nextId++;
            auto it = sessions.emplace(id, Entry{{}, clientKey, !trusted(client), loop, id, false, std::nullopt, std::nullopt})
                          .first;
            s = std::make_shared<Session>(*this, it->second, std::move(socket));
            it->second.session = s;
            ++counted;
            ++perClient[clientKey];
        }
    }
    for (auto& e : evict) e->postEvict();
    if (s) {
        s->start();
    } else {
        // Every connection it competes with is busy: refused at once
        // rather than left waiting in the backlog.
        socket.close(ignored);
    }
    doAccept();
}

bool detail::ServerImpl::admit(const std::string& client, bool perClientBound,
                               std::vector<std::shared_ptr<Session>>& evict) {
    const std::size_t maxTotal = opt.maxConnections;
    const std::size_t maxOne = opt.maxConnectionsPerClient;
    auto counter = perClient.find(client);
    bool overOne = perClientBound && maxOne > 0 && counter != perClient.end() && counter->second >= maxOne;
    bool overTotal = maxTotal > 0 && counted >= maxTotal;
    if (!overOne && !overTotal) return true;
    // The victim must free the bound that is reached: over the per-client
    // bound, a connection of that client (which frees a place in all as
    // well); otherwise one of anybody's (a slow sender first, see
    // victimLocked).
    auto held = lockShards();
    auto it = victimLocked(overOne ? &client : nullptr);
    if (it == sessions.end()) return false;
    if (auto victim = evictLocked(it)) evict.push_back(std::move(victim));
    return true;
}

std::vector<std::unique_lock<std::mutex>> detail::ServerImpl::lockShards() {
    std::vector<std::unique_lock<std::mutex>> held;
    for (auto& sh : shards) held.emplace_back(sh->mu);
    return held;
}

std::map<std::uint64_t, detail::ServerImpl::Entry>::iterator detail::ServerImpl::oldestLocked(
    Waiting IdleShard::*set, const std::string* client, std::optional<Clock::time_point> before) {
    auto best = sessions.end();
    std::optional<std::pair<Clock::time_point, std::uint64_t>> bestKey;
    for (auto& sh : shards) {
        for (const auto& key : (*sh).*set) {
            if (before && key.first >= *before) break;  // the rest of this shard came later still
            auto it = sessions.find(key.second);
            if (it == sessions.end() || (client != nullptr && it->second.client != *client)) continue;
            // Each shard is in waiting order: its first match is its oldest.
            if (!bestKey || key < *bestKey) {
                best = it;
                bestKey = key;
            }
            break;
        }
    }
    return best;
}

std::map<std::uint64_t, detail::ServerImpl::Entry>::iterator detail::ServerImpl::victimLocked(
    const std::string* client) {
    // A request that is still arriving after slowReaderAfter is from a
    // peer too slow, or too hostile, to keep a place for: 10,000 half-sent
    // requests must not keep every visitor out.
    auto it = oldestLocked(&IdleShard::reading, client, Clock::now() - opt.slowReaderAfter);
    if (it != sessions.end()) return it;
    return oldestLocked(&IdleShard::idle, client);
}

std::shared_ptr<Session> detail::ServerImpl::evictLocked(std::map<std::uint64_t, Entry>::iterator it) {
    Entry& e = it->second;
    if (e.idleSince) shards[e.shard]->idle.erase({*e.idleSince, it->first});
    if (e.readingSince) shards[e.shard]->reading.erase({*e.readingSince, it->first});
    e.idleSince.reset();
    e.readingSince.reset();
    e.evicted = true;
    --counted;
    if (auto c = perClient.find(e.client); c != perClient.end() && --c->second == 0) perClient.erase(c);
    return e.session.lock();
}

std::shared_ptr<Session> detail::ServerImpl::evictOldestIdleLocked() {
    auto held = lockShards();
    auto it = victimLocked(nullptr);
    return it == sessions.end() ? nullptr : evictLocked(it);
}

void detail::ServerImpl::setPhase(Entry& e, Phase phase) {
    IdleShard& sh = *shards[e.shard];
    std::lock_guard lock(sh.mu);
    if (e.evicted) return;
    if (e.idleSince) sh.idle.erase({*e.idleSince, e.id});
    if (e.readingSince) sh.reading.erase({*e.readingSince, e.id});
    e.idleSince.reset();
    e.readingSince.reset();
    if (phase == Phase::Idle) {
        e.idleSince = Clock::now();
        sh.idle.emplace(*e.idleSince, e.id);
    } else if (phase == Phase::Reading) {
        e.readingSince = Clock::now();
        sh.reading.emplace(*e.readingSince, e.id);
    }
}

void detail::ServerImpl::unregister(std::uint64_t id) {
    std::lock_guard lock(mu);
    auto it = sessions.find(id);
    if (it == sessions.end()) return;
    if (!it->second.evicted) {
        std::lock_guard shardLock(shards[it->second.shard]->mu);
        (void)evictLocked(it);  // gives its places back
    }
    sessions.erase(it);
    if (sessions.empty()) cv.notify_all();
}

Server::Server(ServerOptions options, Handler handler, NonBlocking nonBlocking)
    : impl_(std::make_unique<detail::ServerImpl>(std::move(options), std::move(handler), std::move(nonBlocking))) {}

Server::~Server() = default;

Status Server::Listen() {
    detail::ServerImpl& m = *impl_;
    // Shutdown may come from another thread before the server task gets
    // here; then there is nothing to listen for, and the acceptor is not
    // touched by both at once.
    std::lock_guard lock(m.mu);
    if (m.shutDown) return {};
    const std::string& address = m.opt.address;
    std::size_t colon = address.rfind(':');
    if (colon == std::string::npos) return fail(fmt::format("listen tcp {}: missing port in address", address));
    std::string host = address.substr(0, colon);
    std::string portText = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned long portNumber = 0;
    try {
        std::size_t used = 0;
        portNumber = std::stoul(portText, &used);
        if (used != portText.size() || portNumber > 65535) throw std::out_of_range("port");
    } catch (const std::exception&) {
        return fail(fmt::format("listen tcp {}: invalid port {}", address, quote(portText)));
    }
    auto port = static_cast<unsigned short>(portNumber);

    std::vector<tcp::endpoint> candidates;
    if (host.empty()) {
        // All interfaces: IPv6 with IPv4 mapped in, or IPv4 alone without IPv6.
        candidates.emplace_back(tcp::v6(), port);
        candidates.emplace_back(tcp::v4(), port);
    } else {
        beast::error_code ec;
        auto addr = asio::ip::make_address(host, ec);
        if (!ec) {
            candidates.emplace_back(addr, port);
        } else {
            asio::io_context resolverContext;
            tcp::resolver resolver(resolverContext);
            auto results = resolver.resolve(host, portText, ec);
            if (ec) return fail(fmt::format("listen tcp {}: lookup {}: {}", address, host, ec.message()));
            for (const auto& r : results) {
                if (r.endpoint().address().is_v4()) candidates.push_back(r.endpoint());
            }
            for (const auto& r : results) {
                if (r.endpoint().address().is_v6()) candidates.push_back(r.endpoint());
            }
        }
    }

    beast::error_code ec;
    std::string step;
    for (const auto& ep : candidates) {
        ec = {};
        m.acceptor.close(ec);
        ec = {};
        step = "socket";
        m.acceptor.open(ep.protocol(), ec);
        if (ec) continue;
        m.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (ep.address().is_v6() && host.empty()) m.acceptor.set_option(asio::ip::v6_only(false), ec);
        ec = {};
        step = "bind";
        m.acceptor.bind(ep, ec);
        if (ec) {
            // Without IPv6 the IPv4 form is tried; any other failure is final.
            if (host.empty() && ep.address().is_v6() && ec == asio::error::address_family_not_supported) continue;
            break;
        }
        step = "listen";
        m.acceptor.listen(asio::socket_base::max_listen_connections, ec);
        break;
    }
    if (ec) {
        beast::error_code ignored;
        m.acceptor.close(ignored);
        return fail(fmt::format("listen tcp {}: {}: {}", address, step, ec.message()));
    }
    m.boundPort = m.acceptor.local_endpoint(ec).port();
    m.listening = true;
    asio::post(m.acceptor.get_executor(), [&m] { m.doAccept(); });
    return {};
}

void Server::Serve() {
    detail::ServerImpl& m = *impl_;
    {
        std::lock_guard lock(m.mu);
        if (!m.listening || m.shutDown) return;
        m.serving = true;
    }
    // A completion handler that throws must not take an I/O thread with it:
    // the loop would stop serving and Shutdown would wait on it forever.
    auto run = [&m](asio::io_context& loop) {
        for (;;) {
            try {
                loop.run();
                return;
            } catch (const std::exception& e) {
                log::info("http: serving failed: {}", e.what());
            } catch (...) {
                log::info("http: serving failed");
            }
        }
    };
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < m.loops.size(); ++i) threads.emplace_back(run, std::ref(*m.loops[i]));
    run(*m.loops.front());
    for (auto& t : threads) t.join();
}

Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
    detail::ServerImpl& m = *impl_;
    m.stopping = true;
    bool serving, again;
    {
        std::lock_guard lock(m.mu);
        serving = m.serving;
        again = m.shutDown;
        m.shutDown = true;
    }
    // Only the first call shuts down; the loop may have ended since.
    if (again) return {};
    if (serving) {
        std::promise<void> closed;
        asio::post(m.acceptor.get_executor(), [&m, &closed] {
            beast::error_code ec;
            m.acceptor.close(ec);
            if (m.acceptRetry) m.acceptRetry->cancel();
            closed.set_value();
        });
        closed.get_future().wait();
    } else {
        std::lock_guard lock(m.mu);
        beast::error_code ec;
        m.acceptor.close(ec);
    }

    std::vector<std::shared_ptr<Session>> live;
    {
        std::lock_guard lock(m.mu);
        for (auto& [id, entry] : m.sessions) {
            if (auto s = entry.session.lock()) live.push_back(std::move(s));
        }
    }
    for (auto& s : live) s->postShutdown();
    live.clear();

    std::size_t left = 0;
    {
        std::unique_lock lock(m.mu);
        m.cv.wait_until(lock, deadline, [&m] { return m.sessions.empty(); });
        left = m.sessions.size();
        if (left > 0) {
            for (auto& [id, entry] : m.sessions) {
                if (auto s = entry.session.lock()) live.push_back(std::move(s));
            }
        }
    }
    for (auto& s : live) s->postForceClose();
    live.clear();
    // With no work left the I/O threads end and Serve returns; a handler
    // that is still running posts its answer to a loop nobody runs.
    m.works.clear();
    if (left > 0) {
        return fail(fmt::format("server shutdown: deadline exceeded with {} connection(s) still active", left));
    }
    return {};
}

int Server::port() const { return impl_->boundPort.load(); }

}  // namespace quillet::http
