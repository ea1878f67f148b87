// The worker against IMAP servers other than Dovecot, as Debian ships them:
// Cyrus IMAP with its default namespace (every folder under "INBOX." with
// "." between levels), the same without MOVE and UIDPLUS, and Courier-IMAP
// (the same namespace, UIDPLUS but no MOVE). Each test starts its own
// server; the scripted model behind the real classifier files by subject
// tag, and corrections go through the activity page's route.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/ai.hpp"
#include "ai/classifier.hpp"
#include "fake_chat.hpp"
#include "fixtures/courier.hpp"
#include "fixtures/cyrus.hpp"
#include "log_capture.hpp"
#include "web_fixture.hpp"
#include "worker/worker.hpp"

namespace quillet::test {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

struct Variant {
    std::string name;
    std::function<std::optional<std::string>()> unavailable;
    // quickIdle: new mail reaches an IDLE session within a second or two
    // (Cyrus checks every second, Courier pushes through its file monitor)
    // instead of after the 60 s of either as shipped.
    std::function<std::unique_ptr<ImapPeer>(bool quickIdle)> start;
    // Moves end with the moved copies expunged from INBOX (MOVE or
    // UIDPLUS); without either they stay flagged while the user has
    // \Deleted mail of their own there.
    bool expungesOnlyTheMoved;
};

void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

const Variant kVariants[] = {
    {"CyrusDefault", Cyrus::unavailable,
     [](bool quick) { return std::make_unique<Cyrus>(Cyrus::Options{.idlePollSeconds = quick ? 1 : 60}); }, true},
    {"CyrusWithoutMoveOrUidPlus", Cyrus::unavailable,
     [](bool quick) {
         return std::make_unique<Cyrus>(Cyrus::Options{.offerMoveAndUidPlus = false, .idlePollSeconds = quick ? 1 : 60});
     },
     false},
    {"Courier", Courier::unavailable,
     [](bool quick) { return std::make_unique<Courier>(Courier::Options{.enhancedIdle = quick}); }, true},
};

// The scripted model: a subject tag "tag-<Label>-" gets that label.
std::string modelRules() {
    std::string rules = "[";
    for (const char* label : {"Important", "eCommerce", "Notifications", "Finance", "Social", "Spam", "Other"}) {
        rules += fmt::format(
            R"({{"match": "tag-{0}-", "content": "{{\"folder\": \"{0}\", \"score\": 90, \"context\": \"Looks like {0}.\"}}"}},)",
            label);
    }
    rules.back() = ']';
    return rules;
}

// The configured names, non-ASCII, with a level and an "&" among them, and
// where each lands on these servers (under "INBOX.", "." between levels,
// in modified UTF-7).
struct Folder {
    std::string label, configured, onServer;
};
const std::vector<Folder> kFolders = {
    {"Important", "Important", "INBOX.Important"},
    {"eCommerce", "eCommerce", "INBOX.eCommerce"},
    {"Notifications", "Notifications", "INBOX.Notifications"},
    {"Finance", "Финансы", "INBOX.&BCQEOAQ9BDAEPQRBBEs-"},
    {"Social", "Rechnungen/Überweisung", "INBOX.Rechnungen.&ANw-berweisung"},
    {"Other", "Other", "INBOX.Other"},
    {"Spam", "Spam & Junk", "INBOX.Spam &- Junk"},
};

const Folder& folderOf(const std::string& label) {
    return *std::find_if(kFolders.begin(), kFolders.end(), [&](const Folder& f) { return f.label == label; });
}

