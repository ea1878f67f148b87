// What people read about a failure: one sentence per kind of error, with
// what to do about it. Decided by the kind alone; an error of no known kind
// (or stored before kinds were kept) shows its own text.
#include <fmt/format.h>

#include "common/text.hpp"
#include "web/handler.hpp"

namespace quillet::web {

FailureWords failureWords(ErrorKind kind, std::string_view text, const MailServer& server) {
    const std::string where = server.host.empty() ? std::string("the mail server")
                                                  : fmt::format("{} port {}", server.host, server.port);
    switch (kind) {
    case ErrorKind::None:
        return {};
    case ErrorKind::LoginRefused:
        return {"The mail server refused the password", "enter it again in Settings"};
    case ErrorKind::Unreachable:
        return {fmt::format("Nothing answers at {}", where),
                "check the server's name, port and TLS setting in Settings; the service keeps trying"};
    case ErrorKind::Certificate:
        return {"The mail server's certificate could not be verified",
                "check the server's name in Settings, or trust its certificate there"};
    case ErrorKind::AnswerRefused:
        return {"The mail server sent an answer too large or malformed to read", "the next run tries again"};
    case ErrorKind::MessageGone:
        return {"A message left the inbox before it could be filed", "nothing to do"};
    case ErrorKind::PasswordUnreadable:
        return {"Your stored password can no longer be read", "enter it again in Settings"};
    case ErrorKind::ModelKeyRefused:
        return {"The model service refused the API key", "set ai.api_key and restart"};
    case ErrorKind::ModelRateLimited:
        return {"The model service asked to slow down", "the messages are tried again once its wait is over"};
    case ErrorKind::ModelUnavailable:
        return {"The model service could not be reached or failed", "the messages are tried again later"};
    case ErrorKind::ModelAnswerUnusable:
        return {"The model gave an answer that could not be read",
                "check ai.model and the prompt file; the messages are tried again later"};
    case ErrorKind::Storage:
        return {"The database could not be written", "ask the operator to check the server's disk and database"};
    default:
        break;
    }
    // Of no kind that says more: its own words, cut short and on one line.
    std::string own;
    const std::string cut = cutText(text, 300);
    for (unsigned char c : cut) own.push_back(c < 0x20 || c == 0x7f ? ' ' : char(c));
    if (own.empty()) own = "Something went wrong while sorting this mailbox";
    return {std::move(own), ""};
}

std::string failureText(ErrorKind kind, std::string_view text, const MailServer& server) {
    FailureWords w = failureWords(kind, text, server);
    return w.todo.empty() ? w.cause : fmt::format("{}: {}", w.cause, w.todo);
}

}  // namespace quillet::web
