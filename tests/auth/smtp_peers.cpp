/*
 * Starts the Python SMTP servers as child processes and captures standard error. Each object keeps
 * its files in its own temporary directory, through which the children hand back mail, transcripts
 * and logs. Both constructors return only once a port is known, and throw with the child's log
 * otherwise.
 */
#include "smtp_peers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace quillet::test {

Aiosmtpd::Aiosmtpd(bool tls, const std::string& refuseDomain) {
    std::filesystem::create_directories(dir_.file("mail"));
    std::vector<std::string> argv = {kPython, std::string(QUILLET_FIXTURES_DIR) + "/smtp_server.py",
                                     "--maildir", dir_.file("mail"), "--user", kSMTPUser,
                                     "--password", kSMTPPassword};
    if (tls) {
        const ServerCert& cert = serverCert();
        argv.insert(argv.end(), {"--cert", cert.chainFile, "--key", cert.keyFile});
    }
    if (!refuseDomain.empty()) argv.insert(argv.end(), {"--refuse-rcpt", refuseDomain});
    port_ = freePort();
    argv.insert(argv.end(), {"--port", std::to_string(port_)});
    proc_ = Process(argv, {}, dir_.file("server.log"));
    // The process exists before it listens, so a client connecting at once could be refused.
    if (!waitForPort(port_)) throw std::runtime_error("aiosmtpd did not start: " + readFile(dir_.file("server.log")));
}

std::vector<nlohmann::json> Aiosmtpd::messages() const {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir_.file("mail"))) {
        if (e.path().extension() == ".json") files.push_back(e.path().string());
    }
    // Directory iteration has no defined order; sorting by path makes the result repeatable.
    std::sort(files.begin(), files.end());
    std::vector<nlohmann::json> out;
    for (const auto& f : files) out.push_back(nlohmann::json::parse(readFile(f)));
    return out;
}

ScriptedSMTP::ScriptedSMTP(const std::string& script, const std::string& host) {
    dir_.write("script.txt", script);
    proc_ = Process({kPython, std::string(QUILLET_FIXTURES_DIR) + "/smtp_fake.py", "--script",
                     dir_.file("script.txt"), "--transcript", dir_.file("transcript.txt"), "--port-file",
                     dir_.file("port"), "--host", host},
                    {}, dir_.file("fake.log"));
    // The fake reports its port through a file, so its appearance is the sign of readiness. The
    // steady clock keeps the 10 seconds independent of changes to the system time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(dir_.file("port"))) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("smtp_fake.py did not start: " + readFile(dir_.file("fake.log")));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    port_ = std::stoi(readFile(dir_.file("port")));
}

std::string ScriptedSMTP::transcript() {
    // Gives the fake time to end, so that its transcript is complete.
    proc_.wait(std::chrono::seconds(3));
    if (!std::filesystem::exists(dir_.file("transcript.txt"))) return {};
    return readFile(dir_.file("transcript.txt"));
}

StderrCapture::StderrCapture() {
    // Text buffered earlier belongs to the old target and must leave before the descriptor is
    // switched.
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(dir_.file("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
}

std::string StderrCapture::text() {
    // The first call ends the capture; later ones only read the file again.
    if (!restored_) {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        restored_ = true;
    }
    return readFile(dir_.file("stderr.txt"));
}

// Restores standard error if text was never called. The directory still exists here, as members
// are destroyed after this body.
StderrCapture::~StderrCapture() { (void)text(); }

}  // namespace quillet::test
