// Loading and rendering of the page templates, parseInt and the JSON
// answer of the connection test.
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "common/text.hpp"
#include "web/render.hpp"
#include "web_fixture.hpp"

namespace quillet::test {
namespace {

namespace fs = std::filesystem;

// A wanted d means the input was refused; a wanted number means it was read. Leading spaces, tabs
// and several Unicode spaces are skipped, but a line break ahead of the digits refuses the input.
// Text after the digits is ignored, so "12abc" gives 12, except an underscore: "12_" and "1_000"
// are refused whole.
TEST(ParseInt, Rules) {
    struct Case {
        std::string in;
        std::int64_t want;
    };
    // No row spells out -777, so a result of d can only be the fallback and not a number that was
    // parsed.
    const std::int64_t d = -777;
    // The rows at the ends of the 64-bit range show that overflow is refused, not clamped:
    // 9223372036854775807 is read, one more gives d, and the same holds one below the minimum.
    // Among the Unicode rows, the line separators and the zero-width space do not count as blanks.
    const std::vector<Case> cases = {
        {"", d},
        {"abc", d},
        {"\n42", d},
        {" \t\v\f42", 42},
        {" 42", 42},
        {"-3", -3},
        {"+8", 8},
        {"0", 0},
        {"12abc", 12},
        {"25x", 25},
        {"12 34", 12},
        {"99999999999999999999", d},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"9223372036854775808", d},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"-9223372036854775809", d},
        {"1_000", d},
        {"12_", d},
        {"_12", d},
        {"-", d},
        {"+-1", d},
        {" \n 5", d},
        {"\r\n5", d},
        {"\r5", d},
        {"\u00a0" "7", 7},
        {"\u2003\u3000" "7", 7},
        {"\u202f" "7", 7},
        {"\u2028" "7", d},
        {"\u0085" "7", d},
        {"\u200b" "7", d},
    };
    for (const Case& c : cases) EXPECT_EQ(web::parseInt(c.in, d), c.want) << "input " << quote(c.in);
}

// The whole answer is compared as text, so the order of the members and the closing line feed are
// part of what must hold. No error is the JSON null, not an empty string.
TEST(ConnectionTestAnswer, MembersEscapesAndLineFeed) {
    EXPECT_EQ(web::connectionTestAnswer(std::nullopt, true), "{\"error\":null,\"success\":true}\n");
    struct Case {
        std::string error, json;
    };
    const std::vector<Case> cases = {
        {"Not authenticated", "\"Not authenticated\""},
        {"<a href=\"x\">&</a>", "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\""},
        {"tab\there\nnl\\ \x01", "\"tab\\there\\nnl\\\\ \\u0001\""},
        {"\b\f\r\x1f\x7f", "\"\\b\\f\\r\\u001f\x7f\""},
        {"sep\u2028par\u2029", "\"sep\\u2028par\\u2029\""},
        {"caf\u00e9 \U0001F600", "\"caf\u00e9 \U0001F600\""},
        {"bad\xff\xc3", "\"bad\\ufffd\\ufffd\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(web::connectionTestAnswer(c.error, false), "{\"error\":" + c.json + ",\"success\":false}\n")
            << quote(c.error);
    }
}

// A copy of web/templates that a test may break.
class TemplateFiles : public ::testing::Test {
protected:
    // dir_ is already constructed when this body runs, although it is declared below. Copying
    // without options takes the files directly in the directory and leaves out what subdirectories
    // hold.
    TemplateFiles() {
        fs::copy(fs::path(QUILLET_SOURCE_DIR) / "web/templates", dir_.path() / "t");
    }
    fs::path dir() const { return dir_.path() / "t"; }
    TempDir dir_;
};

// The size and the nine names together fix the set exactly: a page more, or base.html counted as a
// page, fails the size check even when every name is found.
TEST_F(TemplateFiles, ShippedTemplatesLoad) {
    auto t = web::parseTemplates(dir());
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(t->size(), 9u);
    for (const char* page : {"login", "verify", "dashboard", "settings", "logout", "activity", "rules", "leave", "sort"}) {
        EXPECT_TRUE(t->contains(page)) << page;
    }
}

TEST_F(TemplateFiles, MissingPageNamesItsPath) {
    fs::remove(dir() / "verify.html");
    config::Config cfg;
    auto t = web::parseTemplates(dir());
    ASSERT_FALSE(t.has_value());
    // The path stands in the message twice, once for the template that failed and once for the
    // open that failed, followed by the system's own text.
    std::string want = "failed to parse " + (dir() / "verify.html").string() + ": open " +
                       (dir() / "verify.html").string() + ": No such file or directory";
    EXPECT_EQ(t.error().message(), want);
}

// Three loads run over the same copy, each with one fault at a time: a base that does not parse,
// no base at all, and a page that does not parse under a good base.
TEST_F(TemplateFiles, BrokenBaseAndBrokenPage) {
    {
        // Opening the stream empties the copied file first. The stream is a temporary that closes
        // at the end of the statement, so the text is on disk before the next load reads it.
        std::ofstream(dir() / "base.html") << "<html>{{#open}} never closed";
    }
    auto t = web::parseTemplates(dir());
    ASSERT_FALSE(t.has_value());
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // engine's own wording free to change.
    EXPECT_EQ(t.error().message().rfind("failed to parse base template: ", 0), 0u) << t.error().message();

    fs::remove(dir() / "base.html");
    auto missing = web::parseTemplates(dir());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message().rfind("failed to parse base template: open ", 0), 0u);

    // The good base returns so that the page broken next is the only fault left. copy_file without
    // options refuses an existing target, which the remove above has cleared.
    fs::copy_file(fs::path(QUILLET_SOURCE_DIR) / "web/templates/base.html", dir() / "base.html");
    {
        std::ofstream(dir() / "dashboard.html") << "{{/closed}}";
    }
    auto page = web::parseTemplates(dir());
    ASSERT_FALSE(page.has_value());
    EXPECT_EQ(page.error().message().rfind("failed to parse " + (dir() / "dashboard.html").string() + ": ", 0), 0u);
}

