// SMTP peers for the auth tests: Debian's aiosmtpd as the real server, the
// scripted fake for failure modes, and a capture of the process log.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "support/test_ca.hpp"

namespace quillet::test {

inline constexpr const char* kSMTPUser = "mailer@quillet.test";
inline constexpr const char* kSMTPPassword = "s3cret-pass";

// aiosmtpd on 127.0.0.1 with one login; with tls it offers STARTTLS with a
// certificate from the test process's CA (caFile()) and requires it. With
// refuseDomain it refuses RCPT TO for every address at that domain.
class Aiosmtpd {
public:
    explicit Aiosmtpd(bool tls, const std::string& refuseDomain = {});
    int port() const { return port_; }
    std::string caFile() const { return serverCert().caFile; }
    // Messages received so far, each as the launcher recorded it.
    std::vector<nlohmann::json> messages() const;

private:
    TempDir dir_;
    int port_ = 0;
    Process proc_;
};

// The scripted fake (tests/fixtures/smtp_fake.py) serving one connection.
class ScriptedSMTP {
public:
    explicit ScriptedSMTP(const std::string& script, const std::string& host = "127.0.0.1");
    int port() const { return port_; }
    // What the client sent, once the fake has ended (or after a short wait).
    std::string transcript();

private:
    TempDir dir_;
    int port_ = 0;
    Process proc_;
};

// Redirects standard error (the process log) into a file while alive.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    std::string text();

private:
    TempDir dir_;
    int saved_ = -1;
    bool restored_ = false;
};

}  // namespace quillet::test
