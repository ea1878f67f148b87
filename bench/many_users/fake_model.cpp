/*
 * Serves canned chat completions from a forked child process and lets the parent read its counters
 * over the same HTTP port. The constructor forks; the child listens on a free loopback port,
 * reports it through a pipe and runs the event loop on two threads. Each connection is a Session
 * that handles one request at a time: head, body, delay, answer, then the next head. The counters
 * live in the child's memory, so the parent gets them by requesting /stats and /reset rather than
 * by reading the variables.
 */
#include "fake_model.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <fmt/format.h>

namespace quillet::bench {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const char* kLabels[] = {"Important", "eCommerce", "Notifications", "Finance", "Social", "Spam", "Other"};

// Atomic because sessions run on both of the child's event loop threads.
std::atomic<long> gInFlight{0};
std::atomic<long> gPeak{0};
std::atomic<long> gAnswered{0};
std::atomic<long> gLabel{0};

// With close false the second placeholder is empty, so the CRLF after it forms the blank line that
// ends the headers.
std::string response(std::string_view body, bool close) {
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n{}\r\n{}",
                       body.size(), close ? "Connection: close\r\n" : "", body);
}

// Labels go round in turn: calls 1 to 7 get each label once and call 8 starts again at
// "Important". The content field is itself JSON inside a JSON string, hence the escaped quotes;
// doubled braces are fmt's escape for single ones.
std::string completion() {
    const char* label = kLabels[gLabel.fetch_add(1) % 7];
    return fmt::format(
        R"({{"id":"chatcmpl-bench","object":"chat.completion","created":1700000000,"model":"deepseek-chat",)"
        R"("choices":[{{"index":0,"message":{{"role":"assistant","content":"{{\"folder\": \"{}\", \"score\": 75}}"}},)"
        R"("finish_reason":"stop"}}],"usage":{{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}}}})",
        label);
}

// One keep-alive connection: read a request, wait, answer, read the next.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket s, std::chrono::milliseconds latency)
        : sock_(std::move(s)), timer_(sock_.get_executor()), latency_(latency) {}

    // Needs a shared_ptr to the session already in place, so it cannot be called from the
    // constructor. Each pending handler holds self, which keeps the session alive; on a read error
    // nothing new is started and the session is freed.
    void readHead() {
        asio::async_read_until(sock_, buf_, "\r\n\r\n", [self = shared_from_this()](auto ec, std::size_t n) {
            if (!ec) self->onHead(n);
        });
    }

private:
    void onHead(std::size_t n) {
        std::string head(asio::buffers_begin(buf_.data()), asio::buffers_begin(buf_.data()) + static_cast<long>(n));
        buf_.consume(n);
        path_ = head.substr(head.find(' ') + 1);
        path_ = path_.substr(0, path_.find(' '));
        std::size_t length = 0;
        for (std::string_view key : {"Content-Length:", "content-length:"}) {
            if (auto at = head.find(key); at != std::string::npos) length = std::strtoul(head.c_str() + at + key.size(), nullptr, 10);
        }
        // The read may have brought in more than the head. With a length of 120 and 50 bytes
        // buffered, 70 more are read; with a length of 20 and 90 buffered, the other 70 stay for
        // the next request.
        std::size_t have = std::min(length, buf_.size());
        if (have == length) return onBody(length);
        asio::async_read(sock_, buf_, asio::transfer_exactly(length - have),
                         [self = shared_from_this(), length](auto ec, std::size_t) {
                             if (!ec) self->onBody(length);
                         });
    }

    void onBody(std::size_t length) {
        buf_.consume(length);
        // The two control paths return before the counters are touched, so asking for figures
        // doesn't change them.
        if (path_ == "/stats") {
            return write(response(fmt::format(R"({{"answered":{},"peak":{}}})", gAnswered.load(), gPeak.load()), true),
                         true);
        }
        if (path_ == "/reset") {
            // Restarts from the requests still waiting, not from zero, since those are in flight
            // already.
            gPeak.store(gInFlight.load());
            return write(response("{}", true), true);
        }
        long now = gInFlight.fetch_add(1) + 1;
        long peak = gPeak.load();
        // A failed exchange reloads peak. If now is 8 and another thread has just stored 9, the
        // loop ends and 9 stays.
        while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
        }
        timer_.expires_after(latency_);
        timer_.async_wait([self = shared_from_this()](auto) {
            gInFlight.fetch_sub(1);
            gAnswered.fetch_add(1);
            self->write(response(completion(), false), false);
        });
    }

    void write(std::string text, bool close) {
        // The text is kept in a member because the asynchronous write only refers to the buffer
        // until it completes.
        out_ = std::move(text);
        asio::async_write(sock_, asio::buffer(out_), [self = shared_from_this(), close](auto ec, std::size_t) {
            if (ec) return;
            if (close) {
                boost::system::error_code ignored;
                self->sock_.shutdown(tcp::socket::shutdown_both, ignored);
                return;
            }
            self->readHead();
        });
    }

    tcp::socket sock_;
    asio::streambuf buf_;
    asio::steady_timer timer_;
    const std::chrono::milliseconds latency_;
    std::string path_;
    std::string out_;
};

