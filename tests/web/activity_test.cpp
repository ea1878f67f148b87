// The activity page, corrections, sender rules and applying test-mode
// results: through the router, against a private Dovecot, with the real
// worker and classifier in front of the scripted model.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "ai/ai.hpp"
#include "ai/classifier.hpp"
#include "fake_chat.hpp"
#include "fixtures/dovecot.hpp"
#include "web_fixture.hpp"
#include "worker/worker.hpp"

namespace quillet::test {
namespace {

using namespace std::chrono_literals;

// The match is byte for byte and case-sensitive, so a page is checked for its exact markup and
// entities. An empty part is found in any text, so a check with one would prove nothing.
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The scripted model: a subject tag "tag-<Label>-" gets that label, with a
// reason; "tag-garbage" gets prose, which fails the answer check.
std::string modelRules() {
    // The text built here is one JSON array. Each rule of the loop ends with a comma, so a rule
    // without one has to follow the loop: an array that ended at the loop's last comma would not
    // be valid JSON.
    std::string rules = "[";
    for (const char* label : {"Important", "eCommerce", "Notifications", "Finance", "Social", "Spam", "Other"}) {
        // The doubled braces are literal braces to fmt, and the backslashed quotes stay in the
        // text because the answer is JSON held in a JSON string. For Finance the match is
        // tag-Finance- and the content, once unescaped, is an object with folder Finance, score 90
        // and context "Looks like Finance.". That context is what a record later holds as its
        // AIResponse.
        rules += fmt::format(
            R"({{"match": "tag-{0}-", "content": "{{\"folder\": \"{0}\", \"score\": 90, \"context\": \"Looks like {0}.\"}}"}},)",
            label);
    }
    // The prose names a real folder on purpose: an answer that merely mentions Finance must still
    // count as a failure, since it is not the JSON object the other rules return.
    rules += R"({"match": "tag-garbage", "content": "I would say Finance."}])";
    return rules;
}

// Fixture for tests in which mail really moves. A test calls addMailbox, then deliver, then
// sortUntil, which runs a worker of its own and stops it, and only then posts forms as one of the
// browsers. Results are read from two sides: recordsOf asks the database what was written down,
// inFolder asks Dovecot where the message is.
class ActivityFlow : public WebFixture {
protected:
    // The set-up is in the constructor, where gtest's ASSERT macros cannot be used because they
    // return a value-less return from a function. A failure is thrown instead, and gtest reports
    // it as a failure of the test.
    ActivityFlow() {
        dovecot_.trustCa();
        // chat_ is a member with its own initializer, so it exists before this body runs and its
        // base URL can be handed on here.
        api_ = ai::NewDeepSeekAPI(
            {.apiKey = "test-key", .model = "deepseek-chat", .maxTokens = 100, .temperature = 0.1, .baseURL = chat_.baseURL()});
        // The template has to carry the subject: the tag in it is what the scripted rules match
        // on. The body written by deliver holds only a number, so it cannot match a rule by
        // accident.
        auto c = ai::NewClassifier(api_, dir_.write("prompt.txt", "Sender: {sender}\nSubject: {subject}\n{body}"));
        if (!c) throw std::runtime_error(c.error().message());
        classifier_ = std::move(*c);
        // The names go in by position, with Other before Spam, while the label list in modelRules
        // has Spam first. Swapping the last two here would file spam under Other. RulesPage uses
        // the same order and puts its renamed spam folder last.
        cfg_.Folders = {"Important", "eCommerce", "Notifications", "Finance", "Social", "Other", "Spam"};
        // Both batch sizes are above the six messages that the fullest mailbox of these tests
        // receives.
        cfg_.Worker.SteadyStateBatchSize = 10;
        cfg_.Worker.CatchUpBatchSize = 10;
    }

    // A Dovecot login and the settings row of the web user with that name.
    std::uint64_t addMailbox(const std::string& login, bool testMode = false, const std::string& pin = "") {
        // The password is derived from the login, and the same expression fills the settings row
        // below. The two must stay alike, or the worker's login is refused, which is what
        // AWrongPasswordShowsThePauseUntilTheNextTry brings about by changing the row alone.
        dovecot_.addUser(login, "pw-" + login);
        Browser b = signIn(login + "@example.test");
        // The map is also the list of users whose records totalRecords adds up. Someone who only
        // signs in, without addMailbox, is not counted by sortUntil.
        browsers_[login] = b;
        db::MailboxSettings s;
        s.UserID = user(login + "@example.test").ID;
        s.IMAPHost = "localhost";
        s.IMAPPort = dovecot_.imapsPort();
        s.IMAPTLS = true;
        s.IMAPUser = login;
        // Despite its name the field is given the plain password here, the same text Dovecot got
        // from addUser.
        s.IMAPPassEncrypted = "pw-" + login;
        s.AutoStart = true;
        s.TestMode = testMode;
        // An empty pin, the default, leaves the certificate to be checked against the trusted CA.
        // Only the test of pinned servers passes one.
        s.IMAPCertSHA256 = pin;
        // The method returns the user's ID, so an ASSERT macro cannot be used here; a row that
        // cannot be saved ends the test by an exception.
        if (auto st = db_->SaveMailboxSettings(s); !st) throw std::runtime_error(st.error().message());
        return s.UserID;
    }

    std::uint32_t deliver(const std::string& login, const std::string& from, const std::string& subject) {
        // The counter is shared by all mailboxes of a test, so each message from deliver has a
        // Message-ID of its own: the third one sent is m3, whoever gets it. The tests that want
        // equal or odd ids use deliverWithID, which leaves the counter alone.
        ++sent_;
        return dovecot_.append(login, fmt::format("From: {}\r\nTo: {}@example.test\r\nSubject: {}\r\n"
                                                  "Message-ID: <m{}@example.test>\r\n\r\nBody {}.\r\n",
                                                  from, login, subject, sent_, sent_));
    }

    // A message with the Message-ID field written as given.
    std::uint32_t deliverWithID(const std::string& login, const std::string& subject, const std::string& id,
                                const std::string& folder = "INBOX") {
        // The id is written without adding angle brackets, so a bare ">" reaches the server as it
        // is. With another folder than INBOX the message is put there directly, as if the user had
        // filed it.
        return dovecot_.append(login, fmt::format("From: odd@x.test\r\nTo: {}@example.test\r\nSubject: {}\r\n"
                                                  "Message-ID: {}\r\n\r\nBody.\r\n", login, subject, id),
                               folder);
    }

    db::ProcessedEmail recordWithSubject(const std::string& login, const std::string& subject) {
        // The records come newest first, so where a message has several, the latest is returned:
        // after a correction that is the correction's record and not the first filing.
        for (const auto& r : recordsOf(login)) {
            if (r.Subject == subject) return r;
        }
        // The failure is recorded without ending the test, as the method has to return something.
        // What follows then works on a default record, so later failures of the same test may only
        // be consequences of this one.
        ADD_FAILURE() << "no record of " << subject;
        return {};
    }

    // Runs worker cycles until the users have n records between them.
    void sortUntil(std::size_t n) {
        // Each call makes a new worker from the present cfg_ and classifier, so a setting changed
        // between two calls counts for the second. The number n is a total over all users since
        // the test began, with earlier filings and corrections included, not the number of new
        // messages.
        auto w = worker::NewWorker(*db_, cfg_, *classifier_);
        w->Start();
        auto deadline = std::chrono::steady_clock::now() + 20s;
        // The loop asks for another pass every 50 ms, because a pass may have begun before the
        // last message was delivered. It ends as soon as enough records exist, or after 20
        // seconds, so a worker that never gets there fails the test instead of hanging it.
        while (totalRecords() < n && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
            w->ProcessNow();
        }
        w->Stop();
        // The loop stops at n or more, but the check wants n exactly, so a message that is
        // recorded once too often fails here. The ASSERT returns from this helper only; the test
        // itself goes on after it.
        ASSERT_EQ(totalRecords(), n);
    }

    std::size_t totalRecords() {
        std::size_t n = 0;
        for (const auto& [login, b] : browsers_) {
            n += recordsOf(login).size();
        }
        return n;
    }

    // Every record, each message's attempts included, newest first.
    std::vector<db::ProcessedEmail> recordsOf(const std::string& login) {
        // An empty filter, offset 0 and a limit of 1000 ask for everything in one page, far more
        // than a test writes. The result is grouped by message, with a list of attempts for each,
        // which the loop below flattens.
        auto page = db_->getActivity(user(login + "@example.test").ID, {}, 1000, 0);
        EXPECT_TRUE(page.has_value());
        std::vector<db::ProcessedEmail> all;
        if (page) {
            for (const auto& attempts : page->attempts) all.insert(all.end(), attempts.begin(), attempts.end());
        }
        // Grouping by message loses the order over all records, so it is made again from the IDs.
        // Many tests rely on it: front() has to be the record written last, such as the correction
        // just made.
        std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.ID > b.ID; });
        return all;
    }

    // The count comes from Dovecot and not from the records, so it shows that a message was really
    // moved and not merely noted as moved. It includes messages the worker never saw.
    std::size_t inFolder(const std::string& login, const std::string& folder) {
        return dovecot_.messages(login, folder).size();
    }

    // The handler as start-up builds it, with the worker's callbacks.
    void useWorker(worker::Worker& w) {
        // Starting from an empty router keeps the routes of the fixture's earlier handler from
        // being registered beside the new ones. The worker is passed by reference; the tests keep
        // it alive for as long as they send requests through this handler.
        router_ = http::Router();
        auto h = web::NewHandler(*auth_, *db_, cfg_, w);
        ASSERT_TRUE(h);
        handler_ = std::move(*h);
        handler_->RegisterRoutes(router_);
        router_.use(web::authMiddleware(*auth_));
        router_.use(web::securityMiddleware(*auth_, cfg_));
    }

    Dovecot dovecot_;
    // Declared before the classifier and its API object, the scripted service is created before
    // them and destroyed after them, since members go in reverse order.
    FakeChat chat_{modelRules()};
    std::shared_ptr<ai::DeepSeekAPI> api_;
    std::unique_ptr<ai::Classifier> classifier_;
    std::map<std::string, Browser> browsers_;
    int sent_ = 0;
};