class InteropWorkerTest : public WebFixture, public ::testing::WithParamInterface<Variant> {
protected:
    void SetUp() override {
        QUILLET_SKIP_UNLESS_RUNNABLE(GetParam().name, GetParam().unavailable());
        server = GetParam().start(quickIdle());
        server->trustCa();
        server->addUser("alice", "secret");

        api = ai::NewDeepSeekAPI(
            {.apiKey = "test-key", .model = "deepseek-chat", .maxTokens = 100, .temperature = 0.1, .baseURL = chat.baseURL()});
        auto c = ai::NewClassifier(api, dir_.write("prompt.txt", "Sender: {sender}\nSubject: {subject}\n{body}"));
        ASSERT_TRUE(c.has_value()) << c.error().message();
        classifier = std::move(*c);

        cfg_.Folders = {.Important = "Important",
                        .Ecommerce = "eCommerce",
                        .Notifications = "Notifications",
                        .Finance = "Финансы",
                        .Social = "Rechnungen/Überweisung",
                        .Other = "Other",
                        .Spam = "Spam & Junk"};
        cfg_.Worker.SteadyStateBatchSize = 10;
        cfg_.Worker.CatchUpBatchSize = 10;
        cfg_.Worker.CatchUpCooldownSeconds = 0;
        cfg_.Worker.Idle = false;  // the test of new mail turns it on

        browser = signIn("alice@example.test");
        db::MailboxSettings s;
        s.UserID = user("alice@example.test").ID;
        s.IMAPHost = "localhost";
        s.IMAPPort = server->imapsPort();
        s.IMAPTLS = true;
        s.IMAPUser = "alice";
        s.IMAPPassEncrypted = "secret";
        s.AutoStart = true;
        ASSERT_TRUE(db_->SaveMailboxSettings(s).has_value());
        userID = s.UserID;
    }

    virtual bool quickIdle() const { return false; }

    std::unique_ptr<worker::Worker> startWorker() {
        worker::WorkerOptions o;
        o.period = 1h;  // a cycle at start, then only on request or by IDLE
        o.cooldownUnit = 10ms;
        o.backoffUnit = 100ms;
        o.newClient = [](imap::Config c) {
            return imap::NewClient(std::move(c), imap::Timeouts{.setup = 10s, .command = 10s});
        };
        auto w = worker::NewWorker(*db_, cfg_, *classifier, o);
        w->Start();
        return w;
    }

    // A message tagged for the model, with a Message-ID of its own, from a
    // sender of its own unless from names one.
    std::string message(const std::string& subject, const std::string& extraHeaders = "",
                        const std::string& body = "Hello.\r\n", std::string from = "") {
        ++sent;
        if (from.empty()) from = fmt::format("Sender {0} <sender{0}@example.test>", sent);
        return fmt::format("From: {4}\r\nTo: alice@example.test\r\n"
                           "Subject: {1}\r\nMessage-ID: <interop-{0}@example.test>\r\n"
                           "Date: Mon, 04 Jan 2027 10:00:00 +0000\r\n{2}\r\n{3}",
                           sent, subject, extraHeaders, body, from);
    }

    std::vector<db::ProcessedEmail> records() {
        auto page = db_->getActivity(userID, {}, 1000, 0);
        EXPECT_TRUE(page.has_value());
        auto r = page ? page->records : std::vector<db::ProcessedEmail>{};
        std::reverse(r.begin(), r.end());  // oldest first
        return r;
    }

    // Waits (asking for cycles) until the activity page lists n messages.
    bool messagesListed(worker::Worker& w, std::size_t n, std::chrono::seconds limit = 15s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (records().size() < n && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
            w.ProcessNow();
        }
        return records().size() >= n;
    }

    // The flags of each message of the folder, in UID order.
    std::vector<std::string> flagsIn(const std::string& folder) {
        std::vector<std::string> out;
        for (const auto& m : server->messages("alice", folder)) out.push_back(m.flags);
        return out;
    }

    std::unique_ptr<ImapPeer> server;
    FakeChat chat{modelRules()};
    std::shared_ptr<ai::DeepSeekAPI> api;
    std::unique_ptr<ai::Classifier> classifier;
    Browser browser;
    std::uint64_t userID = 0;
    int sent = 0;
};

