// Web load while the worker sorts: wrk against GET /login of the real
// executable and of nginx serving the same bytes (same threads, same
// connections, one after the other in the same run), then GET /dashboard
// with a session, while one user's catch-up files a few thousand messages
// from a private Dovecot through a fake chat-completion server. Prints
// wrk's figures, the ratio to nginx, the dashboard's p50/p99 and how many
// messages were sorted meanwhile. Not a test. bench/web_load/run installs
// nginx and wrk when missing, builds and runs it.
//
// Usage: web_load <path to quillet> [messages=3000] [seconds=10] [connections=32] [login rounds=3]
// (no login rounds: the dashboard figures only, without nginx)
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fixtures/dovecot.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace fs = std::filesystem;
using namespace quillet::test;

namespace {

// Starts the service and its mail and chat peers on loopback, signs in, sets a catch-up going and
// turns the load tools' text into figures. Each plain-socket exchange comes back as a Reply, from
// which main picks cookies, form tokens and the message counter with regular expressions. The
// order matters: the peers must listen before the service starts, and the sign-in yields the
// session cookie that the settings, process-now and dashboard requests carry. The service's
// database, configuration and logs, and nginx's files, share one TempDir.
struct Reply {
    int status = 0;
    std::string head, body;
};

std::string escape(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else {
            // Room for exactly the percent sign, two hex digits and the terminating null.
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

// Opens a new connection for each call and blocks until the peer closes it. The status stays 0
// when nothing usable came back, and the body is the raw bytes after the blank line.
Reply http(int port, const std::string& method, const std::string& target, const std::string& body = "",
           const std::string& cookie = "") {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Reply r;
    // A refused connection gives status 0, which the start-up loop in main takes as "not up yet".
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return r;
    }
    // Connection: close makes the end of the stream the end of the reply, so the read loop needs
    // no length. Without it the last read would wait for as long as the server kept the connection
    // open.
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
    if (method == "POST") {
        req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n";
    }
    req += "\r\n" + body;
    (void)!::write(fd, req.data(), req.size());
    std::string all;
    char buf[8192];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    // With no blank line, split is npos: the whole text goes into head and the body stays empty.
    std::size_t split = all.find("\r\n\r\n");
    r.head = all.substr(0, split);
    r.body = split == std::string::npos ? "" : all.substr(split + 4);
    // "HTTP/1.1 " is nine characters long, so the three status digits sit at offsets 9 to 11. A
    // reply of 12 bytes or fewer leaves the status at 0.
    if (all.size() > 12) r.status = std::stoi(all.substr(9, 3));
    return r;
}

// Reads the counter out of the dashboard's HTML, so each call is itself one more dashboard
// request. Gives -1 when the page has no such element.
int totalSorted(int port, const std::string& cookie) {
    std::smatch m;
    std::string body = http(port, "GET", "/dashboard", "", cookie).body;
    return std::regex_search(body, m, std::regex("id=\"total-processed\">(\\d+)<")) ? std::stoi(m[1]) : -1;
}

// wrk's own figures from its text: requests/s and a latency percentile
// ("50%", "99%") in milliseconds; -1 when missing.
double requestsPerSecond(const std::string& out) {
    std::smatch m;
    return std::regex_search(out, m, std::regex("Requests/sec:\\s+([0-9.]+)")) ? std::stod(m[1]) : -1;
}

// The percentile is given without its sign, as "99". The whitespace required before it keeps it
// from matching the tail of a longer figure, such as the 50% in 87.50%. "850.00us" gives 0.85 and
// "1.20s" gives 1200.
double percentileMs(const std::string& out, const std::string& p) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("\\s" + p + "%\\s+([0-9.]+)(us|ms|s)\\b"))) return -1;
    double v = std::stod(m[1]);
    if (m[2] == "us") return v / 1000;
    if (m[2] == "s") return v * 1000;
    return v;
}

// The handler times the service logged for "GET <path>" ("GET /dashboard
// 1.234ms"), in milliseconds, sorted: time spent inside the service, apart
// from waiting for a thread.
std::vector<double> handlerTimes(const std::string& log, const std::string& path) {
    std::vector<double> out;
    // The space after the path keeps a longer path with the same beginning out, and the line must
    // end right after the unit.
    std::regex line("GET " + path + " ([0-9.]+)(ns|µs|ms|s)\\n");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
        double v = std::stod((*it)[1]);
        const std::string unit = (*it)[2];
        // The last branch is the microsecond one, the only unit left: 850µs gives 0.85, 250000ns
        // gives 0.25 and 1.5s gives 1500.
        out.push_back(unit == "ns" ? v / 1e6 : unit == "ms" ? v : unit == "s" ? v * 1000 : v / 1000);
    }
    // at() picks by position, so its input has to be in ascending order.
    std::sort(out.begin(), out.end());
    return out;
}

