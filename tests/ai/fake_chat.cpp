/*
 * Runs a scripted chat server as a Python child process and exchanges files with it in a temporary
 * directory. Rules go in through one JSON file, and the requests received come back through
 * another with one JSON object per line. The constructor writes the rules before starting the
 * process and returns only once the port answers.
 */
#include "fake_chat.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <strings.h>

namespace quillet::test {

// Header names compare without case, as in HTTP. The first match wins, and an absent header gives
// the same empty string as an empty one.
std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (::strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return {};
}

FakeChat::FakeChat(const std::string& rules, bool tls) : tls_(tls), port_(freePort()) {
    setRules(rules);
    std::vector<std::string> argv{kPython, std::string(QUILLET_FIXTURES_DIR) + "/fake_chat.py",
                                  "--port", std::to_string(port_), "--script", dir_.file("rules.json"),
                                  "--record", dir_.file("requests.jsonl")};
    if (tls_) {
        const ServerCert& cert = serverCert();
        argv.insert(argv.end(), {"--cert", cert.chainFile, "--key", cert.keyFile});
    }
    proc_ = Process(argv, {}, dir_.file("server.log"));
    // The log is put into the exception because it holds the server's own account of why it failed
    // to start.
    if (!waitForPort(port_)) throw std::runtime_error("fake chat server did not start: " + readFile(dir_.file("server.log")));
}

// The argument is the text of a JSON array and is pasted in unchecked: "[]" becomes {"rules": []}.
void FakeChat::setRules(const std::string& rules) {
    // Written aside and renamed, so the server never reads half a file.
    std::string tmp = dir_.write("rules.json.tmp", "{\"rules\": " + rules + "}");
    std::filesystem::rename(tmp, dir_.file("rules.json"));
}

std::string FakeChat::baseURL() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// Reads the record from the start on each call, so the result covers earlier requests too.
std::vector<RecordedRequest> FakeChat::requests() const {
    std::vector<RecordedRequest> out;
    std::istringstream in(readFile(dir_.file("requests.jsonl")));
    std::string line;
    while (std::getline(in, line)) {
        auto j = nlohmann::json::parse(line);
        RecordedRequest r;
        r.method = j["method"];
        r.path = j["path"];
        for (auto& h : j["headers"]) r.headers.emplace_back(h[0], h[1]);
        std::string hex = j["body_hex"];
        // Two hex digits make one byte, so "7b7d" becomes "{}"; hex lets bodies that are not valid
        // text survive the JSON record.
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            r.body += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        }
        r.peerPort = j["peer_port"];
        r.inFlight = j.value("in_flight", 0);
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace quillet::test
