// The real executable reloading config.yaml on SIGHUP while it sorts a
// private Dovecot's mail through the scripted model: a new ai.api_key is
// carried by the next model call, a key that needs a restart is named in
// the log, and a file broken on reload, or open to others, changes nothing.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/database.hpp"
#include "fake_chat.hpp"
#include "fixtures/dovecot.hpp"
#include "support/install.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "support/wait.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::occurrences;
using test::waitUntil;

TEST(Reload, SighupAppliesANewModelKeyNamesKeysForARestartAndKeepsTheOldOnABrokenFile) {
    test::Dovecot dovecot;
    dovecot.trustCa();  // inherited by the child
    dovecot.addUser("bob", "pw");
    test::FakeChat model(R"([{"content": "{\"folder\": \"Finance\", \"score\": 90}"}])");

    test::TempDir dir;
    const std::string secret = "reload-test-secret-0123456789-abcdefghijklmno";
    const std::string dbPath = dir.file("q.db");
    {
        auto db = db::NewDatabase(dbPath, secret);
        ASSERT_TRUE(db) << db.error().message();
        auto user = (*db)->CreateUser("bob@example.test");
        ASSERT_TRUE(user) << user.error().message();
        db::MailboxSettings s;
        s.UserID = user->ID;
        s.IMAPHost = "localhost";
        s.IMAPPort = dovecot.imapsPort();
        s.IMAPUser = "bob";
        s.IMAPPassEncrypted = "pw";
        s.IMAPTLS = true;
        s.AutoStart = true;
        ASSERT_TRUE((*db)->SaveMailboxSettings(s));
        (void)(*db)->Close();
    }
    const int port = test::freePort();
    test::installExecutable(dir.path());
    auto writeConfig = [&](const std::string& key, int catchUpBatch) {
        dir.write("bin/config.yaml",
                  fmt::format("server:\n  host: 127.0.0.1\n  port: {}\n  session_secret: \"{}\"\n"
                              "database:\n  path: {}\n"
                              "ai:\n  api_key: {}\n  base_url: {}\n  prompt_file: prompts/classify.txt\n"
                              "worker:\n  catch_up_cooldown_seconds: 0\n  catch_up_batch_size: {}\n"
                              "folders:\n  important: Important\n  ecommerce: eCommerce\n  notifications: Notifications\n"
                              "  finance: Finance\n  social: Social\n  other: Other\n  spam: Spam\n",
                              port, secret, dbPath, key, model.baseURL(), catchUpBatch));
        fs::permissions(dir.file("bin/config.yaml"), fs::perms::owner_read | fs::perms::owner_write);
    };
    writeConfig("first-key", 10);
    const std::string logPath = dir.file("log.txt");
    test::Process app({"/bin/sh", "-c",
                       "cd " + std::string(QUILLET_SOURCE_DIR) + " && exec " + (dir.path() / "bin" / "quillet").string()},
                      {}, logPath);
    auto log = [&] { return test::readFile(logPath); };

    int delivered = 0;
    // Delivers one message and waits until it has left INBOX; returns the
    // key its model call carried.
    auto sortOne = [&]() -> std::string {
        dovecot.drop("bob", fmt::format("From: a@x.test\r\nSubject: s{0}\r\nMessage-ID: <m{0}@x.test>\r\n\r\nb\r\n",
                                        delivered++));
        if (!waitUntil([&] { return dovecot.messages("bob").empty(); }, 20s)) return "not sorted";
        auto requests = model.requests();
        return requests.empty() ? "no call" : requests.back().header("Authorization");
    };
    auto reload = [&](const std::string& expectLine) {
        const int before = occurrences(log(), expectLine);
        ::kill(app.pid(), SIGHUP);
        return waitUntil([&] { return occurrences(log(), expectLine) > before; }, 10s);
    };

    ASSERT_EQ(sortOne(), "Bearer first-key") << log();
    // Later mail is sorted on IDLE; a message that arrives before the first
    // idle session is open waits for the 5-minute cycle.
    ASSERT_TRUE(waitUntil([&] { return occurrences(log(), "idling on INBOX") > 0; }, 20s)) << log();

    // A new key and a new batch size: the key applies, the batch size waits.
    writeConfig("second-key", 7);
    ASSERT_TRUE(reload("Reloaded " + dir.file("bin/config.yaml") + ": applied ai.api_key\n")) << log();
    EXPECT_EQ(occurrences(log(), "changed in config.yaml, takes effect after a restart: worker.catch_up_batch_size\n"), 1)
        << log();
    EXPECT_EQ(sortOne(), "Bearer second-key") << log();

    // A file that does not parse: the running key stays, and so does the
    // baseline, so the next good reload still names the waiting key.
    dir.write("bin/config.yaml", "ai:\n  api_key: [third-key\n");
    fs::permissions(dir.file("bin/config.yaml"), fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(reload("Reload failed, the running configuration is kept: failed to parse config file: ")) << log();
    EXPECT_EQ(sortOne(), "Bearer second-key") << log();
    // Nor does one that others may read, whatever key it holds.
    writeConfig("third-key", 7);
    fs::permissions(dir.file("bin/config.yaml"), fs::perms::others_read, fs::perm_options::add);
    ASSERT_TRUE(reload("Reload refused, the running configuration is kept: ")) << log();
    EXPECT_EQ(sortOne(), "Bearer second-key") << log();
    writeConfig("second-key", 7);
    ASSERT_TRUE(reload("nothing to apply\n")) << log();
    EXPECT_EQ(occurrences(log(), "takes effect after a restart: worker.catch_up_batch_size\n"), 2) << log();

    EXPECT_EQ(app.stop(20s), 0);
    const std::string text = log();
    for (const char* secretText : {"first-key", "second-key", "third-key"}) {
        EXPECT_EQ(text.find(secretText), std::string::npos) << secretText << " logged:\n" << text;
    }
    EXPECT_EQ(model.requests().size(), 4u);
}

}  // namespace
}  // namespace quillet
