// Writes that more than one operation applies, alone or together with
// another in one commit, and the error texts that go with them.
#pragma once

#include <cstdint>
#include <optional>

#include "db/backend.hpp"
#include "db/database.hpp"
#include "db/read_cache.hpp"

namespace quillet::db {

inline constexpr const char* kCreateRecordFailed = "failed to create processed email record";
inline constexpr const char* kUpdateUIDFailed = "failed to update last processed UID";

// Inserts the record (ProcessedAt already set) and writes its new id back.
WriteFn insertProcessedEmailWrite(ProcessedEmail& email);
// The same, first reading into *before the state of the message's latest
// record so far (for the kept dashboard view); before null: no read.
WriteFn insertProcessedEmailWrite(ProcessedEmail& email, std::optional<RecordState>* before);
// The state of the record's message, taken from the record just inserted
// (its ID and ProcessedAt set); part of every record's write.
WriteFn messageStateWrite(const ProcessedEmail& email);
WriteFn updateLastProcessedUIDWrite(std::uint64_t userID, std::uint32_t uid);
// record, then the user's move intent removed, in one write (intentID 0:
// record alone).
WriteFn completeIntentWrite(WriteFn record, std::uint64_t userID, std::uint64_t intentID);

}  // namespace quillet::db
