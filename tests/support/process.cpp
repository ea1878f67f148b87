/*
 * Helpers that let tests run other programs and talk to them over loopback. A Process forks a
 * child into its own process group and holds its pid until running(), wait() or stop() reaps it;
 * from then on pid_ is -1 and further calls return at once. The destructor goes through stop(), so
 * a child does not outlive its owner's scope unnoticed. run() is the blocking counterpart: it
 * collects the output and returns the exit code.
 */
#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quillet::test {

int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes the kernel pick an unused port, which getsockname then reads back.
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("bind");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool waitForPort(int port, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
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
        // Inherited variables that extraEnv overrides are dropped, so the child sees one entry per
        // overridden name.
        if (eq != std::string::npos && extraEnv.count(kv.substr(0, eq))) continue;
        env.push_back(std::move(kv));
    }
    for (auto& [k, v] : extraEnv) env.push_back(k + "=" + v);
    // Built before the fork: in a process with other threads the child may
    // not allocate (an allocator lock held by another thread stays held).
    std::vector<char*> args, envp;
    // The pointers refer into argv and env, so neither may change between here and the exec.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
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
        // Reached only if exec failed; _Exit skips the exit handlers and stdio buffers copied from
        // the parent.
        std::_Exit(127);
    }
}

Process::Process(Process&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        stop();
        pid_ = other.pid_;
        other.pid_ = -1;
    }
    return *this;
}

Process::~Process() { stop(); }

// Reaping here discards the exit status, so a later wait() or stop() returns -1.
bool Process::running() {
    if (pid_ <= 0) return false;
    int status;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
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
            // Death by signal maps as in a shell: SIGTERM, 15, gives 143.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The negative pid signals the whole group, including the child's own children. The child is also
// signalled directly, since the group does not exist until it has run setpgid.
int Process::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return -1;
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
    int st = wait(grace);
    // wait() returns -1 on timeout too; a pid_ still positive shows the child was not reaped.
    if (st == -1 && pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        st = wait(std::chrono::seconds(5));
    }
    return st;
}

// Output is appended to out, not replaced, and is read and dropped when out is null. Unlike
// wait(), death by signal gives -1.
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
    // Draining comes before waitpid because a child facing a full pipe would block and never exit.
    // The loop ends once every write end is closed, the parent's copy included.
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) {
        if (out) out->append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace quillet::test
