// "Sort my existing mail" end to end: the page, the worker and the
// database against a private Dovecot and the scripted model. What is
// counted is what gets sorted; test mode, messages the user moved, a
// renumbered folder, a pause across a restart, and refusals.
#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ai/ai.hpp"
#include "ai/classifier.hpp"
#include "fake_chat.hpp"
#include "fixtures/dovecot.hpp"
#include "web/handler.hpp"
#include "web_fixture.hpp"
#include "worker/worker.hpp"

namespace quillet::test {
namespace {

using namespace std::chrono_literals;

// This rule has no "match", so the tests put it last, behind the rules that single out a subject,
// and it answers the prompts those leave over. The content is itself JSON inside a JSON string,
// hence the doubled escaping.
constexpr const char* kOther = R"({"content": "{\"folder\": \"Other\", \"score\": 70}"})";

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Runs the pages, the worker and the chat client in one process over the same db_ and cfg_. A test
// changes cfg_ before newWorker, which passes it to both worker and handler, and adds its logins
// before anything connects as them.
class ExistingMailTest : public WebFixture {
protected:
    void SetUp() override {
        dovecot.trustCa();
        api = ai::NewDeepSeekAPI({.apiKey = "k", .model = "m", .maxTokens = 10, .temperature = 0, .baseURL = chat.baseURL()});
        // The prompt is nothing but the subject, so a chat rule's match such as "arch 3" picks out
        // exactly one message.
        auto c = ai::NewClassifier(api, dir_.write("prompt.txt", "{subject}"));
        ASSERT_TRUE(c.has_value()) << c.error().message();
        classifier = std::move(*c);
        cfg_.Folders = {.Important = "Important",
                        .Ecommerce = "eCommerce",
                        .Notifications = "Notifications",
                        .Finance = "Finance",
                        .Social = "Social",
                        .Other = "Other",
                        .Spam = "Spam"};
        cfg_.Worker.SteadyStateBatchSize = 10;
        cfg_.Worker.CatchUpBatchSize = 2;  // several slices per job
        cfg_.Worker.CatchUpCooldownSeconds = 0;
        cfg_.Worker.Idle = false;
    }

    void TearDown() override {
        // A test that ends early may never have built a worker. Otherwise it is stopped here,
        // while the classifier, the database and the servers it uses still exist.
        if (w) w->Stop();
    }

    // Dovecot logins, added together: its password file is read again
    // only when its time stamp changes.
    void logins(std::initializer_list<const char*> names) {
        for (const char* n : names) dovecot.addUser(n, std::string("pw-") + n);
    }

    // A signed-in user of that login whose usual runs have passed INBOX up
    // to lastUID.
    std::uint64_t mailbox(const std::string& login, std::uint32_t lastUID, Browser* b) {
        *b = signIn(login + "@example.test");
        db::MailboxSettings s;
        s.UserID = user(login + "@example.test").ID;
        s.IMAPHost = "localhost";
        s.IMAPPort = dovecot.imapsPort();
        s.IMAPTLS = true;
        s.IMAPUser = login;
        // The plain password goes in here, whatever the field's name says. It has to equal the one
        // logins() gave Dovecot for the same name.
        s.IMAPPassEncrypted = "pw-" + login;
        s.AutoStart = true;
        // The mark divides INBOX: messages up to this UID are open to a sort job, those above it
        // belong to the usual runs. It says nothing about other folders, whose UIDs are numbered
        // separately.
        s.LastProcessedUID = lastUID;
        EXPECT_TRUE(db_->SaveMailboxSettings(s).has_value());
        return s.UserID;
    }

    std::vector<Dovecot::NewMessage> mails(const std::string& tag, int n, std::optional<std::time_t> received = {}) {
        std::vector<Dovecot::NewMessage> out;
        for (int i = 1; i <= n; ++i) {
            out.push_back({fmt::format("From: a{0}@x.test\r\nSubject: {1} {0}\r\nMessage-ID: <{1}-{0}@x.test>\r\n\r\nb\r\n",
                                       i, tag),
                           "", received});
        }
        return out;
    }

