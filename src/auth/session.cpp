#include "auth/session.hpp"

#include <any>
#include <atomic>
#include <charconv>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>

#include "common/base64.hpp"

namespace quillet::auth {
namespace {

// Key of the decoded session in a request's locals.
constexpr std::string_view kLocalsKey = "auth.session";

std::string base64url(std::string_view in) { return base64Encode(in, kBase64Url); }

// Strict decoding: unpadded, canonical trailing bits, nothing else.
std::optional<std::string> unbase64url(std::string_view in) {
    auto out = base64Decode(in, kBase64Url);
    if (!out) return std::nullopt;
    return std::move(*out);
}

Error cookieError(std::string_view what) { return Error("session cookie " + std::string(what)); }

}  // namespace

// Setting the key up (fetching the algorithm, hashing the padded key) cost
// more than the MAC of a short text; every request's form token takes one,
// so it is done once and the keyed state copied for each MAC.
struct SessionManager::KeyedMac {
    EVP_MAC_CTX* ctx = nullptr;  // keyed, never updated itself
    const std::uint64_t id;      // tells the threads' copies of one key from another's
    explicit KeyedMac(const std::string& key) : id(nextId()) {
        EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (hmac == nullptr) return;
        ctx = EVP_MAC_CTX_new(hmac);
        EVP_MAC_free(hmac);
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
        if (ctx != nullptr &&
            EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) != 1) {
            EVP_MAC_CTX_free(ctx);
            ctx = nullptr;
        }
    }
    ~KeyedMac() { EVP_MAC_CTX_free(ctx); }
    static std::uint64_t nextId() {
        static std::atomic<std::uint64_t> last{0};
        return ++last;
    }
    KeyedMac(const KeyedMac&) = delete;
    KeyedMac& operator=(const KeyedMac&) = delete;
};

SessionManager::SessionManager(std::string secretKey, Clock clock)
    : secret_(std::move(secretKey)), clock_(std::move(clock)) {
    if (!secret_.empty()) keyed_ = std::make_shared<const KeyedMac>(secret_);
}

bool SessionManager::mac(std::initializer_list<std::string_view> parts, unsigned char (&out)[32]) const {
    if (keyed_ == nullptr || keyed_->ctx == nullptr) return false;
    // Each thread keeps a copy of the keyed state it used last and sets it
    // back to the key's start for the next MAC (an init without a key).
    struct Copy {
        std::uint64_t id = 0;  // of the key copied; 0: none
        std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx{nullptr, EVP_MAC_CTX_free};
    };
    thread_local Copy copy;
    if (copy.id != keyed_->id) {
        copy.ctx.reset(EVP_MAC_CTX_dup(keyed_->ctx));
        if (copy.ctx == nullptr) return false;
        copy.id = keyed_->id;
    } else if (EVP_MAC_init(copy.ctx.get(), nullptr, 0, nullptr) != 1) {
        copy.id = 0;
        return false;
    }
    bool ok = true;
    for (std::string_view p : parts) {
        ok = ok && EVP_MAC_update(copy.ctx.get(), reinterpret_cast<const unsigned char*>(p.data()), p.size()) == 1;
    }
    std::size_t len = 0;
    ok = ok && EVP_MAC_final(copy.ctx.get(), out, &len, sizeof out) == 1 && len == sizeof out;
    if (!ok) copy.id = 0;  // copied afresh next time
    return ok;
}

std::shared_ptr<SessionManager> NewSessionManager(const std::string& secretKey) {
    return std::make_shared<SessionManager>(secretKey);
}

// Only the instant is used (cookie dates are in GMT), so the local offset,
// which takes the C library's time-zone lock, is not looked up.
Time SessionManager::now() const {
    return clock_ ? clock_() : Time::fromSys(std::chrono::system_clock::now(), true);
}

void SessionManager::UpdateSessionOptions(bool secure, std::int64_t maxAge) {
    options_.Secure = secure;
    options_.MaxAge = maxAge;
}

// Payload: "<issued unix seconds>|<entries joined by &>", each entry
// "s<key>=<text>" or "b<key>=1|0" with key and text in base64url. The cookie
// value is base64url(payload) "." base64url(HMAC-SHA256(name "|" that)).
Result<std::string> SessionManager::encode(const SessionValues& values, const Time& issued) const {
    if (secret_.empty()) return fail(cookieError("cannot be signed: the session secret is empty"));
    std::string payload = std::to_string(issued.unixSeconds()) + "|";
    bool first = true;
    for (const auto& [key, value] : values) {
        if (!first) payload += '&';
        first = false;
        if (const auto* s = std::get_if<std::string>(&value)) {
            payload += 's' + base64url(key) + '=' + base64url(*s);
        } else {
            payload += 'b' + base64url(key) + '=' + (std::get<bool>(value) ? '1' : '0');
        }
    }
    std::string signedPart = base64url(payload);
    unsigned char sig[32];
    if (!mac({kSessionCookieName, "|", signedPart}, sig)) return fail(cookieError("cannot be signed: HMAC failed"));
    return signedPart + "." + base64url(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig));
}

