// Error values used at every I/O boundary: std::expected<T, Error>.
//
// An Error carries its full text ("context: cause"), an optional wrapped
// cause that stays reachable, and an optional kind for the few errors that
// callers test for. Errors are immutable values and safe to copy between
// threads.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quillet {

enum class ErrorKind {
    None,
    NotFound,  // "record not found"
    Timeout,
    Closed,    // a peer closed the connection
    Invalid,      // input refused before anything was done; the text is for the user
    RateLimited,  // over a rate limit; the text says when to try again
    Certificate,  // a server's certificate did not verify
    // Set where the error enters our code, so that pauses, health and the
    // words people see never depend on an error's text.
    LoginRefused,        // the mail server refused the login
    Unreachable,         // nothing answered, or the connection broke
    AnswerRefused,       // the mail server's answer was too large, too deeply nested or malformed
    MessageGone,         // the message is no longer where it was
    PasswordUnreadable,  // the stored password could not be decrypted
    ModelKeyRefused,     // the model service refused the API key (401, 403)
    ModelRateLimited,    // the model service asked us to slow down (429)
    ModelUnavailable,    // the model service failed, timed out or could not be reached
    ModelAnswerUnusable, // the model's answer could not be used
    Storage,             // the database could not be read or written
    Unknown,             // a failure of no kind above (or stored before kinds were kept)
};

// The stored text of a kind ("login_refused") and back; one table for both
// directions (error.cpp). A text that names no kind reads as Unknown; None
// is the empty text.
std::string_view kindName(ErrorKind k) noexcept;
ErrorKind kindFromName(std::string_view name) noexcept;

class Error {
public:
    Error() = default;
    explicit Error(std::string text, ErrorKind kind = ErrorKind::None)
        : text_(std::move(text)), kind_(kind) {}

    // Builds "context: cause" and keeps the cause attached.
    static Error wrap(std::string_view context, Error cause) {
        Error e;
        e.text_.reserve(context.size() + 2 + cause.text_.size());
        e.text_.append(context).append(": ").append(cause.text_);
        e.cause_ = std::make_shared<const Error>(std::move(cause));
        return e;
    }

    // The same, with a kind of its own beside the cause's (a time-out that
    // is also the model service being unavailable).
    static Error wrap(std::string_view context, Error cause, ErrorKind kind) {
        Error e = wrap(context, std::move(cause));
        e.kind_ = kind;
        return e;
    }

    const std::string& message() const noexcept { return text_; }
    const char* what() const noexcept { return text_.c_str(); }
    ErrorKind kind() const noexcept { return kind_; }
    const Error* cause() const noexcept { return cause_.get(); }

    // The same error, saying when the peer asked to be tried again (a
    // Retry-After it sent), read where the answer entered our code.
    Error withRetryAfter(std::chrono::seconds after) && {
        retryAfter_ = after;
        return std::move(*this);
    }
    // The wait the peer asked for, of this error or the first cause that has one.
    std::optional<std::chrono::seconds> retryAfter() const noexcept {
        for (const Error* e = this; e != nullptr; e = e->cause()) {
            if (e->retryAfter_) return e->retryAfter_;
        }
        return std::nullopt;
    }

    // True when this error or any error it wraps has the given kind.
    bool is(ErrorKind k) const noexcept {
        for (const Error* e = this; e != nullptr; e = e->cause()) {
            if (e->kind_ == k) return true;
        }
        return false;
    }

private:
    std::string text_;
    ErrorKind kind_ = ErrorKind::None;
    std::optional<std::chrono::seconds> retryAfter_;
    std::shared_ptr<const Error> cause_;
};

// What a failure was, for every decision that depends on it (pauses,
// health, words, metrics): the outermost kind of the chain among those
// that name a cause; a time-out or a dropped connection of the mail
// server is it being unreachable; Unknown when the chain names none.
ErrorKind reasonOf(const Error& e) noexcept;

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::None) {
    return std::unexpected<Error>(Error(std::move(text), kind));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> wrapFail(std::string_view context, Error cause) {
    return std::unexpected<Error>(Error::wrap(context, std::move(cause)));
}

inline Error notFound() { return Error("record not found", ErrorKind::NotFound); }

}  // namespace quillet
