// The sign-in pages: address, mailed code, resend, sign-out.
#include <fmt/format.h>

#include "common/address.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "web/error_page.hpp"
#include "web/handler.hpp"

namespace quillet::web {
namespace {

// What the person sees when a code request fails: the refusal itself for
// a bad address or a rate limit, otherwise a short text (the cause goes to
// the log, not to a page).
std::string requestFailureText(const Error& e, std::string_view prefix) {
    if (e.is(ErrorKind::Invalid) || e.is(ErrorKind::RateLimited)) return e.message();
    log::info("Login code request failed: {}", e.message());
    return fmt::format("{}: the code could not be issued, please try again later", prefix);
}

}  // namespace

std::string Handler::client(const http::Request& r) const {
    return clientLimitKey(clientAddress(r, config_.Server.TrustedProxies));
}

void Handler::LoginHandler(const http::Request& r, http::Response& w) {
    TemplateData data = NewTemplateData(r);
    data.CurrentPage = "login";
    if (r.method == "GET" && r.formValue("cookie") == "missing") {
        data.Error = "Your browser did not keep the sign-in cookie, so you cannot be signed in. Cookies of this "
                     "service are only kept over HTTPS (or on http://localhost): open it through its https:// "
                     "address, and allow cookies for it.";
    }
    if (r.method == "POST") {
        // One account whatever the case and the blanks around it: the
        // canonical form goes on, into the code page's link too.
        std::string email = canonicalEmail(r.formValue("email"));
        if (email.empty()) {
            data.Error = "Email address is required";
        } else if (auto sent = authService_.RequestOTP(email, client(r), codeMailTicket(sessions(), r)); sent) {
            w.redirect("/verify?email=" + http::queryEscape(email));
            return;
        } else {
            data.Error = requestFailureText(sent.error(), "Failed to send OTP");
        }
    }
    renderTemplate(w, "login", data);
}

void Handler::VerifyHandler(const http::Request& r, http::Response& w) {
    TemplateData data = NewTemplateData(r);
    data.CurrentPage = "verify";

    std::string email;
    if (auto q = r.query(); q.contains("email") && !q["email"].empty()) email = q["email"].front();
    if (email.empty()) email = r.formValue("email");
    // The session names the account in its canonical form.
    email = canonicalEmail(email);
    if (email.empty()) {
        w.redirect("/login");
        return;
    }
    data.UserEmail = email;
    data.CodeMail = authService_.codeMailOutcome(codeMailTicket(sessions(), r), email);

    if (r.method == "POST") {
        std::string otp = r.formValue("otp");
        if (otp.size() != auth::kOTPLength) {
            data.Error = "Please enter a valid 6-digit code";
        } else if (auto valid = authService_.VerifyOTP(email, otp, client(r)); !valid) {
            if (valid.error().is(ErrorKind::RateLimited)) {
                data.Error = valid.error().message();
            } else {
                // No code for the address (never asked, used already, or no
                // such user) looks like a wrong code: the page must not tell
                // which addresses exist. The reason goes to the log.
                log::info("Login code check for {} failed: {}", quote(email.substr(0, 300)), valid.error().message());
                data.Error = "Invalid or expired code. Please try again.";
            }
        } else if (!*valid) {
            data.Error = "Invalid or expired code. Please try again.";
        } else if (auto created = sessions().CreateSession(w, r, email); !created) {
            log::info("Failed to create session for {}: {}", quote(email.substr(0, 300)), created.error().message());
            data.Error = "Failed to create session. Please try again.";
        } else {
            w.redirect("/dashboard");
            return;
        }
    }
    renderTemplate(w, "verify", data);
}

void Handler::ResendOTPHandler(const http::Request& r, http::Response& w) {
    std::string email = canonicalEmail(r.formValue("email"));
    if (email.empty()) {
        errorPage(w, 400, "Email is required");
        return;
    }
    if (auto sent = authService_.RequestOTP(email, client(r), codeMailTicket(sessions(), r)); !sent) {
        if (sent.error().is(ErrorKind::Invalid)) {
            errorPage(w, 400, sent.error().message());
        } else if (sent.error().is(ErrorKind::RateLimited)) {
            // Back on the code page, which says when a new code can be sent.
            TemplateData data = NewTemplateData(r);
            data.CurrentPage = "verify";
            data.UserEmail = email;
            data.Error = sent.error().message();
            renderTemplate(w, "verify", data);
        } else {
            errorPage(w, 500, requestFailureText(sent.error(), "Failed to resend OTP"));
        }
        return;
    }
    w.redirect("/verify?email=" + http::queryEscape(email));
}

void Handler::codeMailStatusHandler(const http::Request& r, http::Response& w) {
    std::string email;
    if (auto q = r.query(); q.contains("email") && !q["email"].empty()) email = q["email"].front();
    const auth::CodeMailStatus s = authService_.codeMailOutcome(codeMailTicket(sessions(), r), email);
    std::string_view state = s.state == auth::CodeMail::Sending ? "sending"
                             : s.state == auth::CodeMail::Sent  ? "sent"
                             : s.state == auth::CodeMail::Failed ? "failed"
                                                                 : "unknown";
    w.headers.set("Content-Type", "application/json");
    w.headers.set("Cache-Control", "no-store");
    w.body = fmt::format("{{\"state\":\"{}\",\"final\":{}}}\n", state, s.final ? "true" : "false");
}

void Handler::LogoutHandler(const http::Request& r, http::Response& w) {
    // A link on another site must not sign people out: it gets a page with
    // a sign-out button instead (the button's post carries the form token).
    const std::string site = r.headers.get("Sec-Fetch-Site").value_or("");
    if (r.method == "GET" && (site == "cross-site" || site == "same-site")) {
        TemplateData data = NewTemplateData(r);
        data.CurrentPage = "logout";
        renderTemplate(w, "logout", data);
        return;
    }
    if (auto ended = sessions().DestroySession(w, r); !ended) {
        log::info("Sign-out could not end the other sessions: {}", ended.error().message());
    }
    w.redirect("/login");
}

}  // namespace quillet::web
