/*
 * Writes and sends the owner's mail about a mailbox whose runs keep failing, or work again.
 * tellOwner takes the kind of a run's outcome and lets stopsMailbox choose the path: a stopping
 * kind goes through the trouble state in the database, a wait and a claim before the mail, while
 * other kinds end the trouble. Both paths meet in one send helper, which has ownerNoticeMessage
 * build the complete message. That text takes its cause and advice from wordsFor.
 */
#include "worker/owner_notice.hpp"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "common/log.hpp"
#include "worker/worker.hpp"

namespace quillet::worker {

namespace {

struct Words {
    // Also follows "it had stopped because" in the recovery mail, so it has to be a clause that
    // fits both sentences, without a capital or a full stop.
    std::string_view cause;  // completes "Quillet stopped sorting your mail: ..."
    std::string_view todo;
};

// Short words of the mail's own; the dashboard says more.
Words wordsFor(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::LoginRefused:
        return {"the mail server refuses the password", "Enter the password again in Settings."};
    case ErrorKind::Unreachable:
        return {"the mail server cannot be reached",
                "Check the server's name, port and TLS setting in Settings; Quillet keeps trying."};
    case ErrorKind::Certificate:
        return {"the mail server's certificate could not be verified",
                "Check the server's name in Settings, or trust its certificate there."};
    case ErrorKind::PasswordUnreadable:
        return {"the stored password can no longer be read", "Enter the password again in Settings."};
    case ErrorKind::ModelKeyRefused:
        return {"the model service refuses the API key", "Ask the operator of this Quillet to set a working key."};
    default:
        return {"it keeps failing", "See the dashboard for what to do."};
    }
}

// A header value on one line: an address or URL must not add headers.
std::string oneLine(std::string_view v) {
    std::string out;
    // The unsigned type matters: as a signed char, UTF-8 bytes from 0x80 up would be negative,
    // pass the < 0x20 test and turn into spaces. Each control byte becomes one space, so CR LF
    // gives two.
    for (unsigned char c : v) out.push_back(c < 0x20 || c == 0x7f ? ' ' : char(c));
    return out;
}

std::string mailDate() {
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    // UTC, to agree with the fixed +0000 below; the _r form fills the caller's tm instead of a
    // buffer shared between threads.
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    return buf;
}

}  // namespace

// A kind not listed here makes tellOwner end the mailbox's trouble, so a new stopping kind belongs
// both here and in wordsFor.
bool stopsMailbox(ErrorKind kind) noexcept {
    switch (kind) {
    case ErrorKind::LoginRefused:
    case ErrorKind::Unreachable:
    case ErrorKind::Certificate:
    case ErrorKind::PasswordUnreadable:
    case ErrorKind::ModelKeyRefused:
        return true;
    default:
        return false;
    }
}

std::string ownerNoticeMessage(std::string_view from, std::string_view to, bool stopped, ErrorKind kind,
                               std::string_view publicURL) {
    const Words w = wordsFor(kind);
    std::string subject;
    std::string body;
    if (stopped) {
        subject = fmt::format("Quillet stopped sorting your mail: {}", w.cause);
        body = fmt::format("Quillet has stopped sorting your mail: {}.\n\n{}\n", w.cause, w.todo);
    } else {
        subject = "Quillet sorts your mail again";
        body = fmt::format("Your mailbox works again (it had stopped because {}).\n", w.cause);
    }
    // Trailing slashes go first, so a base ending in "//" still gives a single slash before
    // "dashboard"; a URL of nothing but slashes ends up empty and adds no link.
    std::string url(publicURL);
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (!url.empty()) body += fmt::format("\nYour dashboard: {}/dashboard\n", oneLine(url));
    body += "\nYou get this mail once when your mailbox stops and once when it works again.\n";
    // Mail lines end in CR LF. The body holds bare \n until here, and oneLine has already removed
    // any \r from the URL, so no line end is doubled.
    std::string crlf;
    for (char c : body) {
        if (c == '\n') crlf += "\r\n";
        else crlf.push_back(c);
    }
    return fmt::format(
        "From: {}\r\nTo: {}\r\nSubject: {}\r\nDate: {}\r\nMIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n\r\n{}",
        oneLine(from), oneLine(to), oneLine(subject), mailDate(), crlf);
}

void Worker::tellOwner(std::uint64_t userID, ErrorKind kind) noexcept {
    try {
        if (!cfg_.Notify.Enabled || !options_.sendMail) return;
        // True only when sendMail succeeded; the stopped path relies on this to decide whether its
        // claim is given back.
        auto send = [&](const std::string& to, bool stopped, ErrorKind about) -> bool {
            if (to.empty()) return false;  // the account is gone
            auto st = options_.sendMail(to, ownerNoticeMessage(options_.mailFrom, to, stopped, about,
                                                               cfg_.Server.PublicURL));
            if (!st) {
                log::info("Worker [user {}]: failed to mail the owner: {}", userID, st.error().message());
                return false;
            }
            log::info("Worker [user {}]: mailed the owner that the mailbox {} ({})", userID,
                      stopped ? "stopped" : "works again", kindName(about));
            return true;
        };
        // The mail goes out only if the owner had been told of the stop, and names the kind told
        // then, since the present kind is not the one that stopped the mailbox.
        if (!stopsMailbox(kind)) {
            auto before = db_.endMailboxTrouble(userID);
            if (!before) {
                log::info("Worker [user {}]: {}", userID, before.error().message());
            } else if (before->ToldAt) {
                (void)send(before->Email, false, before->ToldKind);
            }
            return;
        }
        auto state = db_.noteMailboxTrouble(userID);
        if (!state) {
            log::info("Worker [user {}]: {}", userID, state.error().message());
            return;
        }
        if (state->ToldAt || !state->TroubleSince) return;
        const auto since = state->TroubleSince->toSys();
        // With AfterMinutes at 30 and trouble since 12:00, a call at 12:29 returns and one at
        // 12:30 goes on.
        if (std::chrono::system_clock::now() - since < std::chrono::minutes(cfg_.Notify.AfterMinutes)) return;
        // Claimed before sending, so that of several instances getting this far only the one that
        // wins the claim mails.
        auto claimed = db_.claimTroubleNotice(userID, kind);
        if (!claimed) {
            log::info("Worker [user {}]: {}", userID, claimed.error().message());
            return;
        }
        if (!*claimed) return;  // another instance has told them
        // Unsent, the claim goes back, so a later run tries again.
        if (!send(state->Email, true, kind)) {
            if (auto st = db_.releaseTroubleNotice(userID); !st) {
                log::info("Worker [user {}]: {}", userID, st.error().message());
            }
        }
    } catch (...) {
        // Out of memory while building or logging: the mail waits for a later run.
    }
}

}  // namespace quillet::worker
