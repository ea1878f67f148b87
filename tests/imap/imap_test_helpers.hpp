// Shared pieces of the IMAP tests: a Dovecot with one user and a Client
// for it with short time limits.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fixtures/dovecot.hpp"
#include "imap/imap.hpp"

namespace quillet::imap::testing {

inline constexpr Timeouts kShort{std::chrono::seconds(5), std::chrono::seconds(10)};

inline Config configFor(const test::Dovecot& d, bool tls, std::string user = "alice",
                        std::string password = "secret") {
    return Config{"localhost", tls ? d.imapsPort() : d.imapPort(), std::move(user), std::move(password), tls, {}};
}

// A Dovecot with the user alice/secret, trusted through SSL_CERT_FILE.
class DovecotTest : public ::testing::Test {
protected:
    explicit DovecotTest(test::Dovecot::Options options = {}) : dovecot(options) {
        dovecot.trustCa();
        dovecot.addUser("alice", "secret");
    }
    std::unique_ptr<Client> client(bool tls = true) { return NewClient(configFor(dovecot, tls), kShort); }

    test::Dovecot dovecot;
};

inline std::string simpleMessage(const std::string& subject, const std::string& from = "Alice <alice@example.com>",
                                 const std::string& body = "Hello.\r\n") {
    return "From: " + from + "\r\nTo: bob@example.org\r\nSubject: " + subject +
           "\r\nMessage-ID: <" + std::to_string(std::hash<std::string>{}(subject)) +
           "@example.com>\r\nDate: Mon, 01 Jan 2001 00:00:00 +0000\r\n\r\n" + body;
}

}  // namespace quillet::imap::testing
