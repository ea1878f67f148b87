// The scripted chat-completion server (tests/fixtures/fake_chat.py), started
// on a free loopback port for one test and stopped with it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "support/test_ca.hpp"

namespace quillet::test {

struct RecordedRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // exact bytes
    int peerPort = 0;  // the client's port: equal ports mean one connection
    int inFlight = 0;  // requests being answered when it arrived, itself included

    // The value of the first header with this name (any case), or "".
    std::string header(const std::string& name) const;
};

class FakeChat {
public:
    // rules: the "rules" array as JSON text; tls serves HTTPS with a
    // certificate from the test process's CA (caFile()).
    explicit FakeChat(const std::string& rules, bool tls = false);

    void setRules(const std::string& rules);
    std::string baseURL() const;
    std::string caFile() const { return serverCert().caFile; }
    std::vector<RecordedRequest> requests() const;

private:
    TempDir dir_;
    bool tls_;
    int port_;
    Process proc_;
};

}  // namespace quillet::test