    // A worker, and the pages wired to it as start-up wires them.
    void newWorker(bool start) {
        // A second call plays a restart: the old worker is stopped and destroyed before the next
        // is built, so job progress carries over only through the database.
        if (w) w->Stop();
        w.reset();
        worker::WorkerOptions o;
        // An hour is longer than any wait in these tests, so a started worker does its first cycle
        // and no timed one after it.
        o.period = 1h;
        o.backoffUnit = 100ms;
        o.newClient = [](imap::Config c) {
            return imap::NewClient(std::move(c), imap::Timeouts{.setup = 10s, .command = 10s});
        };
        w = worker::NewWorker(*db_, cfg_, *classifier, o);
        // The old routes lead to a handler that was given the worker just destroyed. Starting from
        // an empty router also keeps routes and middleware from being registered twice.
        router_ = http::Router();
        auto h = web::NewHandler(*auth_, *db_, cfg_, *w);
        ASSERT_TRUE(h.has_value());
        handler_ = std::move(*h);
        handler_->RegisterRoutes(router_);
        router_.use(web::loggingMiddleware);
        router_.use(web::authMiddleware(*auth_));
        router_.use(web::securityMiddleware(*auth_, cfg_));
        if (start) w->Start();
    }

    // Counts through the page; the confirmation's job id, or 0.
    std::uint64_t count(Browser& b, const std::string& folder, const std::string& since, std::string* page = nullptr) {
        Form f;
        f.add("folder", folder).add("scope", since.empty() ? "all" : "since").add("since", since);
        auto r = postForm("/sort-existing/count", f, &b);
        // A refused count is a 200 as well, with the reason in the page, so callers tell the two
        // apart by the returned id.
        EXPECT_EQ(r.status, 200);
        if (page) *page = r.body;
        std::smatch m;
        // The pattern wants value directly after name. Were the template to swap the two
        // attributes, each count would look like a refusal and return 0.
        if (!std::regex_search(r.body, m, std::regex(R"re(name="job_id" value="(\d+)")re"))) return 0;
        return std::stoull(m[1]);
    }

    // Returns the bare status because tests check both outcomes: 303 for a job that started and
    // 409 for one this user may not start.
    int start(Browser& b, std::uint64_t jobID) {
        return postForm("/sort-existing/start", Form().add("job_id", std::to_string(jobID)), &b).status;
    }

    // Polls the database every 20 ms for up to 30 s and takes a failed read or an absent job as
    // "not yet". Quick steps can pass between two polls, so a condition should be one that stays
    // true, such as Done >= 1 and not Done == 1. On a timeout the test is marked failed but goes
    // on with the last job seen.
    db::SortJob waitFor(std::uint64_t userID, const std::function<bool(const db::SortJob&)>& until) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        db::SortJob last;
        while (std::chrono::steady_clock::now() < deadline) {
            auto j = db_->GetSortJob(userID);
            if (j && *j) {
                last = **j;
                if (until(last)) return last;
            }
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "the sort did not get there: " << db::sortJobStateName(last.State) << " " << last.Done;
        return last;
    }
    // A paused job is not over, so waiting with this on one that nobody resumes runs into the time
    // limit.
    static bool over(const db::SortJob& j) {
        return j.State == db::SortJobState::Done || j.State == db::SortJobState::Failed;
    }

    std::vector<db::ProcessedEmail> records(std::uint64_t userID) {
        // One page of 1000 is enough, as no user here gets more than ten records.
        auto page = db_->getActivity(userID, {}, 1000, 0);
        EXPECT_TRUE(page.has_value());
        return page ? page->records : std::vector<db::ProcessedEmail>{};
    }

    std::uint32_t lastUID(std::uint64_t userID) {
        auto s = db_->GetMailboxSettings(userID);
        EXPECT_TRUE(s.has_value());
        return s ? s->LastProcessedUID : 0;
    }

