// The pages that show what the service did with a user's mail and let the
// user correct it: the activity list, corrections (which teach a rule for
// the sender or its domain, or none), the rules page (rules added, changed,
// deleted and restored by hand), and filing the results of test mode.
#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "web/error_page.hpp"
#include "web/handler.hpp"
#include "web/render.hpp"
#include "worker/worker.hpp"

namespace quillet::web {
namespace mustache = kainjow::mustache;

namespace {

// Limit, offset and page count are all worked out from this one number in activityHandler, so they
// agree: page 3 starts at offset 100, after two pages of 50.
constexpr std::int64_t kActivityPageSize = 50;
constexpr std::string_view kInbox = "INBOX";

// The folders a message can be corrected into: the configured category
// folders (those the worker files into, and the names records and rules
// hold) and INBOX, each once.
std::vector<std::string> correctionFolders(const config::FolderConfig& f) {
    // Keeps the order of the configuration and adds INBOX at the end, unless a category is itself
    // configured as INBOX and so holds an earlier place. With Important and Social both "Work" and
    // the other categories empty, the result is "Work", "INBOX".
    std::vector<std::string> out;
    for (const std::string* name :
         {&f.Important, &f.Ecommerce, &f.Notifications, &f.Finance, &f.Social, &f.Spam, &f.Other}) {
        if (!name->empty() && std::find(out.begin(), out.end(), *name) == out.end()) out.push_back(*name);
    }
    if (std::find(out.begin(), out.end(), kInbox) == out.end()) out.emplace_back(kInbox);
    return out;
}

// The gate for folder names that arrive in a request. The match is exact, case included, and the
// list from correctionFolders holds no empty name, so a form without a folder is refused as well.
bool isCorrectionFolder(const std::vector<std::string>& folders, std::string_view f) {
    return std::find(folders.begin(), folders.end(), f) != folders.end();
}

// An empty or unknown word gives no state at all. activityHandler then leaves the filter without a
// state and drops the word from its page links, rather than answering an error.
std::optional<db::MessageState> parseState(std::string_view s) {
    if (s == "moved") return db::MessageState::Moved;
    if (s == "test") return db::MessageState::Test;
    if (s == "failed") return db::MessageState::Failed;
    if (s == "gone") return db::MessageState::Gone;
    return std::nullopt;
}

// Where the message of a latest record is now, as far as the service knows.
std::string currentFolder(const db::ProcessedEmail& latest) {
    // Only the Moved state names another folder; a test, failed or gone record answers INBOX. The
    // result is where a correction starts looking, not a certainty: moveMessageHandler also tries
    // INBOX when the message is not in the folder named here.
    return db::stateOf(latest) == db::MessageState::Moved ? latest.ClassifiedFolder : std::string(kInbox);
}

using Found = imap::MessageLookup::Found;

// What a correction teaches besides moving the one message.
enum class CorrectionScope { Message, Sender, Domain };

// The correction form's choice; a form without it (older pages, scripts)
// teaches the sender rule, as corrections always did.
std::optional<CorrectionScope> parseScope(std::string_view s) {
    // Only a missing choice falls back to the sender. A value that is present but unknown gives
    // nullopt, which moveMessageHandler answers with 400, so a misspelt choice cannot teach a rule
    // nobody asked for.
    if (s.empty() || s == "sender") return CorrectionScope::Sender;
    if (s == "message") return CorrectionScope::Message;
    if (s == "domain") return CorrectionScope::Domain;
    return std::nullopt;
}

// What a rule matches, in words for its row and its messages.
std::string ruleMatchText(const db::SenderRule& rule) {
    return rule.Kind == db::RuleKind::Domain ? fmt::format("anyone at {}", rule.Sender) : rule.Sender;
}

// The session of the mailbox's own settings, its certificate pin included,
// as every other session of this mailbox.
imap::Config imapConfigOf(const db::MailboxSettings& s) {
    // The values are given by position, so their order has to follow imap::Config. The password is
    // handed on in its stored, encrypted form; nothing is decrypted here.
    return imap::Config{s.IMAPHost, s.IMAPPort, loginName(s), s.IMAPPassEncrypted, s.IMAPTLS, s.IMAPCertSHA256};
}

// Moves one message from `from` to `to`: by Message-ID, or by its INBOX UID
// when it has none. Nothing moves unless that one message is found.
Result<imap::MessageLookup> relocate(imap::Client& c, const db::ProcessedEmail& rec, const std::string& from,
                                     const std::string& to) {
    // A UID identifies a message only within its own folder, and the one on record belongs to
    // INBOX. For any other source folder a record without a Message-ID therefore gets a default
    // lookup, and no request goes to the server.
    if (rec.MessageID.empty()) {
        if (from != kInbox) return imap::MessageLookup{};
        if (auto st = c.MoveMessages(from, {rec.UID}, to); !st) return fail(st.error());
        return imap::MessageLookup{Found::One, rec.UID};
    }
    return c.moveByMessageID(from, rec.MessageID, to);
}

}  // namespace

// Writes the time in the offset it carries and converts nothing, so callers that want local time
// pass t.local(). An offset of 19800 seconds gives 19800 / 3600 = 5 and 19800 % 3600 / 60 = 30,
// hence "UTC+05:30"; offset 0 is plain "UTC".
std::string timeText(const Time& t) {
    Time::Civil c = t.civil();
    std::int32_t off = t.offsetSeconds();
    std::string zone = "UTC";
    if (off != 0) {
        // The sign is taken off first because division and remainder of a negative offset are
        // negative too: -12600 would give -3 and -30 instead of "-03:30".
        std::int32_t a = off < 0 ? -off : off;
        zone = fmt::format("UTC{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
    }
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} {}", c.year, c.month, c.day, c.hour, c.minute, zone);
}

std::string isoTime(const Time& t) {
    // The written form has room for hours and minutes of offset only. An offset with odd seconds,
    // such as 1172 (1172 % 60 = 32), would be cut short and name another instant, so that time is
    // written in UTC instead, which is the same instant with "+00:00".
    const Time shown = t.offsetSeconds() % 60 == 0 ? t : t.withOffset(0);
    Time::Civil c = shown.civil();
    const std::int32_t off = shown.offsetSeconds();
    const std::int32_t a = off < 0 ? -off : off;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute,
                       c.second, off < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
}

// Without a time the two text parts are simply joined. With one, the wording comes from timeText,
// as in timeData, so plain text and page show the same time.
std::string TimedText::text() const { return at ? before + timeText(*at) + after : before + after; }

namespace detail {

mustache::data timeData(const Time& t) {
    mustache::data d;
    d.set("Text", timeText(t));
    d.set("ISO", isoTime(t));
    return d;
}

// Keeps the sentence in its parts so that the template can mark up the time alone. "At" is set
// only when there is a time; "Before" and "After" are set even when empty.
mustache::data timedData(const TimedText& t) {
    mustache::data d;
    d.set("Before", t.before);
    if (t.at) d.set("At", timeData(*t.at));
    d.set("After", t.after);
    return d;
}

}  // namespace detail

// Builds the sentence around the time instead of formatting it in, so the page can render the time
// with its ISO form through timedData, while text() can still give it as one string.
TimedText nextTryText(const Time& next, ErrorKind kind, const Time& now) {
    TimedText t;
    // Compared in whole seconds: with now at 1000, a next try at 1000 is already due and no time
    // is shown, while one at 1001 is shown as a time.
    if (next.unixSeconds() <= now.unixSeconds()) {
        t.before = "Next try with the next run";
    } else {
        t.before = "Next try after ";
        t.at = next.local();
    }
    // Another key ends the pause at once; the same one would be refused again.
    if (kind == ErrorKind::ModelKeyRefused) t.after = ", or at once after a restart with another API key";
    // The full stop is appended last because the clause about the API key may or may not stand
    // before it.
    t.after += ".";
    return t;
}

namespace {

// What a record says became of its message, in words, with its style.
void setStateWords(mustache::data& row, const db::ProcessedEmail& e) {
    // Fills the same keys for a row and for each of its attempts. The Moved state also covers mail
    // that was deliberately kept in INBOX, and the record's Moved flag tells the two apart.
    // ErrorText is set for failed records only.
    switch (db::stateOf(e)) {
    case db::MessageState::Moved:
        row.set("StateText", e.Moved ? "Moved" : "Left in INBOX");
        row.set("StateClass", "moved");
        break;
    case db::MessageState::Gone:
        row.set("StateText", "No longer in INBOX");
        row.set("StateClass", "gone");
        break;
    case db::MessageState::Test:
        row.set("StateText", "Test mode: not moved");
        row.set("StateClass", "test");
        break;
    case db::MessageState::Failed:
        row.set("StateText", "Failed");
        row.set("StateClass", "failed");
        row.set("ErrorText", failureWords(e.Kind, e.Error).cause);
        break;
    }
}

}  // namespace

// Reads the filter from the request, fetches one page of records, joins each failed one with its
// next try, and renders rows, filter form and page links. When signedInUser gives no user, the
// response is left as that call made it, here and in the other handlers.
void Handler::activityHandler(const http::Request& r, http::Response& w) {
    TemplateData base = NewTemplateData(r);
    base.CurrentPage = "activity";
    auto user = signedInUser(r, w, /*endStaleSession=*/true);
    if (!user) return;

    db::ActivityFilter filter;
    const std::string folder = r.formValue("folder");
    const std::string state = r.formValue("state");
    filter.folder = folder;
    filter.state = parseState(state);
    filter.query = r.formValue("q");
    // Zero and negative page numbers are raised to 1, so the offset (page - 1) * 50 cannot become
    // negative.
    std::int64_t page = std::max<std::int64_t>(1, parseInt(r.formValue("page"), 1));

    const std::vector<std::string> correctionTargets = correctionFolders(config_.Folders);
    const std::string notice = r.formValue("notice");
    // The notice is built from the query string, so its values are checked before they are shown:
    // the folder has to be one of the configured targets, and the domain is passed through
    // ruleDomain. With an unknown folder no notice appears at all.
    if (notice == "moved") {
        const std::string to = r.formValue("to");
        const std::string rule = r.formValue("rule");
        const std::string domain = db::ruleDomain(r.formValue("domain"));
        if (isCorrectionFolder(correctionTargets, to)) {
            if (rule == "message") {
                base.Success = fmt::format("Moved to {}. Only this message: no rule was made.", to);
            } else if (rule == "domain" && !domain.empty()) {
                base.Success = fmt::format("Moved to {}. Mail from anyone at {} now goes there too.", to, domain);
            } else {
                base.Success = fmt::format("Moved to {}. Mail from this sender now goes there too.", to);
            }
        }
    }

    mustache::data d = detail::baseData(base);
    // No page number can make the offset overflow; one past the last
    // answers the last page.
    page = std::min(page, std::numeric_limits<std::int64_t>::max() / kActivityPageSize);
    auto activity = db_.getActivity(user->ID, filter, kActivityPageSize, (page - 1) * kActivityPageSize);
    // An example: page 9 of 120 records reads at offset 400 and finds nothing, so the page becomes
    // (120 + 49) / 50 = 3 and the second read starts at offset 100. The test for a total above 0
    // matters, since a total of 0 would give page 0 and the offset -50.
    if (activity && page > 1 && activity->records.empty() && activity->total > 0) {
        page = (activity->total + kActivityPageSize - 1) / kActivityPageSize;
        activity = db_.getActivity(user->ID, filter, kActivityPageSize, (page - 1) * kActivityPageSize);
    }
    if (!activity) {
        log::info("Activity [user {}]: {}", user->ID, activity.error().message());
        d.set("Error", "The activity cannot be read right now. Please try again.");
        // A default page stands in for the failed read, so the code below can still build the
        // filter form and an empty list beside the error.
        activity = db::ActivityPage{};
    }

    // When each failed message is tried next, by the worker's own rule.
    std::map<std::string, Time> nextTries;
    // Keyed by Message-ID, or by "uid:" and the UID for mail without one. The row loop builds the
    // same key for its lookup, so the two expressions have to change together. If this read fails,
    // the page still appears, only without next-try times.
    if (auto failed = db_.getFailedMessages(user->ID)) {
        std::optional<Time> reset;
        // This r hides the request inside the if statement. When the read fails, reset stays unset
        // and the times are worked out without it.
        if (auto r = db_.getRetryReset(user->ID)) reset = *r;
        const std::string fingerprint = worker::aiFingerprint(config_.AI);
        for (const db::RetryItem& item : *failed) {
            // emplace keeps the first entry of a key; a later item with the same key changes
            // nothing.
            nextTries.emplace(item.MessageID.empty() ? fmt::format("uid:{}", item.UID) : item.MessageID,
                              worker::nextTryOf(item, config_.Worker.RetryPauseSeconds, reset, fingerprint));
        }
    }
    // Taken once, so that all rows are judged against the same moment.
    const Time now = Time::now();

    mustache::data rows{mustache::data::type::list};
    // Goes by index because tries and attempts run parallel to records. Both are checked for
    // length before use, so a shorter list only means that a row lacks that detail.
    for (std::size_t i = 0; i < activity->records.size(); ++i) {
        const db::ProcessedEmail& e = activity->records[i];
        mustache::data row;
        row.set("ID", std::to_string(e.ID));
        Time at = e.ProcessedAt.local();
        row.set("Time", timeText(at));
        row.set("TimeISO", isoTime(at));
        row.set("From", e.From);
        // A name that is only the address again says nothing more.
        if (!e.SenderName.empty() && !equalFoldAscii(e.SenderName, e.From)) row.set("SenderName", e.SenderName);
        row.set("Subject", e.Subject.empty() ? std::string("(no subject)") : e.Subject);
        row.set("Folder", e.ClassifiedFolder);
        row.set("Confidence", std::to_string(e.ConfidenceScore));
        // A score of 0 counts as no score. Corrections are recorded with 0, so they show no
        // confidence.
        row.set("HasConfidence", detail::flag(e.ConfidenceScore > 0));
        if (!e.AIResponse.empty()) row.set("Reason", e.AIResponse);
        setStateWords(row, e);
        if (db::stateOf(e) == db::MessageState::Failed) {
            // A failed message without an entry in nextTries gets no next-try text.
            if (auto next = nextTries.find(e.MessageID.empty() ? fmt::format("uid:{}", e.UID) : e.MessageID);
                next != nextTries.end()) {
                row.set("NextTry", detail::timedData(nextTryText(next->second, e.Kind, now)));
            }
        }
        // A first try is nothing to report: 1 or a missing count shows nothing, 3 shows "3 tries
        // so far".
        const std::int64_t tries = i < activity->tries.size() ? activity->tries[i] : 0;
        if (tries > 1) row.set("Tries", fmt::format("{} tries so far", tries));
        // The message's attempts, newest first, under its one row.
        if (i < activity->attempts.size() && activity->attempts[i].size() > 1) {
            mustache::data attempts{mustache::data::type::list};
            for (const db::ProcessedEmail& a : activity->attempts[i]) {
                mustache::data at;
                Time t = a.ProcessedAt.local();
                at.set("Time", timeText(t));
                at.set("TimeISO", isoTime(t));
                at.set("Folder", a.ClassifiedFolder);
                setStateWords(at, a);
                // Its own name: an attempt without one must not show the row's.
                if (db::stateOf(a) == db::MessageState::Failed) at.set("AttemptError", failureWords(a.Kind, a.Error).cause);
                attempts.push_back(at);
            }
            row.set("Attempts", attempts);
            row.set("AttemptCount", std::to_string(activity->attempts[i].size()));
        }
        if (!e.CorrectedFrom.empty()) row.set("CorrectedFrom", e.CorrectedFrom);
        mustache::data options{mustache::data::type::list};
        // Built anew for each row because the selection differs. If the record's folder is no
        // longer among the configured ones, no option is marked.
        for (const std::string& f : correctionTargets) {
            mustache::data o;
            o.set("Name", f);
            o.set("Selected", detail::flag(f == e.ClassifiedFolder));
            options.push_back(o);
        }
        row.set("Options", options);
        // Left unset when the sender has no domain; moveMessageHandler refuses a domain correction
        // in that same case.
        if (const std::string domain = db::senderDomain(e.From); !domain.empty()) row.set("Domain", domain);
        rows.push_back(row);
    }
    d.set("Rows", rows);
    d.set("HasRows", detail::flag(!activity->records.empty()));

    // The filter form keeps what was asked for.
    mustache::data folders{mustache::data::type::list};
    for (const std::string& f : correctionTargets) {
        mustache::data o;
        o.set("Name", f);
        o.set("Selected", detail::flag(f == folder));
        folders.push_back(o);
    }
    d.set("FilterFolders", folders);
    // These compare the raw word with the same four words parseState accepts, so an unknown state
    // marks none of them and filters by none.
    d.set("StateMoved", detail::flag(state == "moved"));
    d.set("StateTest", detail::flag(state == "test"));
    d.set("StateFailed", detail::flag(state == "failed"));
    d.set("StateGone", detail::flag(state == "gone"));
    d.set("Query", filter.query);
    d.set("Total", std::to_string(activity->total));

    // Division rounded up, with at least one page: 50 records give 99 / 50 = 1, 51 give 100 / 50 =
    // 2, and 0 records still give 1.
    const std::int64_t pages = std::max<std::int64_t>(1, (activity->total + kActivityPageSize - 1) / kActivityPageSize);
    d.set("Page", std::to_string(page));
    d.set("Pages", std::to_string(pages));
    // Carries the filter along, so that paging stays within the same selection. Empty parts are
    // left out, and the values are escaped because a folder name or search text may hold
    // characters such as "&" or a space.
    auto link = [&](std::int64_t p) {
        std::string q = fmt::format("/activity?page={}", p);
        if (!folder.empty()) q += "&folder=" + http::queryEscape(folder);
        if (filter.state) q += "&state=" + http::queryEscape(state);
        if (!filter.query.empty()) q += "&q=" + http::queryEscape(filter.query);
        return q;
    };
    if (page > 1) d.set("PrevLink", link(page - 1));
    if (page < pages) d.set("NextLink", link(page + 1));
    detail::render(templates_, w, "activity", std::move(d));
}

// All input is checked before the mail server is contacted. Then the message is moved, the move is
// recorded, and last the rule is taught, so a failed move leaves neither a correction nor a rule
// behind.
void Handler::moveMessageHandler(const http::Request& r, http::Response& w) {
    auto user = signedInUser(r, w, /*endStaleSession=*/false);
    if (!user) return;
    const std::string target = r.formValue("folder");
    const std::int64_t recordID = parseInt(r.formValue("record_id"), 0);
    // This name may be created as a folder on the mail server and stored in a rule, so only
    // configured folders and INBOX are let through.
    if (!isCorrectionFolder(correctionFolders(config_.Folders), target)) {
        errorPage(w, 400, "Unknown folder");
        return;
    }
    const auto scope = parseScope(r.formValue("apply_to"));
    if (!scope) {
        errorPage(w, 400, "Choose this message, its sender or its sender's domain");
        return;
    }
    // The test for a positive number comes before the cast, since -1 would otherwise turn into the
    // id 18446744073709551615. A missing or unreadable id takes the same way out as an unknown
    // record.
    auto record = recordID > 0 ? db_.getProcessedEmail(user->ID, static_cast<std::uint64_t>(recordID))
                               : Result<db::ProcessedEmail>(fail("no record id"));
    if (!record) {
        // Another user's record looks exactly like a missing one.
        errorPage(w, 404, "Record not found");
        return;
    }

    // Logs and answers in one step. It returns nothing, which is what lets the handler write
    // "return answer(...)" as its way out.
    auto answer = [&](int status, std::string_view message) {
        log::info("Activity [user {}]: correction of record {} to {} failed: {}", user->ID, record->ID, target, message);
        errorPage(w, status, message);
    };
    // The form may name an older record of the message, while newer ones say where it went since.
    // The move therefore starts from the latest record, not from the one submitted.
    auto latest = db_.getLatestRecordOf(*record);
    if (!latest) return answer(500, "The message's records cannot be read right now");
    const std::string from = currentFolder(*latest);
    const std::string domain = db::senderDomain(latest->From);
    // Refused before anything moves: the user asked for a rule it cannot have.
    if (*scope == CorrectionScope::Domain && domain.empty()) {
        errorPage(w, 400, "This message's sender has no domain a rule could name");
        return;
    }

    // When the records already place the message in the target, no session is opened and no
    // correction is recorded; only the rule below is handled. That is how a rule can be taught for
    // mail that is already in the right folder.
    if (from != target) {
        auto settings = db_.GetMailboxSettings(user->ID);
        if (!settings) return answer(409, "Your mailbox settings cannot be read: save them again first");
        auto client = imap::NewClient(imapConfigOf(*settings), options_.imapTimeouts);
        if (auto st = client->Connect(); !st) {
            return answer(502, failureWords(reasonOf(st.error()), st.error().message(),
                                            {settings->IMAPHost, settings->IMAPPort})
                                   .cause);
        }
        // Created when missing and subscribed, as the worker's folders are.
        if (target != kInbox) {
            // A failure here is only logged, because the move that follows has its own result and
            // decides what the user is told.
            if (auto ensured = client->EnsureFolders({target}); !ensured) {
                log::info("Activity [user {}]: folder {}: {}", user->ID, quote(target), ensured.error().message());
            }
        }
        // Remembers which folder was searched last, so the message about several matches names the
        // right one.
        std::string searched = from;
        auto moved = relocate(*client, *latest, from, target);
        // A message the user moved by hand may still sit in INBOX.
        if (moved && moved->found == Found::None && from != kInbox) {
            searched = kInbox;
            moved = relocate(*client, *latest, searched, target);
        }
        (void)client->Close();
        if (!moved) return answer(502, failureWords(reasonOf(moved.error()), "move failed: " + moved.error().message()).cause);
        if (moved->found == Found::Several) {
            return answer(409, fmt::format("More than one message in {} has this message's Message-ID, so none was moved",
                                           searched));
        }
        if (moved->found == Found::None) return answer(409, fmt::format("The message is no longer in {}", from));

        // Starts as a copy, so that the fields identifying the message carry over. Every field
        // describing the outcome is then overwritten, since an error or test flag left from the
        // latest record would contradict the move.
        db::ProcessedEmail correction = *latest;
        correction.ClassifiedFolder = target;
        correction.ConfidenceScore = 0;
        correction.AIResponse = "corrected by you";
        correction.Moved = true;
        correction.TestMode = false;
        correction.Error.clear();
        // The folder the records named, even when the message was in fact found in INBOX by the
        // second search.
        correction.CorrectedFrom = from;
        // By now the message has moved on the server, so a failure to record it is logged and the
        // request goes on.
        if (auto st = db_.recordCorrection(correction); !st) {
            log::info("Activity [user {}]: failed to record correction: {}", user->ID, st.error().message());
        }
    }
    // Ends in a redirect to the activity page, which composes its notice from these parameters;
    // reloading that page does not submit the correction again.
    std::string to = fmt::format("/activity?notice=moved&to={}", http::queryEscape(target));
    switch (*scope) {
    case CorrectionScope::Message:
        to += "&rule=message";
        break;
    case CorrectionScope::Sender:
        if (auto rule = db_.saveSenderRule(user->ID, latest->From, target); !rule) {
            log::info("Activity [user {}]: {}", user->ID, rule.error().message());
        }
        break;
    case CorrectionScope::Domain:
        if (auto rule = db_.saveDomainRule(user->ID, domain, target); !rule) {
            log::info("Activity [user {}]: {}", user->ID, rule.error().message());
            // Leaves before the deletion below: without the new domain rule in place, the sender's
            // own rule is still needed.
            break;
        }
        // This sender's own older rule would still win for its mail, against
        // what the user just said of the whole domain.
        if (auto st = db_.deleteSenderRuleFor(user->ID, latest->From); !st) {
            log::info("Activity [user {}]: {}", user->ID, st.error().message());
        }
        // Added only once the domain rule is saved, so the notice does not announce a domain rule
        // that was not stored.
        to += "&rule=domain&domain=" + http::queryEscape(domain);
        break;
    }
    w.redirect(to);
}

namespace {

// The rule a person typed on the rules page: an address ("news@shop.example",
// "Shop <news@shop.example>") or a domain ("shop.example", "@shop.example").
struct TypedRule {
    // Has a meaning only together with a match: a refused address comes back with the default kind
    // and an empty match.
    db::RuleKind kind = db::RuleKind::Sender;
    std::string match;  // the address or the domain, as stored; empty: not one
};

TypedRule parseTypedRule(std::string_view text) {
    const std::string address = db::senderAddress(text);
    const auto at = address.find('@');
    // ruleDomain may give an empty string here, which the caller treats like any other input that
    // is no rule.
    if (at == std::string::npos || at == 0) return {db::RuleKind::Domain, db::ruleDomain(address)};
    // One "@", something before it, a domain after it, and no space.
    if (address.find('@', at + 1) != std::string::npos || address.find_first_of(" \t<>,;") != std::string::npos ||
        db::ruleDomain(std::string_view(address).substr(at + 1)).empty()) {
        return {};
    }
    return {db::RuleKind::Sender, address};
}

}  // namespace

// Serves both the page and its add form. A saved rule ends in a redirect; a refused POST falls
// through to the normal rendering, so the user sees the list, the error and the typed values
// together.
void Handler::rulesHandler(const http::Request& r, http::Response& w) {
    TemplateData base = NewTemplateData(r);
    base.CurrentPage = "rules";
    auto user = signedInUser(r, w, /*endStaleSession=*/true);
    if (!user) return;
    const std::vector<std::string> targets = correctionFolders(config_.Folders);

    // POST adds a rule (or replaces the one for the same address or domain).
    std::string typed;
    std::string typedFolder;
    bool refused = false;
    if (r.method == "POST") {
        typed = r.formValue("match");
        typedFolder = r.formValue("folder");
        const TypedRule rule = parseTypedRule(typed);
        if (rule.match.empty()) {
            base.Error = "Enter a sender address (news@shop.example) or a domain (shop.example).";
        } else if (!isCorrectionFolder(targets, typedFolder)) {
            base.Error = "Choose one of the folders listed.";
        } else {
            // Saves the normalized match, not the raw text: the typed text serves only to refill
            // the form.
            auto saved = rule.kind == db::RuleKind::Domain ? db_.saveDomainRule(user->ID, rule.match, typedFolder)
                                                           : db_.saveSenderRule(user->ID, rule.match, typedFolder);
            if (saved) {
                w.redirect("/rules?notice=added");
                return;
            }
            log::info("Rules [user {}]: {}", user->ID, saved.error().message());
            base.Error = "The rule cannot be saved right now. Please try again.";
        }
        // Reached by each way a POST can fail, bad input and a failed save alike, since the
        // successful one has already returned.
        refused = true;
    }

    const std::string notice = r.formValue("notice");
    std::optional<db::SenderRule> deleted;
    if (notice == "added") base.Success = "Rule saved.";
    if (notice == "changed") base.Success = "Rule changed.";
    if (notice == "restored") base.Success = "Rule restored.";
    if (notice == "deleted") {
        // The undo is offered for the user's own deleted rule only, so a
        // link cannot make the page offer to "restore" a rule of its choice.
        const std::int64_t id = parseInt(r.formValue("rule_id"), 0);
        auto found = id > 0 ? db_.getDeletedSenderRule(user->ID, static_cast<std::uint64_t>(id))
                            : Result<std::optional<db::SenderRule>>(std::nullopt);
        // Two layers are checked: the Result for a failed read, and the optional for no such
        // deleted rule. In either case the plain message is shown without an undo.
        if (found && *found) {
            deleted = std::move(**found);
        } else {
            base.Success = "Rule deleted.";
        }
    }

    mustache::data d = detail::baseData(base);
    auto rules = db_.getSenderRules(user->ID);
    if (!rules) {
        log::info("Rules [user {}]: {}", user->ID, rules.error().message());
        d.set("Error", "The rules cannot be read right now. Please try again.");
        // An empty list stands in, so the add form is still rendered when the rules cannot be
        // read.
        rules = std::vector<db::SenderRule>{};
    }
    // Where each rule files now, as the worker reads it (a row from before
    // that holds a category's label files into its configured folder).
    const worker::CategoryFolders folders(config_.Folders);
    auto folderOptions = [&](std::string_view selected) {
        mustache::data options{mustache::data::type::list};
        for (const std::string& f : targets) {
            mustache::data o;
            o.set("Name", f);
            o.set("Selected", detail::flag(f == selected));
            options.push_back(o);
        }
        return options;
    };
    mustache::data list{mustache::data::type::list};
    for (const db::SenderRule& rule : *rules) {
        // The row shows, marks and preselects this folder rather than the stored text, so the page
        // agrees with where mail really goes.
        const std::string folder = folders.folderForRule(rule.Folder);
        mustache::data row;
        row.set("ID", std::to_string(rule.ID));
        row.set("Sender", ruleMatchText(rule));
        row.set("IsDomain", detail::flag(rule.Kind == db::RuleKind::Domain));
        row.set("Folder", folder);
        row.set("KeepsInInbox", detail::flag(folder == kInbox));
        row.set("Options", folderOptions(folder));
        Time at = rule.UpdatedAt.local();
        row.set("Time", timeText(at));
        row.set("TimeISO", isoTime(at));
        list.push_back(row);
    }
    d.set("Rules", list);
    d.set("HasRules", detail::flag(!rules->empty()));
    if (deleted) {
        mustache::data undo;
        undo.set("ID", std::to_string(deleted->ID));
        undo.set("Sender", ruleMatchText(*deleted));
        undo.set("Folder", folders.folderForRule(deleted->Folder));
        d.set("Deleted", undo);
    }
    d.set("Match", typed);
    d.set("AddOptions", folderOptions(typedFolder));
    detail::render(templates_, w, "rules", std::move(d));
    // Set after rendering, and only over a 200, so that any other status set by then stands.
    if (refused && w.status == 200) w.status = 400;
}

// The Result<bool> separates three outcomes, as in the delete and restore handlers: an error is a
// 500, false is a 404, and true redirects. An id of 0 or less becomes false without asking the
// database, which also keeps a negative number away from the unsigned cast.
void Handler::editRuleHandler(const http::Request& r, http::Response& w) {
    auto user = signedInUser(r, w, /*endStaleSession=*/false);
    if (!user) return;
    const std::string folder = r.formValue("folder");
    if (!isCorrectionFolder(correctionFolders(config_.Folders), folder)) {
        errorPage(w, 400, "Unknown folder");
        return;
    }
    const std::int64_t ruleID = parseInt(r.formValue("rule_id"), 0);
    auto changed = ruleID > 0 ? db_.updateSenderRuleFolder(user->ID, static_cast<std::uint64_t>(ruleID), folder)
                              : Result<bool>(false);
    if (!changed) {
        log::info("Rules [user {}]: {}", user->ID, changed.error().message());
        errorPage(w, 500, "The rule cannot be changed right now");
        return;
    }
    if (!*changed) {
        // Another user's rule looks exactly like a missing one.
        errorPage(w, 404, "Rule not found");
        return;
    }
    w.redirect("/rules?notice=changed");
}

// The redirect carries the rule's id, with which rulesHandler looks up the deleted rule and offers
// the undo. The undo works only while the deleted rule can still be read by getDeletedSenderRule.
void Handler::deleteRuleHandler(const http::Request& r, http::Response& w) {
    auto user = signedInUser(r, w, /*endStaleSession=*/false);
    if (!user) return;
    const std::int64_t ruleID = parseInt(r.formValue("rule_id"), 0);
    auto deleted = ruleID > 0 ? db_.deleteSenderRule(user->ID, static_cast<std::uint64_t>(ruleID)) : Result<bool>(false);
    if (!deleted) {
        log::info("Rules [user {}]: {}", user->ID, deleted.error().message());
        errorPage(w, 500, "The rule cannot be deleted right now");
        return;
    }
    if (!*deleted) {
        errorPage(w, 404, "Rule not found");
        return;
    }
    w.redirect(fmt::format("/rules?notice=deleted&rule_id={}", ruleID));
}

// Undoes deleteRuleHandler by the id it passed on. The user's id goes into the call too, and a
// false answer, with nothing restored, becomes a 404.
void Handler::restoreRuleHandler(const http::Request& r, http::Response& w) {
    auto user = signedInUser(r, w, /*endStaleSession=*/false);
    if (!user) return;
    const std::int64_t ruleID = parseInt(r.formValue("rule_id"), 0);
    auto restored = ruleID > 0 ? db_.restoreSenderRule(user->ID, static_cast<std::uint64_t>(ruleID)) : Result<bool>(false);
    if (!restored) {
        log::info("Rules [user {}]: {}", user->ID, restored.error().message());
        errorPage(w, 500, "The rule cannot be restored right now");
        return;
    }
    if (!*restored) {
        errorPage(w, 404, "There is no deleted rule to restore");
        return;
    }
    w.redirect("/rules?notice=restored");
}

// Carries out the moves that test mode only noted down, over a single mail session. Each result is
// handled by itself: one that fails is logged and the loop goes on, so the redirect reports how
// many were moved, not that all were.
void Handler::applyTestResultsHandler(const http::Request& r, http::Response& w) {
    auto user = signedInUser(r, w, /*endStaleSession=*/false);
    if (!user) return;
    auto settings = db_.GetMailboxSettings(user->ID);
    if (!settings) {
        errorPage(w, 409, "Your mailbox settings cannot be read: save them again first");
        return;
    }
    if (settings->TestMode) {
        errorPage(w, 409, "Switch test mode off first");
        return;
    }
    auto results = db_.getTestModeResults(user->ID);
    if (!results) {
        log::info("Dashboard [user {}]: {}", user->ID, results.error().message());
        errorPage(w, 500, "The test-mode results cannot be read right now");
        return;
    }
    std::size_t moved = 0;
    std::size_t ambiguous = 0;  // left in INBOX: their Message-ID names more than one message
    // Without results no connection is made, and the redirect reports a count of 0.
    if (!results->empty()) {
        auto client = imap::NewClient(imapConfigOf(*settings), options_.imapTimeouts);
        if (auto st = client->Connect(); !st) {
            errorPage(w, 502, failureWords(reasonOf(st.error()), st.error().message(),
                                           {settings->IMAPHost, settings->IMAPPort})
                                  .cause);
            return;
        }
        // Each target created when missing and subscribed, once.
        std::vector<std::string> targets;
        // Collects each folder once, leaving out INBOX and empty names: results for "Shop", "Shop"
        // and INBOX give just "Shop".
        for (const db::ProcessedEmail& rec : *results) {
            if (!rec.ClassifiedFolder.empty() && rec.ClassifiedFolder != kInbox &&
                std::find(targets.begin(), targets.end(), rec.ClassifiedFolder) == targets.end()) {
                targets.push_back(rec.ClassifiedFolder);
            }
        }
        if (!targets.empty()) {
            // Not a reason to stop: the folders may be usable all the same, and each move below
            // reports its own failure.
            if (auto ensured = client->EnsureFolders(targets); !ensured) {
                log::info("Dashboard [user {}]: folders: {}", user->ID, ensured.error().message());
            }
        }
        for (const db::ProcessedEmail& rec : *results) {
            auto n = relocate(*client, rec, std::string(kInbox), rec.ClassifiedFolder);
            // Nothing is written for a failed move, nor for an ambiguous one below, so the
            // test-mode record is not superseded by this run.
            if (!n) {
                log::info("Dashboard [user {}]: applying UID {} to {}: {}", user->ID, rec.UID,
                          quote(rec.ClassifiedFolder), n.error().message());
                continue;
            }
            if (n->found == Found::Several) {
                log::info("Dashboard [user {}]: UID {} left in INBOX: more than one message has its Message-ID",
                          user->ID, rec.UID);
                ++ambiguous;
                continue;
            }
            if (n->found == Found::None) {
                // Gone from INBOX meanwhile: the user has dealt with it, and
                // it is no longer offered.
                db::ProcessedEmail gone = rec;
                // The service filed this message nowhere, so folder, score and reason of the test
                // result must not stay on the new record.
                gone.ClassifiedFolder.clear();
                gone.ConfidenceScore = 0;
                gone.AIResponse = "no longer in INBOX";
                gone.Moved = false;
                gone.TestMode = false;
                if (auto st = db_.CreateProcessedEmail(gone); !st) {
                    log::info("Dashboard [user {}]: failed to record that UID {} left INBOX: {}", user->ID, rec.UID,
                              st.error().message());
                }
                continue;
            }
            // Counted before the record is written: the number tells how many messages moved on
            // the server, even if recording one of them fails.
            ++moved;
            // Folder, score and reason stay as test mode found them; only the two flags change,
            // which turns the proposal into a completed move.
            db::ProcessedEmail filed = rec;
            filed.Moved = true;
            filed.TestMode = false;
            if (auto st = db_.CreateProcessedEmail(filed); !st) {
                log::info("Dashboard [user {}]: failed to record applied UID {}: {}", user->ID, rec.UID,
                          st.error().message());
            }
        }
        (void)client->Close();
    }
    std::string to = fmt::format("/dashboard?notice=applied&count={}", moved);
    // Added only when it says something: four moved and one ambiguous give
    // "/dashboard?notice=applied&count=4&ambiguous=1".
    if (ambiguous > 0) to += fmt::format("&ambiguous={}", ambiguous);
    w.redirect(to);
}

// Builds the JSON by hand, for example {"running":true,"waiting":3,"sorted":12,"last_error":""}.
// The doubled braces are fmt's way to write one brace. The error text goes through
// appendJsonString, since it may hold quotes or line breaks that would break the JSON.
std::string statusAnswer(const PassProgress& p, std::string_view lastError) {
    std::string out = fmt::format("{{\"running\":{},\"waiting\":{},\"sorted\":{},\"last_error\":",
                                  p.running ? "true" : "false", p.waiting, p.sorted);
    appendJsonString(out, lastError);
    out += "}\n";
    return out;
}

// Answers the progress of the user's mailbox as JSON. A failed database read is not reported as an
// error: last_error stays empty without the health record, and is worded with a default server
// when only the settings are unreadable.
void Handler::statusHandler(const http::Request& r, http::Response& w) {
    auto user = signedInUser(r, w, /*endStaleSession=*/false);
    if (!user) return;
    // The progress callback is optional; without one, the default values of PassProgress are
    // answered.
    PassProgress p = options_.passProgress ? options_.passProgress(user->ID) : PassProgress{};
    std::string lastError;
    if (auto health = db_.getMailboxHealth(user->ID)) {
        MailServer server;
        if (auto s = db_.GetMailboxSettings(user->ID)) server = {s->IMAPHost, s->IMAPPort};
        lastError = failureText(health->LastErrorKind, health->LastError, server);
    }
    w.headers.set("Content-Type", "application/json");
    w.body = statusAnswer(p, lastError);
}

}  // namespace quillet::web
