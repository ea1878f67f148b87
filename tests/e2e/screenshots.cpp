// Screenshots of the dashboard in each of its health states and of the
// activity page with a message's attempts, for docs/screenshots. Each state
// is seeded into a fresh SQLite file through the db API (one user per
// state), then the real executable serves it and tests/e2e/screenshots.mjs
// signs each user in through the real login (codes from the test's SMTP
// server) and captures the pages in headless Chromium. The run in progress
// is a real one: a Process now over a private Dovecot with a slow fake
// model. The paused storage is a real full disk (a small tmpfs: needs root).
//
// Not a test of the suite (it takes half a minute): scripts/screenshots runs it.
// Usage: e2e_screenshots OUTPUT_DIR
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/database.hpp"
#include "fixtures/dovecot.hpp"
#include "support/process.hpp"
#include "support/small_disk.hpp"
#include "support/page_probe.hpp"
#include "support/tempdir.hpp"
#include "worker/runs_under_way.hpp"

namespace fs = std::filesystem;
using namespace quillet;
using namespace quillet::test;

namespace {

// The same secret opens the database for seeding and goes into config.yaml as session_secret. The
// two must stay equal, or the service could not read the mailbox passwords seeded here.
constexpr const char* kSecret = "shots-session-secret-0123456789abcdef0123456789";

// The Message-ID is a hash of the subject, so two mails with the same subject share one ID;
// callers that need distinct messages vary the subject. The body repeats the subject after the
// blank line that ends the headers.
std::string mail(const std::string& from, const std::string& subject) {
    return "From: " + from + "\r\nTo: runner@mail.test\r\nSubject: " + subject + "\r\nMessage-ID: <" +
           std::to_string(std::hash<std::string>{}(subject)) +
           "@mail.test>\r\nDate: Mon, 6 Apr 2026 09:00:00 +0000\r\n\r\n" + subject + "\r\n";
}

// Turns a failed Status into an exception, prefixed with the step's name, so that seeding stops at
// the first write that fails and main's handler prints it.
void must(const Status& st, const char* what) {
    if (!st) throw std::runtime_error(fmt::format("{}: {}", what, st.error().message()));
}

// Writes one user's state at a time through the db API: user() first, since the other methods take
// the ID it returns, then the mailbox, its records and its last run. It keeps only a reference, so
// the Database must outlive it.
class Seeder {
public:
    explicit Seeder(db::Database& db) : db_(db) {}

