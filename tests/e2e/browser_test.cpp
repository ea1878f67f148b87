// The browser test: the real executable with a private Dovecot, Debian's
// aiosmtpd and a fake chat-completion server, driven by headless Chromium
// through tests/e2e/flow.mjs.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixtures/dovecot.hpp"
#include "support/process.hpp"
#include "support/page_probe.hpp"
#include "support/tempdir.hpp"

namespace quillet::test {
namespace {

namespace fs = std::filesystem;

// The Message-ID comes from a hash of the subject, so mails with different subjects get different
// IDs, while a repeated subject would repeat its ID. The body is the subject again.
std::string mail(const std::string& from, const std::string& subject) {
    return "From: " + from + "\r\nTo: e2e@mail.test\r\nSubject: " + subject +
           "\r\nMessage-ID: <" + std::to_string(std::hash<std::string>{}(subject)) +
           "@mail.test>\r\nDate: Mon, 6 Apr 2026 09:00:00 +0000\r\n\r\n" + subject + "\r\n";
}

TEST(Browser, SignInConfigureTestSortAndCorrect) {
    const fs::path e2eDir = fs::path(QUILLET_SOURCE_DIR) / "tests/e2e";
    ASSERT_TRUE(fs::exists(e2eDir / "node_modules/playwright-core/package.json"))
        << "playwright-core is missing: run scripts/setup-browser";
    ASSERT_TRUE(fs::exists(QUILLET_CHROMIUM)) << QUILLET_CHROMIUM << " is missing: run scripts/setup";

    TempDir dir;
    Dovecot dovecot;
    dovecot.trustCa();  // the service's IMAP client trusts the test CA
    dovecot.addUser("e2e", "e2e-imap-pass");
    dovecot.append("e2e", mail("billing@bank.test", "Invoice 2026-04 ready"));
    dovecot.append("e2e", mail("orders@shop.test", "Order 1142 shipped"));
    // A display name in encoded words, as mail programs send one.
    dovecot.append("e2e", mail("=?UTF-8?Q?Fr=C3=A9d=C3=A9ric?= Ami <friend@mail.test>", "Lunch on Friday?"));

    // The SMTP server records each mail as JSON; the browser script reads
    // the code from there, as a person reads it from the mail.
    const std::string maildir = dir.file("mail");
    fs::create_directories(maildir);
    const int smtpPort = freePort();
    Process smtp({kPython, QUILLET_FIXTURES_DIR "/smtp_server.py", "--port", std::to_string(smtpPort), "--maildir",
                  maildir, "--user", "mailer@quillet.test", "--password", "smtp-pass"},
                 {}, dir.file("smtp.log"));
    ASSERT_TRUE(waitForPort(smtpPort)) << readFile(dir.file("smtp.log"));

    const int chatPort = freePort();
    // The newsletters take a while each, one after another, so a person
    // could follow their run.
    dir.write("rules.json", R"({"rules": [
        {"match": "Newsletter", "delay": 0.5, "content": "{\"folder\": \"Notifications\", \"score\": 80}"},
        {"match": "Invoice", "content": "{\"folder\": \"Finance\", \"score\": 93, \"context\": \"a bill\"}"},
        {"match": "Order", "content": "{\"folder\": \"eCommerce\", \"score\": 88, \"context\": \"a shop\"}"},
        {"content": "{\"folder\": \"Important\", \"score\": 75, \"context\": \"a person\"}"}]})");
    Process chat({kPython, QUILLET_FIXTURES_DIR "/fake_chat.py", "--port", std::to_string(chatPort), "--script",
                  dir.file("rules.json")},
                 {}, dir.file("chat.log"));
    ASSERT_TRUE(waitForPort(chatPort)) << readFile(dir.file("chat.log"));

    // The executable reads config.yaml beside itself: run a copy of it.
    const fs::path exe = dir.path() / "quillet";
    fs::copy_file(QUILLET_EXE, exe);
    const int port = freePort();
    dir.write("config.yaml", "server:\n  host: 127.0.0.1\n  port: " + std::to_string(port) +
                                 "\n  session_secret: \"e2e-session-secret-0123456789abcdef0123456789\"\n"
                                 "database:\n  path: " + dir.file("quillet.db") +
                                 "\nsmtp:\n  host: 127.0.0.1\n  port: " + std::to_string(smtpPort) +
                                 "\n  username: mailer@quillet.test\n  password: smtp-pass\n"
                                 "imap_defaults:\n  host: localhost\n  port: 993\n  tls: true\n  batch_size: 10\n"
                                 "  poll_interval_minutes: 5\n"
                                 "ai:\n  model: test-model\n  max_tokens: 100\n  temperature: 0.3\n"
                                 "  prompt_file: prompts/classify.txt\n  api_key: e2e-key\n"
                                 "  base_url: http://127.0.0.1:" + std::to_string(chatPort) +
                                 "\nworker:\n  steady_state_batch_size: 10\n  catch_up_batch_size: 50\n"
                                 "  max_parallel_classifications: 1\n"
                                 "  catch_up_cooldown_seconds: 0\n"
                                 "folders:\n  important: Important\n  ecommerce: eCommerce\n"
                                 "  notifications: Notifications\n  finance: Finance\n  social: Social\n"
                                 "  other: Other\n  spam: Spam\n");
    fs::permissions(dir.file("config.yaml"), fs::perms::owner_read | fs::perms::owner_write);
    // The working directory (the source tree) holds web/ and prompts/.
    // No APP_ENV: the browser keeps the Secure cookies on http://127.0.0.1.
    // The server's zone is UTC+2 (a POSIX rule, no zone files needed); the
    // browser's is another (flow.mjs), so the page's script shows its own.
    Process service({exe.string()}, {{"TZ", "QST-2"}}, dir.file("service.log"));
    ASSERT_TRUE(waitForLoginPage(port)) << readFile(dir.file("service.log"));

