// Shared set-up of the worker tests: a real database in a temporary folder,
// users with mailbox settings, and a configuration record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "db/database.hpp"
#include "support/tempdir.hpp"

namespace quillet::test {

inline constexpr const char* kSecret = "0123456789abcdef0123456789abcdef-worker-tests";

inline config::Config workerConfig() {
    config::Config cfg;
    cfg.Worker.SteadyStateBatchSize = 10;
    cfg.Worker.CatchUpBatchSize = 5;
    cfg.Worker.CatchUpCooldownSeconds = 0;
    // Idle sessions would start runs of their own; the tests of IDLE turn
    // it on.
    cfg.Worker.Idle = false;
    cfg.Folders = {.Important = "Important",
                   .Ecommerce = "eCommerce",
                   .Notifications = "Notifications",
                   .Finance = "Finance",
                   .Social = "Social",
                   .Other = "Other",
                   .Spam = "Spam"};
    return cfg;
}

inline std::unique_ptr<db::Database> openDatabase(const TempDir& dir, const std::string& secret = kSecret) {
    auto database = db::NewDatabase(dir.file("quillet.db"), secret);
    if (!database) throw std::runtime_error("open database: " + database.error().message());
    return std::move(*database);
}

// Creates a user and stores its mailbox settings (UserID filled in).
inline db::MailboxSettings addUser(db::Database& database, const std::string& email, db::MailboxSettings s) {
    auto user = database.CreateUser(email);
    if (!user) throw std::runtime_error("create user: " + user.error().message());
    s.UserID = user->ID;
    auto st = database.SaveMailboxSettings(s);
    if (!st) throw std::runtime_error("save settings: " + st.error().message());
    return s;
}

}  // namespace quillet::test
