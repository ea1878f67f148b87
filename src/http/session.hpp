// One connection of the server, as a state machine read top down: waiting
// for a request, reading its header and body, handling it, writing the
// answer, then waiting again or closing. Internal to quillet_http.
//
// Its operations run on its loop, which one thread runs (so they need no
// strand); the handler runs on the pool and hands its Response back to the
// loop, so at most one write is in flight. The post* calls may come from
// any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/fd.hpp"
#include "http/server_impl.hpp"

namespace quillet::http {

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(detail::ServerImpl& srv, detail::Registry::Entry& entry, boost::asio::ip::tcp::socket socket);
    ~Session();

    void start();
    // The server begins to shut down: an idle connection closes now and a
    // busy one after its answer.
    void postShutdown();
    // The connection was chosen to make room for a newcomer. Waiting or
    // still receiving a request, it closes now; otherwise after the answer
    // it is on.
    void postEvict();
    // The shutdown deadline has passed.
    void postForceClose();

private:
    enum class State { Waiting, Reading, Handling, Writing, Closed };
    using Clock = std::chrono::steady_clock;
    using Phase = detail::Registry::Phase;
    using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

    std::chrono::milliseconds headerLimit() const;
    void requestBegins();
    void setPhase(Phase phase, std::optional<Clock::time_point> since = std::nullopt);
    void waitForRequest();
    void readHeader();
    void onHeader(boost::beast::error_code ec);
    void readBody();
    void onReadError(boost::beast::error_code ec);
    void onRequest(boost::beast::error_code ec);
    std::shared_ptr<Response> handle(const Request& req);
    void sendError(int status, std::string_view text);
    void writeResponse(std::shared_ptr<Response> res);
    void writeBody();
    void finishResponse();
    void close();

    detail::ServerImpl& srv_;
    detail::Registry::Entry& entry_;  // its place in the registry, until removed
    const std::uint64_t id_;
    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_;  // bytes read ahead, kept across requests
    std::optional<Parser> parser_;
    std::shared_ptr<Request> req_;    // the request whose body is being read
    Clock::time_point requestStart_;  // its first byte (a fresh connection: the accept)
    // When the last answer began to go out: a kept-alive connection waits
    // from then, whenever its write's completion gets its thread.
    Clock::time_point answeredAt_;
    State state_ = State::Waiting;
    bool first_ = true;     // no request finished on this connection yet
    bool evicted_ = false;  // closes at its next chance to make room
    std::string remote_;    // "ip:port" of the peer

    // The request being answered.
    bool keepAlive_ = false;
    bool http10_ = false;
    bool head_ = false;
    std::shared_ptr<Response> res_;
    std::string headerText_;      // the serialized header
    bool headerPending_ = false;  // headerText_ not sent yet
    std::array<boost::asio::const_buffer, 2> out_;  // the buffers of the write in flight
    bool fromFile_ = false;
    UniqueFd fd_;  // the file being sent
    std::uint64_t fileOffset_ = 0;
    std::uint64_t remaining_ = 0;  // body bytes still to send
    std::vector<char> chunk_;
};

}  // namespace quillet::http
