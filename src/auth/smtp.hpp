// The login-code mailer: one SMTP dialogue per message, on Asio + OpenSSL.
//
// Thread safety: a sender holds only its read-only settings; SendOTP may
// run on any number of threads at once, each call with its own connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace quillet::auth {

struct SMTPConfig {
    std::string Host;       // server host name or address
    std::int64_t Port = 0;  // server port
    std::string Username;   // login name
    std::string Password;   // login password; never logged
    std::string From;       // sender address (MAIL FROM and the From header)

    // "invalid SMTP configuration: ..." naming every missing field.
    Status ValidateConfig() const;
};

// Limits of one dialogue. A server that accepts the connection and then
// stays silent must not hold a login request for ever.
struct SMTPTimeouts {
    std::chrono::milliseconds connect = std::chrono::seconds(10);
    std::chrono::milliseconds reply = std::chrono::seconds(30);  // each reply, write and TLS handshake
};

inline constexpr std::string_view kOTPSubject = "Your Quillet Login Code";

class SMTPSender {
public:
    explicit SMTPSender(SMTPConfig config, SMTPTimeouts timeouts = {});

    // Mails the login code to one address.
    Status SendOTP(const std::string& to, const std::string& otp) const;
    // One dialogue: connect, greeting, EHLO/HELO, STARTTLS when offered,
    // AUTH PLAIN, MAIL FROM, RCPT TO per address, DATA, QUIT.
    Status sendMail(const std::vector<std::string>& to, std::string_view msg) const;

    const SMTPConfig& config() const { return config_; }

private:
    SMTPConfig config_;      // fixed at construction
    SMTPTimeouts timeouts_;  // fixed at construction
};

std::shared_ptr<SMTPSender> NewSMTPSender(SMTPConfig config, SMTPTimeouts timeouts = {});

// The message SendOTP sends: From, To and Subject headers, then the body.
std::string buildOTPMessage(std::string_view from, std::string_view to, std::string_view otp);

// The name to greet the server with: the domain of from when it has a dot,
// else smtpHost without its port.
std::string heloHostname(std::string_view from, std::string_view smtpHost);

}  // namespace quillet::auth
