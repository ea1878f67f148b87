/*
 * Writes small YAML files into a temporary directory, loads them and compares the resulting
 * settings, or the refusal's text, with what is expected. The cases cover values that are read,
 * values that are missing and take a default, and values that stop the load. A second form of the
 * loader also yields a flat map of keys, and two such maps are compared to name what changed
 * between readings. Separate checks judge the session secret, the mode of the file and the place
 * where the file is looked for.
 */
#include "config/config.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/tempdir.hpp"

namespace quillet::config {
namespace {

using test::TempDir;

TEST(LoadConfig, ReadsEveryKey) {
    TempDir dir;
    // The values differ from the defaults that the tests below expect, for example 500 connections
    // against 10000 and 8 parallel requests against 200, so a key that was skipped would show. A
    // zero for max_tokens and a negative catch_up_cooldown_seconds are accepted here and come back
    // as written.
    auto path = dir.write("config.yaml", R"(
server:
  port: 8080
  host: 0.0.0.0
  session_secret: "s3cret"
  max_connections: 500
  max_connections_per_client: 300
  trusted_proxies: [127.0.0.1, "::1", 10.0.0.7]
database:
  path: data/quillet.db
  auto_migrate: true
smtp: {host: smtp.example.com, port: 587, username: bot@example.com, password: pw}
imap_defaults: {host: imap.example.com, port: 993, tls: true, batch_size: 25, poll_interval_minutes: 7}
ai:
  model: deepseek-chat
  max_tokens: 0
  temperature: 0.3
  prompt_file: prompts/classify.txt
  api_key: sk-test
  base_url: http://127.0.0.1:9
  max_parallel_requests: 8
worker: {steady_state_batch_size: 10, steady_state_interval_minutes: 1, catch_up_batch_size: 50, catch_up_cooldown_seconds: -2,
         max_parallel_mailboxes: 3, max_parallel_classifications: 4}
folders: {important: Important, ecommerce: eCommerce, notifications: Notifications, finance: Finance,
          social: Social, other: Other, spam: Spam}
logging: {level: debug, file: /tmp/x.log, max_size_mb: 1, max_backups: 2, max_age_days: 3}
metrics: {listen: "127.0.0.1:9464"}
)");
    auto cfg = LoadConfig(path);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->Server.Port, 8080);
    EXPECT_EQ(cfg->Server.Host, "0.0.0.0");
    EXPECT_EQ(cfg->Server.SessionSecret, "s3cret");
    EXPECT_EQ(cfg->Server.MaxConnections, 500);
    EXPECT_EQ(cfg->Server.MaxConnectionsPerClient, 300);
    EXPECT_EQ(cfg->Server.TrustedProxies, (std::vector<std::string>{"127.0.0.1", "::1", "10.0.0.7"}));
    EXPECT_EQ(cfg->Database.Path, "data/quillet.db");
    EXPECT_TRUE(cfg->Database.AutoMigrate);
    EXPECT_EQ(cfg->SMTP.Host, "smtp.example.com");
    EXPECT_EQ(cfg->SMTP.Port, 587);
    EXPECT_EQ(cfg->SMTP.Username, "bot@example.com");
    EXPECT_EQ(cfg->SMTP.Password, "pw");
    EXPECT_EQ(cfg->IMAPDefaults.Host, "imap.example.com");
    EXPECT_EQ(cfg->IMAPDefaults.Port, 993);
    EXPECT_TRUE(cfg->IMAPDefaults.TLS);
    EXPECT_EQ(cfg->IMAPDefaults.BatchSize, 25);
    EXPECT_EQ(cfg->IMAPDefaults.PollIntervalMinutes, 7);
    EXPECT_EQ(cfg->AI.Model, "deepseek-chat");
    EXPECT_EQ(cfg->AI.MaxTokens, 0);
    EXPECT_DOUBLE_EQ(cfg->AI.Temperature, 0.3);
    EXPECT_EQ(cfg->AI.PromptFile, "prompts/classify.txt");
    EXPECT_EQ(cfg->AI.APIKey, "sk-test");
    EXPECT_EQ(cfg->AI.BaseURL, "http://127.0.0.1:9");
    EXPECT_EQ(cfg->AI.MaxParallelRequests, 8);
    EXPECT_EQ(cfg->Worker.SteadyStateBatchSize, 10);
    EXPECT_EQ(cfg->Worker.SteadyStateIntervalMinutes, 1);
    EXPECT_EQ(cfg->Worker.CatchUpBatchSize, 50);
    EXPECT_EQ(cfg->Worker.CatchUpCooldownSeconds, -2);
    EXPECT_EQ(cfg->Worker.MaxParallelMailboxes, 3);
    EXPECT_EQ(cfg->Worker.MaxParallelClassifications, 4);
    EXPECT_EQ(cfg->Folders.Important, "Important");
    EXPECT_EQ(cfg->Folders.Ecommerce, "eCommerce");
    EXPECT_EQ(cfg->Folders.Notifications, "Notifications");
    EXPECT_EQ(cfg->Folders.Finance, "Finance");
    EXPECT_EQ(cfg->Folders.Social, "Social");
    EXPECT_EQ(cfg->Folders.Other, "Other");
    EXPECT_EQ(cfg->Folders.Spam, "Spam");
    EXPECT_EQ(cfg->Logging.Level, "debug");
    EXPECT_EQ(cfg->Metrics.Listen, "127.0.0.1:9464");
    EXPECT_EQ(cfg->Logging.File, "/tmp/x.log");
    EXPECT_EQ(cfg->Logging.MaxSizeMB, 1);
    EXPECT_EQ(cfg->Logging.MaxBackups, 2);
    EXPECT_EQ(cfg->Logging.MaxAgeDays, 3);
}

TEST(LoadConfig, EmptyFileAndUnknownKeysGiveZeroValues) {
    TempDir dir;
    // An empty document, one with only a comment and one with unknown keys at both levels must
    // load alike. The last one also sets a port, so its server section exists and the defaults
    // have to hold inside a section that is only partly filled.
    for (const char* text : {"", "# only a comment\n", "extra: 1\nserver:\n  colour: blue\n  port: 1\n"}) {
        auto cfg = LoadConfig(dir.write("c.yaml", text));
        ASSERT_TRUE(cfg) << text << ": " << cfg.error().message();
        EXPECT_EQ(cfg->Server.Host, "");
        EXPECT_EQ(cfg->Database.Path, "");
        EXPECT_FALSE(cfg->IMAPDefaults.TLS);
        EXPECT_EQ(cfg->Worker.CatchUpBatchSize, 0);
        // The connection bounds are the server's own settings: missing keys keep their defaults.
        EXPECT_EQ(cfg->Server.MaxConnections, 10000);
        EXPECT_EQ(cfg->Server.MaxConnectionsPerClient, 256);
        EXPECT_TRUE(cfg->Server.TrustedProxies.empty());
        // So do the bounds on parallel work.
        EXPECT_EQ(cfg->Worker.MaxParallelMailboxes, 100);
        EXPECT_EQ(cfg->Worker.MaxParallelClassifications, 10);
        EXPECT_EQ(cfg->AI.MaxParallelRequests, 200);
    }
}

TEST(LoadConfig, Failures) {
    TempDir dir;
    auto missing = LoadConfig(dir.file("nope.yaml"));
    ASSERT_FALSE(missing);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    // The rest of the message depends on the system and is checked loosely.
    EXPECT_EQ(missing.error().message().rfind("failed to read config file: ", 0), 0u) << missing.error().message();
    EXPECT_NE(missing.error().message().find("nope.yaml"), std::string::npos);
    ASSERT_NE(missing.error().cause(), nullptr);

    // A path that opens but cannot be read is a read failure, not an empty file.
    auto folder = LoadConfig(dir.path().string());
    ASSERT_FALSE(folder) << "a directory loaded as a config";
    EXPECT_EQ(folder.error().message(),
              "failed to read config file: read " + dir.path().string() + ": Is a directory");

    struct Row { const char* text; };
    const Row bad[] = {
        {"server:\n  port: eighty\n"},
        {"server:\n  port: 12.5\n"},
        {"server:\n  port: \"8080\"\n"},
        {"server:\n  port: 99999999999999999999\n"},
        {"imap_defaults:\n  tls: maybe\n"},
        {"ai:\n  temperature: warm\n"},
        {"server: [1, 2]\n"},
        {"server:\n  host: [a, b]\n"},
        {"server: {port: 1\n"},
        {"server:\n  port: 1\n  port: 2\n"},
        {"server:\n  port: 1\nserver:\n  host: x\n"},
        {"server:\n  port: !!str 8080\n"},
        {"imap_defaults:\n  tls: !!str true\n"},
        {"server:\n  trusted_proxies: 127.0.0.1\n"},
        {"server:\n  trusted_proxies: [proxy.example.com]\n"},
        {"server:\n  trusted_proxies: [10.0.0.0/8]\n"},
        {"server:\n  trusted_proxies: [[127.0.0.1]]\n"},
        {"server:\n  max_connections: many\n"},
        {"worker:\n  max_parallel_mailboxes: 0\n"},
        {"worker:\n  max_parallel_classifications: 0\n"},
        {"ai:\n  max_parallel_requests: -1\n"},
    };
    for (const auto& r : bad) {
        auto cfg = LoadConfig(dir.write("bad.yaml", r.text));
        ASSERT_FALSE(cfg) << r.text;
        EXPECT_EQ(cfg.error().message().rfind("failed to parse config file: ", 0), 0u) << cfg.error().message();
    }
}

TEST(LoadConfig, IOThreads) {
    TempDir dir;
    struct Row {
        const char* text;
        std::int64_t want;  // -1: refused
    };
    // Zero, an empty value and a missing key all load as 0. The accepted range ends at 256, so 257
    // is the first value refused above it. In the want column -1 marks a refusal and is not a
    // loaded value, which is why the row that writes -1 expects -1 as well.
    const Row rows[] = {
        {"server: {port: 1}\n", 0},  // missing: the server's default
        {"server:\n  io_threads:\n", 0},
        {"server:\n  io_threads: 0\n", 0},
        {"server:\n  io_threads: 1\n", 1},
        {"server:\n  io_threads: 4\n", 4},
        {"server:\n  io_threads: 256\n", 256},
        {"server:\n  io_threads: -1\n", -1},
        {"server:\n  io_threads: 257\n", -1},
        {"server:\n  io_threads: 100000\n", -1},
        {"server:\n  io_threads: four\n", -1},
    };
    for (const auto& r : rows) {
        auto cfg = LoadConfig(dir.write("c.yaml", r.text));
        if (r.want < 0) {
            ASSERT_FALSE(cfg) << r.text;
            const std::string& m = cfg.error().message();
            EXPECT_EQ(m.rfind("failed to parse config file: ", 0), 0u) << m;
            // The message must name the key by its full dotted path; that holds for a value out of
            // range and for one that is no number.
            EXPECT_NE(m.find("server.io_threads"), std::string::npos) << r.text << m;
        } else {
            ASSERT_TRUE(cfg) << r.text << cfg.error().message();
            EXPECT_EQ(cfg->Server.IOThreads, r.want) << r.text;
        }
    }
    // The refusal says what is allowed, and where.
    auto bad = LoadConfig(dir.write("c.yaml", "server:\n  port: 1\n  io_threads: -3\n"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(),
              "failed to parse config file: line 3: server.io_threads must be 0 (one per core, up to 4) or 1 to 256, "
              "not -3");
}

TEST(DefaultConfigPath, BesideTheExecutable) {
    // On Linux this link names the running program's own file, so the expected path does not
    // depend on the directory the test is started from.
    auto exe = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(GetDefaultConfigPath(), (exe.parent_path() / "config.yaml").string());
}

TEST(DefaultConfigPath, InstalledLayoutReadsEtcBelowItsRoot) {
    struct Row {
        const char* name;
        const char* exeDir;
        const char* prefix;
        std::optional<std::string> expected;
    };
    // The folder must end in the prefix followed by /bin, matched at a path separator; whatever
    // stands before that is the root under which etc is read. From /tmp/x/root/opt/quillet/bin the
    // ending /opt/quillet/bin is taken off, which leaves /tmp/x/root. /srv/xopt/quillet/bin fails
    // because "opt" there is the tail of a longer name. An empty prefix, a bare slash and a
    // relative prefix match nothing, so the caller gets no path.
    const Row rows[] = {
        {"installed", "/opt/quillet/bin", "/opt/quillet", "/etc/quillet/config.yaml"},
        {"below another root", "/tmp/x/root/opt/quillet/bin", "/opt/quillet", "/tmp/x/root/etc/quillet/config.yaml"},
        {"prefix written with a slash", "/opt/quillet/bin", "/opt/quillet/", "/etc/quillet/config.yaml"},
        {"a checkout", "/home/dev/quillet/bin", "/opt/quillet", std::nullopt},
        {"a build tree", "/home/dev/quillet/build/test/bin", "/opt/quillet", std::nullopt},
        {"a name that only ends the same", "/srv/xopt/quillet/bin", "/opt/quillet", std::nullopt},
        {"another folder of the prefix", "/opt/quillet/libexec", "/opt/quillet", std::nullopt},
        {"no prefix", "/opt/quillet/bin", "", std::nullopt},
        {"the root as prefix", "/bin", "/", std::nullopt},
        {"a relative prefix", "/x/opt/quillet/bin", "opt/quillet", std::nullopt},
    };
    for (const auto& r : rows) EXPECT_EQ(detail::installedConfigPath(r.exeDir, r.prefix), r.expected) << r.name;
}

TEST(LoadConfig, ChangedKeysBetweenTwoReadings) {
    TempDir dir;
    KeyValues before, after;
    // This form of the loader fills a map from dotted key to text beside the settings. Keys that
    // the file does not mention have no entry, even where the settings hold a default for them.
    ASSERT_TRUE(LoadConfig(dir.write("a.yaml", "server:\n  port: 8080\n  host: a\nai:\n  api_key: k1\n"
                                               "auth:\n  allowed_emails: [a@x.test]\nlogging:\n  level: info\n"),
                           before));
    EXPECT_EQ(before.at("server.port"), "8080");
    EXPECT_FALSE(before.contains("ai.base_url"));
    // Against the first file, server.host and ai.api_key have other values, ai.base_url is new,
    // logging.level is gone and the list of addresses is longer, while server.port is equal. That
    // makes five names, returned in alphabetical order. A list counts as one value, so a longer
    // list gives one changed key and not one for each item.
    ASSERT_TRUE(LoadConfig(dir.write("b.yaml", "server:\n  port: 8080\n  host: b\nai:\n  api_key: k2\n"
                                               "  base_url: http://127.0.0.1:9\n"
                                               "auth:\n  allowed_emails: [a@x.test, b@x.test]\nunknown:\n  x: 1\n"),
                           after));
    // Set, changed and removed keys; unknown keys are no keys at all.
    EXPECT_EQ(changedKeys(before, after), (std::vector<std::string>{"ai.api_key", "ai.base_url", "auth.allowed_emails",
                                                                    "logging.level", "server.host"}));
    EXPECT_TRUE(changedKeys(after, after).empty());
    // A failed reading leaves what the caller holds alone.
    KeyValues kept = after;
    // The map passed in already holds the second reading; a load that fails on the port must not
    // clear it or leave it half filled.
    EXPECT_FALSE(LoadConfig(dir.write("c.yaml", "server:\n  port: word\n"), kept));
    EXPECT_EQ(kept, after);
}

}  // namespace
}  // namespace quillet::config

