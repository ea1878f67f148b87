// The signed-in pages: statistics, mailbox settings, test mode, process now.
#include <algorithm>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "web/error_page.hpp"
#include "web/handler.hpp"

namespace quillet::web {

db::MailboxSettings Handler::defaultSettings(std::uint64_t userID) const {
    db::MailboxSettings s;
    s.UserID = userID;
    s.IMAPHost = config_.IMAPDefaults.Host;
    s.IMAPPort = config_.IMAPDefaults.Port;
    s.IMAPTLS = config_.IMAPDefaults.TLS;
    s.BatchSize = config_.IMAPDefaults.BatchSize;
    s.PollInterval = config_.IMAPDefaults.PollIntervalMinutes;
    s.AutoStart = true;
    return s;
}

std::optional<db::User> Handler::signedInUser(const http::Request& r, http::Response& w, bool endStaleSession) {
    auto email = sessions().GetUserEmail(r);
    if (!email) {
        w.redirect("/login");
        return std::nullopt;
    }
    // The id only, which on SQLite is answered from memory like the
    // session's own check.
    auto key = db_.getUserKey(*email);
    if (!key && !key.error().is(ErrorKind::NotFound)) {
        storageUnavailable(w);  // no sign-out for the storage's trouble
        return std::nullopt;
    }
    if (!key) {
        // The user is gone: the session has nothing left to stand for.
        if (endStaleSession) (void)sessions().DestroySession(w, r);
        w.redirect("/login");
        return std::nullopt;
    }
    db::User user;
    user.ID = key->ID;
    user.Email = *email;
    return user;
}

void Handler::DashboardHandler(const http::Request& r, http::Response& w) {
    auto user = signedInUser(r, w, /*endStaleSession=*/true);
    if (!user) return;
    DashboardData data;
    static_cast<TemplateData&>(data) = NewTemplateData(r, user->Email);
    data.CurrentPage = "dashboard";

    // Statistics that cannot be read show as zero, empty or absent. Each
    // message counts once, by its latest record, so retries and
    // corrections never count it twice.
    // On SQLite the view is kept in memory and follows every write, so the
    // page never waits behind the worker's commits.
    const db::DashboardView view = db_.getDashboardView(user->ID);
    if (const auto& counts = view.counts) {
        data.TotalProcessed = counts->moved;
        for (const db::FolderCount& c : counts->movedByFolder) data.Stats[c.Folder] = c.Count;
        data.InTestMode = counts->testMode;
        data.Failed = counts->failed;
    }
    // The message filed last, by the same states as the counts beside it.
    if (const auto& last = view.lastFiled) {
        data.LastProcessed = last->At;
        data.LastFiledSubject = last->Subject;
        data.LastFiledFolder = last->Folder;
    }
    const MailServer server{view.imapHost, view.imapPort};
    if (const auto& health = view.health) {
        data.LastRunAt = health->LastRunAt;
        data.LastRunSorted = health->LastRunSorted;
        if (health->LastErrorKind != ErrorKind::None) {
            // What stops the mailbox is told as its state; a failure of a
            // run that still filed mail is told beside "Working".
            const std::string words = failureText(health->LastErrorKind, health->LastError, server);
            if (stopsTheMailbox(health->LastErrorKind) || health->LastRunSorted == 0) {
                data.LastError = words;
            } else {
                data.LastIssue = words;
            }
        }
    }
    if (view.settings == db::SettingsState::Readable) {
        data.TestMode = view.testMode;
    } else if (view.settings == db::SettingsState::Undecryptable) {
        // The row is there but its password no longer decrypts (the
        // session secret changed): the worker skips this mailbox.
        data.LastError = failureText(ErrorKind::PasswordUnreadable, "");
    } else if (view.settings == db::SettingsState::Missing) {
        data.NoMailbox = true;
        data.LastError.clear();
        data.LastIssue.clear();
    }
    data.APIKeyMissing = config_.AI.APIKey.empty() && config_.AI.BaseURL.empty();
    data.SignUpOpen = config_.Auth.AllowedEmails.empty();
    if (r.formValue("notice") == "applied") {
        std::int64_t n = std::max<std::int64_t>(0, parseInt(r.formValue("count"), 0));
        data.Success = n == 1 ? std::string("1 message moved to its folder.") : fmt::format("{} messages moved to their folders.", n);
        // Found again by a Message-ID that more than one message carries:
        // which of them was meant cannot be told, so they stay.
        if (std::int64_t left = std::max<std::int64_t>(0, parseInt(r.formValue("ambiguous"), 0)); left > 0) {
            data.Success += fmt::format(" {} left in INBOX: more than one message there has the same Message-ID.",
                                        left);
        }
    }
    if (options_.passProgress) data.Pass = options_.passProgress(user->ID);
    if (options_.sortExisting.job) data.SortJob = options_.sortExisting.job(user->ID);
    if (options_.lastPause) {
        if (auto pause = options_.lastPause(user->ID)) data.PauseText = pauseText(*pause, std::chrono::system_clock::now());
    }
    if (const std::string notice = r.formValue("notice"); notice == "pass-started") {
        data.Success = "Sorting your mailbox now.";
    } else if (notice == "pass-running") {
        data.Success = "Your mailbox is being sorted already.";
    } else if (notice == "no-mailbox") {
        data.Error = "Connect a mailbox first: enter its server and password in Settings.";
    } else if (notice == "password-unreadable") {
        data.Error = failureText(ErrorKind::PasswordUnreadable, "") + ".";
    } else if (notice == "paused") {
        data.Error = "Not now: your mailbox waits out a pause after failures (see below).";
    } else if (notice == "retry-started") {
        data.Success = "Trying the failed messages now.";
    } else if (notice == "retry-paused") {
        data.Error = "The failed messages are tried with the mailbox's next run: it waits out a pause now.";
    }
    data.WorkerRunning = true;
    renderTemplate(w, "dashboard", data);
}

void Handler::SettingsHandler(const http::Request& r, http::Response& w) {
    SettingsData data;
    static_cast<TemplateData&>(data) = NewTemplateData(r);
    data.CurrentPage = "settings";

    auto user = signedInUser(r, w, /*endStaleSession=*/true);
    if (!user) return;

    auto stored = db_.GetMailboxSettings(user->ID);
    db::MailboxSettings settings = stored ? *stored : defaultSettings(user->ID);  // stored is compared below
    if (!stored && stored.error().is(ErrorKind::PasswordUnreadable)) {
        data.Error = "Your stored password can no longer be read: enter it again";
    }

    if (r.method == "POST") {
        settings.IMAPHost = r.formValue("imap_host");
        settings.IMAPPort = parseInt(r.formValue("imap_port"), 993);
        settings.IMAPUser = r.formValue("imap_user");
        settings.IMAPUsername = r.formValue("imap_username");
        // An empty field keeps the password already held: the page never
        // sends the stored one back.
        const std::string typedPass = r.formValue("imap_pass");
        if (!typedPass.empty()) settings.IMAPPassEncrypted = typedPass;
        settings.IMAPTLS = r.formValue("imap_tls") == "on";
        settings.BatchSize = parseInt(r.formValue("batch_size"), 10);
        // The page no longer has the field (nothing reads it: mail is sorted
        // on IDLE or by the 5-minute cycle); a save keeps the stored value.
        if (r.form().contains("poll_interval")) settings.PollInterval = parseInt(r.formValue("poll_interval"), 5);
        settings.AutoStart = r.formValue("auto_start") == "on";
        settings.IMAPCertSHA256 = normalizeFingerprint(r.formValue("imap_cert_sha256"));
        // The form has no SMTP fields; nothing else reads these four.
        settings.SMTPHost = config_.Server.Host;
        settings.SMTPPort = 587;
        settings.SMTPUser.clear();
        settings.SMTPPassEncrypted.clear();

        data.FieldErrors = settingsFormErrors(settings);
        for (const auto& [field, message] : credentialErrors(settings, typedPass, stored ? &*stored : nullptr)) {
            data.FieldErrors.emplace(field, message);
        }
        if (!settings.IMAPCertSHA256.empty() && !validFingerprint(settings.IMAPCertSHA256)) {
            data.FieldErrors.emplace("imap_cert_sha256",
                                     "A certificate fingerprint is 64 hexadecimal digits (SHA-256); leave it empty "
                                     "to trust only certificates that verify.");
        }
        if (!data.FieldErrors.empty()) {
            data.Error = "Settings not saved: please correct the marked fields.";
            // The page shows what was typed, but a refused password is not
            // kept: the hint below the field tells what is stored.
            settings.IMAPPassEncrypted = stored ? stored->IMAPPassEncrypted : std::string();
            data.Settings = std::move(settings);
        } else if (auto saved = db_.saveMailboxForm(settings); !saved) {
            // The form's save keeps the stored test mode, last processed UID
            // and creation time, also over a row that could not be read.
            data.Error = fmt::format("Failed to save settings: {}", saved.error().message());
            data.Settings = std::move(settings);
        } else {
            data.Error.clear();
            data.Success = "Settings saved successfully!";
            if (options_.mailboxSaved) options_.mailboxSaved(user->ID);
            // The save left the record holding the encrypted form; read
            // back what is stored now.
            if (auto fresh = db_.GetMailboxSettings(user->ID)) data.Settings = std::move(*fresh);
        }
    } else {
        data.Settings = std::move(settings);
    }
    renderTemplate(w, "settings", data);
}

bool stopsTheMailbox(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::LoginRefused:
    case ErrorKind::Unreachable:
    case ErrorKind::Certificate:
    case ErrorKind::PasswordUnreadable:
    case ErrorKind::ModelKeyRefused:
    case ErrorKind::Storage:
        return true;
    default:
        return false;
    }
}

