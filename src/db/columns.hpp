// How record fields become bound values and result columns become record
// fields: times as local-time text, booleans as 1 and 0, ids as integers.
// Shared by the queries of every table; free of any engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/time.hpp"
#include "db/backend.hpp"
#include "db/database.hpp"

namespace quillet::db {

SqlArg timeArg(const Time& t);
SqlArg timeArg(const std::optional<Time>& t);
SqlArg boolArg(bool b);
SqlArg idArg(std::uint64_t id);
// The stored kind of an error text: null without an error, else the kind's
// name (Unknown for None). kindCol reads it back: None without an error,
// Unknown for a null (a row from before kinds were kept) or a name it does
// not know.
SqlArg kindArg(const std::string& error, ErrorKind kind);
ErrorKind kindCol(const Row& row, int i, const std::string& error);

std::string textCol(const Row& row, int i);
std::int64_t intCol(const Row& row, int i);
bool boolCol(const Row& row, int i);
Result<std::optional<Time>> optTimeCol(const Row& row, int i);
Result<Time> timeCol(const Row& row, int i);

// users: the select list and the record read from it.
extern const char* const kUserColumns;
Result<User> readUser(const Row& row);

// mailbox_settings: every column but `id` in table order (the insert and
// update lists), their values from a record, the select list (`id` first)
// and the record read from it.
extern const std::vector<const char*> kSettingsDataColumns;
std::vector<SqlArg> settingsArgs(const MailboxSettings& s);
const std::string& settingsSelectList();
// INSERT of every data column, the id left to AUTOINCREMENT: a stale id in
// a record must not collide with another row.
const std::string& settingsInsertSql();
Result<MailboxSettings> readSettings(const Row& row);

}  // namespace quillet::db