class Rendering : public WebFixture {};

TEST_F(Rendering, PageDataAndErrors) {
    // The request goes straight to the handler without the router, so no middleware has run, and
    // it carries no cookie: hence the empty address below.
    web::TemplateData data = handler_->NewTemplateData(makeRequest("GET", "/", "", "", ""));
    EXPECT_EQ(data.Title, "Quillet");
    EXPECT_EQ(data.Version, "2026-04.5");
    EXPECT_EQ(data.UserEmail, "");
    EXPECT_TRUE(data.ShowNav);
    EXPECT_TRUE(data.ShowFooter);
    EXPECT_FALSE(data.Flash.has_value());
    EXPECT_EQ(data.CurrentYear, Time::now().civil().year);

    http::Response ok;
    data.CurrentPage = "login";
    handler_->renderTemplate(ok, "login", data);
    EXPECT_EQ(ok.status, 200);
    // The year is searched together with the name after it, as the bare digits might turn up
    // elsewhere in the page. The closing tag shows that rendering reached the end of the base.
    EXPECT_TRUE(ok.body.find(std::to_string(data.CurrentYear) + " Quillet") != std::string::npos);
    EXPECT_TRUE(ok.body.find("</html>") != std::string::npos);

    http::Response missing;
    handler_->renderTemplate(missing, "nowhere", data);
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(missing.body, "Template not found: nowhere\n");
    EXPECT_EQ(missing.headers.get("Content-Type").value_or(""), "text/plain; charset=utf-8");
}

// What a handler is built from, over a database of its own and a mailer
// that is never used.
struct HandlerParts {
    // Members are initialised in the order they are declared, and the database opens a file in
    // dir, so dir must stay above it. Destruction runs the other way round, so the database goes
    // before its directory.
    TempDir dir;
    config::Config cfg;
    // The outcome is kept as it is, because a member initialiser cannot assert. Each test checks
    // has_value() before it uses the database.
    Result<std::unique_ptr<db::Database>> database = db::NewDatabase(dir.file("db.sqlite"), kSecret);
    std::shared_ptr<auth::AuthService> authService =
        auth::NewAuthService(auth::NewSMTPSender(auth::SMTPConfig{}), auth::NewSessionManager(kSecret), nullptr);

    // The first star on database takes the pointer out of the result and the second reaches the
    // object, so the database must have opened. Tests declare the parts ahead of the handler,
    // which keeps them alive longer than it.
    web::Handler handler(const web::TemplateMap& templates) {
        return web::Handler(*authService, **database, cfg, [] {}, templates);
    }
};

