// What one server answer makes a session hold, through our stream driver
// and libetpan's parser, each case in a child process of its own (peak
// resident memory, VmHWM, is per process):
//  1. a SEARCH over a 1,000,000-message INBOX (UIDs 1..1000000): accepted;
//  2. a 30 MiB "* SEARCH 1 1 1 ...": refused at the element bound;
//  3. 32 MiB of "* 1 EXISTS" lines: refused at the element bound;
//  4. one FLAGS list of 3,000,000 flags: refused at the element bound
//     (atoms cost libetpan about twice a number's heap, and count twice);
//  5. 32 MiB of unsolicited FETCH lines of 100 flags each: refused at the
//     element bound, each line parsed and kept until then (the dearest
//     flood found: the bound's worst case);
//  6. a FETCH whose BODYSTRUCTURE opens 20,000 parentheses: refused at the
//     nesting bound (without it, libetpan's recursion overflows the stack).
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <libetpan/libetpan.h>

#include "common/fd.hpp"
#include "imap/session.hpp"
#include "imap/stream.hpp"

namespace {

using namespace quillet::imap;

long statusKb(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    }
    return -1;
}

// Runs one SEARCH-shaped command whose answer is `answer`, in this process.
void runCase(const char* name, const std::string& answer) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    std::string script = "* OK [CAPABILITY IMAP4rev1] ready\r\n1 OK logged in\r\n" + answer + "2 OK done\r\n";
    std::thread server([fd = sv[1], &script] {
        for (std::size_t done = 0; done < script.size();) {
            ssize_t n = ::send(fd, script.data() + done, script.size() - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
    });
    (void)etpanLibrary();
    const long before = statusKb("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    detail::MailimapPtr handle(etpan().mailimap_new(0, nullptr));
    auto conn = detail::Connection::overSocket(quillet::UniqueFd(sv[0]), {std::chrono::seconds(30), kSetupResponseBytes});
    detail::Connection* raw = conn.get();
    mailstream* stream = detail::Connection::intoStream(std::move(conn));
    Session session(std::move(handle), Timeouts{});
    mailimap* s = session.raw();
    raw->watchBuffer(&s->imap_stream_buffer);
    raw->restartNow();
    etpan().mailimap_connect(s, stream);
    etpan().mailimap_login(s, "bench", "secret");
    session.useCommandLimit();
    int rc = session.rawCommand("UID SEARCH UID 1:*");
    std::size_t found = detail::searchResult(s).size();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-40s %s, %zu UIDs, peak +%.1f MB resident, %.0f ms\n", name,
                rc == MAILIMAP_NO_ERROR ? "accepted" : session.describe(rc).message().c_str(), found,
                (statusKb("VmHWM:") - before) / 1024.0, ms);
    session.abandon();
    ::close(sv[1]);
    server.join();
}

template <class F>
void inChild(F&& f) {
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid == 0) {
        f();
        std::fflush(stdout);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) std::printf("(the case's process died: status %d)\n", status);
}

}  // namespace

int main() {
    inChild([] {
        std::string a = "* SEARCH";
        for (int uid = 1; uid <= 1000000; ++uid) a += " " + std::to_string(uid);
        runCase("SEARCH of 1,000,000 UIDs (6.9 MB)", a + "\r\n");
    });
    inChild([] {
        std::string a = "* SEARCH";
        a.reserve(31 << 20);
        while (a.size() < (30u << 20)) a += " 1";
        runCase("30 MiB \"* SEARCH 1 1 1 ...\"", a + "\r\n");
    });
    inChild([] {
        std::string a;
        a.reserve(32 << 20);
        while (a.size() < (32u << 20) - 64) a += "* 1 EXISTS\r\n";
        runCase("32 MiB of \"* 1 EXISTS\"", a);
    });
    inChild([] {
        std::string a = "* FLAGS (\\a";
        for (int i = 1; i < 3000000; ++i) a += " \\a";
        runCase("FLAGS list of 3,000,000 flags", a + ")\r\n");
    });
    inChild([] {
        std::string line = "* 1 FETCH (FLAGS (\\a";
        for (int i = 1; i < 100; ++i) line += " \\a";
        line += "))\r\n";
        std::string a;
        a.reserve(32 << 20);
        while (a.size() + line.size() < (32u << 20) - 64) a += line;
        runCase("32 MiB of FETCH lines of 100 flags", a);
    });
    inChild([] {
        runCase("BODYSTRUCTURE opening 20,000 parentheses",
                "* 1 FETCH (BODYSTRUCTURE " + std::string(20000, '(') + "\r\n");
    });
}
