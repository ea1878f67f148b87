// Whole-file reading on an owned descriptor. Safe from any thread.
#pragma once

#include <string>

#include "common/error.hpp"

namespace quillet {

// The file's bytes. Fails with "open <path>: <reason>" or "read <path>:
// <reason>"; a directory opens but fails to read, so it is never taken for
// an empty file.
Result<std::string> readFile(const std::string& path);

}  // namespace quillet
