// The connection test: one IMAP login and logout with the settings page's
// fields, answered as a small JSON object. Nothing is stored.
#include <cstdio>

#include <fmt/format.h>

#include "common/address.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "http/url.hpp"
#include "web/handler.hpp"

namespace quillet::web {
namespace {

// Connection tests per user per minute.
constexpr std::int64_t kConnectionTestsPerMinute = 10;

std::string first(const http::FormValues& f, const std::string& name) {
    auto it = f.find(name);
    return it == f.end() || it->second.empty() ? std::string() : it->second.front();
}

// What the page may be told about a failed connection: the same words the
// dashboard uses for its kind, without our internals (no "dial tcp ...");
// of the server's own text only its answer to LOGIN, shortened and without
// control characters. A greeting's text (BYE) or anything a server that is
// no IMAP server sent stays out of the answer.
std::string connectionError(const Error& e, const MailServer& server) {
    const ErrorKind kind = reasonOf(e);
    if (kind == ErrorKind::LoginRefused && e.cause() != nullptr && e.cause()->kind() != ErrorKind::Timeout) {
        std::string said;
        for (unsigned char c : std::string_view(e.cause()->message()).substr(0, 200)) {
            said.push_back(c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c));
        }
        return fmt::format("{} (the server said: {})", failureWords(kind, e.message(), server).cause, said);
    }
    // A failure of no known kind: the words say only that it failed.
    if (kind == ErrorKind::Unknown) return "The connection test failed";
    return failureText(kind, e.message(), server);
}

void answer(http::Response& w, const std::optional<std::string>& error, bool success) {
    w.status = 200;
    w.body = connectionTestAnswer(error, success);
}

// Diagnostic lines go to standard output as whole lines, without a date.
void diag(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

std::string connectionTestAnswer(const std::optional<std::string>& error, bool success,
                                 const std::optional<imap::CertificateInfo>& certificate) {
    std::string out = "{\"error\":";
    if (error) {
        appendJsonString(out, *error);
    } else {
        out += "null";
    }
    out += success ? ",\"success\":true" : ",\"success\":false";
    if (certificate) {
        // The refused leaf, for the person to check and perhaps trust.
        out += ",\"certificate\":{";
        const std::pair<const char*, const std::string*> members[] = {
            {"subject", &certificate->subject},     {"issuer", &certificate->issuer},
            {"not_before", &certificate->notBefore}, {"not_after", &certificate->notAfter},
            {"sha256", &certificate->sha256}};
        bool firstMember = true;
        for (const auto& [key, value] : members) {
            if (!firstMember) out += ',';
            firstMember = false;
            appendJsonString(out, key);
            out += ':';
            appendJsonString(out, *value);
        }
        out += '}';
    }
    out += "}\n";
    return out;
}

std::string normalizeFingerprint(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == ':' || c == ' ') continue;
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
}

bool validFingerprint(std::string_view pin) {
    return pin.size() == 64 && pin.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

void Handler::TestConnectionHandler(const http::Request& r, http::Response& w) {
    w.headers.set("Content-Type", "application/json");

    auto email = sessions().GetUserEmail(r);
    if (!email) {
        answer(w, "Not authenticated", false);
        return;
    }
    // Each test makes the service connect where the form says: not a
    // scanner for anyone with an account.
    // Counted in the database, so that instances sharing one hold one limit.
    // Per account, whatever spelling the session carries; checked and
    // counted in one step.
    const std::vector<RateLimitHit> test = {
        {"connection_tests_per_user", canonicalEmail(*email), kConnectionTestsPerMinute, 60}};
    auto wait = db_.takeRateLimit(test, Time::now());
    if (wait && *wait > 0) {
        answer(w, fmt::format("Too many connection tests. Please try again in {}.", auth::waitText(*wait)), false);
        return;
    }
    Status counted = wait ? Status{} : Status(fail(wait.error()));
    if (!counted) {
        // No test while the limit cannot be kept.
        log::info("Connection test refused: {}", counted.error().message());
        answer(w, "The connection test is not available right now. Please try again later.", false);
        return;
    }
    diag(fmt::format("TestConnection Content-Type: {}\n", quote(r.headers.get("Content-Type").value_or(""))));

    auto form = http::parseMultipartForm(r);
    if (!form) {
        diag(fmt::format("TestConnection ParseMultipartForm ERROR: {}\n", form.error().message()));
        answer(w, "Invalid form data: " + form.error().message(), false);
        return;
    }
    // Only where and as whom: the other fields (the form token among
    // them) stay out of standard output.
    std::string keys = "TestConnection MultipartForm keys: ";
    for (const char* name : {"imap_host", "imap_port", "imap_user", "imap_username"}) {
        auto it = form->find(name);
        if (it == form->end()) continue;
        keys += fmt::format("{}={} ", name, quote(it->second.empty() ? std::string() : it->second.front()));
    }
    diag(keys + "\n");

    std::string host = first(*form, "imap_host");
    std::int64_t port = parseInt(first(*form, "imap_port"), 993);
    std::string user = first(*form, "imap_user");
    std::string username = first(*form, "imap_username");
    std::string pass = first(*form, "imap_pass");
    bool tls = first(*form, "imap_tls") == "on";
    const std::string pin = normalizeFingerprint(first(*form, "imap_cert_sha256"));
    if (!pin.empty() && !validFingerprint(pin)) {
        answer(w, "The trusted certificate must be a SHA-256 fingerprint of 64 hexadecimal digits", false);
        return;
    }
    std::string login = username.empty() ? user : username;

    if (hasLineBreakOrNul(host) || hasLineBreakOrNul(login) || hasLineBreakOrNul(pass)) {
        answer(w, "IMAP host, login name and password must not contain line breaks or NUL characters", false);
        return;
    }

    // An empty password field tests the stored one, as a save would keep
    // it, but only against the server it was saved for.
    if (pass.empty()) {
        if (auto u = db_.GetUserByEmail(*email)) {
            if (auto stored = db_.GetMailboxSettings(u->ID); stored && !stored->IMAPPassEncrypted.empty()) {
                if (username.empty() && !stored->IMAPUsername.empty()) login = stored->IMAPUsername;
                db::MailboxSettings asked;
                asked.IMAPHost = host;
                asked.IMAPPort = port;
                asked.IMAPUser = login;
                asked.IMAPCertSHA256 = pin;
                if (!sameServer(asked, *stored)) {
                    diag(fmt::format("TestConnection: stored password not used for host={} port={} login={}\n",
                                     quote(host), port, quote(login)));
                    answer(w, std::string(kRetypePassword), false);
                    return;
                }
                pass = stored->IMAPPassEncrypted;
            }
        }
    }
    const bool havePass = !pass.empty();
    diag(fmt::format("TestConnection: host={} port={} user={} username={} login={} pass={} tls={}\n", quote(host),
                     port, quote(user), quote(username), quote(login), havePass, tls));

    if (host.empty() || login.empty() || !havePass) {
        answer(w,
               fmt::format("IMAP host, user, and password are required. Got host={} user={} pass={}", quote(host),
                           quote(login), havePass),
               false);
        return;
    }

    auto client = imap::NewClient(imap::Config{host, port, login, pass, tls, pin}, options_.imapTimeouts);
    if (auto connected = client->Connect(); !connected) {
        std::optional<imap::CertificateInfo> refused;
        if (connected.error().is(ErrorKind::Certificate)) refused = client->lastCertificateFailure();
        w.status = 200;
        // The full cause stays in the diagnostic output, for the operator.
        diag(fmt::format("TestConnection: connect failed: {}\n", connected.error().message()));
        w.body = connectionTestAnswer(connectionError(connected.error(), MailServer{host, port}), false, refused);
        return;
    }
    (void)client->Close();
    answer(w, std::nullopt, true);
}

}  // namespace quillet::web
