// Three real quillet processes on one private PostgreSQL, behind no load
// balancer: a browser's sign-in posts go to each in turn. The count of
// wrong codes and the per-client limit must be the database's, not one
// process's.
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/postgres.hpp"
#include "http/client.hpp"
#include "http/message.hpp"
#include "smtp_peers.hpp"
#include "support/install.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "support/working_dir.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kInstances = 3;

// The instances, each a copy of the executable with its own config.yaml and
// port; all run from one folder whose web/ holds the templates.
class Instances {
public:
    Instances(const std::string& url, int smtpPort) {
        test::linkWebAssets(dir_.path());
        const std::string secret = "main-test-session-secret-0123456789abcdefgh";  // one secret: a cookie of one instance counts on all
        for (int i = 0; i < kInstances; ++i) {
            test::installExecutable(dir_.path() / ("i" + std::to_string(i)));
            ports_.push_back(test::freePort());
            std::string config = "server:\n  host: 127.0.0.1\n  port: " + std::to_string(ports_.back()) +
                                 "\n  session_secret: \"" + secret + "\"\ndatabase:\n  url: \"" + url +
                                 "\"\nsmtp:\n  host: 127.0.0.1\n  port: " + std::to_string(smtpPort) +
                                 "\n  username: " + test::kSMTPUser + "\n  password: " + test::kSMTPPassword +
                                 "\nai:\n  prompt_file: missing-prompt.txt\n"
                                 "auth:\n  wrong_codes_per_client: 11\n";
            // The service refuses a configuration that others may read.
            fs::permissions(dir_.write("i" + std::to_string(i) + "/bin/config.yaml", config),
                            fs::perms::owner_read | fs::perms::owner_write);
        }
        {
            test::WorkingDir cwd(dir_.path());
            for (int i = 0; i < kInstances; ++i) {
                procs_.emplace_back(std::vector<std::string>{(dir_.path() / ("i" + std::to_string(i)) / "bin" / "quillet").string()},
                                    std::map<std::string, std::string>{}, log(i));
            }
        }
        for (int i = 0; i < kInstances; ++i) {
            if (!test::waitForPort(ports_[i], 30s)) throw std::runtime_error("instance did not start:\n" + logText(i));
        }
    }

    int port(int i) const { return ports_[i % kInstances]; }
    std::string log(int i) const { return dir_.file("log" + std::to_string(i) + ".txt"); }
    std::string logText(int i) const { return test::readFile(log(i)); }

private:
    test::TempDir dir_;
    std::vector<int> ports_;
    std::vector<test::Process> procs_;
};

// One browser: its pre-session cookie and the form token bound to it.
struct Browser {
    std::string cookie;
    std::string token;
};

std::string formBody(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body;
    for (const auto& [k, v] : fields) {
        if (!body.empty()) body += '&';
        body += k + "=" + http::queryEscape(v);
    }
    return body;
}

http::test::Reply post(int port, const Browser& b, const std::string& target,
                       std::vector<std::pair<std::string, std::string>> fields) {
    fields.emplace_back("csrf_token", b.token);
    const std::string body = formBody(fields);
    auto reply = http::test::fetch(port, "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                             "\r\nCookie: " + b.cookie +
                                             "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    if (!reply) throw std::runtime_error("no answer to POST " + target);
    return *reply;
}

Browser openLoginPage(int port) {
    auto page = http::test::fetch(port, "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    if (!page) throw std::runtime_error("no login page");
    Browser b;
    std::smatch m;
    const std::string setCookie = page->headers.get("Set-Cookie").value_or("");
    if (std::regex_search(setCookie, m, std::regex("^(quillet_csrf=[^;]+)"))) b.cookie = m[1];
    if (std::regex_search(page->body, m, std::regex("name=\"csrf_token\" value=\"([^\"]+)\""))) b.token = m[1];
    return b;
}

// The code of the newest mail to the address.
std::string mailedCode(const test::Aiosmtpd& smtp, const std::string& email) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms)) {
        auto messages = smtp.messages();
        for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
            if ((*it)["rcpt_tos"].dump().find(email) == std::string::npos) continue;
            std::smatch m;
            const std::string data = (*it)["data"];
            if (std::regex_search(data, m, std::regex("Quillet is: ([0-9]{6})\r\n"))) return m[1];
        }
    }
    return {};
}

TEST(SeveralInstances, WrongCodesAndTheClientLimitCountOnTheDatabase) {
    test::Aiosmtpd smtp(false);
    Instances in(test::Postgres::shared().createDatabase(), smtp.port());
    Browser browser = openLoginPage(in.port(0));
    ASSERT_FALSE(browser.cookie.empty() || browser.token.empty());

    const std::string invalid = "Invalid or expired code. Please try again.";
    int next = 0;  // the instance the next post goes to
    auto verify = [&](const std::string& email, const std::string& code) {
        return post(in.port(next++), browser, "/verify?email=" + http::queryEscape(email), {{"otp", code}});
    };
    auto requestCode = [&](const std::string& email) {
        auto sent = post(in.port(next++), browser, "/login", {{"email", email}});
        EXPECT_EQ(sent.status, 303) << sent.body;
        std::string code = mailedCode(smtp, email);
        EXPECT_EQ(code.size(), 6u) << "no code mailed to " << email;
        return code;
    };
    auto wrongFor = [](const std::string& code) { return code == "000000" ? std::string("111111") : "000000"; };

    // Four wrong codes spread over the instances leave the code usable.
    const std::string ann = requestCode("ann@example.org");
    for (int i = 0; i < 4; ++i) {
        auto r = verify("ann@example.org", wrongFor(ann));
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.body.find(invalid), std::string::npos) << i;
    }
    auto signedIn = verify("ann@example.org", ann);
    EXPECT_EQ(signedIn.status, 303) << signedIn.body;
    EXPECT_EQ(signedIn.headers.get("Location").value_or(""), "/dashboard");

    // The fifth wrong code drops the code, though no instance saw more than two.
    const std::string bob = requestCode("bob@example.org");
    for (int i = 0; i < 5; ++i) EXPECT_NE(verify("bob@example.org", wrongFor(bob)).body.find(invalid), std::string::npos) << i;
    auto late = verify("bob@example.org", bob);
    EXPECT_EQ(late.status, 200) << "the right code after five wrong ones must be refused";
    EXPECT_NE(late.body.find(invalid), std::string::npos);

    // Eleven checks from this client across the instances (the right code
    // counts as one): the next is refused by whichever instance gets it.
    auto limited = verify("ann@example.org", "123456");
    EXPECT_NE(limited.body.find("Too many wrong codes. Please try again in 15 minutes."), std::string::npos)
        << limited.body.substr(0, 2000);
    for (int i = 0; i < kInstances; ++i) EXPECT_EQ(in.logText(i).find(ann), std::string::npos) << "code logged";
}

}  // namespace
}  // namespace quillet
