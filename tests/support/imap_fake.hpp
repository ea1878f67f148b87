// The scripted IMAP server (tests/fixtures/imap_fake.py) on a free port,
// listening once constructed and stopped when the object goes away. A
// script is the conversation as C:/S: lines (the language is described at
// the top of imap_fake.py), kept in the test beside its assertions.
#pragma once

#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace quillet::test {

struct ImapScript {
    std::string text;
};

class ImapFake {
public:
    explicit ImapFake(const ImapScript& script, const std::string& certName = "localhost");
    // The old way: a scenario named inside imap_fake.py.
    explicit ImapFake(const std::string& scenario, const std::string& certName = "localhost");

    int port() const { return port_; }
    // What the clients sent: "C<n> <line>" per line, "C<n> CONNECT" per
    // connection (see imap_fake.py).
    std::string logPath() const { return dir_.file("log"); }
    std::string log() const { return readFile(logPath()); }
    // The lines each connection sent, tags removed, in order.
    std::vector<std::vector<std::string>> sessions() const;
    // The server's own complaints, a script's mismatches among them.
    std::string stderrText() const { return readFile(dir_.file("stderr")); }

private:
    void start(const std::vector<std::string>& what, const std::string& certName);

    TempDir dir_;
    int port_ = 0;
    Process server_;
};

}  // namespace quillet::test
