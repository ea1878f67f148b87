// Where the worker tests that file real mail start: a private Dovecot, the
// scripted chat service with the real classifier in front of it, and a
// database in a temporary folder. Targets that include this link
// quillet_fixture_dovecot and quillet_ai and build tests/ai/fake_chat.cpp
// (tests/ai on the include path).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "ai/ai.hpp"
#include "ai/classifier.hpp"
#include "fake_chat.hpp"
#include "fixtures/dovecot.hpp"
#include "imap/imap.hpp"
#include "support/tempdir.hpp"
#include "support/wait.hpp"
#include "worker/worker.hpp"
#include "worker/worker_fixture.hpp"

namespace quillet::test {

inline constexpr const char* kFileAllUnderOther = R"([{"content": "{\"folder\": \"Other\", \"score\": 70}"}])";

class SortingPeersTest : public ::testing::Test {
protected:
    explicit SortingPeersTest(const std::string& chatRules = kFileAllUnderOther, std::string prompt = "{subject}")
        : chat(chatRules), prompt_(std::move(prompt)) {}

    void SetUp() override {
        dovecot.trustCa();
        database = openDatabase(dir);
        api = ai::NewDeepSeekAPI({.apiKey = "k", .model = "m", .maxTokens = 10, .temperature = 0, .baseURL = chat.baseURL()});
        auto c = ai::NewClassifier(api, dir.write("prompt.txt", prompt_));
        ASSERT_TRUE(c.has_value()) << c.error().message();
        classifier = std::move(*c);
    }

    // Waits (20 s at most) until the user's current pass has ended; its
    // status then.
    static worker::Worker::PassStatus waitForPassEnd(worker::Worker& w, std::uint64_t userID) {
        (void)waitUntil([&] { return !w.passStatusOf(userID).running; }, std::chrono::seconds(20));
        return w.passStatusOf(userID);
    }

    TempDir dir;
    Dovecot dovecot;
    FakeChat chat;
    std::unique_ptr<db::Database> database;
    std::shared_ptr<ai::DeepSeekAPI> api;
    std::unique_ptr<ai::Classifier> classifier;

private:
    std::string prompt_;
};

// Builds the real IMAP clients of a worker's runs and counts them per login
// name: how many runs logged in to which mailbox.
class CountingClients {
public:
    std::function<std::unique_ptr<imap::Client>(imap::Config)> factory(
        imap::Timeouts timeouts = {.setup = std::chrono::seconds(10), .command = std::chrono::seconds(10)}) {
        return [this, timeouts](imap::Config c) {
            {
                std::lock_guard lk(mu_);
                ++runs_[c.User];
            }
            return imap::NewClient(std::move(c), timeouts);
        };
    }
    int runs(const std::string& login) {
        std::lock_guard lk(mu_);
        return runs_[login];
    }

private:
    std::mutex mu_;
    std::map<std::string, int> runs_;
};

}  // namespace quillet::test