// The templates the service ships.
Result<web::TemplateMap> shippedTemplates() {
    return web::parseTemplates(fs::path(QUILLET_SOURCE_DIR) / "web/templates");
}

TEST(RenderingFailure, EngineErrorIsACleanServerError) {
    // parseTemplates refuses such a page; a set built by hand reaches the
    // engine's own failure while the base is half rendered. Nothing of the
    // half-made page may go out.
    HandlerParts parts;
    ASSERT_TRUE(parts.database.has_value());
    web::TemplateMap sets;
    // "before" stands ahead of the partial in the base, so it has been produced by the time the
    // page's stray closing tag fails. The search for it further down shows whether that output was
    // dropped.
    sets["login"] = web::TemplateSet{"login", "<p>page</p>{{/never-opened}}", "<html><p>before</p>{{> content}}<p>after</p>"};
    web::Handler h = parts.handler(sets);
    http::Response w;
    h.renderTemplate(w, "login", web::TemplateData{});
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.body.rfind("Template error: ", 0), 0u) << w.body;
    EXPECT_EQ(w.body.find("before"), std::string::npos);
    EXPECT_EQ(w.headers.get("Content-Type").value_or(""), "text/plain; charset=utf-8");
}

// Pages are parsed once with the page file in place of base.html's
// "content" partial; they must read byte for byte as the engine's own
// rendering of that partial. A page that changes delimiters is left to
// the engine, so a no-op change appended to each page gives the reference.
TEST(RenderingOnce, InlinedPagesReadAsThePartialDoes) {
    HandlerParts parts;
    ASSERT_TRUE(parts.database.has_value());
    auto shipped = shippedTemplates();
    ASSERT_TRUE(shipped.has_value()) << shipped.error().message();
    web::TemplateMap reference;
    for (const auto& [name, set] : *shipped) {
        // The first tag switches the delimiters to <% %> and the second, written in those,
        // switches them back, so the addition prints nothing.
        reference[name] = web::TemplateSet{name, set.page + "{{=<% %>=}}<%={{ }}=%>", set.base};
    }
    // Both handlers share one set of parts, so the templates are the only difference between them.
    web::Handler once = parts.handler(*shipped);
    web::Handler engine = parts.handler(reference);

    // The data parameter is generic because the login, dashboard and settings pages each pass a
    // type of their own. The status is checked as well as the bodies, since two identical error
    // answers would otherwise count as a match.
    auto same = [&](std::string_view page, const auto& data, const std::string& label) {
        http::Response a, b;
        once.renderTemplate(a, page, data);
        engine.renderTemplate(b, page, data);
        EXPECT_EQ(a.status, 200) << label;
        EXPECT_EQ(a.body, b.body) << label;
        EXPECT_EQ(a.headers.all(), b.headers.all()) << label;
    };
    web::TemplateData plain;
    plain.CurrentYear = 2026;
    for (const char* page : {"login", "verify"}) {
        web::TemplateData d = plain;
        d.CurrentPage = page;
        // Twice, and for another year: a page kept from before must not answer for other values.
        same(page, d, std::string(page) + " empty");
        same(page, d, std::string(page) + " empty again");
        // Only the year changes here, so an answer reused from the two calls before would show
        // 2026 and differ from the reference.
        d.CurrentYear = 2031;
        same(page, d, std::string(page) + " another year");
        // The values hold tags, an ampersand and both kinds of quotes, so any difference in
        // escaping between the two ways of rendering shows up in the bodies.
        d.Error = "Failed to send OTP: <b>\"x\" & 'y'</b>";
        d.UserEmail = "a+<script>@example.com";
        same(page, d, std::string(page) + " error");
        // Error is emptied before Success is set, so that the last round covers the success
        // message alone.
        d.Error.clear();
        d.Success = "Code sent";
        same(page, d, std::string(page) + " success");
    }
    web::DashboardData dash;
    dash.CurrentYear = 2026;
    dash.CurrentPage = "dashboard";
    dash.UserEmail = "u@example.com";
    same("dashboard", dash, "dashboard without records");
    // The counts include a zero and a name that needs escaping, and the dashboard without any
    // records has been compared just before.
    dash.Stats = {{"Finance", 3}, {"Spam", 40}, {"Other", 0}, {"<Social>", 7}};
    dash.TotalProcessed = 50;
    dash.TestMode = true;
    dash.LastProcessed = Time::now();
    same("dashboard", dash, "dashboard with records");
    web::SettingsData settings;
    settings.CurrentYear = 2026;
    settings.CurrentPage = "settings";
    same("settings", settings, "settings without a record");
    db::MailboxSettings m;
    m.IMAPHost = "imap.example.com";
    m.IMAPPort = 993;
    m.IMAPUser = "u\"ser";
    m.IMAPPassEncrypted = "secret";
    m.IMAPTLS = true;
    m.BatchSize = 10;
    m.PollInterval = 5;
    m.AutoStart = true;
    settings.Settings = m;
    settings.Success = "Settings saved";
    same("settings", settings, "settings with a record");
}

