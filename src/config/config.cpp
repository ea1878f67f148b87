/*
 * Reads the YAML configuration into a Config and records which keys the file set, so that two
 * loads can be compared. LoadConfig points the thread-local map at one of its own and calls parse,
 * which checks the whole document for duplicate keys and then walks it section by section; the
 * read helpers note each key they meet and convert its value. Errors travel as exceptions up to
 * LoadConfig, which turns them into a failed Result. The path lookup, changedKeys and the checks
 * of the secret and the file mode stand apart from the parse and work on what they are given.
 */
#include "config/config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "common/address.hpp"
#include "common/file.hpp"
#include "common/text.hpp"

namespace quillet::config {
namespace {

// Thrown inside the parser for type mismatches that yaml-cpp would accept
// (a quoted "8080" where a number belongs), caught with yaml-cpp's own.
struct TypeMismatch : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The keys a parse met, with their values as written; set only for the
// duration of one parse on its own thread.
thread_local KeyValues* written = nullptr;

// Keeps the value as YAML text, so scalars and lists compare alike later. Passwords, the API key
// and the session secret land in this map too: log its keys, not its values.
void note(const std::string& path, const YAML::Node& n) {
    if (written != nullptr) (*written)[path] = YAML::Dump(n);
}

std::string where(const YAML::Node& n) {
    YAML::Mark m = n.Mark();
    if (m.is_null()) return "";
    return fmt::format("line {}: ", m.line + 1);
}

// A scalar that was quoted or tagged as another type in the file is not a
// number or boolean: only an untagged plain scalar or one of the given tags.
void requirePlainScalar(const YAML::Node& n, const char* type, const std::string& key,
                        std::initializer_list<std::string_view> tags) {
    // yaml-cpp tags a plain scalar "?" and a quoted one "!", so 8080 passes and "8080" is refused
    // although both hold the same text.
    bool tagOK = n.Tag() == "?" || std::find(tags.begin(), tags.end(), n.Tag()) != tags.end();
    if (!n.IsScalar() || !tagOK) {
        throw TypeMismatch(fmt::format("{}cannot read {} into {} ({})", where(n),
                                       n.IsScalar() ? quote(n.Scalar()) : "a non-scalar value",
                                       type, key));
    }
}

// Each field helper leaves the zeroed field alone when the key is missing
// or null: the loader applies no defaults.
void read(const YAML::Node& sec, const char* key, std::string& out, const std::string& prefix) {
    // The full name, such as "server." + "port" = "server.port", serves both as the key in the
    // noted map and as the name in errors.
    const std::string path = prefix + key;
    // sec is const, so looking up a missing key gives an undefined node and does not add the key
    // to the document.
    YAML::Node n = sec[key];
    // A key with nothing after it is null. It returns before note, so changedKeys sees it as
    // missing too.
    if (!n.IsDefined() || n.IsNull()) return;
    note(path, n);
    if (!n.IsScalar()) throw TypeMismatch(fmt::format("{}cannot read a non-scalar value into text ({})", where(n), path));
    // Any scalar will do for text, quoted or not: a username written as 123 becomes "123".
    out = n.Scalar();
}

void read(const YAML::Node& sec, const char* key, std::int64_t& out, const std::string& prefix) {
    const std::string path = prefix + key;
    YAML::Node n = sec[key];
    if (!n.IsDefined() || n.IsNull()) return;
    note(path, n);
    requirePlainScalar(n, "an integer", path, {"tag:yaml.org,2002:int"});
    try {
        // A plain word such as abc has passed the tag test and fails only here, as does a number
        // too large for 64 bits.
        out = n.as<std::int64_t>();
    } catch (const YAML::BadConversion&) {
        // yaml-cpp's own text names neither the key nor the value.
        throw TypeMismatch(fmt::format("{}cannot read {} into an integer ({})", where(n), quote(n.Scalar()), path));
    }
}

void read(const YAML::Node& sec, const char* key, double& out, const std::string& prefix) {
    const std::string path = prefix + key;
    YAML::Node n = sec[key];
    if (!n.IsDefined() || n.IsNull()) return;
    note(path, n);
    requirePlainScalar(n, "a number", path, {"tag:yaml.org,2002:float", "tag:yaml.org,2002:int"});
    // A failed conversion leaves as YAML::BadConversion, which LoadConfig catches together with
    // yaml-cpp's syntax errors.
    out = n.as<double>();
}

void read(const YAML::Node& sec, const char* key, bool& out, const std::string& prefix) {
    const std::string path = prefix + key;
    YAML::Node n = sec[key];
    if (!n.IsDefined() || n.IsNull()) return;
    note(path, n);
    requirePlainScalar(n, "a boolean", path, {"tag:yaml.org,2002:bool"});
    // yaml-cpp also takes yes, no, on and off as booleans, besides true and false.
    out = n.as<bool>();
}

// A list of IP addresses; each entry must parse as IPv4 or IPv6.
void readAddressList(const YAML::Node& sec, const char* key, std::vector<std::string>& out,
                     const std::string& prefix) {
    const std::string path = prefix + key;
    YAML::Node n = sec[key];
    if (!n.IsDefined() || n.IsNull()) return;
    note(path, n);
    if (!n.IsSequence()) throw TypeMismatch(fmt::format("{}{} is not a list", where(n), path));
    // Collected aside and moved to out at the end, so out changes only once every entry has
    // parsed. An empty list is valid and empties out.
    std::vector<std::string> list;
    for (const auto& item : n) {
        if (!item.IsScalar()) {
            throw TypeMismatch(fmt::format("{}cannot read a non-scalar value into an address ({})", where(item), path));
        }
        const std::string& text = item.Scalar();
        if (!isIPAddress(text)) {
            throw TypeMismatch(fmt::format("{}{} is not an IP address ({})", where(item), quote(text), path));
        }
        list.push_back(text);
    }
    out = std::move(list);
}

void read(const YAML::Node& sec, const char* key, std::vector<std::string>& out, const std::string& prefix) {
    const std::string path = prefix + key;
    YAML::Node n = sec[key];
    if (!n.IsDefined() || n.IsNull()) return;
    note(path, n);
    if (!n.IsSequence()) throw TypeMismatch(fmt::format("{}cannot read {} as a list", where(n), path));
    // The file's list replaces what out held and does not add to it. A bad item further down
    // leaves out half filled, which does not matter because parse then throws and its Config is
    // discarded.
    out.clear();
    for (const auto& item : n) {
        if (!item.IsScalar()) {
            throw TypeMismatch(fmt::format("{}cannot read a non-scalar list item into text ({})", where(item), path));
        }
        out.push_back(item.Scalar());
    }
}

// A bound on parallel work that would let nothing run is refused.
void requireAtLeastOne(const YAML::Node& sec, const char* key, std::int64_t value, const std::string& prefix) {
    // Judges the field after read has run, not the node: if the section leaves the key out, the
    // value Config starts with is what counts. If the whole section is missing, withSection skips
    // this check as well.
    if (value < 1) throw TypeMismatch(fmt::format("{}{}{} must be at least 1", where(sec[key]), prefix, key));
}

// Returns the section's map node, or an undefined node when it is missing.
YAML::Node section(const YAML::Node& root, const char* name) {
    YAML::Node n = root[name];
    // A section name with nothing below it is null and counts as missing, not as a wrong type.
    if (!n.IsDefined() || n.IsNull()) return YAML::Node(YAML::NodeType::Undefined);
    if (!n.IsMap()) throw TypeMismatch(fmt::format("{}section {} is not a mapping", where(n), name));
    return n;
}

// Calls f with the section's node and the prefix for its keys ("smtp" gives "smtp."). For a
// missing section f does not run, so its fields keep their initial values.
template <class F>
void withSection(const YAML::Node& root, const char* name, F&& f) {
    YAML::Node s = section(root, name);
    if (s.IsDefined()) f(s, std::string(name) + ".");
}

// A key written twice in one mapping makes the document invalid; the
// reader would otherwise quietly take one of the values.
void rejectDuplicateKeys(const YAML::Node& n) {
    if (n.IsMap()) {
        // One set per mapping: host may stand in both server and smtp, but not twice in either.
        // Keys are compared by their text, so port and "port" clash; keys that are not scalars are
        // not compared.
        std::set<std::string> seen;
        for (const auto& kv : n) {
            if (kv.first.IsScalar() && !seen.insert(kv.first.Scalar()).second) {
                throw TypeMismatch(fmt::format("{}mapping key {} already defined", where(kv.first),
                                               quote(kv.first.Scalar())));
            }
            // Goes down into the values, so mappings inside lists and sections that parse does not
            // know are checked too.
            rejectDuplicateKeys(kv.second);
        }
    } else if (n.IsSequence()) {
        for (const auto& item : n) rejectDuplicateKeys(item);
    }
}

// A key that no read below asks for is neither reported nor noted. A new setting therefore needs
// its read here, with the prefix p, before changedKeys can see it.
Config parse(const std::string& text) {
    Config cfg;
    YAML::Node root = YAML::Load(text);
    rejectDuplicateKeys(root);
    // An empty file is valid and gives the Config as constructed.
    if (!root.IsDefined() || root.IsNull()) return cfg;
    if (!root.IsMap()) throw TypeMismatch(fmt::format("{}the document is not a mapping", where(root)));

    withSection(root, "server", [&](const YAML::Node& s, const std::string& p) {
        read(s, "port", cfg.Server.Port, p);
        read(s, "host", cfg.Server.Host, p);
        read(s, "session_secret", cfg.Server.SessionSecret, p);
        read(s, "max_connections", cfg.Server.MaxConnections, p);
        read(s, "max_connections_per_client", cfg.Server.MaxConnectionsPerClient, p);
        read(s, "io_threads", cfg.Server.IOThreads, p);
        // Has its own test because 0 is a valid choice here, which requireAtLeastOne would refuse.
        if (cfg.Server.IOThreads < 0 || cfg.Server.IOThreads > kMaxIOThreads) {
            throw TypeMismatch(fmt::format("{}{}io_threads must be 0 (one per core, up to 4) or 1 to {}, not {}",
                                           where(s["io_threads"]), p, kMaxIOThreads, cfg.Server.IOThreads));
        }
        readAddressList(s, "trusted_proxies", cfg.Server.TrustedProxies, p);
        read(s, "public_url", cfg.Server.PublicURL, p);
    });
    withSection(root, "database", [&](const YAML::Node& s, const std::string& p) {
        read(s, "path", cfg.Database.Path, p);
        read(s, "url", cfg.Database.URL, p);
        read(s, "auto_migrate", cfg.Database.AutoMigrate, p);
        read(s, "expect_schema", cfg.Database.ExpectSchema, p);
    });
    withSection(root, "smtp", [&](const YAML::Node& s, const std::string& p) {
        read(s, "host", cfg.SMTP.Host, p);
        read(s, "port", cfg.SMTP.Port, p);
        read(s, "username", cfg.SMTP.Username, p);
        read(s, "password", cfg.SMTP.Password, p);
    });
    withSection(root, "imap_defaults", [&](const YAML::Node& s, const std::string& p) {
        read(s, "host", cfg.IMAPDefaults.Host, p);
        read(s, "port", cfg.IMAPDefaults.Port, p);
        read(s, "tls", cfg.IMAPDefaults.TLS, p);
        read(s, "batch_size", cfg.IMAPDefaults.BatchSize, p);
        read(s, "poll_interval_minutes", cfg.IMAPDefaults.PollIntervalMinutes, p);
    });
    withSection(root, "ai", [&](const YAML::Node& s, const std::string& p) {
        read(s, "model", cfg.AI.Model, p);
        read(s, "max_tokens", cfg.AI.MaxTokens, p);
        read(s, "temperature", cfg.AI.Temperature, p);
        read(s, "prompt_file", cfg.AI.PromptFile, p);
        read(s, "api_key", cfg.AI.APIKey, p);
        read(s, "base_url", cfg.AI.BaseURL, p);
        read(s, "max_parallel_requests", cfg.AI.MaxParallelRequests, p);
        requireAtLeastOne(s, "max_parallel_requests", cfg.AI.MaxParallelRequests, p);
    });
    withSection(root, "worker", [&](const YAML::Node& s, const std::string& p) {
        read(s, "steady_state_batch_size", cfg.Worker.SteadyStateBatchSize, p);
        read(s, "steady_state_interval_minutes", cfg.Worker.SteadyStateIntervalMinutes, p);
        read(s, "catch_up_batch_size", cfg.Worker.CatchUpBatchSize, p);
        read(s, "catch_up_cooldown_seconds", cfg.Worker.CatchUpCooldownSeconds, p);
        read(s, "retry_pause_seconds", cfg.Worker.RetryPauseSeconds, p);
        read(s, "max_parallel_mailboxes", cfg.Worker.MaxParallelMailboxes, p);
        requireAtLeastOne(s, "max_parallel_mailboxes", cfg.Worker.MaxParallelMailboxes, p);
        read(s, "max_parallel_classifications", cfg.Worker.MaxParallelClassifications, p);
        requireAtLeastOne(s, "max_parallel_classifications", cfg.Worker.MaxParallelClassifications, p);
        read(s, "login_backoff_seconds", cfg.Worker.LoginBackoffSeconds, p);
        requireAtLeastOne(s, "login_backoff_seconds", cfg.Worker.LoginBackoffSeconds, p);
        read(s, "idle", cfg.Worker.Idle, p);
        read(s, "idle_renew_seconds", cfg.Worker.IdleRenewSeconds, p);
        requireAtLeastOne(s, "idle_renew_seconds", cfg.Worker.IdleRenewSeconds, p);
        read(s, "lease_seconds", cfg.Worker.LeaseSeconds, p);
        requireAtLeastOne(s, "lease_seconds", cfg.Worker.LeaseSeconds, p);
    });
    withSection(root, "folders", [&](const YAML::Node& s, const std::string& p) {
        read(s, "important", cfg.Folders.Important, p);
        read(s, "ecommerce", cfg.Folders.Ecommerce, p);
        read(s, "notifications", cfg.Folders.Notifications, p);
        read(s, "finance", cfg.Folders.Finance, p);
        read(s, "social", cfg.Folders.Social, p);
        read(s, "other", cfg.Folders.Other, p);
        read(s, "spam", cfg.Folders.Spam, p);
    });
    withSection(root, "metrics", [&](const YAML::Node& s, const std::string& p) {
        read(s, "listen", cfg.Metrics.Listen, p);
    });
    withSection(root, "logging", [&](const YAML::Node& s, const std::string& p) {
        read(s, "level", cfg.Logging.Level, p);
        read(s, "file", cfg.Logging.File, p);
        read(s, "max_size_mb", cfg.Logging.MaxSizeMB, p);
        read(s, "max_backups", cfg.Logging.MaxBackups, p);
        read(s, "max_age_days", cfg.Logging.MaxAgeDays, p);
    });
    withSection(root, "notify", [&](const YAML::Node& s, const std::string& p) {
        read(s, "enabled", cfg.Notify.Enabled, p);
        read(s, "after_minutes", cfg.Notify.AfterMinutes, p);
        // 0 is allowed, so only negative values are refused.
        if (cfg.Notify.AfterMinutes < 0) {
            throw TypeMismatch(fmt::format("{}{}after_minutes must be 0 or more", where(s["after_minutes"]), p));
        }
    });
    withSection(root, "auth", [&](const YAML::Node& s, const std::string& p) {
        read(s, "allowed_emails", cfg.Auth.AllowedEmails, p);
        read(s, "code_mail_interval_seconds", cfg.Auth.CodeMailIntervalSeconds, p);
        read(s, "code_mails_per_address_hour", cfg.Auth.CodeMailsPerAddressHour, p);
        read(s, "code_mails_per_client_hour", cfg.Auth.CodeMailsPerClientHour, p);
        read(s, "wrong_codes_per_client", cfg.Auth.WrongCodesPerClient, p);
    });
    return cfg;
}

}  // namespace

namespace detail {

// Finds the system configuration that belongs to an installed binary, also when the whole tree
// lies under another root. With prefix /opt/quillet/ and exeDir /x/opt/quillet/bin the slash is
// dropped, the tail is /opt/quillet/bin, the root is /x, and the result is /x followed by
// kSystemConfigPath. Installed at the prefix itself, the root is empty and the result is
// kSystemConfigPath alone.
std::optional<std::string> installedConfigPath(std::string_view exeDir, std::string_view prefix) {
    while (prefix.size() > 1 && prefix.back() == '/') prefix.remove_suffix(1);
    // A relative prefix cannot be matched against a path, and "/" would make the tail "//bin".
    // Several slashes alone have been cut down to "/" by now and end here too.
    if (prefix.empty() || prefix.front() != '/' || prefix == "/") return std::nullopt;
    const std::string tail = std::string(prefix) + "/bin";
    if (!exeDir.ends_with(tail)) return std::nullopt;
    // ends_with has shown that exeDir is at least as long as tail, so the subtraction cannot wrap.
    std::string_view root = exeDir.substr(0, exeDir.size() - tail.size());
    // The root is a whole path of its own: /x/opt/quillet, never /xopt/quillet.
    if (!root.empty() && root.front() != '/') return std::nullopt;
    return std::string(root) + std::string(kSystemConfigPath);
}

}  // namespace detail

std::string GetDefaultConfigPath() {
    std::error_code ec;
    // The link names the running binary, so the result does not depend on the working directory.
    // Only the fallback, used when the link cannot be read, is relative.
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return "bin/config.yaml";
#ifdef QUILLET_INSTALL_PREFIX
    if (auto installed = detail::installedConfigPath(exe.parent_path().string(), QUILLET_INSTALL_PREFIX)) {
        // The installed path wins only if the file is there; otherwise the one beside the binary
        // is returned, whether it exists or not. With ec passed, a failing lookup counts as absent
        // and does not throw.
        if (std::filesystem::exists(*installed, ec)) return *installed;
    }
#endif
    return (exe.parent_path() / "config.yaml").string();
}

Result<Config> LoadConfig(const std::string& configPath) {
    KeyValues ignored;
    return LoadConfig(configPath, ignored);
}

// keys is replaced only when the load succeeds; after a failure it still holds what the caller
// passed in.
Result<Config> LoadConfig(const std::string& configPath, KeyValues& keys) {
    auto text = readFile(configPath);
    if (!text) return wrapFail("failed to read config file", text.error());
    KeyValues met;
    written = &met;
    // Clears the thread-local pointer on every way out, including exceptions not caught below.
    // Declared after met, it is destroyed first, so the pointer does not outlive the map.
    struct Reset {
        ~Reset() { written = nullptr; }
    } reset;
    try {
        Config cfg = parse(*text);
        // Moved only after parse has returned: keys noted before an error stay in met and go with
        // it.
        keys = std::move(met);
        return cfg;
    } catch (const YAML::Exception& e) {
        return wrapFail("failed to parse config file", Error(e.what()));
    } catch (const TypeMismatch& e) {
        return wrapFail("failed to parse config file", Error(e.what()));
    }
}

// The first pass finds keys that are gone or differ, the second those that are new, so no key is
// listed twice. From {a: 1, b: 2} to {b: 3, c: 4} the result is a, b, c. Values are compared as
// text: 1.0 and 1.00 count as a change.
std::vector<std::string> changedKeys(const KeyValues& before, const KeyValues& after) {
    std::vector<std::string> changed;
    for (const auto& [key, value] : before) {
        auto it = after.find(key);
        if (it == after.end() || it->second != value) changed.push_back(key);
    }
    for (const auto& [key, value] : after) {
        if (!before.contains(key)) changed.push_back(key);
    }
    std::sort(changed.begin(), changed.end());
    return changed;
}

}  // namespace quillet::config