    std::uint64_t user(const std::string& email) {
        auto u = db_.CreateUser(email);
        if (!u) throw std::runtime_error(u.error().message());
        return u->ID;
    }
    // A mailbox the worker leaves alone (no auto start), so the seeded
    // health stays what the page shows.
    void mailbox(std::uint64_t id, const std::string& host = "imap.example.com", std::int64_t port = 993,
                 const std::string& login = "ann", const std::string& pass = "app-password") {
        db::MailboxSettings s;
        s.UserID = id;
        s.IMAPHost = host;
        s.IMAPPort = port;
        s.IMAPUser = login;
        // The callers pass the password as plain text, whatever the field's name says.
        s.IMAPPassEncrypted = pass;
        s.IMAPTLS = true;
        s.BatchSize = 10;
        s.PollInterval = 5;
        s.AutoStart = false;
        must(db_.SaveMailboxSettings(s), "mailbox");
    }
    // Writes one attempt at a message. A moved record gets a score of 88 and a reason, an unmoved
    // one gets 0 and none. Passing the same nonzero uid again adds another attempt at the same
    // message, because the Message-ID is built from the UID.
    db::ProcessedEmail record(std::uint64_t id, const std::string& from, const std::string& subject,
                              const std::string& folder, bool moved, const std::string& error = "",
                              ErrorKind kind = ErrorKind::None, std::uint32_t uid = 0) {
        db::ProcessedEmail e;
        e.UserID = id;
        // Zero means the next free number: the first such record gets 101. An explicit uid does
        // not advance the counter, so it should stay at 100 or below to keep clear of the numbered
        // ones.
        e.UID = uid ? uid : ++uid_;
        e.MessageID = fmt::format("<m{}@mail.test>", e.UID);
        e.From = from;
        e.Subject = subject;
        e.ClassifiedFolder = folder;
        e.ConfidenceScore = moved ? 88 : 0;
        // What the worker keeps of the model's answer: its reason.
        static const std::map<std::string, std::string> reasons = {
            {"Finance", "a bill from the bank"},      {"eCommerce", "a shop's shipping notice"},
            {"Notifications", "a newsletter"},        {"Important", "a person writing to you"},
            {"Social", "a social network's notice"}};
        // The contains() test comes first because at() throws for a folder that has no entry, such
        // as INBOX.
        e.AIResponse = moved && reasons.contains(folder) ? reasons.at(folder) : "";
        e.Moved = moved;
        e.Error = error;
        // A kind without an error text is dropped, so a successful record cannot carry a failure
        // kind.
        e.Kind = error.empty() ? ErrorKind::None : kind;
        e.UIDValidity = 1;
        must(db_.CreateProcessedEmail(e), "record");
        return e;
    }
    // A failing state: two messages that failed with the kind, and the run
    // that ended with it.
    void failing(std::uint64_t id, ErrorKind kind, const std::string& text, std::int64_t sorted = 0) {
        // These five kinds concern the mailbox or the storage as a whole, so no single message
        // failed and only the run is written. ModelRateLimited, for example, leaves two failed
        // records and a run; LoginRefused leaves the run alone.
        if (kind != ErrorKind::LoginRefused && kind != ErrorKind::Unreachable && kind != ErrorKind::Certificate &&
            kind != ErrorKind::PasswordUnreadable && kind != ErrorKind::Storage) {
            record(id, "billing@bank.test", "Invoice 2026-04 ready", "INBOX", false, text, kind);
            record(id, "friend@mail.test", "Lunch on Friday?", "INBOX", false, text, kind);
        }
        must(db_.recordRun(id, sorted, text, kind), "run");
    }

private:
    db::Database& db_;
    // Shared by all users seeded through one Seeder, so numbered messages differ between users
    // too.
    std::uint32_t uid_ = 100;
};

// One entry of the list handed to the browser script: the picture's file name, the user to sign
// in, the kind of capture, and the text that belongs to the state. The list keeps the order in
// which entries are added.
struct Shot {
    std::string file, email, mode, expect;
};

}  // namespace

