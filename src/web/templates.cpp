// Page templates: loading at start-up, the data every page receives, and
// rendering into a buffer.
#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <kainjow/mustache.hpp>

#include "common/file.hpp"
#include "web/handler.hpp"

namespace quillet::web {
namespace mustache = kainjow::mustache;

namespace {

constexpr std::string_view kPages[] = {"login", "verify", "dashboard", "settings"};

Status checkSyntax(const std::string& text) {
    mustache::mustache tmpl{text};
    if (!tmpl.is_valid()) return fail(tmpl.error_message());
    return {};
}

int currentYear() { return Time::now().civil().year; }

std::string pageLabel(std::string_view page) {
    if (page == "login") return "Sign in";
    if (page == "verify") return "Enter your code";
    if (page == "dashboard") return "Dashboard";
    if (page == "settings") return "Settings";
    return "Quillet";
}

// Only non-empty texts become entries: a mustache section over an empty
// string would still render.
void setIfNotEmpty(mustache::data& d, const std::string& key, const std::string& value) {
    if (!value.empty()) d.set(key, value);
}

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
    d.set("currentYear", mustache::lambda{[](const std::string&) { return std::to_string(currentYear()); }});
    bool signedIn = t.CurrentPage == "dashboard" || t.CurrentPage == "settings";
    d.set("SignedInPage", flag(signedIn));
    d.set("IsDashboard", flag(t.CurrentPage == "dashboard"));
    d.set("IsSettings", flag(t.CurrentPage == "settings"));
    return d;
}

std::string agoText(const Time& then, const Time& now) {
    std::int64_t s = now.unixSeconds() - then.unixSeconds();
    if (s < 60) return "just now";
    auto unit = [](std::int64_t n, std::string_view one) {
        return fmt::format("{} {}{} ago", n, one, n == 1 ? "" : "s");
    };
    if (s < 3600) return unit(s / 60, "minute");
    if (s < 86400) return unit(s / 3600, "hour");
    return unit(s / 86400, "day");
}

mustache::data dashboardData(const DashboardData& t) {
    mustache::data d = baseData(t);
    d.set("TotalProcessed", std::to_string(t.TotalProcessed));
    d.set("WorkerRunning", flag(t.WorkerRunning));
    d.set("TestMode", flag(t.TestMode));
    if (t.LastProcessed) {
        Time local = t.LastProcessed->local();
        Time::Civil c = local.civil();
        d.set("HasLastProcessed", flag(true));
        d.set("LastProcessedText",
              fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute));
        d.set("LastProcessedISO", formatDbTime(local));
        d.set("LastProcessedAgo", agoText(local, Time::now()));
    }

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
    d.set("FolderCountText", rows.size() == 1 ? std::string("1 folder") : fmt::format("{} folders", rows.size()));
    return d;
}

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

void render(const TemplateMap& templates, http::Response& w, std::string_view page, mustache::data data) {
    auto it = templates.find(page);
    if (it == templates.end()) {
        w.plainError(500, fmt::format("Template not found: {}", page));
        return;
    }
    const TemplateSet& set = it->second;
    // A fresh engine per rendering: kainjow keeps its error text in the
    // template object, so a shared one would be written by many threads.
    mustache::mustache tmpl{set.base};
    data.set("content", mustache::partial{[&set] { return set.page; }});
    std::string out;
    out.reserve(set.base.size() + set.page.size() + 1024);
    tmpl.render(data, [&out](const std::string& s) { out += s; });
    if (!tmpl.is_valid()) {
        w.plainError(500, fmt::format("Template error: {}", tmpl.error_message()));
        return;
    }
    w.html(std::move(out));
}

// The byte length of the blank at s[i], 0 when there is none there. Line
// breaks (LF, CR, U+0085, U+2028, U+2029) are not blanks.
std::size_t blankLength(std::string_view s, std::size_t i) {
    if (i >= s.size()) return 0;
    auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    const unsigned c = at(0);
    if (c == ' ' || c == '\t' || c == '\v' || c == '\f') return 1;
    if (c == 0xc2 && at(1) == 0xa0) return 2;                  // U+00A0
    if (c == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return 3; // U+1680
    if (c == 0xe2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8a) || at(2) == 0xaf)) return 3;  // U+2000-200A, U+202F
    if (c == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return 3; // U+205F
    if (c == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return 3; // U+3000
    return 0;
}

}  // namespace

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
    return out;
}

std::int64_t parseInt(std::string_view s, std::int64_t def) {
    if (s.empty()) return def;
    std::size_t i = 0;
    // Blanks, but not line breaks: "\n42" is no number.
    while (std::size_t n = blankLength(s, i)) i += n;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return def;
    // Accumulated as a negative number so that the smallest int64 fits.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        int digit = s[i] - '0';
        if (value < (kMin + digit) / 10) return def;
        value = value * 10 - digit;
    }
    if (i < s.size() && s[i] == '_') return def;
    if (!negative) {
        if (value == kMin) return def;
        value = -value;
    }
    return value;
}

TemplateData Handler::NewTemplateData(const http::Request& r) const {
    TemplateData d;
    d.UserEmail = sessions().GetUserEmail(r).value_or("");
    d.CurrentYear = currentYear();
    return d;
}

void Handler::renderTemplate(http::Response& w, std::string_view page, const TemplateData& data) const {
    render(templates_, w, page, baseData(data));
}

void Handler::renderTemplate(http::Response& w, std::string_view page, const DashboardData& data) const {
    render(templates_, w, page, dashboardData(data));
}

void Handler::renderTemplate(http::Response& w, std::string_view page, const SettingsData& data) const {
    render(templates_, w, page, settingsData(data));
}

}  // namespace quillet::web