    Dovecot dovecot;
    FakeChat chat{std::string("[") + kOther + "]"};
    std::shared_ptr<ai::DeepSeekAPI> api;
    std::unique_ptr<ai::Classifier> classifier;
    // Declared last so that it is destroyed first: it was given a reference to the classifier
    // above.
    std::unique_ptr<worker::Worker> w;
};

TEST_F(ExistingMailTest, TheCountShownIsWhatGetsSorted) {
    // The worker is never started, so no usual run takes the messages above the mark. The job runs
    // all the same once its form is sent.
    newWorker(/*start=*/false);
    // 2020-03-01 and 2024-06-15, noon UTC: no zone puts them on the same side of the day.
    constexpr std::time_t kOld = 1583064000, kNew = 1718452800;
    // lastUID is INBOX's mark even when folder names another one. counted has to come back as the
    // page's number, the job's Total and Sorted, the size of Other and the number of records.
    struct Row {
        const char* name;
        std::string folder;
        std::string since;
        std::function<void(const std::string& login)> fill;
        std::uint32_t lastUID;
        std::int64_t counted;
        std::size_t leftInFolder;
    };
    // First row: UIDs 1 to 6 with the mark at 4, so 4 are counted and 2 stay. Second: the mark at
    // 5 covers all five messages, so only the date can exclude the two from 2020. Third: INBOX's
    // mark of 1 must not limit Archive, where UIDs 1 to 3 all count.
    const std::vector<Row> rows = {
        {"all of INBOX below the usual runs' mark", "INBOX", "",
         [&](const std::string& l) {
             dovecot.appendMany(l, mails("old", 4));
             dovecot.appendMany(l, mails("new", 2));  // above the mark: the usual runs' mail
         },
         4, 4, 2},
        {"INBOX since a day", "INBOX", "2023-01-01",
         [&](const std::string& l) {
             dovecot.appendMany(l, mails("before", 2, kOld));
             dovecot.appendMany(l, mails("after", 3, kNew));
         },
         5, 3, 2},
        {"another folder", "Archive", "",
         [&](const std::string& l) {
             dovecot.createFolder(l, "Archive");
             dovecot.appendMany(l, mails("kept", 3), "Archive");
             dovecot.appendMany(l, mails("inbox", 1));
         },
         1, 3, 0},
    };
    logins({"user1", "user2", "user3"});
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string login = fmt::format("user{}", ++n);
        Browser b;
        const std::uint64_t id = mailbox(login, row.lastUID, &b);
        row.fill(login);
        const std::size_t before = dovecot.messages(login, row.folder).size();

        std::string page;
        const std::uint64_t job = count(b, row.folder, row.since, &page);
        ASSERT_NE(job, 0u) << page;
        EXPECT_TRUE(contains(page, fmt::format("{} messages will be sorted", row.counted))) << page;
        EXPECT_EQ(dovecot.messages(login, row.folder).size(), before) << "counting moves nothing";
        EXPECT_EQ(start(b, job), 303);

        db::SortJob done = waitFor(id, over);
        EXPECT_EQ(done.State, db::SortJobState::Done) << done.Message;
        EXPECT_EQ(done.Total, row.counted);
        EXPECT_EQ(done.Sorted, row.counted);
        // Each row has a user of its own, so Other starts empty and holds nothing but this job's
        // messages.
        EXPECT_EQ(dovecot.messages(login, "Other").size(), static_cast<std::size_t>(row.counted));
        EXPECT_EQ(dovecot.messages(login, row.folder).size(), row.leftInFolder);
        auto recs = records(id);
        EXPECT_EQ(recs.size(), static_cast<std::size_t>(row.counted)) << "one record per message sorted";
        for (const auto& r : recs) EXPECT_TRUE(r.Moved && r.Error.empty() && r.ClassifiedFolder == "Other");
        // A job works through old UIDs or another folder's. Moving the mark by them would make the
        // usual runs skip new mail or take old mail again.
        EXPECT_EQ(lastUID(id), row.lastUID) << "the usual runs' mark is theirs";
        // The dashboard tells how it went, without script.
        auto dash = get("/dashboard", &b);
        EXPECT_TRUE(contains(dash.body, fmt::format("Finished: {} sorted", row.counted))) << dash.body;
    }
    // 4 + 3 + 3 over the three rows. The two messages above the mark and the two before the date
    // never reach the model.
    EXPECT_EQ(chat.requests().size(), 10u) << "each counted message asked about once";
}