// The function's try block covers the whole body, so a failure in seeding or in starting a server
// ends in one handler. Exit codes are 2 for wrong usage, 1 for a failure and 0 for success.
int main(int argc, char** argv) try {
    if (argc != 2) {
        std::cerr << "usage: e2e_screenshots OUTPUT_DIR\n";
        return 2;
    }
    // Made absolute because the path is handed on to another process and should not depend on that
    // process's working directory.
    const fs::path out = fs::absolute(argv[1]);
    fs::create_directories(out);
    const fs::path e2eDir = fs::path(QUILLET_SOURCE_DIR) / "tests/e2e";
    // Checked before any server starts, so a missing browser setup is reported at once.
    if (!fs::exists(e2eDir / "node_modules/playwright-core/package.json")) {
        std::cerr << "playwright-core is missing: run scripts/setup-browser\n";
        return 1;
    }

    // Declared before the disk, Dovecot and the processes, and therefore destroyed after them:
    // their logs and files lie in it while they run.
    TempDir dir;
    // The database on a small disk of its own, which the storage state fills.
    SmallDisk disk(64 << 20);
    // Without the small disk the database lies in the temporary directory, and every state but the
    // storage one can still be captured.
    const std::string dbPath = disk.ok() ? disk.file("quillet.db") : dir.file("quillet.db");
    if (!disk.ok()) std::cerr << "no small disk (needs root): the storage state is left out\n";

    Dovecot dovecot;
    // The running state's mailbox connects to Dovecot over TLS, so the service must accept the
    // test CA's certificate.
    dovecot.trustCa();
    dovecot.addUser("runner", "runner-pass");
    std::vector<Dovecot::NewMessage> inbox;
    for (int i = 0; i < 16; ++i) {
        // Numbered from 1 to 16, which also gives each message its own Message-ID.
        inbox.push_back({mail("news@list.test", fmt::format("Newsletter {}", i + 1)), "", std::nullopt});
    }
    dovecot.appendMany("runner", inbox);

    std::vector<Shot> shots;
    {
        // A password sealed with another secret: this start cannot read it.
        auto other = db::Database::open(dbPath, "", "another-secret-0123456789abcdef0123456789abcdef");
        if (!other) throw std::runtime_error(other.error().message());
        // The block ends this Seeder and its Database before the same file is opened again with
        // kSecret below.
        Seeder s(**other);
        s.mailbox(s.user("unreadable@example.com"));
        shots.push_back({"dashboard-password-unreadable.png", "unreadable@example.com", "dashboard",
                         "Your stored password can no longer be read"});
    }
    {
        // Opens the same file as above, so these users join the one with the unreadable password.
        // The block closes it again before the service starts on it.
        auto opened = db::Database::open(dbPath, "", kSecret);
        if (!opened) throw std::runtime_error(opened.error().message());
        db::Database& db = **opened;
        Seeder s(db);

        // Working: mail filed, the last run went well. One message failed
        // twice with the model's key before it was filed: its attempts.
        const auto ann = s.user("working@example.com");
        s.mailbox(ann);
        s.record(ann, "orders@shop.test", "Order 1142 shipped", "eCommerce", true);
        s.record(ann, "news@list.test", "Weekly digest", "Notifications", true);
        s.record(ann, "friend@mail.test", "Lunch on Friday?", "Important", true);
        s.record(ann, "team@social.test", "You have 3 new followers", "Social", true);
        const std::string keyText = "classification failed: model service error (HTTP 401): invalid api key";
        s.record(ann, "billing@bank.test", "Invoice 2026-04 ready", "INBOX", false, keyText, ErrorKind::ModelKeyRefused,
                 7);
        s.record(ann, "billing@bank.test", "Invoice 2026-04 ready", "INBOX", false, keyText, ErrorKind::ModelKeyRefused,
                 7);
        s.record(ann, "billing@bank.test", "Invoice 2026-04 ready", "Finance", true, "", ErrorKind::None, 7);
        // Five sorted: the four messages moved at once and the invoice, counted once despite its
        // three attempts.
        must(db.recordRun(ann, 5, "", ErrorKind::None), "run");
        shots.push_back({"dashboard-working.png", "working@example.com", "dashboard", "Working"});
        // The same user appears a second time, now for the activity page, where the expected text
        // is the subject of the message with several attempts.
        shots.push_back({"activity-attempts.png", "working@example.com", "activity", "Invoice 2026-04 ready"});

        // No mailbox() call follows, and that absence is the state being shown.
        s.user("new@example.com");
        shots.push_back({"dashboard-no-mailbox.png", "new@example.com", "dashboard", "Connect a mailbox"});

        struct State {
            std::string slug;
            ErrorKind kind;
            std::string text, expect;
        };
        const State states[] = {
            {"model-key-refused", ErrorKind::ModelKeyRefused, keyText, "The model service refused the API key"},
            {"model-rate-limited", ErrorKind::ModelRateLimited,
             "classification failed: model service error (HTTP 429): rate limit", "The model service asked to slow down"},
            {"model-unavailable", ErrorKind::ModelUnavailable,
             "classification failed: model service error (HTTP 503)", "The model service could not be reached or failed"},
            {"model-answer-unusable", ErrorKind::ModelAnswerUnusable,
             "classification failed: no folder in the answer", "The model gave an answer that could not be read"},
            {"login-refused", ErrorKind::LoginRefused, "IMAP connect failed: [AUTHENTICATIONFAILED] Authentication failed.",
             "The mail server refused the password"},
            {"unreachable", ErrorKind::Unreachable, "IMAP connect failed: connection refused",
             "Nothing answers at imap.example.com port 993"},
            {"certificate", ErrorKind::Certificate, "IMAP connect failed: certificate verify failed",
             "certificate could not be verified"},
            {"answer-refused", ErrorKind::AnswerRefused, "fetch failed: the answer is nested too deeply",
             "too large or malformed"},
        };
        for (const State& st : states) {
            const std::string email = st.slug + "@example.com";
            const auto id = s.user(email);
            // The defaults matter here: the text expected for the unreachable state names
            // imap.example.com and port 993, so changing them means changing that text too.
            s.mailbox(id);
            s.failing(id, st.kind, st.text);
            shots.push_back({"dashboard-" + st.slug + ".png", email, "dashboard", st.expect});
        }

        // Set aside: what the worker writes when it sets a mailbox aside.
        const auto aside = s.user("set-aside@example.com");
        s.mailbox(aside);
        // Uses the worker's own constant, so the seeded text follows any change to the message the
        // worker writes.
        must(db.recordRun(aside, 0, worker::kSetAsideMessage), "run");
        shots.push_back({"dashboard-set-aside.png", "set-aside@example.com", "dashboard", "set aside"});

        // A run in progress: the real mailbox on Dovecot, started by Process now.
        const auto runner = s.user("running@example.com");
        // Unlike the other mailboxes this one has a working host and login. It is saved without
        // auto start as well, so its messages wait until the run is asked for.
        s.mailbox(runner, "localhost", dovecot.imapsPort(), "runner", "runner-pass");
        shots.push_back({"dashboard-running.png", "running@example.com", "running", "sorted so far"});

        if (disk.ok()) {
            // The last run met the full disk; the banner is the real one.
            const auto full = s.user("storage@example.com");
            s.mailbox(full);
            // Written while the disk still has room; it is filled only later, when the script
            // asks. The Storage kind leaves no message records, just the run.
            s.failing(full, ErrorKind::Storage, "failed to record: database or disk is full");
            shots.push_back({"dashboard-storage-paused.png", "storage@example.com", "storage",
                             "Sorting is paused: the database cannot be written"});
        }
    }

    const std::string maildir = dir.file("mail");
    fs::create_directories(maildir);
    const int smtpPort = freePort();
    Process smtp({kPython, QUILLET_FIXTURES_DIR "/smtp_server.py", "--port", std::to_string(smtpPort), "--maildir",
                  maildir, "--user", "mailer@quillet.test", "--password", "smtp-pass"},
                 {}, dir.file("smtp.log"));
    if (!waitForPort(smtpPort)) throw std::runtime_error("smtp: " + readFile(dir.file("smtp.log")));

    const int chatPort = freePort();
    // The delay keeps the run visible long enough to capture: 16 newsletters at 0.7 seconds add up
    // to 11.2 seconds of model time, less on the clock if several are classified at once. The
    // entry without a match serves other messages.
    dir.write("rules.json", R"({"rules": [
        {"match": "Newsletter", "delay": 0.7, "content": "{\"folder\": \"Notifications\", \"score\": 80}"},
        {"content": "{\"folder\": \"Important\", \"score\": 75}"}]})");
    Process chat({kPython, QUILLET_FIXTURES_DIR "/fake_chat.py", "--port", std::to_string(chatPort), "--script",
                  dir.file("rules.json")},
                 {}, dir.file("chat.log"));
    if (!waitForPort(chatPort)) throw std::runtime_error("chat: " + readFile(dir.file("chat.log")));

    const fs::path exe = dir.path() / "quillet";
    // The executable reads config.yaml beside itself, so a copy in the temporary directory picks
    // up the file written next.
    fs::copy_file(QUILLET_EXE, exe);
    const int port = freePort();
    // The database path and secret must be those used for seeding. The auth limits are set to 0
    // because many sign-ins follow one another from a single client. prompts/classify.txt is a
    // relative path, so the program has to be started from the source tree.
    dir.write("config.yaml", "server:\n  host: 127.0.0.1\n  port: " + std::to_string(port) + "\n  session_secret: \"" +
                                 kSecret + "\"\ndatabase:\n  path: " + dbPath +
                                 "\nsmtp:\n  host: 127.0.0.1\n  port: " + std::to_string(smtpPort) +
                                 "\n  username: mailer@quillet.test\n  password: smtp-pass\n"
                                 "imap_defaults:\n  host: imap.example.com\n  port: 993\n  tls: true\n"
                                 "  batch_size: 10\n  poll_interval_minutes: 5\n"
                                 "ai:\n  model: test-model\n  max_tokens: 100\n  temperature: 0.3\n"
                                 "  prompt_file: prompts/classify.txt\n  api_key: shots-key\n"
                                 "  base_url: http://127.0.0.1:" + std::to_string(chatPort) +
                                 "\nworker:\n  steady_state_batch_size: 10\n  catch_up_batch_size: 50\n"
                                 "  catch_up_cooldown_seconds: 0\n"
                                 "auth:\n  code_mail_interval_seconds: 0\n  code_mails_per_address_hour: 0\n"
                                 "  code_mails_per_client_hour: 0\n  wrong_codes_per_client: 0\n"
                                 "folders:\n  important: Important\n  ecommerce: eCommerce\n"
                                 "  notifications: Notifications\n  finance: Finance\n  social: Social\n"
                                 "  other: Other\n  spam: Spam\n");
    // The file holds the session secret and the SMTP password, so only its owner may read it.
    fs::permissions(dir.file("config.yaml"), fs::perms::owner_read | fs::perms::owner_write);
    Process service({exe.string()}, {}, dir.file("service.log"));
    if (!waitForLoginPage(port)) throw std::runtime_error("service: " + readFile(dir.file("service.log")));

    // The script asks for the disk to be filled just before the storage state.
    const std::string signals = dir.file("signals");
    fs::create_directories(signals);
    // Atomic because the main thread sets it while the filler thread polls it.
    std::atomic<bool> done{false};
    std::thread filler([&] {
        while (!done && !fs::exists(signals + "/fill.request")) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The wait also ends when the script has finished without asking, as it does when there is
        // no storage state; the disk is then left alone.
        if (done) return;
        disk.fill();
        // Written after fill() returns, so the script sees the answer only once the disk is full.
        // The temporary stream closes the file at the end of the statement.
        std::ofstream(signals + "/fill.done") << "ok";
    });

    nlohmann::json list = nlohmann::json::array();
    for (const Shot& s : shots) list.push_back({{"file", s.file}, {"email", s.email}, {"mode", s.mode}, {"expect", s.expect}});
    dir.write("shots.json", list.dump(2));
    std::string log;
    // Blocks until the script ends, while the filler thread answers its request. env sets the
    // variables for the script alone, and its output is collected in log.
    const int status = run({"/usr/bin/env", "BASE_URL=http://127.0.0.1:" + std::to_string(port), "MAILDIR=" + maildir,
                            "SHOTS_DIR=" + out.string(), "SHOTS=" + dir.file("shots.json"),
                            std::string("CHROMIUM=") + QUILLET_CHROMIUM, "SIGNALS=" + signals, QUILLET_NODE,
                            (e2eDir / "screenshots.mjs").string()},
                           &log);
    // Set before the join: without a fill request the filler would otherwise poll forever and
    // join() would not return.
    done = true;
    filler.join();
    std::cout << log;
    // Space is given back before the service is stopped, so it does not have to shut down on a
    // full disk.
    disk.free();
    service.stop();
    if (status != 0) {
        // The service's log is shown only when the script failed, and is read here while the
        // temporary directory still exists.
        std::cerr << "--- service log ---\n" << readFile(dir.file("service.log"));
        return 1;
    }
    return 0;
} catch (const std::exception& e) {
    std::cerr << "e2e_screenshots: " << e.what() << "\n";
    return 1;
}