Result<SessionValues> SessionManager::decode(std::string_view cookieValue, std::int64_t* issuedAt) const {
    if (secret_.empty()) return fail(cookieError("cannot be verified: the session secret is empty"));
    auto dot = cookieValue.find('.');
    if (dot == std::string_view::npos) return fail(cookieError("is malformed"));
    std::string_view signedPart = cookieValue.substr(0, dot);
    auto got = unbase64url(cookieValue.substr(dot + 1));
    if (!got) return fail(cookieError("is malformed"));

    unsigned char want[32];
    if (!mac({kSessionCookieName, "|", signedPart}, want)) return fail(cookieError("cannot be verified: HMAC failed"));
    if (got->size() != sizeof want || CRYPTO_memcmp(got->data(), want, sizeof want) != 0) {
        return fail(cookieError("signature is not valid"));
    }

    // From here on the content is ours; a fault is still refused rather than trusted.
    auto payload = unbase64url(signedPart);
    if (!payload) return fail(cookieError("is malformed"));
    std::string_view p = *payload;
    auto bar = p.find('|');
    if (bar == std::string_view::npos) return fail(cookieError("is malformed"));
    std::int64_t issued = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + bar, issued);
    if (ec != std::errc() || end != p.data() + bar || bar == 0) return fail(cookieError("is malformed"));
    // Compared without subtracting the issue time: it may be any 64-bit value.
    if (issued < now().unixSeconds() - kSessionValueMaxAge) return fail(cookieError("has expired"));
    if (issuedAt != nullptr) *issuedAt = issued;

    SessionValues values;
    std::string_view rest = p.substr(bar + 1);
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view entry = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (amp != std::string_view::npos && rest.empty()) return fail(cookieError("is malformed"));
        auto eq = entry.find('=');
        if (entry.size() < 2 || eq == std::string_view::npos) return fail(cookieError("is malformed"));
        auto key = unbase64url(entry.substr(1, eq - 1));
        std::string_view raw = entry.substr(eq + 1);
        if (!key) return fail(cookieError("is malformed"));
        if (entry[0] == 's') {
            auto text = unbase64url(raw);
            if (!text) return fail(cookieError("is malformed"));
            values[*key] = std::move(*text);
        } else if (entry[0] == 'b' && (raw == "1" || raw == "0")) {
            values[*key] = raw == "1";
        } else {
            return fail(cookieError("is malformed"));
        }
    }
    return values;
}

std::optional<Error> SessionManager::revoked(const SessionValues& values, std::int64_t issuedAt) const {
    if (!generations_.current) return std::nullopt;
    auto text = [&](std::string_view key) -> const std::string* {
        auto it = values.find(key);
        return it == values.end() ? nullptr : std::get_if<std::string>(&it->second);
    };
    const std::string* e = text("user_email");
    const std::string* g = text("generation");
    // A cookie from before sessions were revocable carries no generation.
    if (e == nullptr || g == nullptr) return cookieError("has no session generation");
    auto current = generations_.current(*e);
    if (!current) {
        // Storage trouble is not a sign-out: the kind tells the caller.
        if (current.error().is(ErrorKind::NotFound)) return Error::wrap("session cookie user", current.error());
        return Error::wrap("session cookie user could not be checked",
                           Error(current.error().message(), ErrorKind::Storage));
    }
    if (std::to_string(current->generation) != *g) return cookieError("was ended by a sign-out");
    if (const std::string* k = text("session_key")) {
        if (*k != current->key) return cookieError("belongs to an earlier account of that address");
    } else if (issuedAt < current->createdAt) {
        // Made before rows had keys: it counts only for a row that existed
        // when it was issued, never for one made again since.
        return cookieError("is older than its account");
    }
    return std::nullopt;
}

SessionManager::Session& SessionManager::read(const http::Request& r) const {
    struct Slot {
        const SessionManager* owner;
        std::shared_ptr<Session> session;
    };
    auto& locals = r.locals();
    if (auto it = locals.find(kLocalsKey); it != locals.end()) {
        if (auto* slot = std::any_cast<Slot>(&it->second); slot != nullptr && slot->owner == this) {
            return *slot->session;
        }
    }
    auto session = std::make_shared<Session>();
    // An empty value is what a logout sends: it counts as no cookie.
    if (auto value = r.cookie(kSessionCookieName); value && !value->empty()) {
        std::int64_t issued = 0;
        auto values = decode(*value, &issued);
        if (values) {
            session->values = std::move(*values);
            if (auto why = revoked(session->values, issued)) {
                session->unavailable = why->is(ErrorKind::Storage);
                session->error = std::move(*why);
            }
        } else {
            session->error = std::move(values.error());
        }
        if (session->error) session->values.clear();
    }
    Session& ref = *session;
    locals.insert_or_assign(std::string(kLocalsKey), Slot{this, std::move(session)});
    return ref;
}

