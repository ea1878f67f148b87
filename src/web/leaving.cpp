// Leaving the service: disconnecting the mailbox, deleting the account, and
// taking one's records along as CSV or JSON. The two deletions ask first:
// GET shows what will go and a confirming form, only its POST deletes.
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/address.hpp"
#include "common/log.hpp"
#include "web/error_page.hpp"
#include "web/handler.hpp"
#include "web/render.hpp"

namespace quillet::web {
namespace {

namespace mustache = kainjow::mustache;

std::string timeCell(const Time& t) { return t.isZero() ? std::string() : formatDbTime(t); }

// The names of an export's fields, in the CSV's column order.
constexpr std::string_view kExportFields[] = {
    "id",      "message_id", "uid",    "from",  "subject",      "received_date", "classified_folder",
    "confidence_score", "ai_response", "moved", "test_mode", "error", "processed_at",  "corrected_from",
    "sender_name"};

std::string csvCell(std::string_view text) {
    std::string out = "\"";
    // A spreadsheet runs a cell that starts so as a formula: a leading
    // apostrophe makes it text (and shows nothing).
    if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) out += '\'';
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string recordsCSV(const std::vector<db::ProcessedEmail>& records) {
    std::string out;
    for (std::string_view f : kExportFields) {
        if (!out.empty()) out += ',';
        out += f;
    }
    out += "\r\n";
    for (const db::ProcessedEmail& e : records) {
        const std::string cells[] = {std::to_string(e.ID),
                                     csvCell(e.MessageID),
                                     std::to_string(e.UID),
                                     csvCell(e.From),
                                     csvCell(e.Subject),
                                     csvCell(timeCell(e.ReceivedDate)),
                                     csvCell(e.ClassifiedFolder),
                                     std::to_string(e.ConfidenceScore),
                                     csvCell(e.AIResponse),
                                     e.Moved ? "true" : "false",
                                     e.TestMode ? "true" : "false",
                                     csvCell(e.Error),
                                     csvCell(timeCell(e.ProcessedAt)),
                                     csvCell(e.CorrectedFrom),
                                     csvCell(e.SenderName)};
        bool first = true;
        for (const std::string& c : cells) {
            if (!first) out += ',';
            first = false;
            out += c;
        }
        out += "\r\n";
    }
    return out;
}

std::string recordsJSON(const std::vector<db::ProcessedEmail>& records) {
    nlohmann::json list = nlohmann::json::array();
    for (const db::ProcessedEmail& e : records) {
        list.push_back({{"id", e.ID},
                        {"message_id", e.MessageID},
                        {"uid", e.UID},
                        {"from", e.From},
                        {"subject", e.Subject},
                        {"received_date", timeCell(e.ReceivedDate)},
                        {"classified_folder", e.ClassifiedFolder},
                        {"confidence_score", e.ConfidenceScore},
                        {"ai_response", e.AIResponse},
                        {"moved", e.Moved},
                        {"test_mode", e.TestMode},
                        {"error", e.Error},
                        {"processed_at", timeCell(e.ProcessedAt)},
                        {"corrected_from", e.CorrectedFrom},
                        {"sender_name", e.SenderName}});
    }
    // A header taken from a message may hold bytes that are not UTF-8: they
    // become U+FFFD rather than failing the whole export.
    return list.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

void Handler::exportHandler(const http::Request& r, http::Response& w) {
    auto user = signedInUser(r, w, /*endStaleSession=*/false);
    if (!user) return;
    const bool csv = r.path == "/export.csv";
    auto records = db_.getAllProcessedEmails(user->ID);
    if (!records) {
        log::info("Export [user {}]: {}", user->ID, records.error().message());
        errorPage(w, 500, "Your records cannot be read right now. Please try again in a moment.");
        w.headers.set("Cache-Control", "no-store");
        return;
    }
    w.status = 200;
    w.body = csv ? recordsCSV(*records) : recordsJSON(*records);
    w.headers.set("Content-Type", csv ? "text/csv; charset=utf-8" : "application/json");
    w.headers.set("Content-Disposition",
                  fmt::format("attachment; filename=\"quillet-records.{}\"", csv ? "csv" : "json"));
    w.headers.set("X-Content-Type-Options", "nosniff");
    w.headers.set("Cache-Control", "no-store");
}

void Handler::disconnectHandler(const http::Request& r, http::Response& w) {
    auto user = signedInUser(r, w, /*endStaleSession=*/true);
    if (!user) return;
    TemplateData base = NewTemplateData(r);
    base.CurrentPage = "leave";
    bool done = false;
    if (r.method == "POST") {
        const bool deleteRecords = r.formValue("delete_records") == "on";
        // With a worker, its lease goes once no instance holds it any more.
        auto deleted = db_.deleteMailbox(user->ID, deleteRecords, /*leases=*/!options_.mailboxRemoved);
        if (!deleted) {
            log::info("Settings [user {}]: {}", user->ID, deleted.error().message());
            base.Error = "Your mailbox cannot be disconnected right now. Please try again in a moment.";
        } else {
            if (options_.mailboxRemoved) {
                options_.mailboxRemoved(user->ID);
                // What a run going wrote before it stopped goes too, and the lease.
                if (auto again = db_.deleteMailbox(user->ID, deleteRecords); !again) {
                    log::info("Settings [user {}]: {}", user->ID, again.error().message());
                }
            }
            log::info("Settings [user {}]: mailbox disconnected{}", user->ID,
                      deleteRecords ? ", records deleted" : "");
            base.Success = deleteRecords ? "Your mailbox is disconnected and the records of your mail are deleted."
                                         : "Your mailbox is disconnected. The records of your mail are kept.";
            done = true;
        }
    }
    mustache::data d = detail::baseData(base);
    d.set("Disconnect", detail::flag(!done));
    d.set("Disconnected", detail::flag(done));
    d.set("HasMailbox", detail::flag(db_.GetMailboxSettings(user->ID).has_value()));
    detail::render(templates_, w, "leave", std::move(d));
}

void Handler::deleteAccountHandler(const http::Request& r, http::Response& w) {
    auto user = signedInUser(r, w, /*endStaleSession=*/true);
    if (!user) return;
    TemplateData base = NewTemplateData(r);
    base.CurrentPage = "leave";
    if (r.method == "POST") {
        // The address typed again is the confirmation: a single click, or a
        // form posted without it, deletes nothing.
        if (canonicalEmail(r.formValue("confirm_email")) != canonicalEmail(user->Email)) {
            base.Error = "Type your address exactly as you signed in to confirm.";
        } else if (auto st = db_.deleteAccount(user->ID, user->Email, /*leases=*/!options_.mailboxRemoved); !st) {
            log::info("Account [user {}]: {}", user->ID, st.error().message());
            base.Error = "Your account cannot be deleted right now. Please try again in a moment.";
        } else {
            if (options_.mailboxRemoved) {
                options_.mailboxRemoved(user->ID);
                if (auto again = db_.deleteAccount(user->ID, user->Email); !again) {
                    log::info("Account [user {}]: {}", user->ID, again.error().message());
                }
            }
            // The id only: the address leaves with the account.
            log::info("Account [user {}]: deleted", user->ID);
            // The row is gone, so no cookie of it verifies any more; this
            // browser's is dropped as well.
            (void)sessions().DestroySession(w, r);
            TemplateData gone = NewTemplateData(r);
            gone.CurrentPage = "leave";
            gone.UserEmail.clear();
            gone.ShowNav = false;
            gone.Success = "Your account and everything kept of it are deleted.";
            mustache::data d = detail::baseData(gone);
            d.set("AccountDeleted", detail::flag(true));
            detail::render(templates_, w, "leave", std::move(d));
            return;
        }
    }
    mustache::data d = detail::baseData(base);
    d.set("DeleteAccount", detail::flag(true));
    detail::render(templates_, w, "leave", std::move(d));
}

}  // namespace quillet::web
