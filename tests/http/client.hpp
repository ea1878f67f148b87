// A blocking HTTP/1.x test client over one loopback TCP connection: sends
// raw bytes and reads answers, so tests control keep-alive and framing.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "http/message.hpp"

namespace quillet::http::test {

struct Reply {
    int status = 0;
    std::string statusLine;
    Headers headers;
    std::string body;
};

class Conn {
public:
    // Connects to 127.0.0.1:port (or to) from the loopback address from
    // (another 127.x.y.z makes another client); ok() tells. An IPv6 from
    // connects over IPv6, to ::1 unless to says otherwise.
    explicit Conn(int port, const char* from = nullptr, const char* to = nullptr);
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    bool ok() const { return fd_ >= 0; }
    bool send(const std::string& bytes);
    // One answer; headOnly for an answer to HEAD (no body despite the length).
    std::optional<Reply> read(std::chrono::milliseconds limit = std::chrono::seconds(5), bool headOnly = false);
    // True when the server closes the connection within the limit; bytes
    // still arriving before the close are read and dropped.
    bool closedWithin(std::chrono::milliseconds limit);

private:
    bool fill(std::chrono::steady_clock::time_point deadline);  // false on close or time-out
    int fd_ = -1;
    std::string buf_;
    bool eof_ = false;
};

// Sends one request on a fresh connection and reads the answer.
std::optional<Reply> fetch(int port, const std::string& request);

}  // namespace quillet::http::test
