// Page templates: loading at start-up, the data every page receives, and
// rendering into a buffer.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <kainjow/mustache.hpp>

#include "common/file.hpp"
#include "common/text.hpp"
#include "web/handler.hpp"
#include "web/render.hpp"

namespace quillet::web {
namespace mustache = kainjow::mustache;

namespace {

constexpr std::string_view kPages[] = {"login", "verify", "dashboard", "settings", "logout", "activity", "rules", "leave", "sort"};

Status checkSyntax(const std::string& text) {
    mustache::mustache tmpl{text};
    if (!tmpl.is_valid()) return fail(tmpl.error_message());
    return {};
}

// Looked up once a second per thread: the local time's zone lookup takes
// the C library's lock, and every page asks for the year.
int currentYear() {
    thread_local std::int64_t second = -1;
    thread_local int year = 0;
    const auto now = std::chrono::system_clock::now();
    const std::int64_t s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (s != second || year == 0) {
        year = Time::fromSys(now).civil().year;
        second = s;
    }
    return year;
}

std::string pageLabel(std::string_view page) {
    if (page == "login") return "Sign in";
    if (page == "verify") return "Enter your code";
    if (page == "dashboard") return "Dashboard";
    if (page == "settings") return "Settings";
    if (page == "logout") return "Sign out";
    if (page == "activity") return "Activity";
    if (page == "rules") return "Sender rules";
    if (page == "leave") return "Leaving";
    if (page == "sort") return "Sort existing mail";
    return "Quillet";
}

// Only non-empty texts become entries: a mustache section over an empty
// string would still render.
void setIfNotEmpty(mustache::data& d, const std::string& key, const std::string& value) {
    if (!value.empty()) d.set(key, value);
}

}  // namespace

namespace detail {

mustache::data flag(bool b) { return b ? mustache::data::type::bool_true : mustache::data::type::bool_false; }

mustache::data baseData(const TemplateData& t) {
    mustache::data d;
    d.set("Title", t.Title);
    d.set("CurrentPage", t.CurrentPage);
    d.set("PageLabel", pageLabel(t.CurrentPage));
    setIfNotEmpty(d, "UserEmail", t.UserEmail);
    // The verify form carries the address in its action's query.
    setIfNotEmpty(d, "UserEmailQuery", http::queryEscape(t.UserEmail));
    d.set("ShowNav", flag(t.ShowNav));
    d.set("ShowFooter", flag(t.ShowFooter));
    if (t.Flash) {
        mustache::data f;
        f.set("Type", t.Flash->Type);
        f.set("Message", t.Flash->Message);
        d.set("Flash", f);
    }
    setIfNotEmpty(d, "Error", t.Error);
    setIfNotEmpty(d, "Success", t.Success);
    d.set("CurrentYear", std::to_string(t.CurrentYear));
    d.set("Version", t.Version);
    d.set("CSRFToken", t.CSRFToken);
    d.set("StoragePaused", flag(t.StoragePaused));
    d.set("CodeMailSending", flag(t.CodeMail.state == auth::CodeMail::Sending));
    d.set("CodeMailFailed", flag(t.CodeMail.state == auth::CodeMail::Failed));
    // The code page's script keeps asking until nothing can change.
    d.set("CodeMailWatch", flag(!t.CodeMail.final));
    d.set("currentYear", mustache::lambda{[](const std::string&) { return std::to_string(currentYear()); }});
    bool signedIn = t.CurrentPage == "dashboard" || t.CurrentPage == "settings" || t.CurrentPage == "activity" ||
                    t.CurrentPage == "rules" || t.CurrentPage == "sort" ||
                    (t.CurrentPage == "leave" && !t.UserEmail.empty());
    d.set("SignedInPage", flag(signedIn));
    d.set("IsDashboard", flag(t.CurrentPage == "dashboard"));
    d.set("IsSettings", flag(t.CurrentPage == "settings"));
    d.set("IsActivity", flag(t.CurrentPage == "activity"));
    d.set("IsRules", flag(t.CurrentPage == "rules"));
    return d;
}

}  // namespace detail

namespace {
using detail::baseData;
using detail::flag;

std::string agoText(const Time& then, const Time& now) {
    std::int64_t s = now.unixSeconds() - then.unixSeconds();
    if (s < 60) return "just now";
    if (s < 3600) return countText(s / 60, "minute") + " ago";
    if (s < 86400) return countText(s / 3600, "hour") + " ago";
    return countText(s / 86400, "day") + " ago";
}

}  // namespace

mustache::data detail::dashboardData(const DashboardData& t) {
    mustache::data d = baseData(t);
    d.set("TotalProcessed", std::to_string(t.TotalProcessed));
    d.set("WorkerRunning", flag(t.WorkerRunning));
    d.set("TestMode", flag(t.TestMode));
    if (t.LastProcessed) {
        Time local = t.LastProcessed->local();
        d.set("HasLastProcessed", flag(true));
        d.set("LastProcessedText", timeText(local));
        d.set("LastProcessedISO", isoTime(local));
        // In UTC: only the seconds count, and the local zone's lookup takes a lock.
        d.set("LastProcessedAgo",
              agoText(*t.LastProcessed, Time::fromSys(std::chrono::system_clock::now(), /*utc=*/true)));
        d.set("LastFiledSubject", t.LastFiledSubject.empty() ? std::string("(no subject)") : t.LastFiledSubject);
        d.set("LastFiledFolder", t.LastFiledFolder);
    }

    d.set("InTestMode", std::to_string(t.InTestMode));
    d.set("HasInTestMode", flag(t.InTestMode > 0));
    // Offered once test mode is off: the messages it left in INBOX.
    d.set("OfferApply", flag(!t.TestMode && t.InTestMode > 0));
    d.set("ApplyText", fmt::format("Move the {} classified in test mode", countText(t.InTestMode, "message")));
    d.set("FailedText", t.Failed == 1 ? std::string("1 message could not be sorted yet and waits")
                                      : fmt::format("{} messages could not be sorted yet and wait", t.Failed));
    d.set("InTestModeText", t.InTestMode == 1
                                ? std::string("1 message was classified in test mode and is")
                                : fmt::format("{} messages were classified in test mode and are", t.InTestMode));
    d.set("HasFailed", flag(t.Failed > 0));
    if (t.LastRunAt) {
        Time local = t.LastRunAt->local();
        d.set("HasLastRun", flag(true));
        d.set("LastRunText", timeText(local));
        d.set("LastRunISO", isoTime(local));
        d.set("LastRunSorted", std::to_string(t.LastRunSorted));
    }
    setIfNotEmpty(d, "LastError", t.LastError);
    setIfNotEmpty(d, "LastIssue", t.LastIssue);
    d.set("NoMailbox", flag(t.NoMailbox));
    d.set("HasMailbox", flag(!t.NoMailbox));
    d.set("RetryText", fmt::format("Try the {} now", countText(t.Failed, "failed message")));
    if (!t.PauseText.empty()) d.set("PauseText", detail::timedData(t.PauseText));
    d.set("PassRunning", flag(t.Pass.running));
    if (t.SortJob) d.set("SortJob", detail::sortJobData(*t.SortJob));
    d.set("PassWaiting", std::to_string(t.Pass.waiting));
    d.set("PassSorted", std::to_string(t.Pass.sorted));
    d.set("APIKeyMissing", flag(t.APIKeyMissing));
    d.set("SignUpOpen", flag(t.SignUpOpen));

    // Largest folder first; the widest bar is the largest count.
    std::vector<std::pair<std::string, std::int64_t>> rows(t.Stats.begin(), t.Stats.end());
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::int64_t max = 0;
    for (const auto& [_, n] : rows) max = std::max(max, n);
    mustache::data bars{mustache::data::type::list};
    int index = 0;
    for (const auto& [folder, count] : rows) {
        mustache::data bar;
        bar.set("Folder", folder);
        bar.set("Count", std::to_string(count));
        std::int64_t percent = max > 0 && count > 0 ? std::max<std::int64_t>(1, count * 100 / max) : 0;
        bar.set("Percent", std::to_string(percent));
        bar.set("ColorIndex", std::to_string(index++ % 7));
        bars.push_back(bar);
    }
    d.set("Bars", bars);
    d.set("HasStats", flag(!rows.empty()));
    d.set("FolderCountText", countText(static_cast<std::int64_t>(rows.size()), "folder"));
    return d;
}

namespace {

mustache::data settingsData(const SettingsData& t) {
    mustache::data d = baseData(t);
    if (t.Settings) {
        const db::MailboxSettings& s = *t.Settings;
        // The passwords stay out of the data: a template cannot show what
        // it is not given.
        mustache::data m;
        m.set("IMAPHost", s.IMAPHost);
        m.set("IMAPPort", std::to_string(s.IMAPPort));
        m.set("IMAPUser", s.IMAPUser);
        m.set("IMAPUsername", s.IMAPUsername);
        m.set("IMAPTLS", flag(s.IMAPTLS));
        m.set("IMAPCertSHA256", s.IMAPCertSHA256);
        m.set("BatchSize", std::to_string(s.BatchSize));
        m.set("PollInterval", std::to_string(s.PollInterval));
        m.set("AutoStart", flag(s.AutoStart));
        m.set("TestMode", flag(s.TestMode));
        d.set("Settings", m);
        d.set("HasStoredPassword", flag(!s.IMAPPassEncrypted.empty()));
    }
    mustache::data fieldErrors;
    for (const auto& [field, message] : t.FieldErrors) fieldErrors.set(field, message);
    d.set("FieldErrors", fieldErrors);
    return d;
}

// base.html with the page's text in place of each "content" partial at its
// top level, or nullopt where that could read differently from rendering
// the partial: a delimiter change (the partial is parsed with the default
// ones), or a partial inside a section (a lambda section sees its text).
// The scan finds tags as the engine does: from "{{" (or "{{{") to the next
// "}}" (or "}}}"), contents trimmed.
std::optional<std::string> inlinePage(const std::string& base, const std::string& page) {
    if (base.find("{{=") != std::string::npos || page.find("{{=") != std::string::npos) return std::nullopt;
    auto trim = [](std::string_view v) {
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\r' || v.front() == '\n')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
        return v;
    };
    std::string out;
    int depth = 0;
    std::size_t copied = 0;
    for (std::size_t at = base.find("{{"); at != std::string::npos; at = base.find("{{", at)) {
        bool triple = at + 2 < base.size() && base[at + 2] == '{';
        std::size_t open = at + (triple ? 3 : 2);
        std::size_t close = base.find(triple ? "}}}" : "}}", open);
        if (close == std::string::npos) return std::nullopt;  // the engine refuses it anyway
        std::string_view tag = trim(std::string_view(base).substr(open, close - open));
        std::size_t end = close + (triple ? 3 : 2);
        if (!triple && !tag.empty()) {
            if (tag[0] == '#' || tag[0] == '^') ++depth;
            if (tag[0] == '/') --depth;
            if (tag[0] == '>' && trim(tag.substr(1)) == "content") {
                if (depth != 0) return std::nullopt;
                out.append(base, copied, at - copied);
                out += page;
                copied = end;
            }
        }
        at = end;
    }
    out.append(base, copied, std::string::npos);
    return out;
}

}  // namespace

// A page set parsed once, at its first rendering: base.html with the page
// inlined, so later renderings neither read nor parse anything. (Parsed at
// start, the seven pages' trees were about 1 MB of the idle process for
// pages nobody may ask for; start-up still checks their syntax.) The engine
// writes its error text into the template object it renders with, so each
// rendering borrows a copy of its own; copies are kept for reuse and made
// only when all are in use. Where the page cannot be inlined, each
// rendering parses base.html and the partial, as the engine does by itself.
class CompiledPage {
public:
    explicit CompiledPage(const TemplateSet& set) : base_(set.base), page_(set.page) {}