void accept(tcp::acceptor& a, std::chrono::milliseconds latency) {
    a.async_accept([&a, latency](auto ec, tcp::socket s) {
        if (!ec) {
            s.set_option(tcp::no_delay(true));
            std::make_shared<Session>(std::move(s), latency)->readHead();
        }
        // Re-arms after a failed accept too, so one error doesn't end the listening.
        accept(a, latency);
    });
}

[[noreturn]] void serve(int portPipe, std::chrono::milliseconds latency) {
    try {
        asio::io_context io;
        tcp::acceptor a(io);
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
        a.open(ep.protocol());
        a.set_option(tcp::acceptor::reuse_address(true));
        a.bind(ep);
        a.listen(4096);  // a thousand clients connect at once
        int port = a.local_endpoint().port();
        // Sent only after listen, so the parent can connect as soon as it has the port, even
        // before the event loop runs.
        if (::write(portPipe, &port, sizeof port) != sizeof port) ::_exit(2);
        ::close(portPipe);
        asio::signal_set stop(io, SIGTERM);
        stop.async_wait([&](auto, int) { io.stop(); });
        accept(a, latency);
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
        for (auto& t : threads) t.join();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake model: %s\n", e.what());
        ::_exit(1);
    }
    ::_exit(0);
}

// One request on a fresh connection, answered with Connection: close.
std::string ask(int port, const std::string& path) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        throw std::runtime_error("fake model: cannot connect");
    }
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
    if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
        ::close(fd);
        throw std::runtime_error("fake model: cannot send");
    }
    // Reads until the server closes, which works for /stats and /reset because they are answered
    // with close set. On any other path the connection stays open and this loop would keep
    // waiting.
    std::string out;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<std::size_t>(n));
    ::close(fd);
    return out.substr(out.find("\r\n\r\n") + 4);
}

}  // namespace

FakeModel::FakeModel(std::chrono::milliseconds latency) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("fake model: pipe");
    child_ = ::fork();
    if (child_ < 0) throw std::runtime_error("fake model: fork");
    if (child_ == 0) {
        ::close(fds[0]);
        // Never returns, so everything below runs in the parent alone.
        serve(fds[1], latency);
    }
    ::close(fds[1]);
    // With the parent's write end closed, a child that dies before sending its port makes this
    // read return 0 instead of blocking.
    if (::read(fds[0], &port_, sizeof port_) != sizeof port_) throw std::runtime_error("fake model did not start");
    ::close(fds[0]);
}

// SIGTERM stops the child's event loop, and waiting for it leaves no zombie behind.
FakeModel::~FakeModel() {
    if (child_ > 0) {
        ::kill(child_, SIGTERM);
        int status = 0;
        ::waitpid(child_, &status, 0);
    }
}

std::string FakeModel::baseURL() const { return fmt::format("http://127.0.0.1:{}", port_); }

FakeModel::Stats FakeModel::stats() const {
    std::string body = ask(port_, "/stats");
    Stats s;
    // The format must match the /stats body written in onBody, including the order of the fields;
    // a field that isn't matched keeps its default of 0.
    std::sscanf(body.c_str(), R"({"answered":%ld,"peak":%ld})", &s.answered, &s.peakInFlight);
    return s;
}

void FakeModel::resetPeak() const { (void)ask(port_, "/reset"); }

}  // namespace quillet::bench