// A varied INBOX: plain ASCII, an encoded non-ASCII subject with an 8-bit
// body, a large body, a message read already, and one the user flagged
// \Deleted. Every message goes into its configured folder under the
// personal prefix (the "/" a level, non-ASCII in modified UTF-7), keeps its
// flags, and every configured folder is subscribed.
TEST_P(InteropWorkerTest, AFirstPassFilesAVariedInboxIntoTheConfiguredFoldersAndSubscribesThem) {
    std::string large;
    for (int i = 0; large.size() < 300 * 1024; ++i) large += fmt::format("Line {} of a long newsletter.\r\n", i);
    struct Sample {
        std::string label, raw, flags;
    };
    const std::vector<Sample> samples = {
        {"Important", message("tag-Important-1 plain ASCII"), ""},
        {"Finance",
         message("=?UTF-8?B?" "w5xiZXJ3ZWlzdW5nIGbDvHIgTcOkcno=" "?= tag-Finance-2",
                 "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n",
                 "Betrag: 12,50 € — Grüße\r\n"),
         ""},
        {"eCommerce", message("tag-eCommerce-3 a large body", "", large), ""},
        {"Social", message("tag-Social-4 read already"), "\\Seen"},
        {"Spam", message("tag-Spam-5 deleted by the user"), "\\Deleted"},
    };
    std::vector<std::uint32_t> uids;
    for (const auto& s : samples) uids.push_back(server->append("alice", s.raw, "INBOX", s.flags));

    LogCapture log;
    auto w = startWorker();
    ASSERT_TRUE(messagesListed(*w, samples.size())) << server->log();
    w->Stop();

    auto recs = records();
    ASSERT_EQ(recs.size(), samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(samples[i].label);
        EXPECT_EQ(recs[i].UID, uids[i]);
        EXPECT_TRUE(recs[i].Moved) << recs[i].Error;
        EXPECT_EQ(recs[i].Error, "");
        EXPECT_EQ(recs[i].ClassifiedFolder, folderOf(samples[i].label).configured);
    }
    EXPECT_EQ(recs[1].Subject, "Überweisung für März tag-Finance-2");

    for (const auto& f : kFolders) {
        SCOPED_TRACE(f.configured);
        std::vector<std::string> expected;
        for (const auto& s : samples) {
            if (s.label == f.label) expected.push_back(s.flags);
        }
        EXPECT_EQ(flagsIn(f.onServer), expected) << "each message once, with the flags it had";
    }
    auto folders = server->folders("alice");
    for (const char* bare : {"Finance", "Social", "Spam", "INBOX.Finance", "INBOX.Social", "INBOX.Spam"}) {
        EXPECT_THAT(folders, Not(Contains(bare))) << "the label is no folder";
    }
    std::vector<std::string> onServer;
    for (const auto& f : kFolders) onServer.push_back(f.onServer);
    // Besides them: INBOX (Cyrus subscribes it with the user) and the
    // level above a folder, which Courier's LSUB lists as \Noselect.
    auto subscribed = server->subscribed("alice");
    std::erase_if(subscribed, [](const std::string& n) { return n == "INBOX" || n == "INBOX.Rechnungen"; });
    EXPECT_THAT(subscribed, UnorderedElementsAreArray(onServer));

    // INBOX: empty where the removal can name the moved messages. Without
    // MOVE and UIDPLUS only a plain EXPUNGE could remove them, and it would
    // purge the user's own \Deleted message too: the moved originals stay,
    // flagged, for the user's client to expunge.
    auto inbox = flagsIn("INBOX");
    if (GetParam().expungesOnlyTheMoved) {
        EXPECT_TRUE(inbox.empty()) << fmt::format("{}", fmt::join(inbox, " | "));
    } else {
        ASSERT_EQ(inbox.size(), samples.size());
        for (const auto& flags : inbox) EXPECT_THAT(flags, ::testing::HasSubstr("\\Deleted"));
    }
    EXPECT_EQ(log.count("Worker [user 1]: failed"), 0);
}