TimedText pauseText(const MailboxPause& p, std::chrono::system_clock::time_point now) {
    if (p.until <= now) return {};
    std::string why;
    switch (p.kind) {
    case ErrorKind::LoginRefused:
    case ErrorKind::Certificate:
    case ErrorKind::PasswordUnreadable:
    case ErrorKind::ModelRateLimited:
    case ErrorKind::Storage:
        why = failureWords(p.kind, p.reason).cause;
        break;
    case ErrorKind::Unreachable:
        why = "The mail server could not be reached";
        break;
    default:
        why = p.refused ? "The mail server refused the login" : "The mail server could not be reached";
        break;
    }
    const auto left = std::chrono::ceil<std::chrono::seconds>(p.until - now).count();
    const std::string in = left < 60     ? countText(left, "second")
                           : left < 3600 ? countText((left + 59) / 60, "minute")
                                         : countText((left + 3599) / 3600, "hour");
    const Time at = Time::fromSys(p.until).local();
    // A refusal waits long; new settings are the way to try at once.
    return {fmt::format("{}. Next try at ", why), at,
            fmt::format(" (in {}){}.", in, p.refused ? ", or at once when you save the settings" : "")};
}

bool hasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

std::string loginName(const db::MailboxSettings& s) { return s.IMAPUsername.empty() ? s.IMAPUser : s.IMAPUsername; }