    // A scripted IMAP server whose certificate comes from a CA nobody
    // trusts: the page offers to trust its certificate.
    ASSERT_EQ(run({"bash", QUILLET_FIXTURES_DIR "/make_test_ca.sh", dir.file("untrusted"), "localhost"}), 0);
    const int untrustedPort = freePort();
    Process untrusted({kPython, QUILLET_FIXTURES_DIR "/imap_fake.py", "--port", std::to_string(untrustedPort), "--cert",
                       dir.file("untrusted/chain.pem"), "--key", dir.file("untrusted/key.pem"), "--log",
                       dir.file("untrusted.log"), "--ready", dir.file("untrusted.ready"), "basic"});
    for (int i = 0; i < 200 && !fs::exists(dir.file("untrusted.ready")); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(fs::exists(dir.file("untrusted.ready")));

    // New mail the browser script asks for, delivered while the mailbox
    // idles: the run it starts is nobody's click.
    constexpr int kBurst = 12;
    const std::string deliverDir = dir.file("deliver");
    fs::create_directories(deliverDir);
    std::atomic<bool> flowDone{false};
    std::thread deliverer([&] {
        while (!flowDone && !fs::exists(deliverDir + "/burst.request")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (flowDone) return;
        std::vector<Dovecot::NewMessage> burst;
        for (int i = 0; i < kBurst; ++i) {
            burst.push_back({mail("news@list.test", "Newsletter " + std::to_string(i)), "", std::nullopt});
        }
        dovecot.appendMany("e2e", burst);
        std::ofstream(deliverDir + "/burst.done") << "ok";
    });

    const std::string shots = QUILLET_SHOTS_DIR;
    std::string out;
    int status = run({"/usr/bin/env", "BASE_URL=http://127.0.0.1:" + std::to_string(port), "MAILDIR=" + maildir,
                      "IMAP_HOST=localhost", "IMAP_PORT=" + std::to_string(dovecot.imapsPort()), "IMAP_USER=e2e",
                      "IMAP_PASS=e2e-imap-pass", "EXPECT_TOTAL=3",
                      "UNTRUSTED_PORT=" + std::to_string(untrustedPort), "SHOTS_DIR=" + shots,
                      std::string("CHROMIUM=") + QUILLET_CHROMIUM, "DELIVER_DIR=" + deliverDir,
                      "BURST_SIZE=" + std::to_string(kBurst),
                      QUILLET_NODE, (e2eDir / "flow.mjs").string()},
                     &out);
    flowDone = true;
    deliverer.join();
    std::string log = readFile(dir.file("service.log"));
    EXPECT_EQ(status, 0) << out << "\n--- service log ---\n" << log;
    std::cout << out;

    // The messages really moved into their folders.
    EXPECT_EQ(dovecot.messages("e2e", "INBOX").size(), 0u) << log;
    EXPECT_EQ(dovecot.messages("e2e", "Finance").size(), 1u);
    EXPECT_EQ(dovecot.messages("e2e", "eCommerce").size(), 1u);
    EXPECT_EQ(dovecot.messages("e2e", "Important").size(), 0u) << "corrected on the activity page";
    EXPECT_EQ(dovecot.messages("e2e", "Social").size(), 1u);
    EXPECT_EQ(dovecot.messages("e2e", "Notifications").size(), static_cast<std::size_t>(kBurst));
    for (const char* shot : {"login.png", "verify.png", "settings.png", "dashboard.png", "activity.png",
                             "activity-attempts.png", "dashboard-running.png", "dashboard-failing.png"}) {
        const fs::path f = fs::path(shots) / shot;
        EXPECT_TRUE(fs::exists(f) && fs::file_size(f) > 1000) << f;
        std::cout << "screenshot: " << f.string() << "\n";
    }
    // Neither the login code nor a password reaches the process log.
    for (const auto& f : fs::directory_iterator(maildir)) {
        std::smatch code;
        std::string text = readFile(f.path().string());
        if (std::regex_search(text, code, std::regex("\\b(\\d{6})\\b"))) {
            EXPECT_EQ(log.find(code[1].str()), std::string::npos) << "login code in the log";
        }
    }
    EXPECT_EQ(log.find("e2e-imap-pass"), std::string::npos);
    EXPECT_EQ(log.find("smtp-pass"), std::string::npos);
    EXPECT_EQ(service.stop(), 0) << log;
}

}  // namespace
}  // namespace quillet::test
