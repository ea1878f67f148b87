// The sign-in pages: address, mailed code, resend, sign-out.
#include <fmt/format.h>

#include "web/handler.hpp"

namespace quillet::web {

void Handler::LoginHandler(const http::Request& r, http::Response& w) {
    TemplateData data = NewTemplateData(r);
    data.CurrentPage = "login";
    if (r.method == "POST") {
        // Used exactly as typed: addresses are neither trimmed nor folded.
        std::string email = r.formValue("email");
        if (email.empty()) {
            data.Error = "Email address is required";
        } else if (auto sent = authService_.RequestOTP(email); sent) {
            w.redirect("/verify?email=" + http::queryEscape(email));
            return;
        } else {
            data.Error = fmt::format("Failed to send OTP: {}", sent.error().message());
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
    if (email.empty()) {
        w.redirect("/login");
        return;
    }
    data.UserEmail = email;

    if (r.method == "POST") {
        std::string otp = r.formValue("otp");
        if (otp.size() != auth::kOTPLength) {
            data.Error = "Please enter a valid 6-digit code";
        } else if (auto valid = authService_.VerifyOTP(email, otp); !valid) {
            data.Error = fmt::format("Verification failed: {}", valid.error().message());
        } else if (!*valid) {
            data.Error = "Invalid or expired code. Please try again.";
        } else if (auto created = sessions().CreateSession(w, r, email); !created) {
            data.Error = "Failed to create session. Please try again.";
        } else {
            w.redirect("/dashboard");
            return;
        }
    }
    renderTemplate(w, "verify", data);
}

void Handler::ResendOTPHandler(const http::Request& r, http::Response& w) {
    std::string email = r.formValue("email");
    if (email.empty()) {
        w.plainError(400, "Email is required");
        return;
    }
    if (auto sent = authService_.RequestOTP(email); !sent) {
        w.plainError(500, fmt::format("Failed to resend OTP: {}", sent.error().message()));
        return;
    }
    w.redirect("/verify?email=" + http::queryEscape(email));
}

void Handler::LogoutHandler(const http::Request& r, http::Response& w) {
    (void)sessions().DestroySession(w, r);
    w.redirect("/login");
}

}  // namespace quillet::web