TEST_F(ExistingMailTest, TestModeRecordsWithoutMovingAndAMessageMovedMeanwhileIsSkipped) {
    newWorker(/*start=*/false);
    logins({"tess"});
    Browser b;
    const std::uint64_t id = mailbox("tess", 3, &b);
    dovecot.appendMany("tess", mails("old", 3));
    dovecot.createFolder("tess", "Keep");
    ASSERT_TRUE(db_->ToggleTestMode(id, true));

    // The count has to come before the move: the job then still covers the UID of "old 2" and
    // finds it gone when it gets there.
    const std::uint64_t job = count(b, "INBOX", "");
    ASSERT_NE(job, 0u);
    // After the count the user files one away in their own mail client.
    dovecot.moveBySubject("tess", "old 2", "Keep");
    EXPECT_EQ(start(b, job), 303);
    db::SortJob done = waitFor(id, over);
    EXPECT_EQ(done.State, db::SortJobState::Done);
    // In test mode Sorted counts messages classified and recorded, though none of them moved. With
    // the one skipped, that accounts for all 3 counted.
    EXPECT_EQ(done.Sorted, 2);
    EXPECT_EQ(done.Skipped, 1) << "gone is skipped, not an error";
    EXPECT_EQ(dovecot.messages("tess", "INBOX").size(), 2u) << "test mode moves nothing";
    EXPECT_EQ(dovecot.messages("tess", "Keep").size(), 1u);
    auto recs = records(id);
    ASSERT_EQ(recs.size(), 2u);
    for (const auto& r : recs) {
        EXPECT_TRUE(r.TestMode);
        EXPECT_FALSE(r.Moved);
        EXPECT_EQ(r.ClassifiedFolder, "Other");
        EXPECT_TRUE(r.Error.empty()) << r.Error;
    }
    EXPECT_EQ(chat.requests().size(), 2u);
    EXPECT_EQ(lastUID(id), 3u);
}