    // Appends the page to out, or returns the engine's error text.
    std::optional<std::string> render(const mustache::data& data, std::string& out) const {
        std::call_once(compiled_, [this] { compile(); });
        if (error_) return error_;
        std::unique_ptr<mustache::mustache> engine = borrow();
        engine->render(data, [&out](const std::string& s) { out += s; });
        if (!engine->is_valid()) return engine->error_message();
        if (prototype_) giveBack(std::move(engine));
        return std::nullopt;
    }

private:
    void compile() const {
        // The errors a rendering would meet, first the base, then the page.
        if (mustache::mustache b{base_}; !b.is_valid()) {
            error_ = b.error_message();
            return;
        }
        if (mustache::mustache p{page_}; !p.is_valid()) pageError_ = p.error_message();
        if (!pageError_) {
            if (auto text = inlinePage(base_, page_)) {
                mustache::mustache whole{*text};
                // A copy, not the parsed original: its vectors hold just their
                // elements, not the growth room parsing left (about half).
                if (whole.is_valid()) prototype_.emplace(static_cast<const mustache::mustache&>(whole));
            }
        }
    }

    std::unique_ptr<mustache::mustache> borrow() const {
        if (!prototype_) return std::make_unique<mustache::mustache>(base_);
        {
            std::lock_guard lock(mu_);
            if (!spare_.empty()) {
                auto e = std::move(spare_.back());
                spare_.pop_back();
                return e;
            }
        }
        return std::make_unique<mustache::mustache>(*prototype_);
    }
    void giveBack(std::unique_ptr<mustache::mustache> e) const {
        std::lock_guard lock(mu_);
        spare_.push_back(std::move(e));
    }

