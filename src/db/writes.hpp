// Writes that more than one operation applies, alone or together with
// another in one commit, and the error texts that go with them.
#pragma once

#include <cstdint>

#include "db/backend.hpp"
#include "db/database.hpp"

namespace quillet::db {

inline constexpr const char* kCreateRecordFailed = "failed to create processed email record";
inline constexpr const char* kUpdateUIDFailed = "failed to update last processed UID";

// Inserts the record (ProcessedAt already set) and writes its new id back.
WriteFn insertProcessedEmailWrite(ProcessedEmail& email);
WriteFn updateLastProcessedUIDWrite(std::uint64_t userID, std::uint32_t uid);

}  // namespace quillet::db