TEST_F(ExistingMailTest, AFailureInAnotherFolderIsNeverRetriedOnTheInboxMessageOfThatUID) {
    cfg_.Worker.RetryPauseSeconds = 0;  // due at once
    newWorker(/*start=*/false);
    logins({"fay"});
    Browser b;
    const std::uint64_t id = mailbox("fay", 1, &b);
    dovecot.appendMany("fay", mails("inbox", 1));  // UID 1, passed by the usual runs
    dovecot.createFolder("fay", "Archive");
    dovecot.appendMany("fay", mails("arch", 1), "Archive");  // UID 1 of another folder
    // Without a Message-ID nothing could tell it from INBOX's UID 2 later.
    dovecot.append("fay", "From: a@x.test\r\nSubject: no id\r\n\r\nb\r\n", "Archive");
    // Only "arch 1" gets the error. The message without an id would be answered normally, so its
    // skipping cannot come from the chat.
    chat.setRules(std::string(R"([{"match": "arch 1", "status": 500, "body": "down"},)") + kOther + "]");
    const std::uint64_t job = count(b, "Archive", "");
    ASSERT_NE(job, 0u);
    EXPECT_EQ(start(b, job), 303);
    db::SortJob done = waitFor(id, over);
    // Done counts every message dealt with, whatever came of it: here one failed and one skipped,
    // which leaves Sorted at 0.
    EXPECT_EQ(done.Done, 2);
    EXPECT_EQ(done.Sorted, 0);
    EXPECT_EQ(done.Skipped, 1);
    auto recs = records(id);
    // The record is the failed message's. A skipped one leaves none, so there is nothing for a
    // later retry to pick up.
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_TRUE(recs.front().Error.starts_with("classification failed: ")) << recs.front().Error;
    EXPECT_EQ(recs.front().ClassifiedFolder, "Archive") << "where it stays";

    // The usual run's retry of failed messages looks in INBOX by UID: the
    // message there is another one, and stays where the user has it.
    ASSERT_TRUE(w->processUserNow(id));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (w->passStatusOf(id).running && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    // INBOX's message has UID 1, just like the failed one in Archive. A retry going by UID alone
    // would have filed it under Other.
    EXPECT_EQ(dovecot.messages("fay", "INBOX").size(), 1u);
    EXPECT_EQ(dovecot.messages("fay", "Archive").size(), 2u);
    EXPECT_TRUE(dovecot.messages("fay", "Other").empty());
    EXPECT_EQ(chat.requests().size(), 1u) << "nothing else asked about";
}

TEST_F(ExistingMailTest, ARenumberedFolderEndsTheJobWithAClearMessage) {
    newWorker(/*start=*/false);
    logins({"rene"});
    Browser b;
    const std::uint64_t id = mailbox("rene", 2, &b);
    dovecot.appendMany("rene", mails("old", 2));
    const std::uint64_t job = count(b, "INBOX", "");
    ASSERT_NE(job, 0u);
    // A UID means something only together with its folder's UIDVALIDITY. After this the counted
    // UIDs 1 and 2 may belong to the "other" messages, which nobody agreed to have sorted.
    dovecot.renumberInbox("rene");
    dovecot.appendMany("rene", mails("other", 2));
    // The form is still accepted, since the change is noticed only when the job opens the folder.
    EXPECT_EQ(start(b, job), 303);
    db::SortJob end = waitFor(id, over);
    EXPECT_EQ(end.State, db::SortJobState::Failed);
    EXPECT_TRUE(contains(end.Message, "UIDVALIDITY changed")) << end.Message;
    EXPECT_EQ(end.Done, 0);
    EXPECT_EQ(dovecot.messages("rene", "INBOX").size(), 2u) << "nothing of the new numbering is touched";
    EXPECT_TRUE(chat.requests().empty());
    auto page = get("/sort-existing", &b);
    // The page puts it in words for the user, while the job's own message keeps the protocol's
    // term.
    EXPECT_TRUE(contains(page.body, "renumbered the folder INBOX")) << page.body;
}

TEST_F(ExistingMailTest, PausedAcrossARestartAndResumedNothingIsSortedTwice) {
    logins({"paula"});
    Browser b;
    const std::uint64_t id = mailbox("paula", 0, &b);
    dovecot.createFolder("paula", "Archive");
    dovecot.appendMany("paula", mails("arch", 6), "Archive");
    dovecot.createFolder("paula", "Later");
    dovecot.appendMany("paula", mails("later", 4), "Later");
    // One answer of each job takes long, so a pause or a stop lands in the
    // middle of it.
    chat.setRules(std::string(R"([{"match": "arch 3", "delay": 2, "content": "{\"folder\": \"Other\", \"score\": 70}"},)") +
                  R"({"match": "later 2", "delay": 2, "content": "{\"folder\": \"Other\", \"score\": 70}"},)" + kOther +
                  "]");
    newWorker(/*start=*/true);

    const std::uint64_t job = count(b, "Archive", "");
    ASSERT_NE(job, 0u);
    EXPECT_EQ(start(b, job), 303);
    waitFor(id, [](const db::SortJob& j) { return j.Done >= 1; });
    auto paused = postForm("/sort-existing/pause", Form(), &b);
    EXPECT_EQ(paused.status, 303);
    w->Stop();  // the restart; the slice ends before its next message
    auto mid = db_->GetSortJob(id);
    ASSERT_TRUE(mid && *mid);
    EXPECT_EQ((*mid)->State, db::SortJobState::Paused);
    // How far the job got depends on when the pause landed, so the checks are worked out from this
    // value: 3 done would leave 6 - 3 = 3 in Archive.
    const std::int64_t doneAtPause = (*mid)->Done;
    EXPECT_LT(doneAtPause, 6);
    EXPECT_EQ(dovecot.messages("paula", "Archive").size(), static_cast<std::size_t>(6 - doneAtPause));

    newWorker(/*start=*/true);
    // The new process's first cycle leaves a paused job alone.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!w->cycleTimes().lastCycle && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    // Without this a timeout above would let the next check pass for the wrong reason: the job
    // unchanged because no cycle had run at all.
    ASSERT_TRUE(w->cycleTimes().lastCycle.has_value());
    EXPECT_EQ((*db_->GetSortJob(id))->Done, doneAtPause);
    EXPECT_TRUE(contains(get("/dashboard", &b).body, "Resume the sort"));

    EXPECT_EQ(postForm("/sort-existing/resume", Form().add("back", "dashboard"), &b).status, 303);
    db::SortJob done = waitFor(id, over);
    EXPECT_EQ(done.State, db::SortJobState::Done);
    EXPECT_EQ(done.Sorted, 6);
    EXPECT_EQ(dovecot.messages("paula", "Other").size(), 6u);
    EXPECT_EQ(records(id).size(), 6u);
    // The scripted model outlives the restart and its list covers both workers, so a message
    // classified before the pause and again after it would show up as a seventh request.
    EXPECT_EQ(chat.requests().size(), 6u) << "each message classified once";

    // A job still running when the process stops goes on by itself after the start.
    const std::uint64_t later = count(b, "Later", "");
    ASSERT_NE(later, 0u);
    EXPECT_EQ(start(b, later), 303);
    waitFor(id, [](const db::SortJob& j) { return j.Done >= 1; });
    // newWorker stops this same worker once more, so Stop has to bear being called twice.
    w->Stop();
    // Stopping must not turn the job into a paused one: a job left Running is what the next start
    // carries on by itself, whereas a paused one waits for its user.
    EXPECT_EQ((*db_->GetSortJob(id))->State, db::SortJobState::Running);
    newWorker(/*start=*/true);
    done = waitFor(id, over);
    EXPECT_EQ(done.State, db::SortJobState::Done);
    EXPECT_EQ(done.Sorted, 4);
    // The 6 from Archive and the 4 from Later.
    EXPECT_EQ(dovecot.messages("paula", "Other").size(), 10u);
    EXPECT_EQ(chat.requests().size(), 10u) << "each message classified once";
}