namespace quillet::config {

Status checkSessionSecret(std::string_view secret) {
    constexpr std::size_t kKeyBytes = 32;  // the AES key: the secret's first 32 bytes
    constexpr std::string_view kAdvice = "; set a random one (openssl rand -base64 48)";
    // A shorter secret is not judged here. Past this point the first 32 bytes exist, so the
    // comparison below covers a full key.
    if (secret.size() < kKeyBytes) return {};
    // Only the bytes that form the key are compared, because the example value with text appended
    // would still give the same key.
    if (secret.substr(0, kKeyBytes) == kExampleSessionSecret.substr(0, kKeyBytes)) {
        return fail(fmt::format("server.session_secret is the example value of config.example.yaml{}{}",
                                secret == kExampleSessionSecret ? "" : " with more after its first 32 bytes",
                                kAdvice));
    }
    // Counts over the whole secret, not just the key bytes: "abab" repeated to 48 characters has
    // length enough but only 2 distinct ones.
    std::set<char> distinct(secret.begin(), secret.end());
    if (distinct.size() < kMinSecretDistinctChars) {
        return fail(fmt::format("server.session_secret is written with only {} distinct characters (at least {}){}",
                                distinct.size(), kMinSecretDistinctChars, kAdvice));
    }
    return {};
}

Status checkConfigFileMode(const std::string& path) {
    struct stat st {};
    // A file that cannot be examined, such as a missing one, is no failure here. stat follows
    // symbolic links, so the mode is that of the target.
    if (::stat(path.c_str(), &st) != 0) return {};
    // Drops the file type bits, so that a regular file's 0100644 is shown as 0644.
    const unsigned mode = st.st_mode & 07777;
    // Tested before reading, so 0666 is reported as writable. Group bits count like those of
    // others: 0640 fails the next test, while 0600 passes both.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return fail(fmt::format("{} is writable by other users (mode {:04o}); run: chmod 600 {}", path, mode, path));
    }
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        return fail(fmt::format("{} is readable by other users (mode {:04o}); run: chmod 600 {}", path, mode, path));
    }
    return {};
}

}  // namespace quillet::config