// Takes an existing element without interpolating, and q must lie within 0 and 1. The index is cut
// down to a whole number: with 200 values and q 0.99, 0.99 * 199 = 197.01 picks index 197. An
// empty list gives -1.
double at(const std::vector<double>& sorted, double q) {
    return sorted.empty() ? -1 : sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))];
}

// wrk's threads: as many as the servers' (two at least), so the client is
// not what bounds four loops.
int wrkThreads = 2;

std::string wrk(const std::string& label, int port, const std::string& path, const std::string& cookie, int seconds,
                int connections) {
    std::vector<std::string> argv = {"wrk", "-t" + std::to_string(std::clamp(wrkThreads, 1, connections)), "-c" + std::to_string(connections), "-d" + std::to_string(seconds) + "s",
                                      "--latency"};
    if (!cookie.empty()) {
        argv.push_back("-H");
        argv.push_back("Cookie: " + cookie);
    }
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    std::string out;
    run(argv, &out);
    std::cout << "---- " << label << " ----\n" << out;
    return out;
}

// nginx serving body as /login with the same content type, with as many
// worker processes as the service has I/O threads: on `port` with no access
// log, and on `loggedPort` with nginx's own default, a line per request to a
// file (the service writes one per request too).
Process startNginx(const TempDir& dir, const std::string& body, int port, int loggedPort, int workers) {
    fs::create_directories(dir.path() / "nginx" / "www");
    dir.write("nginx/www/login", body);
    const std::string prefix = (dir.path() / "nginx").string();
    // The log argument goes straight after access_log, so it is either "off" or a file path. The
    // page file has no extension, so its content type comes from default_type.
    auto server = [&](int p, const std::string& log) {
        return "  server {\n    listen 127.0.0.1:" + std::to_string(p) + ";\n    access_log " + log + ";\n    root " +
               prefix + "/www;\n    location = /login { default_type \"text/html; charset=utf-8\"; }\n  }\n";
    };
    // With "daemon off" nginx stays in the foreground, so the Process holds the running master and
    // not a parent that exits at once.
    dir.write("nginx/nginx.conf",
              "user root;\nworker_processes " + std::to_string(workers) +
                  ";\ndaemon off;\npid " + prefix + "/nginx.pid;\nerror_log " + prefix +
                  "/error.log;\nevents { worker_connections 4096; }\n"
                  "http {\n" + server(port, "off") + server(loggedPort, prefix + "/access.log") + "}\n");
    // The -e switch covers the time before the configuration is read, when nginx would use its
    // built-in log path.
    return Process({"/usr/sbin/nginx", "-p", prefix, "-e", prefix + "/error.log", "-c", prefix + "/nginx.conf"}, {},
                   prefix + "/nginx.out");
}