std::string SessionManager::sign(std::string_view purpose, std::string_view data) const {
    if (secret_.empty()) return {};
    unsigned char sig[32];
    if (!mac({purpose, "|", data}, sig)) return {};
    return base64url(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig));
}

std::string SessionManager::setCookieLine(std::string_view value, const CookieOptions& opts) const {
    return setCookieLine(kSessionCookieName, value, opts);
}

std::string SessionManager::setCookieLine(std::string_view name, std::string_view value,
                                          const CookieOptions& opts) const {
    std::string line = std::string(name) + "=" + std::string(value);
    if (!opts.Path.empty()) line += "; Path=" + opts.Path;
    if (!opts.Domain.empty()) line += "; Domain=" + opts.Domain;
    if (opts.MaxAge > 0) {
        // A cookie issued on every page expires at most one new second a second.
        thread_local HttpDateCache expires;
        line += "; Expires=";
        line += expires.text(now().addSeconds(opts.MaxAge));
        line += "; Max-Age=" + std::to_string(opts.MaxAge);
    } else if (opts.MaxAge < 0) {
        line += "; Expires=" + formatHttpDate(Time(1, 0, 0)) + "; Max-Age=0";
    }
    if (opts.HttpOnly) line += "; HttpOnly";
    if (opts.Secure) line += "; Secure";
    if (opts.sameSite) {
        switch (*opts.sameSite) {
            case SameSite::None: line += "; SameSite=None"; break;
            case SameSite::Lax: line += "; SameSite=Lax"; break;
            case SameSite::Strict: line += "; SameSite=Strict"; break;
        }
    }
    return line;
}

Status SessionManager::CreateSession(http::Response& w, const http::Request& r, const std::string& email) {
    Session& s = read(r);
    // A bad cookie is replaced, not an obstacle: sign-in always works.
    SessionValues next = s.error ? SessionValues{} : s.values;
    next["user_email"] = email;
    next["logged_in"] = true;
    if (generations_.current) {
        auto generation = generations_.current(email);
        if (!generation) return wrapFail("failed to read session generation", std::move(generation.error()));
        next["generation"] = std::to_string(generation->generation);
        if (!generation->key.empty()) {
            next["session_key"] = generation->key;
        } else {
            next.erase("session_key");
        }
    }
    auto value = encode(next, now());
    if (!value) return fail(std::move(value.error()));
    s.values = std::move(next);
    s.error.reset();
    w.addCookie(setCookieLine(*value, options_));
    return {};
}

std::optional<std::string> SessionManager::GetUserEmail(const http::Request& r) const {
    const Session& s = read(r);
    if (s.error) return std::nullopt;
    auto loggedIn = s.values.find("logged_in");
    auto email = s.values.find("user_email");
    if (loggedIn == s.values.end() || email == s.values.end()) return std::nullopt;
    const bool* b = std::get_if<bool>(&loggedIn->second);
    const std::string* e = std::get_if<std::string>(&email->second);
    if (b == nullptr || !*b || e == nullptr) return std::nullopt;
    return *e;
}

bool SessionManager::checkUnavailable(const http::Request& r) const { return read(r).unavailable; }

bool SessionManager::IsLoggedIn(const http::Request& r) const {
    const Session& s = read(r);
    if (s.error) return false;
    auto it = s.values.find("logged_in");
    if (it == s.values.end()) return false;
    const bool* b = std::get_if<bool>(&it->second);
    return b != nullptr && *b;
}

Status SessionManager::DestroySession(http::Response& w, const http::Request& r) {
    Session& s = read(r);
    Status result;
    if (!s.error && generations_.raise) {
        auto email = s.values.find("user_email");
        if (const std::string* e = email == s.values.end() ? nullptr : std::get_if<std::string>(&email->second)) {
            result = generations_.raise(*e);
        }
    }
    s.values.clear();
    // Deleting needs no signed value: the browser drops the cookie at once,
    // so an empty one is sent (also under an empty secret).
    CookieOptions gone;
    gone.Path = "/";
    gone.MaxAge = -1;
    gone.HttpOnly = true;
    gone.Secure = false;
    gone.sameSite = std::nullopt;
    w.addCookie(setCookieLine("", gone));
    return result;
}

}  // namespace quillet::auth