TEST_F(ExistingMailTest, ASecondJobAndAnotherUsersFormsAreRefused) {
    newWorker(/*start=*/false);
    logins({"ann", "bob"});
    Browser ann, bob;
    const std::uint64_t annID = mailbox("ann", 0, &ann);
    const std::uint64_t bobID = mailbox("bob", 0, &bob);
    dovecot.createFolder("ann", "Archive");
    dovecot.appendMany("ann", mails("slow", 2), "Archive");
    // The first answer takes long: the job is running while the rest is tried.
    chat.setRules(std::string(R"([{"match": "slow 1", "delay": 2, "content": "{\"folder\": \"Other\", \"score\": 70}"},)") +
                  kOther + "]");
    const std::uint64_t job = count(ann, "Archive", "");
    ASSERT_NE(job, 0u);

    // Another user cannot start it, even knowing its id.
    EXPECT_EQ(start(bob, job), 409);
    // The refusal must leave the job as it was, or Ann's own start just below would fail.
    EXPECT_EQ((*db_->GetSortJob(annID))->State, db::SortJobState::Counted);
    EXPECT_EQ(start(ann, job), 303);

    std::string page;
    // INBOX is not the folder being sorted, so the refusal is about the user having a job at all
    // and not about the folder.
    EXPECT_EQ(count(ann, "INBOX", "", &page), 0u);
    EXPECT_TRUE(contains(page, "under way already")) << page;
    // A category folder is no source.
    EXPECT_EQ(count(bob, "Other", "", &page), 0u);
    // Bob has no job, so here the folder is the only ground for refusing.
    EXPECT_TRUE(contains(page, "folders mail is sorted into")) << page;

    // Bob's pause is about his own (absent) job; a form without its token is refused.
    EXPECT_EQ(postForm("/sort-existing/pause", Form(), &bob).status, 409);
    // Ann's job is running and could be paused, so the 403 can only come from the absent token,
    // and the Running state checked below shows the request had no effect.
    autoToken_ = false;
    EXPECT_EQ(postForm("/sort-existing/pause", Form(), &ann).status, 403);
    autoToken_ = true;
    EXPECT_EQ((*db_->GetSortJob(annID))->State, db::SortJobState::Running);
    EXPECT_TRUE(contains(get("/sort-existing/status", &bob).body, R"("state":"none")"));
    // The read succeeds and finds nothing: neither Bob's refused count nor his refused start and
    // pause left a job behind.
    EXPECT_FALSE(db_->GetSortJob(bobID)->has_value());

    db::SortJob done = waitFor(annID, over);
    EXPECT_EQ(done.State, db::SortJobState::Done);
    EXPECT_EQ(done.Sorted, 2);
}

}  // namespace
}  // namespace quillet::test