bool sameServer(const db::MailboxSettings& a, const db::MailboxSettings& b) {
    return a.IMAPHost == b.IMAPHost && a.IMAPPort == b.IMAPPort && loginName(a) == loginName(b) &&
           a.IMAPCertSHA256 == b.IMAPCertSHA256;
}

std::map<std::string, std::string> credentialErrors(const db::MailboxSettings& s, const std::string& typedPass,
                                                    const db::MailboxSettings* stored) {
    std::map<std::string, std::string> errors;
    // These go into IMAP commands: a line break would start a command of its own.
    constexpr std::string_view kNoBreaks = " must not contain line breaks or NUL characters.";
    if (hasLineBreakOrNul(s.IMAPHost)) errors["imap_host"] = "The host name" + std::string(kNoBreaks);
    if (hasLineBreakOrNul(s.IMAPUser)) errors["imap_user"] = "The mailbox user" + std::string(kNoBreaks);
    if (hasLineBreakOrNul(s.IMAPUsername)) errors["imap_username"] = "The login name" + std::string(kNoBreaks);
    if (hasLineBreakOrNul(typedPass)) errors["imap_pass"] = "The password" + std::string(kNoBreaks);
    // The stored password goes only where it was saved for: otherwise
    // anyone holding the session could have it sent to a server of theirs.
    if (typedPass.empty() && stored != nullptr && !stored->IMAPPassEncrypted.empty() && !sameServer(s, *stored)) {
        errors["imap_pass"] = std::string(kRetypePassword);
    }
    return errors;
}

