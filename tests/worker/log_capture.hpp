// Captures the process log (standard error) of a test into a file, so the
// test can check the exact lines the worker wrote.
#pragma once

#include <string>
#include <vector>

namespace quillet::test {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every line written so far, without the date and time prefix.
    std::vector<std::string> lines() const;
    // How many lines so far start with prefix (after the time stamp).
    int count(const std::string& prefix) const;
    // Waits until count(prefix) >= n or the limit passes; true on success.
    bool waitFor(const std::string& prefix, int n = 1, int limitMs = 10000) const;

private:
    std::string path_;
    int savedFd_ = -1;
};

}  // namespace quillet::test
