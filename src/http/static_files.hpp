// Static files from a directory under a URL prefix: content types,
// conditional (If-Modified-Since) and single range requests, index.html or
// a listing for directories. Names never reach outside the directory, by
// ".." or by a symbolic link.
//
// The handler keeps no state between requests; it is safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "http/router.hpp"

namespace quillet::http {

// Serves root (taken relative to the working directory when relative, and
// resolved on every request) for paths beginning with prefix ("/static/").
// Files are streamed through Response::filePath, not read into memory.
Handler staticFileHandler(std::filesystem::path root, std::string prefix);

// Content type by a file name's extension ("style.css"); empty if unknown.
std::string contentTypeByExtension(std::string_view fileName);
// Content type guessed from the first bytes of a content (up to 512 used):
// a few well-known formats, else text/plain or application/octet-stream.
std::string detectContentType(std::string_view data);

}  // namespace quillet::http