std::map<std::string, std::string> settingsFormErrors(const db::MailboxSettings& s) {
    auto blank = [](const std::string& v) { return v.find_first_not_of(" \t\r\n") == std::string::npos; };
    std::map<std::string, std::string> errors;
    if (blank(s.IMAPHost)) errors["imap_host"] = "Enter the IMAP server's host name.";
    if (s.IMAPPort < 1 || s.IMAPPort > 65535) errors["imap_port"] = "The port must be a number from 1 to 65535.";
    if (blank(s.IMAPUser) && blank(s.IMAPUsername)) errors["imap_user"] = "Enter the mailbox user (or a login name).";
    if (s.BatchSize < 1 || s.BatchSize > 1000) errors["batch_size"] = "Enter a number from 1 to 1000.";
    return errors;
}

void Handler::ToggleTestModeHandler(const http::Request& r, http::Response& w) {
    auto user = signedInUser(r, w, /*endStaleSession=*/false);
    if (!user) return;
    // Without stored settings there is no mode to switch yet.
    if (auto settings = db_.GetMailboxSettings(user->ID)) {
        (void)db_.ToggleTestMode(user->ID, !settings->TestMode);
    }
    w.redirect("/dashboard");
}

void Handler::ProcessNowHandler(const http::Request& r, http::Response& w) {
    if (!options_.processUserNow) {
        if (!sessions().GetUserEmail(r)) {
            w.redirect("/login");
            return;
        }
        processNow_();
        w.redirect("/dashboard");
        return;
    }
    // The signed-in user's own mailbox only: one account's click never
    // makes the service log in to anybody else's.
    auto user = signedInUser(r, w, /*endStaleSession=*/false);
    if (!user) return;
    if (auto s = db_.GetMailboxSettings(user->ID); !s && s.error().is(ErrorKind::NotFound)) {
        w.redirect("/dashboard?notice=no-mailbox");
        return;
    } else if (!s && s.error().is(ErrorKind::PasswordUnreadable)) {
        w.redirect("/dashboard?notice=password-unreadable");
        return;
    }
    // A pause is no run under way: the page says which it is.
    if (options_.lastPause) {
        if (auto p = options_.lastPause(user->ID); p && p->until > std::chrono::system_clock::now()) {
            w.redirect("/dashboard?notice=paused");
            return;
        }
    }
    const bool started = options_.processUserNow(user->ID);
    w.redirect(started ? "/dashboard?notice=pass-started" : "/dashboard?notice=pass-running");
}

void Handler::retryFailedHandler(const http::Request& r, http::Response& w) {
    auto user = signedInUser(r, w, /*endStaleSession=*/false);
    if (!user) return;
    if (auto s = db_.GetMailboxSettings(user->ID); !s && s.error().is(ErrorKind::NotFound)) {
        w.redirect("/dashboard?notice=no-mailbox");
        return;
    }
    if (options_.retryFailedNow) {
        w.redirect(options_.retryFailedNow(user->ID) ? "/dashboard?notice=retry-started"
                                                     : "/dashboard?notice=retry-paused");
        return;
    }
    if (auto st = db_.endRetryPauses(user->ID); !st) {
        log::info("Dashboard [user {}]: {}", user->ID, st.error().message());
        errorPage(w, 500, "The failed messages cannot be tried right now");
        return;
    }
    w.redirect("/dashboard?notice=retry-started");
}

}  // namespace quillet::web