// A correction as the activity page posts it: the message moves from one
// configured folder to another (a level and non-ASCII in its name) and
// back to INBOX, which is no folder under the prefix; the rule it teaches
// files the sender's next message there.
TEST_P(InteropWorkerTest, ACorrectionFromTheActivityPageMovesTheMessage) {
    const std::string shop = "Shop <news@shop.example>";
    server->append("alice", message("tag-Spam-1 a shop's offer", "", "Hello.\r\n", shop));
    auto w = startWorker();
    ASSERT_TRUE(messagesListed(*w, 1)) << server->log();
    const auto filed = records().back();
    ASSERT_TRUE(filed.Moved) << filed.Error;
    ASSERT_EQ(filed.ClassifiedFolder, "Spam & Junk");
    ASSERT_EQ(server->messageCount("alice", "INBOX.Spam &- Junk"), 1u);

    auto correct = [&](const std::string& folder) {
        auto r = postForm("/activity/move", Form().add("record_id", std::to_string(records().back().ID)).add("folder", folder),
                          &browser);
        EXPECT_EQ(r.status, 303) << r.body << "\n" << server->log();
    };
    correct("Rechnungen/Überweisung");
    EXPECT_EQ(server->messageCount("alice", "INBOX.Spam &- Junk"), 0u);
    EXPECT_EQ(flagsIn("INBOX.Rechnungen.&ANw-berweisung"), std::vector<std::string>{""});
    auto corrected = records().back();
    EXPECT_EQ(corrected.ClassifiedFolder, "Rechnungen/Überweisung");
    EXPECT_EQ(corrected.CorrectedFrom, "Spam & Junk");

    // The same sender's next message follows the rule.
    server->append("alice", message("tag-Spam-2 another offer", "", "Hello.\r\n", shop));
    ASSERT_TRUE(messagesListed(*w, 2));
    w->Stop();
    EXPECT_EQ(records().back().ClassifiedFolder, "Rechnungen/Überweisung") << records().back().Error;
    EXPECT_EQ(server->messageCount("alice", "INBOX.Rechnungen.&ANw-berweisung"), 2u);

    // Back to INBOX: the first message only (found by its Message-ID).
    auto r = postForm("/activity/move", Form().add("record_id", std::to_string(corrected.ID)).add("folder", "INBOX"), &browser);
    ASSERT_EQ(r.status, 303) << r.body << "\n" << server->log();
    EXPECT_EQ(server->messageCount("alice", "INBOX.Rechnungen.&ANw-berweisung"), 1u);
    ASSERT_EQ(server->messages("alice", "INBOX").size(), 1u);
    EXPECT_EQ(server->messages("alice", "INBOX").front().flags, "");
    EXPECT_THAT(server->folders("alice"), Not(Contains("INBOX.INBOX")));
}

// The user flagged a message \Deleted in INBOX (below the UID the service
// has come to) and has not expunged it: the moves of the new mail after it
// leave it there, flagged, on every server, also where the fallback for a
// missing MOVE cannot name the messages it removes.
TEST_P(InteropWorkerTest, TheUsersOwnDeletedMessageSurvivesTheMovesOfNewMail) {
    const std::uint32_t own = server->append("alice", message("the user's own, to be deleted"), "INBOX", "\\Deleted");
    auto settings = db_->GetMailboxSettings(userID);
    ASSERT_TRUE(settings.has_value());
    settings->LastProcessedUID = own;
    ASSERT_TRUE(db_->SaveMailboxSettings(*settings).has_value());
    const std::uint32_t first = server->append("alice", message("tag-Finance-1"));
    const std::uint32_t second = server->append("alice", message("tag-Social-2"));

    auto w = startWorker();
    ASSERT_TRUE(messagesListed(*w, 2)) << server->log();
    w->Stop();
    for (const auto& rec : records()) EXPECT_TRUE(rec.Moved) << rec.Error;
    EXPECT_EQ(server->messageCount("alice", "INBOX.&BCQEOAQ9BDAEPQRBBEs-"), 1u);
    EXPECT_EQ(server->messageCount("alice", "INBOX.Rechnungen.&ANw-berweisung"), 1u);

    auto inbox = server->messages("alice", "INBOX");
    ASSERT_FALSE(inbox.empty());
    EXPECT_EQ(inbox.front().uid, own) << "the user's message is still there";
    EXPECT_EQ(inbox.front().flags, "\\Deleted");
    std::vector<std::uint32_t> left;
    for (const auto& m : inbox) left.push_back(m.uid);
    if (GetParam().expungesOnlyTheMoved) {
        EXPECT_EQ(left, std::vector<std::uint32_t>{own});
    } else {
        // The moved copies wait, flagged, for the user's client.
        EXPECT_EQ(left, (std::vector<std::uint32_t>{own, first, second}));
        for (const auto& m : inbox) EXPECT_EQ(m.flags, "\\Deleted") << m.uid;
    }
}