// Both users get mail from the same sender, which is what makes the test tell: whatever ann's
// correction teaches would show at bob's at once if rules were shared.
TEST_F(ActivityFlow, ACorrectionMovesTheMessageAndTeachesARuleForThatUserOnly) {
    addMailbox("ann");
    addMailbox("bob");
    deliver("ann", "Shop News <news@shop.test>", "tag-Spam-1");
    deliver("bob", "news@shop.test", "tag-Spam-2");
    sortUntil(2);
    ASSERT_EQ(inFolder("ann", "Spam"), 1u);
    auto annFirst = recordsOf("ann").front();
    EXPECT_EQ(annFirst.AIResponse, "Looks like Spam.");

    // Another user can neither move ann's message nor see that it exists.
    auto foreign = postForm("/activity/move",
                            Form().add("record_id", std::to_string(annFirst.ID)).add("folder", "Important"),
                            &browsers_["bob"]);
    EXPECT_EQ(foreign.status, 404);
    EXPECT_EQ(inFolder("ann", "Spam"), 1u);
    // Ann owns the record, so this refusal is about the folder alone, unlike the 404 that bob got
    // for a folder that is allowed.
    EXPECT_EQ(postForm("/activity/move", Form().add("record_id", std::to_string(annFirst.ID)).add("folder", "Trash"),
                       &browsers_["ann"]).status,
              400)
        << "only the seven folders and INBOX";

    // The form has no apply_to field. That is the choice that also makes a rule for the sender's
    // address, as the rules page shows below; the values message and domain have tests of their
    // own.
    auto moved = postForm("/activity/move",
                          Form().add("record_id", std::to_string(annFirst.ID)).add("folder", "Important"),
                          &browsers_["ann"]);
    ASSERT_EQ(moved.status, 303) << moved.body;
    EXPECT_EQ(inFolder("ann", "Spam"), 0u);
    EXPECT_EQ(inFolder("ann", "Important"), 1u);
    // A correction is a record of its own beside the first filing, and so it adds one to the total
    // that the next sortUntil waits for.
    auto correction = recordsOf("ann").front();
    EXPECT_EQ(correction.ClassifiedFolder, "Important");
    EXPECT_EQ(correction.CorrectedFrom, "Spam");
    EXPECT_TRUE(correction.Moved);
    auto page = get("/activity", &browsers_["ann"]).body;
    EXPECT_TRUE(contains(page, "corrected from Spam")) << page;
    auto rules = get("/rules", &browsers_["ann"]).body;
    EXPECT_TRUE(contains(rules, "news@shop.test")) << rules;
    EXPECT_FALSE(contains(get("/rules", &browsers_["bob"]).body, "news@shop.test"));

    // The next message from that sender (address in other case) is filed by
    // the rule without a model call; bob's still goes to the model.
    const auto callsBefore = chat_.requests().size();
    deliver("ann", "NEWS@Shop.Test", "tag-Spam-3");
    deliver("bob", "news@shop.test", "tag-Spam-4");
    // Five records: the two first filings, ann's correction and the two messages just delivered.
    sortUntil(5);
    EXPECT_EQ(chat_.requests().size(), callsBefore + 1) << "only bob's message reached the model";
    EXPECT_EQ(inFolder("ann", "Important"), 2u);
    EXPECT_EQ(inFolder("bob", "Spam"), 2u);
    auto byRule = recordsOf("ann").front();
    EXPECT_EQ(byRule.ClassifiedFolder, "Important");
    EXPECT_EQ(byRule.AIResponse, "rule");

    // A rule of ann's cannot be deleted by bob; ann can.
    auto annRules = db_->getSenderRules(user("ann@example.test").ID);
    ASSERT_TRUE(annRules.has_value());
    ASSERT_EQ(annRules->size(), 1u);
    const std::string ruleID = std::to_string(annRules->front().ID);
    // Bob tries first, while the rule still exists. After ann's deletion his 404 would say nothing
    // about whose rule it is.
    EXPECT_EQ(postForm("/rules/delete", Form().add("rule_id", ruleID), &browsers_["bob"]).status, 404);
    EXPECT_EQ(postForm("/rules/delete", Form().add("rule_id", ruleID), &browsers_["ann"]).status, 303);
    EXPECT_TRUE(db_->getSenderRules(user("ann@example.test").ID)->empty());
}

// The sender's display name as the message's From field gives it, decoded
// by the real fetch from Dovecot's envelope, kept with the record and shown
// beside the address as text; rules keep going by the address.
TEST_F(ActivityFlow, SendersDisplayNamesAreShownDecodedAndEscaped) {
    addMailbox("ann");
    // One From field as sent, what the record should keep of it as address and name, and the
    // markup that the page should make of the two.
    struct Case {
        std::string from, address, name, shown;  // shown: the sender's markup on the page
    };
    // The second name is a quoted string with a comma and escaped quotes. The third is two encoded
    // words in different character sets: the blank between them is dropped and the underscore
    // gives the space in José María. The fourth loses its bidi override and the blank before it.
    // The last one equals its address but for case, so the record keeps the name while the page
    // shows the address only.
    const std::vector<Case> cases = {
        {"Ada Lovelace <ada@example.test>", "ada@example.test", "Ada Lovelace",
         "<bdi class=\"activity-name\">Ada Lovelace</bdi> &lt;ada@example.test&gt;"},
        {"\"Lovelace, Ada \\\"The Countess\\\"\" <countess@example.test>", "countess@example.test",
         "Lovelace, Ada \"The Countess\"",
         "<bdi class=\"activity-name\">Lovelace, Ada &quot;The Countess&quot;</bdi> &lt;countess@example.test&gt;"},
        {"=?UTF-8?Q?Jos=C3=A9?= =?ISO-8859-1?Q?_Mar=EDa?= <jose@example.test>", "jose@example.test", "José María",
         "<bdi class=\"activity-name\">José María</bdi> &lt;jose@example.test&gt;"},
        {"\"<img src=x onerror=alert(1)> =?UTF-8?Q?=E2=80=AE?=\" <evil@example.test>", "evil@example.test",
         "<img src=x onerror=alert(1)>",
         "<bdi class=\"activity-name\">&lt;img src=x onerror=alert(1)&gt;</bdi> &lt;evil@example.test&gt;"},
        {"none@example.test", "none@example.test", "", "<span class=\"activity-from\">none@example.test</span>"},
        {"\"Same@Example.test\" <same@example.test>", "same@example.test", "Same@Example.test",
         "<span class=\"activity-from\">same@example.test</span>"},
    };
    // The index goes into the subject, so that recordWithSubject can find the record of case i
    // again whatever order the worker took the messages in.
    for (std::size_t i = 0; i < cases.size(); ++i) deliver("ann", cases[i].from, fmt::format("tag-Other-{}", i));
    sortUntil(cases.size());

    const std::string page = get("/activity", &browsers_["ann"]).body;
    // The two checks look at the whole page, so they hold for every place where a name may appear,
    // not only for the element compared in the loop.
    EXPECT_FALSE(contains(page, "<img")) << "a name is text, never markup";
    EXPECT_FALSE(contains(page, "\xE2\x80\xAE")) << "no bidi override reaches the page";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.from);
        const db::ProcessedEmail r = recordWithSubject("ann", fmt::format("tag-Other-{}", i));
        EXPECT_EQ(r.From, c.address);
        EXPECT_EQ(r.SenderName, c.name);
        EXPECT_TRUE(contains(page, c.shown)) << page;
    }
    // The search word is in lower case and appears in the address of none of these senders, so
    // message 0 can only be found by its name. Message 4 has no name and must stay out.
    const std::string found = get("/activity?q=lovelace", &browsers_["ann"]).body;
    EXPECT_TRUE(contains(found, "tag-Other-0")) << "the search finds a name";
    EXPECT_FALSE(contains(found, "tag-Other-4"));

    // A correction's rule names the address, not the name.
    auto moved = postForm("/activity/move",
                          Form().add("record_id", std::to_string(recordWithSubject("ann", "tag-Other-0").ID))
                              .add("folder", "Important"),
                          &browsers_["ann"]);
    ASSERT_EQ(moved.status, 303) << moved.body;
    auto rules = db_->getSenderRules(user("ann@example.test").ID);
    ASSERT_TRUE(rules.has_value());
    // The rule is read from the database instead of the page, to see the very text that later mail
    // is compared with.
    ASSERT_EQ(rules->size(), 1u);
    EXPECT_EQ(rules->front().Sender, "ada@example.test");
    EXPECT_EQ(recordsOf("ann").front().SenderName, "Ada Lovelace") << "the correction's record keeps the name";
}

