/*
 * Starts a Python IMAP server for a test and turns its log into per-connection command lists. Both
 * constructors go through start(), which returns only after the server's ready file exists, so a
 * constructed object can be connected to at once. Script, log, ready file and error output share
 * one temporary directory, and sessions() parses the log afresh on each call.
 */
#include "support/imap_fake.hpp"

#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/test_ca.hpp"

namespace quillet::test {

ImapFake::ImapFake(const ImapScript& script, const std::string& certName) {
    start({"--script", dir_.write("script", script.text)}, certName);
}

ImapFake::ImapFake(const std::string& scenario, const std::string& certName) { start({scenario}, certName); }

void ImapFake::start(const std::vector<std::string>& what, const std::string& certName) {
    const ServerCert& cert = serverCert(certName);
    port_ = freePort();
    std::vector<std::string> argv = {kPython, QUILLET_FIXTURES_DIR "/imap_fake.py", "--port", std::to_string(port_),
                                     "--cert", cert.chainFile, "--key", cert.keyFile, "--log", dir_.file("log"),
                                     "--ready", dir_.file("ready")};
    argv.insert(argv.end(), what.begin(), what.end());
    server_ = Process(argv, {}, dir_.file("stderr"));
    // The ready file is written once the port listens.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // A server that dies early ends the wait at once instead of using up the 20 seconds.
    while (!std::filesystem::exists(dir_.file("ready")) && server_.running() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!std::filesystem::exists(dir_.file("ready"))) {
        throw std::runtime_error("fake IMAP server did not start: " + readFile(dir_.file("stderr")));
    }
}

std::vector<std::vector<std::string>> ImapFake::sessions() const {
    std::map<int, std::vector<std::string>> by;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);) {
        // "C12 a1 NOOP" gives connection 12 and, with the tag cut off, "NOOP".
        auto sp = line.find(' ');
        int n = std::stoi(line.substr(1, sp - 1));
        std::string rest = line.substr(sp + 1);
        // Creates an empty entry, so a client that connected and sent nothing still counts as a
        // session.
        if (rest == "CONNECT") {
            by[n];
            continue;
        }
        if (rest == "EOF" || rest == "DROPPED" || rest.starts_with("CLOSED")) continue;
        auto tagEnd = rest.find(' ');
        by[n].push_back(tagEnd == std::string::npos ? rest : rest.substr(tagEnd + 1));
    }
    std::vector<std::vector<std::string>> out;
    // The map is keyed by number, so connection 10 follows 9, not 1.
    for (auto& [n, cmds] : by) out.push_back(cmds);
    return out;
}

}  // namespace quillet::test