// Where the user's own \Deleted mail keeps the fallback from expunging,
// INBOX holds the flagged copy a move left behind; a correction back into
// INBOX adds a second message with the same Message-ID there. A further
// correction out of INBOX takes the live one and leaves the flagged one.
TEST_P(InteropWorkerTest, ACorrectionOutOfInboxTakesTheLiveCopyNotTheFlaggedOneAMoveLeft) {
    const std::uint32_t own = server->append("alice", message("the user's own, to be deleted"), "INBOX", "\\Deleted");
    auto settings = db_->GetMailboxSettings(userID);
    ASSERT_TRUE(settings.has_value());
    settings->LastProcessedUID = own;
    ASSERT_TRUE(db_->SaveMailboxSettings(*settings).has_value());
    server->append("alice", message("tag-Finance-1"));
    {
        auto w = startWorker();
        ASSERT_TRUE(messagesListed(*w, 1)) << server->log();
        w->Stop();
    }
    ASSERT_TRUE(records().back().Moved) << records().back().Error;

    for (const std::string folder : {"INBOX", "Other"}) {
        SCOPED_TRACE(folder);
        auto r = postForm("/activity/move", Form().add("record_id", std::to_string(records().back().ID)).add("folder", folder),
                          &browser);
        ASSERT_EQ(r.status, 303) << r.body << "\n" << server->log();
    }
    EXPECT_EQ(server->messageCount("alice", "INBOX.&BCQEOAQ9BDAEPQRBBEs-"), 0u);
    EXPECT_EQ(flagsIn("INBOX.Other"), std::vector<std::string>{""});
    auto inbox = server->messages("alice", "INBOX");
    ASSERT_FALSE(inbox.empty());
    EXPECT_EQ(inbox.front().uid, own);
    for (const auto& m : inbox) EXPECT_EQ(m.flags, "\\Deleted") << m.uid << ": nothing live is left in INBOX";
}

// New mail while the worker idles on INBOX, with no cycle due (the period
// is an hour): filed within seconds of its arrival.
class InteropWorkerIdleTest : public InteropWorkerTest {
protected:
    bool quickIdle() const override { return true; }
};

TEST_P(InteropWorkerIdleTest, MailAppendedAfterTheFirstPassIsFiledWithinSeconds) {
    cfg_.Worker.Idle = true;
    server->append("alice", message("tag-Important-1"));
    LogCapture log;
    auto w = startWorker();
    ASSERT_TRUE(log.waitFor("Worker [user 1]: moved UID ", 1, 15000)) << server->log();
    ASSERT_TRUE(log.waitFor("Worker [user 1]: idling on INBOX", 1, 10000));

    const std::uint32_t fresh = server->append("alice", message("tag-Finance-2 arrived while idling"));
    const auto appended = std::chrono::steady_clock::now();
    ASSERT_TRUE(log.waitFor(fmt::format("Worker [user 1]: moved UID {} -> Финансы", fresh), 1, 10000))
        << server->log();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - appended);
    w->Stop();
    EXPECT_LT(took, 5s);
    RecordProperty("filed_after_ms", static_cast<int>(took.count()));
    EXPECT_EQ(server->messageCount("alice", "INBOX.&BCQEOAQ9BDAEPQRBBEs-"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Servers, InteropWorkerTest, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<Variant>& info) { return info.param.name; });
// Courier as shipped checks an IDLE session's folder every
// IMAP_IDLE_TIMEOUT seconds (60), here every second.
const Variant kCourierPolling = {
    "CourierPolling", Courier::unavailable,
    [](bool quick) { return std::make_unique<Courier>(Courier::Options{.idleTimeoutSeconds = quick ? 1 : 60}); }, true};

INSTANTIATE_TEST_SUITE_P(Servers, InteropWorkerIdleTest,
                         ::testing::Values(kVariants[0], kVariants[1], kVariants[2], kCourierPolling),
                         [](const ::testing::TestParamInfo<Variant>& info) { return info.param.name; });

}  // namespace
}  // namespace quillet::test
