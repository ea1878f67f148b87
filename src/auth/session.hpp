// Cookie sessions: the whole session lives in one signed cookie,
// "quillet_session"; the server keeps no session table.
//
// The value carries the session's values and its time of issue, signed
// with HMAC-SHA256 under the server's session secret (not encrypted: a
// client can read it but not change it). A value is accepted for 30 days
// after issue, whatever the cookie's own lifetime says.
//
// Thread safety: one manager serves every request thread. Its options are
// set at start-up (UpdateSessionOptions) and only read afterwards. Each
// operation works on its own request's session, decoded once per request
// and kept in the request's locals.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"
#include "common/time.hpp"
#include "http/message.hpp"

namespace quillet::auth {

inline constexpr std::string_view kSessionCookieName = "quillet_session";
// How long a signed value is accepted after its issue: 30 days.
inline constexpr std::int64_t kSessionValueMaxAge = 30 * 24 * 3600;
// The cookie's default lifetime in the browser: 7 days.
inline constexpr std::int64_t kSessionCookieMaxAge = 7 * 24 * 3600;

// One stored value: text or boolean.
using SessionValue = std::variant<std::string, bool>;
using SessionValues = std::map<std::string, SessionValue, std::less<>>;

enum class SameSite { None, Lax, Strict };

struct CookieOptions {
    std::string Path = "/";
    std::string Domain;  // empty: no Domain attribute
    // > 0: Max-Age and an Expires that far ahead; 0: neither (a browser
    // session cookie); < 0: delete (Max-Age=0, Expires in 1970).
    std::int64_t MaxAge = kSessionCookieMaxAge;
    bool HttpOnly = true;
    bool Secure = true;
    std::optional<SameSite> sameSite = SameSite::Strict;  // nullopt: no attribute
};

// What a session is checked against, from the user's row.
struct SessionRow {
    std::int64_t generation = 0;
    // Random per row: a row made again for the same address (after the old
    // one was deleted) has another, so the old row's cookies never count
    // for it. Empty for a row that has none yet.
    std::string key;
    std::int64_t createdAt = 0;  // Unix seconds
};

// Where a user's session generation lives (the users table). A session
// names the generation and the row key it was made under and counts only
// while they are still the user's; a sign-out raises the generation,
// ending every session of the user.
struct SessionGenerations {
    // The user's row; an error of kind NotFound when the user does not
    // exist, of kind Storage when the storage could not be read.
    std::function<Result<SessionRow>(const std::string& email)> current;
    std::function<Status(const std::string& email)> raise;
};

class SessionManager {
public:
    using Clock = std::function<Time()>;

    // secretKey is the signing key as it stands, of any length. An empty
    // key still reads requests without a cookie, but no session can be
    // written with it.
    explicit SessionManager(std::string secretKey, Clock clock = {});

    // Sets Secure and MaxAge of the options every later CreateSession uses.
    void UpdateSessionOptions(bool secure, std::int64_t maxAge);
    // Makes sessions revocable; set at start-up, before serving. Without it
    // a session lives as long as its cookie.
    void setGenerations(SessionGenerations generations) { generations_ = std::move(generations); }
    const CookieOptions& options() const { return options_; }

    // Marks the request's session as logged in for email and sets the
    // cookie. A request cookie that does not verify counts as none. Fails,
    // setting no cookie, when the value cannot be signed or the user's
    // generation cannot be read.
    Status CreateSession(http::Response& w, const http::Request& r, const std::string& email);
    // The logged-in address; nullopt when logged out or the cookie is bad.
    std::optional<std::string> GetUserEmail(const http::Request& r) const;
    bool IsLoggedIn(const http::Request& r) const;
    // True when the request's cookie verified but its user could not be
    // checked because the storage failed: the request counts as logged out,
    // yet it is no sign-out; the caller answers 503 and leaves the cookie.
    bool checkUnavailable(const http::Request& r) const;
    // Empties the session and sends a cookie that makes the browser drop it;
    // a valid session also ends every other session of its user. A cookie
    // that does not verify is simply dropped.
    Status DestroySession(http::Response& w, const http::Request& r);

    // The Set-Cookie value for a cookie with the given value and options.
    std::string setCookieLine(std::string_view value, const CookieOptions& opts) const;
    std::string setCookieLine(std::string_view name, std::string_view value, const CookieOptions& opts) const;
    // base64url(HMAC-SHA256) of purpose "|" data under the session secret,
    // for values derived from it (form tokens); empty under an empty secret.
    std::string sign(std::string_view purpose, std::string_view data) const;
    // Signed cookie value for the values, issued at the given time.
    Result<std::string> encode(const SessionValues& values, const Time& issued) const;
    // issuedAt, when given, receives the value's time of issue (Unix seconds).
    Result<SessionValues> decode(std::string_view cookieValue, std::int64_t* issuedAt = nullptr) const;

private:
    struct Session {
        SessionValues values;
        std::optional<Error> error;  // set when the request's cookie did not verify
        bool unavailable = false;    // the cookie verified, its user could not be checked
    };
    // The request's session, decoded on first use and kept in its locals.
    Session& read(const http::Request& r) const;
    // Why a verified cookie no longer counts (signed out everywhere, user
    // gone, another row of the address), or nothing. An error of kind
    // Storage: the user could not be checked.
    std::optional<Error> revoked(const SessionValues& values, std::int64_t issuedAt) const;
    Time now() const;

    // HMAC-SHA256 of the parts joined, under secret_; false on failure.
    bool mac(std::initializer_list<std::string_view> parts, unsigned char (&out)[32]) const;

    std::string secret_;     // signing key; empty means no session can be written
    struct KeyedMac;         // secret_'s HMAC state, set up once and copied per use
    std::shared_ptr<const KeyedMac> keyed_;
    CookieOptions options_;  // applied by CreateSession
    SessionGenerations generations_;  // empty: sessions are not revocable
    Clock clock_;            // current time (tests inject their own)
};

std::shared_ptr<SessionManager> NewSessionManager(const std::string& secretKey);

}  // namespace quillet::auth