// The sign-in pages are kept rendered with a stand-in token and answered
// with the real one put in: byte for byte what rendering them gives, for
// every token, page and year, and only where nothing else differs.
TEST(RenderingOnce, SignInPagesWithTheirTokenReadAsRendered) {
    HandlerParts parts;
    ASSERT_TRUE(parts.database.has_value());
    auto shipped = shippedTemplates();
    ASSERT_TRUE(shipped.has_value()) << shipped.error().message();
    // One handler answers every round, so whatever it keeps from one page, year or token is still
    // there to go wrong in the next.
    web::Handler handler = parts.handler(*shipped);

    // Both tokens are 43 characters long (4 + 39 for the second), so swapping one for the other
    // leaves the page's length unchanged and only the comparison of bytes can tell.
    const std::string tokenA(43, 'A'), tokenB = "q-_9" + std::string(39, 'z');
    for (const char* page : {"login", "verify", "logout"}) {
        for (int year : {2026, 2031}) {
            // tokenA comes back after tokenB to show that the page follows the token in both
            // directions. The last two are the odd cases: one that must be escaped and one that is
            // empty.
            for (const std::string& token : {tokenA, tokenB, tokenA, std::string("<not&plain>"), std::string()}) {
                web::TemplateData d;
                d.CurrentPage = page;
                d.CurrentYear = year;
                d.CSRFToken = token;
                // The order matters: Error stays in d once it is set, so the round without it has
                // to come first. A new d is made for each token.
                for (bool withError : {false, true}) {
                    if (withError) d.Error = "Email address is required";
                    const std::string label = fmt::format("{} {} {:?} error={}", page, year, token, withError);
                    http::Response got, want;
                    handler.renderTemplate(got, page, d);
                    // The reference is rendered directly from the templates and does not pass
                    // through the handler.
                    web::detail::render(*shipped, want, page, web::detail::baseData(d));
                    EXPECT_EQ(got.status, 200) << label;
                    EXPECT_EQ(got.body, want.body) << label;
                    EXPECT_EQ(got.headers.all(), want.headers.all()) << label;
                    // An empty string is found in any text, so this check would prove nothing for
                    // the empty token. The token with markup is looked for in its escaped form.
                    if (!token.empty()) {
                        EXPECT_NE(got.body.find(token == "<not&plain>" ? "&lt;not&amp;plain&gt;" : token), std::string::npos)
                            << label;
                    }
                }
            }
        }
    }
}

