// Child processes and ports for tests that start real or fake peers.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace quillet::test {

// A free TCP port on 127.0.0.1 for a peer the test starts: outside the
// range the kernel picks outgoing ports from, and never the same in two
// test processes at once.
int freePort();

// True once something accepts TCP connections on 127.0.0.1:port.
bool waitForPort(int port, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Debian's own interpreter: aiosmtpd and the fakes need it, not a python3
// that may come first on PATH.
inline constexpr const char* kPython = "/usr/bin/python3";

// A child process, killed (SIGTERM, then SIGKILL) and reaped when the object
// goes away. Standard output and error go to logPath when given.
class Process {
public:
    Process() = default;
    Process(std::vector<std::string> argv, std::map<std::string, std::string> extraEnv = {},
            std::string logPath = {});
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    pid_t pid() const { return pid_; }
    bool running();
    // Sends SIGTERM and waits for the end; returns the exit status or -1.
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
    // Waits for the child to end by itself; returns its status or -1 on timeout.
    int wait(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
};

// Runs a command to its end and returns its exit status; output is appended
// to out when given.
int run(const std::vector<std::string>& argv, std::string* out = nullptr);

}  // namespace quillet::test
