/*
 * Hands out loopback ports and runs child processes for tests. The usual order is freePort(), then
 * a Process given that port, then waitForPort() until the peer accepts. A Process owns one child
 * through pid_, which is -1 when there is none or it has been reaped; running(), wait() and stop()
 * all rely on that. run() is the separate, blocking way to execute a command and collect its
 * output.
 */
#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quillet::test {

namespace {

// Whether nothing is bound to 127.0.0.1:port right now.
bool canBind(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// The lowest port the kernel hands out for outgoing connections.
int ephemeralLow() {
    int low = 32768, high = 60999;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        // A partly read line falls back to the default; high is read but not used.
        if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
        std::fclose(f);
    }
    return low;
}

}  // namespace

int freePort() {
    // Below the ephemeral range: no outgoing connection on the machine can
    // take the port between now and the peer's bind. Each port handed out
    // keeps a lock file locked until this process ends, so concurrent test
    // processes never hand out the same one.
    static std::mutex mu;
    static std::set<int> handedOut;
    static const int high = ephemeralLow();
    // With an ephemeral range from 32768 the candidates are 20768 to 32767.
    static const int low = std::max(1024, high - 12000);
    static const std::string locks = [] {
        std::string d = "/tmp/quillet-test-ports";
        ::mkdir(d.c_str(), 01777);
        ::chmod(d.c_str(), 01777);  // shared by every user's test runs
        return d;
    }();
    std::lock_guard lk(mu);
    // Process id and time vary the starting point, so parallel test processes seldom compete for
    // the same ports.
    static std::mt19937 random(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(::time(nullptr)));
    const int span = high - low;
    const int start = static_cast<int>(random() % static_cast<unsigned>(span));
    for (int i = 0; i < span; ++i) {
        // Wraps around so that each candidate is tried once: from start 11999 in a span of 12000,
        // the next port is low itself.
        const int port = low + (start + i) % span;
        if (handedOut.contains(port)) continue;
        const std::string file = locks + "/" + std::to_string(port);
        // Without O_CLOEXEC a started child would inherit the descriptor and could keep the port
        // locked after this process ends.
        int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) continue;
        // Non-blocking: a port locked by another test process is skipped, not waited for.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        // The lock only binds callers of this function; other programs may be using the port.
        if (!canBind(port)) {
            ::close(fd);
            continue;
        }
        handedOut.insert(port);  // fd stays open: the lock lasts as long as the process
        return port;
    }
    throw std::runtime_error("no free port below the ephemeral range");
}

bool waitForPort(int port, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        // A real connection, closed at once, so the peer may see one empty client before the
        // test's own.
        int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::close(fd);
        if (rc == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> extraEnv,
                 std::string logPath) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        // An inherited variable that extraEnv also sets is dropped, so the child sees its name
        // once.
        if (eq != std::string::npos && extraEnv.count(kv.substr(0, eq))) continue;
        env.push_back(std::move(kv));
    }
    for (auto& [k, v] : extraEnv) env.push_back(k + "=" + v);
    // Built before the fork: in a process with other threads the child may
    // not allocate (an allocator lock held by another thread stays held).
    std::vector<char*> args, envp;
    // These pointers refer into argv and env, which must not change before the exec.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    // The child leads its own process group, so stop() can also reach the processes it starts. If
    // the log cannot be opened, the child keeps the inherited output.
    if (pid_ == 0) {
        ::setpgid(0, 0);
        if (!logPath.empty()) {
            int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
                ::close(fd);
            }
        }
        ::execvpe(args[0], args.data(), envp.data());
        // Reached only when the exec failed. _Exit skips the exit handlers copied from the parent.
        std::_Exit(127);
    }
}

// The source gives up the pid, so its destructor does not stop the child that has moved.
Process::Process(Process&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // Ends the child held so far, which would otherwise lose its owner.
        stop();
        pid_ = other.pid_;
        other.pid_ = -1;
    }
    return *this;
}

Process::~Process() { stop(); }

bool Process::running() {
    if (pid_ <= 0) return false;
    int status;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        // The child is reaped here and its status dropped, so a later wait() or stop() returns -1.
        pid_ = -1;
        return false;
    }
    return true;
}

int Process::wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        int status;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            // Exit status 3 returns 3; death by SIGTERM (15) returns 143.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        // On timeout pid_ stays set, which is how stop() tells a child still running from one
        // reaped. Checked after waitpid, so even a zero limit looks once.
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int Process::stop(std::chrono::milliseconds grace) {
    // The group is signalled first, then the child by itself, since it may not have reached
    // setpgid yet.
    if (pid_ <= 0) return -1;
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
    int st = wait(grace);
    if (st == -1 && pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        // A child ended by this SIGKILL returns 137.
        st = wait(std::chrono::seconds(5));
    }
    return st;
}

int run(const std::vector<std::string>& argv, std::string* out) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) return -1;
    std::vector<char*> args;  // before the fork, as above
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipefd[1], 1);
        ::dup2(pipefd[1], 2);
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        ::execvp(args[0], args.data());
        std::_Exit(127);
    }
    ::close(pipefd[1]);
    char buf[4096];
    ssize_t n;
    // Drained before waitpid, since a child blocked on a full pipe would not exit. The loop ends
    // when every write end is closed, hence the close above; a background process that keeps the
    // output open prolongs it. Output is read even when out is null.
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) {
        if (out) out->append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by a signal gives -1 here, unlike Process::wait().
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace quillet::test