// Renamed folders are what the page offers and what a correction uses: one
// configured after the worker last ran, existing but not subscribed, is
// subscribed by the correction, and the rule it teaches files there.
TEST_F(ActivityFlow, CorrectionsOfferAndUseTheConfiguredFolders) {
    // From here on the label Spam and the folder it stands for have different names. The model
    // still answers with the label, and the filing below shows it translated into the folder.
    cfg_.Folders.Spam = "Spam & Junk";
    addMailbox("ann");
    deliver("ann", "news@shop.test", "tag-Spam-1");
    sortUntil(1);
    ASSERT_EQ(inFolder("ann", "Spam & Junk"), 1u);
    auto filed = recordsOf("ann").front();
    EXPECT_EQ(filed.ClassifiedFolder, "Spam & Junk");

    // The change comes after the first worker has stopped, so no worker has yet run with this
    // folder configured when the correction is made.
    cfg_.Folders.Finance = "Финансы";
    dovecot_.createFolder("ann", "Финансы");  // by the user's own client
    auto before = dovecot_.subscribed("ann");
    // This is the condition the test stands on: were the folder subscribed already, the check
    // after the correction would pass without the correction having done anything.
    ASSERT_EQ(std::find(before.begin(), before.end(), "Финансы"), before.end());
    auto page = get("/activity", &browsers_["ann"]).body;
    EXPECT_TRUE(contains(page, "<option value=\"Финансы\">Финансы</option>")) << page;
    EXPECT_TRUE(contains(page, "<option value=\"Spam &amp; Junk\" selected>Spam &amp; Junk</option>")) << page;
    EXPECT_FALSE(contains(page, "<option value=\"Finance\"")) << "the label is no folder here";
    // A form has to name a configured folder. Finance is only a label now, and is refused like any
    // unknown folder.
    EXPECT_EQ(postForm("/activity/move", Form().add("record_id", std::to_string(filed.ID)).add("folder", "Finance"),
                       &browsers_["ann"]).status,
              400);

    auto moved = postForm("/activity/move", Form().add("record_id", std::to_string(filed.ID)).add("folder", "Финансы"),
                          &browsers_["ann"]);
    ASSERT_EQ(moved.status, 303) << moved.body;
    EXPECT_EQ(inFolder("ann", "Spam & Junk"), 0u);
    EXPECT_EQ(inFolder("ann", "Финансы"), 1u);
    auto subscribed = dovecot_.subscribed("ann");
    EXPECT_NE(std::find(subscribed.begin(), subscribed.end(), "Финансы"), subscribed.end());
    auto correction = recordsOf("ann").front();
    EXPECT_EQ(correction.ClassifiedFolder, "Финансы");
    EXPECT_EQ(correction.CorrectedFrom, "Spam & Junk");
    EXPECT_TRUE(contains(get("/rules", &browsers_["ann"]).body, "Финансы"));

    deliver("ann", "news@shop.test", "tag-Spam-2");
    // Three records: the first filing, the correction and the message just delivered. That message
    // has a spam tag, so landing in the finance folder shows the rule at work and not the model.
    sortUntil(3);
    EXPECT_EQ(inFolder("ann", "Финансы"), 2u);
    EXPECT_EQ(recordsOf("ann").front().ClassifiedFolder, "Финансы");
}

TEST_F(ActivityFlow, AWrongPasswordShowsThePauseUntilTheNextTry) {
    const std::uint64_t ann = addMailbox("ann");
    addMailbox("bob");
    // The row is read back and only its password changed, so host, port and user stay right and a
    // refused login is the one thing that can go wrong. The markup in the password would show on
    // the dashboard if any of it were repeated there.
    db::MailboxSettings wrong = *db_->GetMailboxSettings(ann);
    wrong.IMAPPassEncrypted = "not-<b>-the-password";
    ASSERT_TRUE(db_->SaveMailboxSettings(wrong));

    // sortUntil is of no use here, as it waits for records and stops its worker. The test needs a
    // worker that goes on running, whose pause the handler can ask for.
    auto w = worker::NewWorker(*db_, cfg_, *classifier_);
    // The handler as start-up builds it, with the worker's callbacks.
    router_ = http::Router();
    auto h = web::NewHandler(*auth_, *db_, cfg_, *w);
    ASSERT_TRUE(h);
    handler_ = std::move(*h);
    handler_->RegisterRoutes(router_);
    router_.use(web::authMiddleware(*auth_));
    router_.use(web::securityMiddleware(*auth_, cfg_));
    // Asked before the worker is started, so the notice further down must come from the refused
    // login and not from the settings themselves.
    EXPECT_FALSE(contains(get("/dashboard", &browsers_["ann"]).body, "pause-status")) << "no pause before a run";

    w->Start();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!w->lastPause(ann) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    // Checked before the page is fetched: without a pause the page would fail too, but with a far
    // less clear message.
    ASSERT_TRUE(w->lastPause(ann)) << "the refused login begins a pause";
    const std::string dash = get("/dashboard", &browsers_["ann"]).body;
    // The first pause after a refusal is worker.login_backoff_seconds (300).
    EXPECT_TRUE(contains(dash, "<p class=\"notice\" id=\"pause-status\" role=\"status\">The mail server refused the "
                               "password. Next try at "))
        << dash;
    // A moment has passed since the pause began, so slightly less than 300 seconds are left, and
    // the text still says 5 minutes because the rest is rounded. PauseText has a plainer case,
    // where 90 seconds become 2 minutes.
    EXPECT_TRUE(contains(dash, "(in 5 minutes), or at once when you save the settings.</p>")) << dash;
    EXPECT_TRUE(contains(dash, "Next try at <time datetime=\"")) << "the time in the sentence is marked up";
    EXPECT_FALSE(contains(dash, "<b>")) << "nothing of the typed password, and all text escaped";
    EXPECT_FALSE(contains(get("/dashboard", &browsers_["bob"]).body, "pause-status")) << "bob's mailbox works";
    // "Process now" during the pause says so, not "being sorted already".
    auto clicked = post("/process-now", "", "", &browsers_["ann"]);
    // The answer depends on the pause still running, so the click has to come before the worker is
    // stopped.
    EXPECT_EQ(clicked.headers.get("Location").value_or(""), "/dashboard?notice=paused");
    w->Stop();
}

TEST_F(ActivityFlow, NoMailboxSaysConnectAMailboxAndProcessNowSaysSo) {
    // Signed in without addMailbox, this user has no settings row at all, which is the state under
    // test; a mailbox that has merely filed nothing yet is covered by the next test.
    Browser b = signIn("newcomer@example.test");
    auto w = worker::NewWorker(*db_, cfg_, *classifier_);
    // The worker is never started. The handler only has to ask it, and for a user without a
    // mailbox the answer must not be that sorting is under way.
    useWorker(*w);
    const std::string dash = get("/dashboard", &b).body;
    EXPECT_TRUE(contains(dash, "id=\"health-none\"><a href=\"/settings\">Connect a mailbox</a>")) << dash;
    EXPECT_FALSE(contains(dash, "id=\"health-ok\"")) << "no green dot without a mailbox";
    auto clicked = post("/process-now", "", "", &b);
    EXPECT_EQ(clicked.status, 303);
    const std::string to = clicked.headers.get("Location").value_or("");
    EXPECT_EQ(to, "/dashboard?notice=no-mailbox");
    // The redirect is followed as given, so the notice named in the address and the sentence the
    // page makes of it are tested together.
    const std::string after = get(to, &b).body;
    EXPECT_TRUE(contains(after, "Connect a mailbox first")) << after;
    EXPECT_FALSE(contains(after, "being sorted already"));
}

