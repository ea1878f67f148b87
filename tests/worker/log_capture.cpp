/*
 * Points file descriptor 2 at a temporary file for an object's lifetime, so whatever the process
 * writes to standard error lands there. The constructor keeps a duplicate of the old descriptor;
 * the destructor puts it back first, then replays the file to it and deletes the file. Reading
 * goes through lines(), which opens the file afresh and reads it from the start, so count() and
 * the polling waitFor() always see the whole log so far.
 */
#include "log_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace quillet::test {

LogCapture::LogCapture() {
    char tmpl[] = "/tmp/quillet-log-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error("mkstemp");
    path_ = tmpl;
    std::fflush(stderr);
    savedFd_ = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
}

LogCapture::~LogCapture() {
    std::fflush(stderr);
    ::dup2(savedFd_, 2);
    ::close(savedFd_);
    // Show what was captured, so a failing test still has its log.
    std::ifstream in(path_);
    std::string line;
    while (std::getline(in, line)) std::fprintf(stderr, "%s\n", line.c_str());
    ::unlink(path_.c_str());
}

std::vector<std::string> LogCapture::lines() const {
    std::fflush(stderr);
    std::vector<std::string> out;
    std::ifstream in(path_);
    std::string line;
    while (std::getline(in, line)) {
        // "2026/12/20 05:14:36 message": the stamp is 20 characters.
        out.push_back(line.size() >= 20 ? line.substr(20) : line);
    }
    return out;
}

int LogCapture::count(const std::string& prefix) const {
    int n = 0;
    for (const auto& l : lines()) {
        if (l.starts_with(prefix)) ++n;
    }
    return n;
}

bool LogCapture::waitFor(const std::string& prefix, int n, int limitMs) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (count(prefix) >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look after the deadline, so a line written during the final sleep still counts.
    return count(prefix) >= n;
}

}  // namespace quillet::test