    const std::string base_, page_;
    mutable std::once_flag compiled_;               // compile() has run; the three below are set
    mutable std::optional<std::string> error_;      // base.html does not parse
    mutable std::optional<std::string> pageError_;  // the page does not parse: met when the partial is
    mutable std::optional<mustache::mustache> prototype_;  // the inlined whole, when possible
    mutable std::mutex mu_;
    mutable std::vector<std::unique_ptr<mustache::mustache>> spare_;  // copies not in use (under mu_)
};

TemplateMap compileTemplates(TemplateMap templates) {
    for (auto& [name, set] : templates) {
        if (!set.compiled) set.compiled = std::make_shared<const CompiledPage>(set);
    }
    return templates;
}

void detail::render(const TemplateMap& templates, http::Response& w, std::string_view page, mustache::data data) {
    auto it = templates.find(page);
    if (it == templates.end() || !it->second.compiled) {
        w.plainError(500, fmt::format("Template not found: {}", page));
        return;
    }
    const TemplateSet& set = it->second;
    // Kept for a page that names the partial itself, and for the engine's
    // own partial rendering where the page is not inlined.
    data.set("content", mustache::partial{[&set] { return set.page; }});
    std::string out;
    out.reserve(set.base.size() + set.page.size() + 1024);
    if (auto error = set.compiled->render(data, out)) {
        w.plainError(500, fmt::format("Template error: {}", *error));
        return;
    }
    w.html(std::move(out));
}

Result<TemplateMap> parseTemplates(const std::filesystem::path& dir) {
    TemplateMap out;
    const std::filesystem::path basePath = dir / "base.html";
    for (std::string_view page : kPages) {
        const std::filesystem::path pagePath = dir / (std::string(page) + ".html");
        TemplateSet set;
        set.name = page;
        auto pageText = readFile(pagePath.string());
        if (!pageText) return wrapFail(fmt::format("failed to parse {}", pagePath.string()), pageText.error());
        if (auto ok = checkSyntax(*pageText); !ok) {
            return wrapFail(fmt::format("failed to parse {}", pagePath.string()), ok.error());
        }
        set.page = std::move(*pageText);
        auto baseText = readFile(basePath.string());
        if (!baseText) return wrapFail("failed to parse base template", baseText.error());
        if (auto ok = checkSyntax(*baseText); !ok) return wrapFail("failed to parse base template", ok.error());
        set.base = std::move(*baseText);
        out.emplace(std::string(page), std::move(set));
    }
    return compileTemplates(std::move(out));
}

TemplateData Handler::NewTemplateData(const http::Request& r) const {
    return NewTemplateData(r, sessions().GetUserEmail(r).value_or(""));
}

TemplateData Handler::NewTemplateData(const http::Request& r, std::string userEmail) const {
    TemplateData d;
    d.UserEmail = std::move(userEmail);
    d.CurrentYear = currentYear();
    d.CSRFToken = formToken(r);
    d.StoragePaused = db_.writeFailure().has_value();
    return d;
}

void Handler::renderTemplate(http::Response& w, std::string_view page, const TemplateData& data) const {
    // Only what every visitor of a sign-in page gets alike: no address, no
    // message. Everything else the page shows is part of the key.
    if (data.UserEmail.empty() && !data.Flash && data.Error.empty() && data.Success.empty()) {
        const std::string key = fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", page, data.Title, data.CurrentPage,
                                            data.ShowNav, data.ShowFooter, data.CurrentYear, data.Version,
                                            data.StoragePaused, static_cast<int>(data.CodeMail.state),
                                            data.CodeMail.final, currentYear());
        auto kept = signInPages_.page(key, data.CSRFToken, [&](const std::string& standIn) -> std::optional<std::string> {
            TemplateData withStandIn = data;
            withStandIn.CSRFToken = standIn;
            http::Response out;
            detail::render(templates_, out, page, baseData(withStandIn));
            if (out.status != 200) return std::nullopt;  // rendered (and failed) the usual way
            return std::move(out.body);
        });
        if (kept) {
            w.html(std::move(*kept));
            return;
        }
    }
    detail::render(templates_, w, page, baseData(data));
}

void Handler::renderTemplate(http::Response& w, std::string_view page, const DashboardData& data) const {
    detail::render(templates_, w, page, detail::dashboardData(data));
}

void Handler::renderTemplate(http::Response& w, std::string_view page, const SettingsData& data) const {
    detail::render(templates_, w, page, settingsData(data));
}

}  // namespace quillet::web