// The server's default number of I/O threads, counted the same way.
int ioThreadsByDefault() {
    cpu_set_t set;
    int cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
    if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(cores, 1, 4);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: web_load <quillet> [messages] [seconds] [connections] [login rounds]\n";
        return 2;
    }
    const int messages = argc > 2 ? std::stoi(argv[2]) : 3000;
    const int seconds = argc > 3 ? std::stoi(argv[3]) : 10;
    const int connections = argc > 4 ? std::stoi(argv[4]) : 32;
    const int kRounds = argc > 5 ? std::stoi(argv[5]) : 3;

    TempDir dir;
    Dovecot dovecot;
    dovecot.trustCa();
    dovecot.addUser("load", "load-pass");
    std::vector<Dovecot::NewMessage> batch;
    for (int i = 0; i < messages; ++i) {
        batch.push_back({"From: shop" + std::to_string(i % 50) + "@shop.test\r\nTo: load@mail.test\r\nSubject: Order " +
                             std::to_string(i) + "\r\nMessage-ID: <m" + std::to_string(i) +
                             "@load.test>\r\n\r\nYour order " + std::to_string(i) + " has shipped.\r\n",
                         "", std::nullopt});
    }
    dovecot.appendMany("load", batch);

    const std::string maildir = dir.file("mail");
    fs::create_directories(maildir);
    const int smtpPort = freePort();
    Process smtp({kPython, QUILLET_FIXTURES_DIR "/smtp_server.py", "--port", std::to_string(smtpPort), "--maildir",
                  maildir, "--user", "mailer@quillet.test", "--password", "smtp-pass"},
                 {}, dir.file("smtp.log"));
    const int chatPort = freePort();
    // A model that takes 5 ms per answer keeps the worker busy for the run.
    dir.write("rules.json", R"({"rules": [{"delay": 0.005, "content": "{\"folder\": \"eCommerce\", \"score\": 90, \"context\": \"shop\"}"}]})");
    Process chat({kPython, QUILLET_FIXTURES_DIR "/fake_chat.py", "--port", std::to_string(chatPort), "--script",
                  dir.file("rules.json")},
                 {}, dir.file("chat.log"));
    if (!waitForPort(smtpPort) || !waitForPort(chatPort)) {
        std::cerr << "peers did not start\n";
        return 1;
    }

    const fs::path exe = dir.path() / "quillet";
    fs::copy_file(argv[1], exe);
    const int port = freePort();
    const std::string configPath = dir.write("config.yaml",
              "server:\n  host: 127.0.0.1\n  port: " + std::to_string(port) +
                  "\n  session_secret: \"load-session-secret-0123456789abcdef0123456789\"\n"
                  "database:\n  path: " + dir.file("quillet.db") +
                  "\nsmtp:\n  host: 127.0.0.1\n  port: " + std::to_string(smtpPort) +
                  "\n  username: mailer@quillet.test\n  password: smtp-pass\n"
                  "imap_defaults:\n  host: localhost\n  port: 993\n  tls: true\n  batch_size: 10\n"
                  "  poll_interval_minutes: 5\n"
                  "ai:\n  model: m\n  max_tokens: 100\n  temperature: 0.3\n  prompt_file: prompts/classify.txt\n"
                  "  api_key: k\n  base_url: http://127.0.0.1:" + std::to_string(chatPort) +
                  "\nworker:\n  steady_state_batch_size: 10\n  catch_up_batch_size: 50\n  catch_up_cooldown_seconds: 0\n"
                  "folders:\n  important: Important\n  ecommerce: eCommerce\n  notifications: Notifications\n"
                  "  finance: Finance\n  social: Social\n  other: Other\n  spam: Spam\n");
    ::chmod(configPath.c_str(), 0600);  // the service refuses a config others can read
    fs::permissions(dir.file("config.yaml"), fs::perms::owner_read | fs::perms::owner_write);
    Process service({exe.string()}, {{"APP_ENV", "development"}}, dir.file("service.log"));
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
        up = http(port, "GET", "/login").status == 200;
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!up) {
        std::cerr << "service did not start\n" << readFile(dir.file("service.log"));
        return 1;
    }

    // Sign in with the mailed code; every form post carries its page's
    // form token and the cookie that token is bound to.
    auto cookieOf = [](const Reply& r, const std::string& name) {
        std::smatch m;
        return std::regex_search(r.head, m, std::regex("Set-Cookie: (" + name + "=[^;]+)")) ? std::string(m[1])
                                                                                              : std::string();
    };
    auto tokenOf = [](const Reply& r) {
        std::smatch m;
        return std::regex_search(r.body, m, std::regex("name=\"csrf_token\" value=\"([^\"]+)\"")) ? std::string(m[1])
                                                                                                  : std::string();
    };
    const std::string email = "load@example.com";
    const Reply form = http(port, "GET", "/login");
    const std::string pre = cookieOf(form, "quillet_csrf");
    const std::string preToken = tokenOf(form);
    http(port, "POST", "/login", "email=" + escape(email) + "&csrf_token=" + escape(preToken), pre);
    std::string code;
    for (int i = 0; i < 100 && code.empty(); ++i) {
        for (const auto& f : fs::directory_iterator(maildir)) {
            std::smatch m;
            std::string text = readFile(f.path().string());
            if (std::regex_search(text, m, std::regex("\\b(\\d{6})\\b"))) code = m[1];
        }
        if (code.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Reply verified =
        http(port, "POST", "/verify?email=" + escape(email), "otp=" + code + "&csrf_token=" + escape(preToken), pre);
    const std::string cookie = cookieOf(verified, "quillet_session");
    if (cookie.empty()) {
        std::cerr << "sign-in failed\n" << verified.head;
        return 1;
    }
    const std::string token = tokenOf(http(port, "GET", "/settings", "", cookie));

    http(port, "POST", "/settings",
         "imap_host=localhost&imap_port=" + std::to_string(dovecot.imapsPort()) +
             "&imap_user=load&imap_pass=load-pass&imap_tls=on&batch_size=50&poll_interval=5&auto_start=on"
             "&csrf_token=" + escape(token),
         cookie);
    http(port, "POST", "/process-now", "csrf_token=" + escape(token), cookie);
    std::this_thread::sleep_for(std::chrono::seconds(1));

    // The same bytes from nginx, with as many workers as the service has
    // I/O threads: its default (server.io_threads unset), one per core
    // this process may run on, up to four.
    const int ioThreads = ioThreadsByDefault();
    wrkThreads = std::max(2, ioThreads);
    const Reply login = http(port, "GET", "/login");
    const int nginxPort = freePort();
    int loggedPort = freePort();
    while (loggedPort == nginxPort) loggedPort = freePort();
    Process nginx = startNginx(dir, login.body, nginxPort, loggedPort, ioThreads);
    if (!waitForPort(nginxPort) || !waitForPort(loggedPort) || http(nginxPort, "GET", "/login").body != login.body ||
        http(loggedPort, "GET", "/login").body != login.body) {
        std::cerr << "nginx did not serve the page\n" << readFile(dir.file("nginx/error.log"));
        return 1;
    }

    // The dashboard first, while the catch-up surely still runs.
    const int before = totalSorted(port, cookie);
    auto start = std::chrono::steady_clock::now();
    const std::string dash = wrk("GET /dashboard (signed in)", port, "/dashboard", cookie, seconds, connections);
    const int middle = totalSorted(port, cookie);
    // Rounds taken in turn, so a busy moment of the machine weighs on both.
    double oursRps = 0, theirsRps = 0, loggedRps = 0;
    for (int round = 1; round <= kRounds; ++round) {
        const std::string n = " round " + std::to_string(round);
        oursRps += requestsPerSecond(wrk("GET /login (quillet)" + n, port, "/login", "", seconds, connections));
        theirsRps += requestsPerSecond(wrk("GET /login (nginx, " + std::to_string(ioThreads) + " workers, same bytes)" + n,
                                           nginxPort, "/login", "", seconds, connections));
        loggedRps += requestsPerSecond(wrk("GET /login (nginx, access log on)" + n, loggedPort, "/login", "", seconds,
                                           connections));
    }
    if (kRounds > 0) {
        oursRps /= kRounds;
        theirsRps /= kRounds;
        loggedRps /= kRounds;
    }
    nginx.stop();
    const int after = totalSorted(port, cookie);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::cout << "---- figures ----\n"
              << "login page: " << login.body.size() << " bytes; wrk " << std::clamp(wrkThreads, 1, connections) << " threads, "
              << connections << " connections, " << seconds << " s each, " << kRounds << " rounds in turn\n"
              << "GET /login requests/s (mean of the rounds): quillet " << oursRps << ", nginx " << theirsRps << ", ratio "
              << (theirsRps > 0 ? oursRps / theirsRps : 0) << "\n"
              << "  against nginx with its default access log (a line per request, as the service writes): nginx "
              << loggedRps << ", ratio " << (loggedRps > 0 ? oursRps / loggedRps : 0) << "\n"
              << "GET /dashboard while sorting: " << requestsPerSecond(dash) << " requests/s, p50 "
              << percentileMs(dash, "50") << " ms, p99 " << percentileMs(dash, "99") << " ms\n"
              << "messages sorted: " << before << " before, " << middle << " between, " << after << " after the runs ("
              << (after - before) / elapsed << " per second while under load)\n";
    // Apart from what the machine's other load does to requests/s: the
    // time a page costs the service itself.
    const std::string log = readFile(dir.file("service.log"));
    for (const std::string path : {"/dashboard", "/login"}) {
        const auto inside = handlerTimes(log, path);
        std::cout << "GET " << path << " inside the service (logged handler time, " << inside.size()
                  << " requests): p50 " << at(inside, 0.5) << " ms, p99 " << at(inside, 0.99) << " ms\n";
    }
    if (after <= before) std::cout << "warning: the worker sorted nothing during the runs\n";
    if (middle >= messages) std::cout << "warning: the catch-up ended during the dashboard run\n";
    return 0;
}
