/*
 * Translates error kinds to their stored texts and back, and reduces a chain of wrapped errors to
 * one reason. Both lookups scan the same table; a kind without a row, such as Timeout, is written
 * as "unknown" and therefore reads back as Unknown. reasonOf walks the chain from the outermost
 * error inwards, with namesCause deciding which kinds count.
 */
#include "common/error.hpp"

#include <array>
#include <utility>

namespace quillet {
namespace {

// Stored in the database: a text once written keeps its meaning.
constexpr std::array<std::pair<ErrorKind, std::string_view>, 13> kKindNames{{
    {ErrorKind::LoginRefused, "login_refused"},
    {ErrorKind::Unreachable, "unreachable"},
    {ErrorKind::Certificate, "certificate"},
    {ErrorKind::AnswerRefused, "answer_refused"},
    {ErrorKind::MessageGone, "message_gone"},
    {ErrorKind::PasswordUnreadable, "password_unreadable"},
    {ErrorKind::ModelKeyRefused, "model_key_refused"},
    {ErrorKind::ModelRateLimited, "model_rate_limited"},
    {ErrorKind::ModelUnavailable, "model_unavailable"},
    {ErrorKind::ModelAnswerUnusable, "model_answer_unusable"},
    {ErrorKind::Storage, "storage"},
    {ErrorKind::Unknown, "unknown"},
    {ErrorKind::None, ""},
}};

// Unknown is left out as well as None, so that reasonOf looks past it to a cause further in. A new
// kind that should count as a reason needs a case here.
bool namesCause(ErrorKind k) {
    switch (k) {
    case ErrorKind::LoginRefused:
    case ErrorKind::Unreachable:
    case ErrorKind::Certificate:
    case ErrorKind::AnswerRefused:
    case ErrorKind::MessageGone:
    case ErrorKind::PasswordUnreadable:
    case ErrorKind::ModelKeyRefused:
    case ErrorKind::ModelRateLimited:
    case ErrorKind::ModelUnavailable:
    case ErrorKind::ModelAnswerUnusable:
    case ErrorKind::Storage:
        return true;
    default:
        return false;
    }
}

}  // namespace

std::string_view kindName(ErrorKind k) noexcept {
    for (const auto& [kind, name] : kKindNames) {
        if (kind == k) return name;
    }
    return "unknown";
}

ErrorKind kindFromName(std::string_view name) noexcept {
    for (const auto& [kind, n] : kKindNames) {
        if (n == name) return kind;
    }
    return ErrorKind::Unknown;
}

// Two passes, so a named cause anywhere in the chain wins over a time-out outside it: Timeout
// wrapping Certificate gives Certificate.
ErrorKind reasonOf(const Error& e) noexcept {
    for (const Error* c = &e; c != nullptr; c = c->cause()) {
        if (namesCause(c->kind())) return c->kind();
    }
    for (const Error* c = &e; c != nullptr; c = c->cause()) {
        if (c->kind() == ErrorKind::Timeout || c->kind() == ErrorKind::Closed) return ErrorKind::Unreachable;
    }
    return ErrorKind::Unknown;
}

}  // namespace quillet
