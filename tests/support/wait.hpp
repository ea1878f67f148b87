// Waiting for an event in a test, and counting what a log holds.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace quillet::test {

// Checks done every `every` until it holds or limit has passed; the answer
// that ended the wait (asking once more could catch a passing state).
inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(20),
                      std::chrono::milliseconds every = std::chrono::milliseconds(50)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool ok = false;
    while (!(ok = done()) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(every);
    return ok;
}

// How many times what occurs in text, overlapping ones included.
inline int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace quillet::test
