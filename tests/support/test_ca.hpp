// The test process's one throw-away CA and the server certificates it
// issues, made by tests/fixtures/make_test_ca.sh on first use (EC keys) and
// removed when the process ends. Every fake or real TLS peer the process
// starts shares them, so a test makes two cheap keys instead of two RSA
// keys per server. (CTest runs each test case as a process of its own.)
//
//   const auto& c = test::serverCert();          // localhost, 127.0.0.1, ::1
//   ::setenv("SSL_CERT_FILE", c.caFile.c_str(), 1);
//   ... --cert c.chainFile --key c.keyFile
//
// A test that needs a CA nobody trusts makes its own with the script.
// Thread safety: safe from any thread.
#pragma once

#include <string>

namespace quillet::test {

struct ServerCert {
    std::string caFile;     // the CA certificate (trust it)
    std::string certFile;   // the server certificate alone
    std::string chainFile;  // server certificate then CA
    std::string keyFile;    // the server's private key
};

// A certificate for dnsName (plus 127.0.0.1 and ::1) from the process's CA.
// Throws when the script fails.
const ServerCert& serverCert(const std::string& dnsName = "localhost");

}  // namespace quillet::test