TEST_F(ActivityFlow, FailedRowsShowTheirNextTryAndTryNowFilesThem) {
    // With an hour between tries, a failed message is not tried again by itself during the test.
    // With a short pause, the repeated passes of sortUntil could add further attempts and miss the
    // exact count of 2, and a later filing would not prove that the button did it.
    cfg_.Worker.RetryPauseSeconds = 3600;
    addMailbox("ann");
    // This rule has no match text and answers with status 503, so both messages fail at the
    // service itself and not at reading its answer.
    chat_.setRules(R"([{"status": 503, "body": "busy"}])");
    deliver("ann", "a@x.test", "tag-Finance-1");
    deliver("ann", "b@x.test", "tag-Finance-2");
    sortUntil(2);
    // The service works again before the button is pressed, so the retry can succeed; the failures
    // shown before that are read from the records.
    chat_.setRules(modelRules());
    auto w = worker::NewWorker(*db_, cfg_, *classifier_);
    // The worker is built but not started, so nothing but the click on the button sets it to work.
    useWorker(*w);

    const std::string page = get("/activity?state=failed", &browsers_["ann"]).body;
    EXPECT_TRUE(contains(page, "The model service could not be reached or failed")) << page;
    EXPECT_TRUE(contains(page, "Next try after <time datetime=\"")) << "an hour from the failure";
    const std::string dash = get("/dashboard", &browsers_["ann"]).body;
    EXPECT_FALSE(contains(dash, "Connect a mailbox")) << "the mailbox is connected: nothing filed yet is all";
    EXPECT_TRUE(contains(dash, "id=\"retry-failed\">Try the 2 failed messages now</button>")) << dash;
    EXPECT_TRUE(contains(dash, "The model service could not be reached or failed")) << "nothing was filed";

    auto clicked = post("/retry-failed", "", "", &browsers_["ann"]);
    EXPECT_EQ(clicked.headers.get("Location").value_or(""), "/dashboard?notice=retry-started") << clicked.body;
    // A batch's records are written after its moves: filed and recorded.
    auto offered = [&] { return contains(get("/dashboard", &browsers_["ann"]).body, "retry-failed\""); };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Both conditions are needed. The moves alone would end the wait while the records, and so the
    // button, still show the old state. The closing quote in the searched text keeps it to the
    // whole attribute value.
    while ((inFolder("ann", "Finance") < 2 || offered()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(inFolder("ann", "Finance"), 2u);
    EXPECT_FALSE(offered());
    w->Stop();
}

// The same instant is given to the pause and to pauseText, so the remaining times are exact and no
// rounding depends on how fast the test runs.
TEST(PauseText, SaysTheReasonAndWhenTheNextTryIs) {
    const auto now = std::chrono::system_clock::now();
    struct Case {
        web::MailboxPause pause;
        std::string starts, ends;
    };
    // The first value says whether the login was refused, and it alone brings the words about
    // saving the settings. The time left is told in its largest fitting unit: 30 seconds stay
    // seconds, 90 seconds become 2 minutes, 6 hours stay hours. The kind picks the reason, and
    // without one the flag decides between a refused login and an unreachable server.
    for (const Case& c : std::vector<Case>{
             {{true, now + 300s, "IMAP connect failed: failed to login: NO", ErrorKind::LoginRefused},
              "The mail server refused the password. Next try at ", "(in 5 minutes), or at once when you save the settings."},
             {{false, now + 2s, "IMAP connect failed: failed to connect: refused", ErrorKind::Unreachable},
              "The mail server could not be reached. Next try at ", "(in 2 seconds)."},
             {{false, now + 30s, "classification failed: api returned status 429", ErrorKind::ModelRateLimited},
              "The model service asked to slow down. Next try at ", "(in 30 seconds)."},
             // The text decides nothing: a refusal without its kind is told as one all the same.
             {{true, now + 300s, "IMAP connect failed: failed to login: NO"}, "The mail server refused the login. ",
              "(in 5 minutes), or at once when you save the settings."},
             {{true, now + 6h, "odd"}, "The mail server refused the login. Next try at ", "(in 6 hours), or at once when you save the settings."},
             {{false, now + 90s, ""}, "The mail server could not be reached.", "(in 2 minutes)."},
         }) {
        const std::string text = web::pauseText(c.pause, now).text();
        // Only the beginning and the end are compared, since the clock time between them depends
        // on the moment the test runs.
        EXPECT_TRUE(text.starts_with(c.starts)) << text;
        EXPECT_TRUE(text.ends_with(c.ends)) << text;
    }
    // A pause that ends exactly now counts as over, which is the edge of the range.
    EXPECT_TRUE(web::pauseText({true, now, "x"}, now).empty()) << "a pause that is over shows nothing";
}

TEST_F(ActivityFlow, ACorrectionToInboxKeepsTheSendersMailThere) {
    addMailbox("ann");
    deliver("ann", "alerts@bank.test", "tag-Finance-1");
    sortUntil(1);
    auto rec = recordsOf("ann").front();
    // INBOX is not among the configured folders, yet it is accepted as a target: it means that the
    // message should not be filed.
    ASSERT_EQ(postForm("/activity/move", Form().add("record_id", std::to_string(rec.ID)).add("folder", "INBOX"),
                       &browsers_["ann"]).status,
              303);
    EXPECT_EQ(inFolder("ann", "Finance"), 0u);
    EXPECT_EQ(inFolder("ann", "INBOX"), 1u);

    // Back in INBOX under a new UID, the corrected message is seen again
    // and kept there by the rule, like the sender's next message.
    deliver("ann", "alerts@bank.test", "tag-Finance-2");
    // Four records: the first filing, the correction, the corrected message seen again in INBOX,
    // and the sender's next message. Waiting for all four makes sure the worker had its chance to
    // move the corrected one away again.
    sortUntil(4);
    EXPECT_EQ(inFolder("ann", "INBOX"), 2u) << "the rule leaves it in INBOX";
    EXPECT_EQ(inFolder("ann", "Finance"), 0u);
    EXPECT_EQ(recordsOf("ann").front().AIResponse, "rule");
}

// "This message only" moves the one message and teaches nothing: the
// sender's next message goes to the model, and one put back into INBOX
// stays there when the worker sees it again under its new UID.
TEST_F(ActivityFlow, ACorrectionForThisMessageOnlyMakesNoRule) {
    const std::uint64_t ann = addMailbox("ann");
    deliver("ann", "news@shop.test", "tag-Spam-1");
    deliver("ann", "news@shop.test", "tag-Spam-2");
    sortUntil(2);
    ASSERT_EQ(inFolder("ann", "Spam"), 2u);
    // Both records are fetched by subject, because the order in which the worker recorded the two
    // is of no interest here.
    const auto first = recordWithSubject("ann", "tag-Spam-1");
    const auto second = recordWithSubject("ann", "tag-Spam-2");

    // An unknown apply_to is refused as a whole. Falling back to one of the known choices could
    // make a rule the user never asked for.
    EXPECT_EQ(postForm("/activity/move",
                       Form().add("record_id", std::to_string(first.ID)).add("folder", "Important").add("apply_to", "everyone"),
                       &browsers_["ann"]).status,
              400);
    EXPECT_EQ(inFolder("ann", "Spam"), 2u) << "nothing moves on an unknown choice";

    auto moved = postForm("/activity/move",
                          Form().add("record_id", std::to_string(first.ID)).add("folder", "Important").add("apply_to", "message"),
                          &browsers_["ann"]);
    ASSERT_EQ(moved.status, 303) << moved.body;
    const std::string to = moved.headers.get("Location").value_or("");
    // The redirect carries the folder and the kind of rule, from which the next page words its
    // notice. The kind is message here, so the notice says that no rule was made.
    EXPECT_EQ(to, "/activity?notice=moved&to=Important&rule=message");
    EXPECT_TRUE(contains(get(to, &browsers_["ann"]).body, "Moved to Important. Only this message: no rule was made."));
    ASSERT_EQ(postForm("/activity/move",
                       Form().add("record_id", std::to_string(second.ID)).add("folder", "INBOX").add("apply_to", "message"),
                       &browsers_["ann"]).status,
              303);
    EXPECT_EQ(inFolder("ann", "Important"), 1u);
    EXPECT_EQ(inFolder("ann", "INBOX"), 1u);
    // Checked before any more mail comes: with no rule stored, the next message can only go where
    // the model says.
    EXPECT_TRUE(db_->getSenderRules(ann)->empty());

    const auto callsBefore = chat_.requests().size();
    deliver("ann", "news@shop.test", "tag-Spam-3");
    sortUntil(6);  // two filings, two corrections, the one back in INBOX, the new one
    // The message put back into INBOX is in the same pass. A second request would mean that it was
    // classified again in spite of the user's choice.
    EXPECT_EQ(chat_.requests().size(), callsBefore + 1) << "only the new message reached the model";
    EXPECT_EQ(inFolder("ann", "Spam"), 1u) << "the model filed the new one";
    EXPECT_EQ(inFolder("ann", "INBOX"), 1u) << "the one put back stays";
    // Index 1 is the record before the last one: the message put back was seen again first, and
    // the new one, tag-Spam-3, is in front of it. The record repeats the correction, INBOX with
    // Spam as the old folder, and so shows why the message stayed.
    const auto kept = recordsOf("ann")[1];
    EXPECT_EQ(kept.Subject, "tag-Spam-2");
    EXPECT_EQ(kept.ClassifiedFolder, "INBOX");
    EXPECT_EQ(kept.CorrectedFrom, "Spam");
    EXPECT_TRUE(db_->getSenderRules(ann)->empty());
}

// A correction for the sender's domain files that domain's other senders
// and its subdomains' by the rule, and no domain that only ends the same
// way; the sender's own older rule gives way to it, and other users'
// mail from that domain still goes to the model.
TEST_F(ActivityFlow, ADomainCorrectionFilesTheDomainsOtherSendersAndNoLookalike) {
    const std::uint64_t ann = addMailbox("ann");
    addMailbox("bob");
    deliver("ann", "Bank <alerts@example.com>", "tag-Spam-1");
    deliver("bob", "alerts@example.com", "tag-Spam-2");
    sortUntil(2);
    // The rule is stored directly, after the first mail was filed, so the model decided on that
    // message while an address rule is in place for the domain correction to replace.
    ASSERT_TRUE(db_->saveSenderRule(ann, "alerts@example.com", "Finance"));
    const auto rec = recordsOf("ann").front();
    EXPECT_TRUE(contains(get("/activity", &browsers_["ann"]).body,
                         "<option value=\"domain\">Mail from anyone at example.com</option>"));

    auto moved = postForm("/activity/move",
                          Form().add("record_id", std::to_string(rec.ID)).add("folder", "Important").add("apply_to", "domain"),
                          &browsers_["ann"]);
    ASSERT_EQ(moved.status, 303) << moved.body;
    const std::string to = moved.headers.get("Location").value_or("");
    EXPECT_TRUE(contains(get(to, &browsers_["ann"]).body,
                         "Moved to Important. Mail from anyone at example.com now goes there too."))
        << to;
    auto rules = db_->getSenderRules(ann);
    ASSERT_TRUE(rules.has_value());
    ASSERT_EQ(rules->size(), 1u) << "the sender's own rule gave way";
    EXPECT_EQ(rules->front().Kind, db::RuleKind::Domain);
    EXPECT_EQ(rules->front().Sender, "example.com");
    EXPECT_EQ(rules->front().Folder, "Important");

    const auto callsBefore = chat_.requests().size();
    // The first three belong to the domain: another sender, a subdomain in mixed case, and the
    // sender whose own rule went. The next two end in the same letters, but with no dot before
    // example.com, so the rule must not take them. The last one is bob's, who has no rule.
    deliver("ann", "other@example.com", "tag-Spam-3");
    deliver("ann", "x@Mail.Example.COM", "tag-Spam-4");
    deliver("ann", "alerts@example.com", "tag-Spam-5");
    deliver("ann", "x@evil-example.com", "tag-Spam-6");
    deliver("ann", "x@notexample.com", "tag-Spam-7");
    deliver("bob", "other@example.com", "tag-Spam-8");
    // Nine records: two first filings, one correction and the six messages just delivered.
    sortUntil(9);
    EXPECT_EQ(chat_.requests().size(), callsBefore + 3) << "the two lookalikes and bob's";
    // The corrected message and the three that the domain rule filed. The two lookalikes are in
    // Spam, where the model put them.
    EXPECT_EQ(inFolder("ann", "Important"), 4u);
    EXPECT_EQ(inFolder("ann", "Spam"), 2u);
    EXPECT_EQ(inFolder("bob", "Spam"), 2u);
    EXPECT_EQ(recordWithSubject("ann", "tag-Spam-4").AIResponse, "rule");
    EXPECT_EQ(recordWithSubject("ann", "tag-Spam-6").ClassifiedFolder, "Spam");
}

TEST_F(ActivityFlow, ApplyingTestResultsMovesExactlyTheTestModeMessagesStillInInbox) {
    addMailbox("ann", /*testMode=*/true);
    deliver("ann", "a@shop.test", "tag-eCommerce-1");
    deliver("ann", "b@bank.test", "tag-Finance-2");
    deliver("ann", "c@x.test", "tag-garbage");  // fails: stays in INBOX, not a test result
    // A failure is recorded too, so there are three records, while all three messages are still in
    // INBOX: two because of test mode, one because its answer could not be used.
    sortUntil(3);
    ASSERT_EQ(inFolder("ann", "INBOX"), 3u);

    auto dash = get("/dashboard", &browsers_["ann"]).body;
    EXPECT_FALSE(contains(dash, "apply-test-results")) << "not offered while test mode is on";
    // The offer to move the results appears only with test mode off, so the toggle has to come
    // before the dashboard is read again and before they are applied.
    ASSERT_EQ(post("/toggle-test-mode", "", "", &browsers_["ann"]).status, 303);
    dash = get("/dashboard", &browsers_["ann"]).body;
    // Two and not three: the failed message has a record, but no folder to go to.
    EXPECT_TRUE(contains(dash, "Move the 2 messages classified in test mode")) << dash;

    auto applied = post("/apply-test-results", "", "", &browsers_["ann"]);
    ASSERT_EQ(applied.status, 303);
    EXPECT_EQ(applied.headers.get("Location").value_or(""), "/dashboard?notice=applied&count=2");
    EXPECT_EQ(inFolder("ann", "eCommerce"), 1u);
    EXPECT_EQ(inFolder("ann", "Finance"), 1u);
    EXPECT_EQ(inFolder("ann", "INBOX"), 1u) << "the failed one stays";
    dash = get("/dashboard?notice=applied&count=2", &browsers_["ann"]).body;
    EXPECT_TRUE(contains(dash, "2 messages moved to their folders.")) << dash;
    EXPECT_FALSE(contains(dash, "apply-test-results"));

    // Applying again finds nothing left to move.
    EXPECT_EQ(post("/apply-test-results", "", "", &browsers_["ann"]).headers.get("Location").value_or(""),
              "/dashboard?notice=applied&count=0");
}

// One of the test-mode messages is moved away by the user before the
// results are applied: it is no longer offered, the apply moves the one
// left, and the dashboard stops offering it.
TEST_F(ActivityFlow, ApplyingTestResultsCountsOnlyTheOnesStillInInbox) {
    addMailbox("ann", /*testMode=*/true);
    deliver("ann", "a@shop.test", "tag-eCommerce-1");
    deliver("ann", "b@bank.test", "tag-Finance-2");
    sortUntil(2);
    ASSERT_EQ(post("/toggle-test-mode", "", "", &browsers_["ann"]).status, 303);
    dovecot_.createFolder("ann", "Kept");
    // The message is moved on the server directly, past the service, so the database still holds
    // it as a test result in INBOX until the apply looks for it.
    dovecot_.moveBySubject("ann", "tag-Finance-2", "Kept");
    ASSERT_EQ(inFolder("ann", "INBOX"), 1u);

    // The dashboard is deliberately not fetched first, so it is the apply itself that has to
    // notice the missing message and leave it out of the count.
    auto applied = post("/apply-test-results", "", "", &browsers_["ann"]);
    EXPECT_EQ(applied.headers.get("Location").value_or(""), "/dashboard?notice=applied&count=1");
    EXPECT_EQ(inFolder("ann", "eCommerce"), 1u);
    EXPECT_EQ(inFolder("ann", "Kept"), 1u) << "the user's choice stands";
    auto dash = get("/dashboard", &browsers_["ann"]).body;
    EXPECT_FALSE(contains(dash, "classified in test mode")) << dash;
    auto counts = db_->getMessageCounts(user("ann@example.test").ID);
    ASSERT_TRUE(counts.has_value());
    // Neither message is left as a test result: the one moved by the apply counts as moved, the
    // one that could not be found in INBOX counts as gone. Without that second state the dashboard
    // would offer it for ever.
    EXPECT_EQ(counts->testMode, 0);
    EXPECT_EQ(counts->gone, 1);
    EXPECT_EQ(counts->moved, 1);
}

// The server's substring search names every message for the id ">": the
// correction and applying test results still move that one message only.
TEST_F(ActivityFlow, AnIDThatMatchesEveryMessageMovesOnlyItsOwn) {
    addMailbox("ann");
    addMailbox("bob", /*testMode=*/true);
    deliver("ann", "a@x.test", "tag-Finance-1");
    deliver("ann", "b@x.test", "tag-Finance-2");
    deliverWithID("ann", "tag-Finance-3", ">");
    deliver("bob", "a@shop.test", "tag-eCommerce-1");
    deliverWithID("bob", "tag-Finance-2", ">");
    deliver("bob", "c@x.test", "tag-garbage");  // fails: stays in INBOX
    // Six records for the two users: three filings of ann's, and two test results and one failure
    // of bob's.
    sortUntil(6);
    ASSERT_EQ(inFolder("ann", "Finance"), 3u);

    const auto odd = recordWithSubject("ann", "tag-Finance-3");
    // The id must have come through as the bare character, or the correction below would be an
    // ordinary one and prove nothing.
    ASSERT_EQ(odd.MessageID, ">");
    auto moved = postForm("/activity/move", Form().add("record_id", std::to_string(odd.ID)).add("folder", "Important"),
                          &browsers_["ann"]);
    ASSERT_EQ(moved.status, 303) << moved.body;
    EXPECT_EQ(inFolder("ann", "Important"), 1u);
    // The other two messages are the point here: a move that trusted the server's search would
    // have taken them along.
    EXPECT_EQ(inFolder("ann", "Finance"), 2u);

    ASSERT_EQ(post("/toggle-test-mode", "", "", &browsers_["bob"]).status, 303);
    auto applied = post("/apply-test-results", "", "", &browsers_["bob"]);
    EXPECT_EQ(applied.headers.get("Location").value_or(""), "/dashboard?notice=applied&count=2");
    EXPECT_EQ(inFolder("bob", "Finance"), 1u);
    EXPECT_EQ(inFolder("bob", "eCommerce"), 1u);
    EXPECT_EQ(inFolder("bob", "INBOX"), 1u) << "the failed one stays";
}

// A second message with the same Message-ID (a copy the user filed, a
// sender reusing ids): which one was meant cannot be told, so none moves.
TEST_F(ActivityFlow, AnIDTwoMessagesShareMovesNothingAndSaysWhy) {
    addMailbox("ann");
    addMailbox("bob", /*testMode=*/true);
    deliverWithID("ann", "tag-Finance-1", "<twin@x.test>");
    deliverWithID("bob", "tag-eCommerce-1", "<pair@x.test>");
    // The originals are sorted before the copies are delivered, so the copies have no records and
    // the total stays at two. No worker runs after this, so they also stay where they were put.
    sortUntil(2);
    // Ann's copy goes to Finance, where her original was filed, and bob's to INBOX, where test
    // mode left his. Each pair is thus in the folder that is searched for the message.
    deliverWithID("ann", "a copy", "<twin@x.test>", "Finance");
    deliverWithID("bob", "a copy", "<pair@x.test>");

    const auto rec = recordsOf("ann").front();
    auto refused = postForm("/activity/move", Form().add("record_id", std::to_string(rec.ID)).add("folder", "Important"),
                            &browsers_["ann"]);
    // The conflict is reported as 409, apart from the 400 for a folder that is not allowed and the
    // 404 for a record that is not the user's.
    EXPECT_EQ(refused.status, 409);
    EXPECT_TRUE(contains(refused.body, "More than one message in Finance has this message's Message-ID, so none was "
                                       "moved"))
        << refused.body;
    EXPECT_EQ(inFolder("ann", "Finance"), 2u);
    EXPECT_EQ(inFolder("ann", "Important"), 0u);
    EXPECT_EQ(recordsOf("ann").size(), 1u) << "no correction recorded";

    ASSERT_EQ(post("/toggle-test-mode", "", "", &browsers_["bob"]).status, 303);
    auto applied = post("/apply-test-results", "", "", &browsers_["bob"]);
    const std::string to = applied.headers.get("Location").value_or("");
    // The apply does not fail as a whole: it reports 0 moved and 1 ambiguous, and the page makes a
    // sentence of each.
    EXPECT_EQ(to, "/dashboard?notice=applied&count=0&ambiguous=1");
    EXPECT_EQ(inFolder("bob", "INBOX"), 2u);
    auto dash = get(to, &browsers_["bob"]).body;
    EXPECT_TRUE(contains(dash, "0 messages moved to their folders. 1 left in INBOX: more than one message there has "
                               "the same Message-ID."))
        << dash;
}

// A mailbox whose server is trusted by its pin alone: corrections and
// applying test results connect as the worker does.
TEST_F(ActivityFlow, CorrectionsAndAppliedResultsConnectWithThePin) {
    std::string out;
    // The path ends in ca.pem, which is six characters; cutting them off and adding cert.pem gives
    // the server's certificate in the same folder.
    const std::string leafFile = dovecot_.caFile().substr(0, dovecot_.caFile().size() - 6) + "cert.pem";
    ASSERT_EQ(run({"openssl", "x509", "-in", leafFile, "-noout", "-fingerprint", "-sha256"}, &out), 0);
    // openssl prints a label, an equals sign and the fingerprint. SHA-256 has 32 bytes, each
    // printed as two hex digits with colons between them: 64 digits and 31 colons make 95
    // characters.
    const std::string pin = web::normalizeFingerprint(out.substr(out.find('=') + 1, 95));
    ASSERT_TRUE(web::validFingerprint(pin)) << pin;
    // No CA the service trusts signed the server's certificate.
    TempDir otherCa;
    ASSERT_EQ(run({"bash", QUILLET_FIXTURES_DIR "/make_test_ca.sh", otherCa.file("ca"), "localhost"}), 0);
    ::setenv("SSL_CERT_FILE", otherCa.file("ca/ca.pem").c_str(), 1);
    // The variable is set for the whole process, so it is put back on every way out, a failed
    // ASSERT included. Being declared after otherCa, this object is destroyed first, so the
    // variable no longer points into the folder when that is removed.
    struct Restore {
        Dovecot& d;
        ~Restore() { d.trustCa(); }
    } restore{dovecot_};

    addMailbox("ann", false, pin);
    addMailbox("bob", /*testMode=*/true, pin);
    deliver("ann", "a@x.test", "tag-Spam-1");
    deliver("bob", "b@x.test", "tag-Finance-1");
    // The worker connects with the pin here. The correction and the apply below make connections
    // of their own, and they have to take the pin from the settings as well.
    sortUntil(2);
    auto moved = postForm("/activity/move",
                          Form().add("record_id", std::to_string(recordsOf("ann").front().ID)).add("folder", "Important"),
                          &browsers_["ann"]);
    EXPECT_EQ(moved.status, 303) << moved.body;
    EXPECT_EQ(inFolder("ann", "Important"), 1u);

    ASSERT_EQ(post("/toggle-test-mode", "", "", &browsers_["bob"]).status, 303);
    auto applied = post("/apply-test-results", "", "", &browsers_["bob"]);
    EXPECT_EQ(applied.headers.get("Location").value_or(""), "/dashboard?notice=applied&count=1") << applied.body;
    EXPECT_EQ(inFolder("bob", "Finance"), 1u);
}

// Fixture for the pages alone: records are written straight into the database, with no worker,
// model or mail server, so a test can set up states exactly and cheaply.
class ActivityPage : public WebFixture {
protected:
    // An error without a kind is stored as Unknown, which the pages show by its own text. Unless a
    // test copies the returned record, each call stands for a new message.
    db::ProcessedEmail record(std::uint64_t userID, std::string from, std::string subject, std::string folder,
                              bool moved, bool testMode = false, std::string error = "",
                              ErrorKind kind = ErrorKind::Unknown) {
        db::ProcessedEmail e;
        e.UserID = userID;
        // The counter is raised here and read again on the next line, so id and UID carry the same
        // number: the first record is r1 with UID 1. The order of the two lines matters.
        e.MessageID = fmt::format("<r{}@x.test>", ++n_);
        e.UID = static_cast<std::uint32_t>(n_);
        e.From = std::move(from);
        e.Subject = std::move(subject);
        e.ClassifiedFolder = std::move(folder);
        e.ConfidenceScore = moved ? 80 : 0;
        e.Moved = moved;
        e.TestMode = testMode;
        e.Error = std::move(error);
        // A record without error has no kind, whatever the caller passed, so a success can never
        // look like a failure of some kind.
        e.Kind = e.Error.empty() ? ErrorKind::None : kind;
        if (auto st = db_->CreateProcessedEmail(e); !st) throw std::runtime_error(st.error().message());
        return e;
    }
    int n_ = 0;
};

TEST_F(ActivityPage, EscapesFiltersAndPages) {
    Browser b = signIn("ann@example.com");
    Browser other = signIn("eve@example.com");
    const auto ann = user("ann@example.com").ID;
    record(ann, "\"<b>x</b>\"@evil.test", "<script>alert(1)</script> & co", "Spam", true);
    record(ann, "bank@bank.test", "100% off", "Finance", true);
    record(ann, "shop@shop.test", "Order 1", "eCommerce", false, true);
    record(ann, "down@x.test", "Timed out", "INBOX", false, false,
           "classification failed: model service error: api returned status 401: bad key", ErrorKind::ModelKeyRefused);
    // Of no kind (as every row stored before kinds were kept): its own text.
    record(ann, "odd@x.test", "Odd one", "Spam", false, false, "move failed: [TRYCREATE] no such <folder>");
    // This row belongs to the other user and is there to be missing from ann's page. It is then
    // looked for on eve's own page, so that its absence cannot come from a row that was never
    // stored.
    record(user("eve@example.com").ID, "secret@eve.test", "Eve own", "Social", true);

    auto page = get("/activity", &b);
    ASSERT_EQ(page.status, 200);
    EXPECT_FALSE(contains(page.body, "<script>alert")) << "markup in a subject is shown as text";
    EXPECT_TRUE(contains(page.body, "&lt;script&gt;alert(1)&lt;/script&gt; &amp; co"));
    EXPECT_FALSE(contains(page.body, "<b>x</b>"));
    EXPECT_TRUE(contains(page.body, "&lt;b&gt;x&lt;/b&gt;"));
    
    EXPECT_FALSE(contains(page.body, "Eve own"));
    EXPECT_TRUE(contains(page.body, "The model service refused the API key"));
    EXPECT_TRUE(contains(page.body, "move failed: [TRYCREATE] no such &lt;folder&gt;")) << "an unknown kind shows its text";
    EXPECT_FALSE(contains(page.body, "model service error")) << "a known kind shows its words only";
    EXPECT_TRUE(contains(page.body, " UTC")) << "times carry their zone";
    EXPECT_TRUE(contains(get("/activity", &other).body, "Eve own"));

    struct Row {
        std::string query;
        std::vector<std::string> shown, hidden;
    };
    // Each query has rows that must be there and rows that must not, as a filter that did nothing
    // would pass the first half alone. The last query holds a quote and SQL words: taken as text
    // to search for, it finds no row, while as part of the statement it would bring all of them.
    const std::vector<Row> rows = {
        {"?state=failed", {"Timed out"}, {"Order 1", "100% off"}},
        {"?state=test", {"Order 1"}, {"Timed out", "100% off"}},
        {"?state=moved", {"100% off", "&amp; co"}, {"Order 1", "Timed out"}},
        {"?folder=Finance", {"100% off"}, {"Order 1", "&amp; co"}},
        // A % is a character to find, not a wildcard; the search ignores case.
        {"?q=%25", {"100% off"}, {"Order 1", "Timed out"}},
        {"?q=ORDER", {"Order 1"}, {"100% off"}},
        {"?q=bank.test", {"100% off"}, {"Order 1"}},
        {"?q=%27%20OR%201%3D1%20--", {}, {"Order 1", "100% off", "Timed out"}},
    };
    for (const Row& row : rows) {
        auto res = get("/activity" + row.query, &b);
        ASSERT_EQ(res.status, 200) << row.query;
        for (const auto& s : row.shown) EXPECT_TRUE(contains(res.body, s)) << row.query << " shows " << s;
        for (const auto& s : row.hidden) EXPECT_FALSE(contains(res.body, s)) << row.query << " hides " << s;
    }
}

// The process's zone for one test: TZ as given (POSIX rules, no zone
// files needed), the one before restored at the end.
class ServerZone {
public:
    explicit ServerZone(const char* tz) {
        // The old value is copied into a string before setenv, because the text getenv points to
        // may change or vanish once the variable is set.
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
        // The C library takes up a changed TZ for certain only when tzset is called, so both the
        // change and its undoing are followed by it.
        tzset();
    }
    ~ServerZone() {
        // A variable that was not set is removed again instead of being set to an empty text,
        // which the C library takes as a setting of its own.
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::optional<std::string> old_;
};

TEST(TimeElement, CarriesTheOffsetOfItsOwnInstant) {
    // POSIX counts hours west of Greenwich as positive, so +5 means UTC-5. Summer time runs from
    // the second Sunday of March to the first Sunday of November, so one of the two instants falls
    // on each side.
    ServerZone zone("QST+5QDT,M3.2.0,M11.1.0");  // UTC-5, UTC-4 in summer
    const std::int64_t january = 1767268800;     // 2026-01-01 12:00 UTC
    const std::int64_t july = 1782907200;        // 2026-07-01 12:00 UTC
    struct Case {
        Time t;
        std::string iso, text;
    };
    // fromUnix takes the zone set above, while the three-part form brings its own offset in
    // seconds: 19800 is 5 hours 30 minutes. 999999999 nanoseconds do not round the time up to the
    // next second. 1172 seconds are 19 minutes and 32 seconds, which an ISO offset of hours and
    // minutes cannot hold, so the ISO form goes back to UTC while the text shows 12:19.
    for (const Case& c : std::vector<Case>{
             {Time::fromUnix(january), "2026-01-01T07:00:00-05:00", "2026-01-01 07:00 UTC-05:00"},
             {Time::fromUnix(july, 999999999), "2026-07-01T08:00:00-04:00", "2026-07-01 08:00 UTC-04:00"},
             {Time(january, 0, 0), "2026-01-01T12:00:00+00:00", "2026-01-01 12:00 UTC"},
             {Time(january, 0, 19800), "2026-01-01T17:30:00+05:30", "2026-01-01 17:30 UTC+05:30"},
             // An offset of seconds (an old local mean time) has no ISO form: UTC.
             {Time(january, 0, 1172), "2026-01-01T12:00:00+00:00", "2026-01-01 12:19 UTC+00:19"},
             {Time(), "0001-01-01T00:00:00+00:00", "0001-01-01 00:00 UTC"},
         }) {
        EXPECT_EQ(web::isoTime(c.t), c.iso);
        EXPECT_EQ(web::timeText(c.t), c.text);
    }
}

// Every time of the activity and rules pages is a <time> element whose
// datetime holds the instant with the server's offset, and whose text
// names that offset for a browser without script.
TEST_F(ActivityPage, TimesAreTimeElementsInTheServersZone) {
    // The sign is the POSIX one again: -5:30 means UTC+5:30. There is no summer time in the rule,
    // so the expected offset is the same whatever day the test runs.
    ServerZone zone("QLT-5:30");
    Browser b = signIn("ann@example.com");
    const auto ann = user("ann@example.com").ID;
    const db::ProcessedEmail e = record(ann, "a@x.test", "Hello", "Other", true);
    ASSERT_TRUE(db_->saveSenderRule(ann, "a@x.test", "Other"));
    // The first group is the datetime without its offset, the second the visible date and minute.
    // The offset is fixed text in both places, so an element in another zone does not match.
    const std::regex element(R"re(<time datetime="([-0-9T:]+)\+05:30">([-0-9]+ [0-9]+:[0-9]+) UTC\+05:30</time>)re");
    for (const char* path : {"/activity", "/rules"}) {
        const std::string page = get(path, &b).body;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(page, m, element)) << path << page;
        // Sixteen characters reach up to the minute, as in 2026-07-01T08:00. The visible text has
        // a blank at index 10 where ISO has a T, so that one character is replaced before
        // comparing.
        EXPECT_EQ(m[1].str().substr(0, 16), m[2].str().replace(10, 1, "T")) << "the text is the datetime's minute";
        auto at = parseDbTime(m[1].str() + "+05:30");
        ASSERT_TRUE(at.has_value()) << m[1];
        // Five seconds are allowed because the time on the rules page is that of the rule, which
        // was saved a little after the record.
        EXPECT_LE(std::abs(at->unixSeconds() - e.ProcessedAt.unixSeconds()), 5) << path;
        std::ptrdiff_t times = 0;
        for (auto at = page.find("<time "); at != std::string::npos; at = page.find("<time ", at + 1)) ++times;
        // All time elements of the page are counted and compared with those that match the
        // pattern. One match would not be enough, as another element could lack its offset.
        EXPECT_EQ(times, std::distance(std::sregex_iterator(page.begin(), page.end(), element), std::sregex_iterator()))
            << path << ": every time element so";
        EXPECT_TRUE(contains(page, "<script src=\"/static/times.js?v=")) << path;
    }
}

TEST(StatusAnswer, IsTheJsonThePageScriptReads) {
    // The answer is compared as a whole, so names, order, the empty error and the final newline
    // all count. In the second case the angle brackets come out as unicode escapes, so an error
    // text can bring no markup into a page.
    EXPECT_EQ(web::statusAnswer({true, 12, 3}, ""), "{\"running\":true,\"waiting\":12,\"sorted\":3,\"last_error\":\"\"}\n");
    EXPECT_EQ(web::statusAnswer({false, 0, 0}, "The <b> \"x\""),
              "{\"running\":false,\"waiting\":0,\"sorted\":0,\"last_error\":\"The \\u003cb\\u003e \\\"x\\\"\"}\n");
}

TEST_F(ActivityPage, FiftyAPageNewestFirst) {
    Browser b = signIn("ann@example.com");
    const auto ann = user("ann@example.com").ID;
    // The two-digit numbers keep one subject from being part of another: without the zero, a
    // search for subject-1 would also find subject-10. With 60 records the first page holds 60
    // down to 11 and the second 10 down to 1.
    for (int i = 1; i <= 60; ++i) record(ann, "a@x.test", fmt::format("subject-{:02}", i), "Other", true);
    auto first = get("/activity", &b).body;
    EXPECT_TRUE(contains(first, "subject-60"));
    EXPECT_TRUE(contains(first, "subject-11"));
    EXPECT_FALSE(contains(first, "subject-10"));
    EXPECT_LT(first.find("subject-60"), first.find("subject-59"));
    EXPECT_TRUE(contains(first, "href=\"/activity?page=2\""));
    auto second = get("/activity?page=2", &b).body;
    EXPECT_TRUE(contains(second, "subject-10"));
    EXPECT_TRUE(contains(second, "subject-01"));
    EXPECT_FALSE(contains(second, "subject-11"));
    // Past the end: the last page; nothing can make the offset overflow.
    for (const char* page : {"3", "9223372036854775807", "184467440737095516", "99999999999999999999"}) {
        auto res = get(std::string("/activity?page=") + page, &b);
        EXPECT_EQ(res.status, 200) << page;
        bool last = std::string_view(page) != "99999999999999999999";  // no number: the first page
        EXPECT_EQ(contains(res.body, "subject-01"), last) << page;
        EXPECT_TRUE(contains(res.body, last ? "Page 2 of 2" : "Page 1 of 2")) << page;
    }
    // Zero, a negative number and a word all lead to the first page, so a mistyped address still
    // shows something useful.
    for (const char* page : {"0", "-9223372036854775808", "x"}) {
        auto res = get(std::string("/activity?page=") + page, &b);
        EXPECT_TRUE(contains(res.body, "subject-60")) << page;
        EXPECT_TRUE(contains(res.body, "Page 1 of 2")) << page;
    }
    EXPECT_EQ(get("/activity", nullptr).status, 303) << "signed in only";
}

TEST_F(ActivityPage, DashboardCountsEachMessageOnceAndShowsTheLastError) {
    Browser b = signIn("ann@example.com");
    const auto ann = user("ann@example.com").ID;
    db::MailboxSettings box;
    box.UserID = ann;
    box.IMAPHost = "imap.example.com";
    box.IMAPPort = 993;
    box.IMAPUser = "ann";
    box.IMAPPassEncrypted = "pw";
    ASSERT_TRUE(db_->SaveMailboxSettings(box).has_value());
    // Failed twice with a wrong API key, then filed once the key was fixed.
    auto first = record(ann, "a@x.test", "retried", "INBOX", false, false, "classification failed: x");
    for (int i = 0; i < 2; ++i) {
        db::ProcessedEmail again = first;
        if (i == 1) {
            again.ClassifiedFolder = "Finance";
            again.Moved = true;
            again.Error.clear();
        }
        ASSERT_TRUE(db_->CreateProcessedEmail(again).has_value());
    }
    record(ann, "b@x.test", "still failing", "INBOX", false, false, "classification failed: x");
    record(ann, "c@x.test", "test", "Spam", false, true);
    // The last run sorted one message and still ended with a refused login. The card has to go by
    // the error, so the page below must not call the mailbox healthy.
    ASSERT_TRUE(db_->recordRun(ann, 1, "IMAP connect failed: failed to login: [AUTHENTICATIONFAILED] no",
                               ErrorKind::LoginRefused)
                    .has_value());

    auto counts = db_->getMessageCounts(ann);
    ASSERT_TRUE(counts.has_value());
    // Five rows, three messages: the one filed at last counts as moved and no longer as failed, in
    // spite of its two earlier failures.
    EXPECT_EQ(counts->moved, 1);
    EXPECT_EQ(counts->failed, 1);
    EXPECT_EQ(counts->testMode, 1);
    ASSERT_EQ(counts->movedByFolder.size(), 1u);
    EXPECT_EQ(counts->movedByFolder[0].Folder, "Finance");

    auto dash = get("/dashboard", &b).body;
    EXPECT_TRUE(contains(dash, "id=\"total-processed\">1<")) << dash;
    EXPECT_FALSE(contains(dash, "data-folder=\"INBOX\"")) << "a failure is no INBOX bar";
    EXPECT_TRUE(contains(dash, "The mail server refused the password: enter it again in Settings"));
    EXPECT_FALSE(contains(dash, "id=\"health-ok\"")) << "a refused login is no working mailbox, whatever was filed";
    EXPECT_TRUE(contains(dash, "1 message could not be sorted yet and waits for another try"));
    EXPECT_TRUE(contains(dash, "Try the 1 failed message now"));

    // The kinds as the card tells them, from the last run.
    struct Row {
        std::int64_t sorted;
        ErrorKind kind;
        std::string error, shown;
        bool working;
    };
    // Filed mail alone does not make a mailbox healthy: 3 sorted with a refused key is not
    // working, while 36 sorted with some unreadable answers is. The difference is whether the
    // cause stops all further mail or only single messages.
    const Row rows[] = {
        {0, ErrorKind::ModelKeyRefused, "classification failed: x",
         "The model service refused the API key: set ai.api_key and restart", false},
        {3, ErrorKind::ModelKeyRefused, "classification failed: x", "The model service refused the API key", false},
        {0, ErrorKind::Unreachable, "IMAP connect failed: x", "Nothing answers at imap.example.com port 993", false},
        // Mail was filed: working, with the failures beside it.
        {36, ErrorKind::ModelAnswerUnusable, "classification failed: x",
         "Some messages failed: The model gave an answer that could not be read", true},
        // A row from before kinds were kept: its own text.
        {0, ErrorKind::Unknown, "IMAP connect failed: something odd", "IMAP connect failed: something odd", false},
    };
    for (const Row& r : rows) {
        // Each run takes the place of the one before, so every row is tested on its own and the
        // refused login from above no longer shows.
        ASSERT_TRUE(db_->recordRun(ann, r.sorted, r.error, r.kind).has_value());
        dash = get("/dashboard", &b).body;
        EXPECT_TRUE(contains(dash, r.shown)) << r.shown << "\n" << dash;
        EXPECT_EQ(contains(dash, "id=\"health-ok\""), r.working) << r.shown;
    }
    EXPECT_TRUE(contains(dash, "id=\"api-key-warning\"")) << "no api key and no base url";

    // A run without error clears it.
    ASSERT_TRUE(db_->recordRun(ann, 0, "").has_value());
    dash = get("/dashboard", &b).body;
    EXPECT_FALSE(contains(dash, "refused the password"));
    EXPECT_TRUE(contains(dash, "id=\"health-ok\""));
}

// Fixture for the rules page. Its rules are looked up through ruleFor, which asks as for an
// incoming message, by the sender's address, so a domain rule is found through any address in that
// domain.
class RulesPage : public WebFixture {
protected:
    RulesPage() {
        // The spam folder is renamed so that the label Spam is no valid target, and its ampersand
        // shows whether folder names are escaped on the page.
        cfg_.Folders = {"Important", "eCommerce", "Notifications", "Finance", "Social", "Other", "Spam & Junk"};
    }

    std::optional<db::SenderRule> ruleFor(std::uint64_t userID, const std::string& from) {
        // There are two layers: the outer one says whether the query worked, the inner one whether
        // a rule was found. A failed query is reported and then looks like no rule, so read the
        // first failure of a test before the later ones.
        auto found = db_->findSenderRule(userID, from);
        EXPECT_TRUE(found.has_value());
        return found ? *found : std::nullopt;
    }
};

// Rules written, changed, deleted and restored on the page, each by its own
// user only; every form carries the form token.
TEST_F(RulesPage, AreAddedChangedDeletedAndRestoredByTheirUserOnly) {
    Browser ann = signIn("ann@example.com");
    Browser eve = signIn("eve@example.com");
    const auto annID = user("ann@example.com").ID;

    // A whole From field may be typed in: the display name is dropped and the address put into
    // lower case. The next form gives a domain, with blanks and capitals, and that becomes a rule
    // for everyone there.
    auto added = postForm("/rules", Form().add("match", "Shop <News@Shop.example>").add("folder", "Spam & Junk"), &ann);
    ASSERT_EQ(added.status, 303) << added.body;
    EXPECT_EQ(added.headers.get("Location").value_or(""), "/rules?notice=added");
    ASSERT_EQ(postForm("/rules", Form().add("match", " @Bank.Example ").add("folder", "Finance"), &ann).status, 303);
    auto page = get("/rules?notice=added", &ann).body;
    EXPECT_TRUE(contains(page, "Rule saved.")) << page;
    EXPECT_TRUE(contains(page, "<td class=\"rule-sender\">news@shop.example</td>")) << page;
    EXPECT_TRUE(contains(page, "<td class=\"rule-sender\">anyone at bank.example</td>")) << page;
    EXPECT_TRUE(contains(page, "<option value=\"Spam &amp; Junk\" selected>Spam &amp; Junk</option>")) << page;
    EXPECT_FALSE(contains(get("/rules", &eve).body, "bank.example"));
    // The rule was written for bank.example and has to cover its subdomains too, as the rule from
    // a domain correction does.
    ASSERT_TRUE(ruleFor(annID, "a@mail.bank.example"));

    // What is not a rule is refused on the page, with the typed text kept.
    struct Refused {
        const char* match;
        const char* folder;
        const char* says;
    };
    // The first four have a listed folder and an unusable sender; the last two have a usable
    // sender and a folder that is not listed. Each message can therefore have one cause only.
    for (const Refused& c : {Refused{"not an <address", "Finance", "Enter a sender address"},
                             Refused{"a b@shop.example", "Finance", "Enter a sender address"},
                             Refused{"shop..example", "Finance", "Enter a sender address"},
                             Refused{"", "Finance", "Enter a sender address"},
                             Refused{"ok.example", "Trash", "Choose one of the folders listed."},
                             Refused{"ok.example", "Spam", "Choose one of the folders listed."}}) {
        auto res = postForm("/rules", Form().add("match", c.match).add("folder", c.folder), &ann);
        EXPECT_EQ(res.status, 400) << c.match;
        EXPECT_TRUE(contains(res.body, c.says)) << c.match << "\n" << res.body;
    }
    EXPECT_TRUE(contains(postForm("/rules", Form().add("match", "ok.example").add("folder", "Trash"), &ann).body,
                         "value=\"ok.example\""));
    // The two rules added at the start and no more: none of the refused forms left anything
    // behind.
    EXPECT_EQ(db_->getSenderRules(annID)->size(), 2u);

    // The ID is kept as text while the rule still exists. It is needed after the deletion, when
    // ruleFor no longer finds the rule.
    const std::string bank = std::to_string(ruleFor(annID, "a@bank.example")->ID);
    // Another user's rule looks like a missing one, whatever is asked of it.
    EXPECT_EQ(postForm("/rules/edit", Form().add("rule_id", bank).add("folder", "Social"), &eve).status, 404);
    EXPECT_EQ(postForm("/rules/delete", Form().add("rule_id", bank), &eve).status, 404);
    EXPECT_EQ(ruleFor(annID, "a@bank.example")->Folder, "Finance");
    EXPECT_EQ(postForm("/rules/edit", Form().add("rule_id", bank).add("folder", "Trash"), &ann).status, 400);

    auto edited = postForm("/rules/edit", Form().add("rule_id", bank).add("folder", "Important"), &ann);
    ASSERT_EQ(edited.status, 303);
    EXPECT_EQ(edited.headers.get("Location").value_or(""), "/rules?notice=changed");
    EXPECT_EQ(ruleFor(annID, "a@bank.example")->Folder, "Important");

    auto deleted = postForm("/rules/delete", Form().add("rule_id", bank), &ann);
    ASSERT_EQ(deleted.status, 303);
    const std::string undoPage = deleted.headers.get("Location").value_or("");
    // The rule's ID travels in the redirect, and from it the next page knows which rule to name
    // and to offer for undoing.
    EXPECT_EQ(undoPage, "/rules?notice=deleted&rule_id=" + bank);
    EXPECT_FALSE(ruleFor(annID, "a@bank.example")) << "deleted: files nothing";
    page = get(undoPage, &ann).body;
    EXPECT_TRUE(contains(page, "Rule deleted: mail from anyone at bank.example no longer goes to Important.")) << page;
    EXPECT_TRUE(contains(page, "<input type=\"hidden\" name=\"rule_id\" value=\"" + bank + "\">\n    <button type=\"submit\" class=\"btn btn-secondary\" id=\"rule-undo\">Undo</button>"))
        << page;
    EXPECT_FALSE(contains(get(undoPage, &eve).body, "rule-undo")) << "eve is offered no undo of ann's rule";
    EXPECT_EQ(postForm("/rules/restore", Form().add("rule_id", bank), &eve).status, 404);
    EXPECT_EQ(postForm("/rules/edit", Form().add("rule_id", bank).add("folder", "Social"), &ann).status, 404)
        << "a deleted rule is not changed";

    auto restored = postForm("/rules/restore", Form().add("rule_id", bank), &ann);
    ASSERT_EQ(restored.status, 303);
    EXPECT_EQ(restored.headers.get("Location").value_or(""), "/rules?notice=restored");
    auto back = ruleFor(annID, "a@bank.example");
    ASSERT_TRUE(back);
    // The same ID shows that the deleted rule itself came back, with the folder it was last
    // changed to, and that no new rule was made in its place.
    EXPECT_EQ(std::to_string(back->ID), bank);
    EXPECT_EQ(back->Folder, "Important");
    EXPECT_EQ(postForm("/rules/restore", Form().add("rule_id", bank), &ann).status, 404) << "restored once";
    EXPECT_FALSE(contains(get(undoPage, &ann).body, "rule-undo")) << "nothing left to undo";

    // Without the form token nothing is added, changed, deleted or restored.
    ASSERT_EQ(postForm("/rules/delete", Form().add("rule_id", bank), &ann).status, 303);
    const std::string news = std::to_string(ruleFor(annID, "news@shop.example")->ID);
    // From here on postForm no longer adds the form token. The session and the IDs are still good,
    // so the missing token is the only reason left for a refusal.
    autoToken_ = false;
    for (const auto& [path, form] : std::vector<std::pair<std::string, Form>>{
             {"/rules", Form().add("match", "new.example").add("folder", "Finance")},
             {"/rules/edit", Form().add("rule_id", news).add("folder", "Finance")},
             {"/rules/delete", Form().add("rule_id", news)},
             {"/rules/restore", Form().add("rule_id", bank)}}) {
        EXPECT_EQ(postForm(path, form, &ann).status, 403) << path;
    }
    auto left = db_->getSenderRules(annID);
    ASSERT_TRUE(left.has_value());
    // One rule, unchanged, answers for all four forms: nothing was added, its folder was not
    // edited, it was not deleted, and the other rule was not restored.
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ(left->front().Sender, "news@shop.example");
    EXPECT_EQ(left->front().Folder, "Spam & Junk");
}

}  // namespace
}  // namespace quillet::test