namespace quillet::config {
namespace {

TEST(LoadConfig, AccessSettingsHaveDefaultsAndLists) {
    TempDir dir;
    // Without an auth or notify section the limits are not zero: the interval between code mails
    // is 60 seconds and notices are switched on. A caller can therefore rely on these bounds with
    // a minimal file.
    auto defaults = LoadConfig(dir.write("empty.yaml", "server: {port: 1}\n"));
    ASSERT_TRUE(defaults) << defaults.error().message();
    EXPECT_TRUE(defaults->Auth.AllowedEmails.empty());
    EXPECT_EQ(defaults->Auth.CodeMailIntervalSeconds, 60);
    EXPECT_EQ(defaults->Auth.CodeMailsPerAddressHour, 5);
    EXPECT_EQ(defaults->Auth.CodeMailsPerClientHour, 20);
    EXPECT_EQ(defaults->Auth.WrongCodesPerClient, 10);
    EXPECT_TRUE(defaults->Notify.Enabled);
    EXPECT_EQ(defaults->Notify.AfterMinutes, 60);
    EXPECT_TRUE(defaults->Server.TrustedProxies.empty());

    // The zeros in this text must survive as zeros. They are values in their own right, and a
    // loader that took 0 for "missing" would put the default 60 back for the mail interval and for
    // after_minutes.
    auto set = LoadConfig(dir.write("set.yaml", R"(
server:
  trusted_proxies: [127.0.0.1, "::1"]
  public_url: https://mail.example.com
auth:
  allowed_emails:
    - ann@example.com
    - "@team.example"
  code_mail_interval_seconds: 0
  code_mails_per_address_hour: 2
  code_mails_per_client_hour: 3
  wrong_codes_per_client: 4
notify:
  enabled: false
  after_minutes: 0
)"));
    ASSERT_TRUE(set) << set.error().message();
    EXPECT_EQ(set->Server.TrustedProxies, (std::vector<std::string>{"127.0.0.1", "::1"}));
    EXPECT_EQ(set->Server.PublicURL, "https://mail.example.com");
    EXPECT_EQ(set->Auth.AllowedEmails, (std::vector<std::string>{"ann@example.com", "@team.example"}));
    EXPECT_EQ(set->Auth.CodeMailIntervalSeconds, 0);
    EXPECT_EQ(set->Auth.CodeMailsPerAddressHour, 2);
    EXPECT_EQ(set->Auth.CodeMailsPerClientHour, 3);
    EXPECT_EQ(set->Auth.WrongCodesPerClient, 4);
    EXPECT_FALSE(set->Notify.Enabled);
    EXPECT_EQ(set->Notify.AfterMinutes, 0);
    // Zero passed above, so -5 tests the lower side of that bound, and the refusal has to state
    // the rule itself.
    auto negative = LoadConfig(dir.write("negative.yaml", "notify:\n  after_minutes: -5\n"));
    ASSERT_FALSE(negative);
    EXPECT_NE(negative.error().message().find("notify.after_minutes must be 0 or more"), std::string::npos)
        << negative.error().message();

    // A single address where a list belongs is a mistake worth stopping for.
    auto scalar = LoadConfig(dir.write("scalar.yaml", "auth:\n  allowed_emails: ann@example.com\n"));
    ASSERT_FALSE(scalar);
    EXPECT_EQ(scalar.error().message().rfind("failed to parse config file: ", 0), 0u);
}

// The session secret is the cookie key and, by its first 32 bytes, the key
// of every stored password: the public example's, or one typed with a few
// keys, is refused; a secret too short for the key is left to the database.
TEST(checkSessionSecret, RefusesTheExampleAndFewDistinctCharacters) {
    const std::string example(kExampleSessionSecret);
    struct Row {
        const char* name;
        std::string secret;
        const char* refusal;  // part of the reason, or nullptr when accepted
    };
    // Two separate rules are covered. A secret whose first 32 bytes equal the example's is refused
    // whatever follows, while one that differs from byte 32 on the way is accepted, as the row
    // with 31 shared bytes shows. Otherwise at least 16 different characters are needed:
    // "password1" has 8, since its s occurs twice, the letters a to o are 15, and a to p are the
    // first to pass. Secrets shorter than the key pass here, even an empty one.
    const Row rows[] = {
        {"the example", example, "is the example value of config.example.yaml; set a random one"},
        {"the example and one more character", example + "x", "with more after its first 32 bytes"},
        {"the example's first 32 bytes and others", example.substr(0, 32) + "Zq8#Lw0!", "example value"},
        {"one character repeated", std::string(48, 's'), "only 1 distinct characters (at least 16)"},
        {"two halves", std::string(20, 'k') + std::string(20, 'q'), "only 2 distinct"},
        {"a word repeated", "password1password1password1password1", "only 8 distinct"},
        {"15 distinct characters", "abcdefghijklmnoabcdefghijklmnoabcdefghijklmno", "only 15 distinct"},
        {"16 distinct characters", "abcdefghijklmnopabcdefghijklmnopabcd", nullptr},
        {"base64 of 48 random bytes", "q8Zk1yR0c3pLw+9XfN2sT7uVb4mHj6eGd5aKoYiQxC1rE0tW8nUzPgSvDlFhBJcM", nullptr},
        {"example's first 31 bytes, then others", example.substr(0, 31) + "#9Qz!ab", nullptr},
        {"shorter than the key", "short", nullptr},
        {"empty", "", nullptr},
    };
    for (const Row& r : rows) {
        auto got = checkSessionSecret(r.secret);
        if (r.refusal == nullptr) {
            EXPECT_TRUE(got) << r.name << ": " << got.error().message();
        } else {
            ASSERT_FALSE(got) << r.name;
            EXPECT_NE(got.error().message().find(r.refusal), std::string::npos) << r.name << ": " << got.error().message();
            // Refusals end up in front of people or in logs, so the message may describe the
            // secret but must not contain it.
            EXPECT_EQ(got.error().message().find(r.secret), std::string::npos) << r.name << ": the secret is not shown";
        }
    }
}

// Only the owner may read or change the file that holds the secrets.
TEST(checkConfigFileMode, OwnerOnly) {
    TempDir dir;
    namespace fs = std::filesystem;
    using P = fs::perms;
    const std::string path = dir.write("config.yaml", "server:\n");
    struct Row {
        const char* name;
        P mode;
        const char* refusal;  // nullptr: accepted
    };
    // A bit for the group or for others leads to a refusal, and the message repeats the mode in
    // octal. Writing is named before reading: mode 0666 allows both, yet the expected text speaks
    // of a writable file. The owner's own bits are not judged, so a read-only 0400 passes like
    // 0600.
    const Row rows[] = {
        {"0600", P::owner_read | P::owner_write, nullptr},
        {"0400", P::owner_read, nullptr},
        {"0640", P::owner_read | P::owner_write | P::group_read, "is readable by other users (mode 0640); run: chmod 600 "},
        {"0604", P::owner_read | P::owner_write | P::others_read, "readable by other users (mode 0604)"},
        {"0620", P::owner_read | P::owner_write | P::group_write, "is writable by other users (mode 0620); run: chmod 600 "},
        {"0602", P::owner_read | P::owner_write | P::others_write, "writable by other users (mode 0602)"},
        {"0666", P::owner_read | P::owner_write | P::group_read | P::group_write | P::others_read | P::others_write,
         "writable by other users (mode 0666)"},
    };
    for (const Row& r : rows) {
        // This sets the whole mode instead of adding bits, so the rows do not build on one
        // another. The owner may change the mode even after the 0400 row has taken away the write
        // bit.
        fs::permissions(path, r.mode);
        auto got = checkConfigFileMode(path);
        if (r.refusal == nullptr) {
            EXPECT_TRUE(got) << r.name << ": " << got.error().message();
        } else {
            ASSERT_FALSE(got) << r.name;
            EXPECT_NE(got.error().message().find(r.refusal), std::string::npos) << r.name << ": " << got.error().message();
            // The advice has to carry the complete path, so that the command can be run as it is
            // printed.
            EXPECT_NE(got.error().message().find("chmod 600 " + path), std::string::npos) << r.name;
        }
    }
    // A file that does not exist passes this check, since it has no mode to judge; reporting its
    // absence is the loader's task.
    EXPECT_TRUE(checkConfigFileMode(dir.file("missing.yaml")));
}

}  // namespace
}  // namespace quillet::config