// The dashboard the handler answers: after each change of what it shows
// (applied in turn, so a value left out shows as the previous page), and
// for each address and token, byte for byte what rendering it gives.
TEST(RenderingOnce, DashboardFollowsEveryValueAndAddress) {
    HandlerParts parts;
    ASSERT_TRUE(parts.database.has_value());
    auto shipped = shippedTemplates();
    ASSERT_TRUE(shipped.has_value()) << shipped.error().message();
    web::Handler handler = parts.handler(*shipped);

    web::DashboardData d;
    d.CurrentPage = "dashboard";
    d.CurrentYear = 2026;
    d.UserEmail = "ann@example.com";
    // That is 259300 seconds back, 100 more than three full days. Adding one second in a later
    // step still leaves it over three days old, so the two steps differ by that second alone.
    const Time daysAgo = Time::fromUnix(Time::now().unixSeconds() - 3 * 86400 - 100);
    using Change = std::function<void(web::DashboardData&)>;
    // Each step works on what the steps before it left, so moving one changes what the later ones
    // cover. "test mode off", for instance, needs the InTestMode of 2 set just before it.
    const std::vector<std::pair<std::string, Change>> changes = {
        {"nothing yet", [](auto&) {}},
        {"counts", [](auto& x) { x.Stats = {{"Finance", 3}, {"Spam", 40}, {"<Social>", 7}}; x.TotalProcessed = 50; }},
        {"one count more", [](auto& x) { x.Stats["Finance"] = 4; }},
        {"total alone", [](auto& x) { x.TotalProcessed = 51; }},
        {"test mode", [](auto& x) { x.TestMode = true; }},
        {"left in test mode", [](auto& x) { x.InTestMode = 2; }},
        {"test mode off: offer to apply", [](auto& x) { x.TestMode = false; }},
        {"failed", [](auto& x) { x.Failed = 1; }},
        {"last processed", [&](auto& x) { x.LastProcessed = daysAgo; }},
        {"processed a second later", [&](auto& x) { x.LastProcessed = daysAgo.addSeconds(1); }},
        {"last run", [&](auto& x) { x.LastRunAt = daysAgo; x.LastRunSorted = 9; }},
        {"sorted in that run", [](auto& x) { x.LastRunSorted = 10; }},
        {"error", [](auto& x) { x.LastError = "The mail server refused the password <&>"; }},
        {"pause", [&](auto& x) { x.PauseText = {"Next try at ", daysAgo, " <noon>."}; }},
        {"pass", [](auto& x) { x.Pass = {true, 5, 2}; }},
        {"pass goes on", [](auto& x) { x.Pass.sorted = 3; }},
        {"no key", [](auto& x) { x.APIKeyMissing = true; }},
        {"sign-up open", [](auto& x) { x.SignUpOpen = true; }},
        {"success", [](auto& x) { x.Success = "2 messages moved to their folders."; }},
        {"page error", [](auto& x) { x.Error = "Something failed"; }},
        {"flash", [](auto& x) { x.Flash = web::FlashMessage{"info", "Hello"}; }},
        {"another year", [](auto& x) { x.CurrentYear = 2027; }},
        {"another address", [](auto& x) { x.UserEmail = "bob@example.com"; }},
        {"back to the first", [](auto& x) { x.UserEmail = "ann@example.com"; }},
        {"everything cleared", [&](auto& x) {
             // Only the address is carried over, and that is ann's again by now. The data
             // therefore equals that of the first step, and nothing from the steps between may
             // remain on the page.
             web::DashboardData fresh;
             fresh.CurrentPage = "dashboard";
             fresh.CurrentYear = 2026;
             fresh.UserEmail = x.UserEmail;
             x = fresh;
         }},
    };
    const std::string tokenA(43, 'A'), tokenB = "q-_9" + std::string(39, 'z');
    for (const auto& [label, change] : changes) {
        change(d);
        // tokenA is asked for at both ends of the list, so each step also returns to a token
        // already answered for the same data.
        for (const std::string& token : {tokenA, tokenB, std::string("<not&plain>"), tokenA}) {
            d.CSRFToken = token;
            http::Response got, want;
            handler.renderTemplate(got, "dashboard", d);
            web::detail::render(*shipped, want, "dashboard", web::detail::dashboardData(d));
            EXPECT_EQ(got.status, 200) << label;
            EXPECT_EQ(got.body, want.body) << label << " token " << token;
            EXPECT_EQ(got.headers.all(), want.headers.all()) << label;
        }
    }
}

TEST(NewHandler, FailsOnMissingTemplates) {
    HandlerParts parts;
    ASSERT_TRUE(parts.database.has_value());
    // The names bind to the members of HandlerParts by position, so a member added or moved there
    // has to be followed here.
    auto& [dir, cfg, database, authService] = parts;
    web::HandlerOptions opts;
    opts.templatesDir = dir.path() / "none";
    auto h = web::NewHandler(*authService, **database, cfg, [] {}, opts);
    ASSERT_FALSE(h.has_value());
    // The directory has no base.html either, yet the message is expected to name login.html: with
    // both absent, the page is the one reported. The leading words are the prefix NewHandler puts
    // before the parser's message.
    EXPECT_EQ(h.error().message().rfind("failed to parse templates: failed to parse " +
                                            (dir.path() / "none" / "login.html").string() + ": open ",
                                        0),
              0u)
        << h.error().message();
}

}  // namespace
}  // namespace quillet::test
