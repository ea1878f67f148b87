// Path and query text helpers shared by the server, the router and the
// static files. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace quillet::http {

// Decodes %XX in a path ("+" stays "+"); nullopt on a malformed escape.
std::optional<std::string> pathUnescape(std::string_view s);

// Escapes a decoded path for a Location header or a link: keeps "/",
// unreserved characters and the sub-delimiters a path may carry.
std::string pathEscape(std::string_view s);

// Canonical form of a request path: "" -> "/", a leading "/" added, "."
// and ".." resolved, doubled slashes folded, a trailing "/" kept.
std::string cleanPath(std::string_view p);

// Parses "a=1&b=2" into values in order sent; malformed pairs are skipped.
void parseQueryInto(std::string_view query, FormValues& out);

}  // namespace quillet::http

namespace quillet::http {

// Splits a request-target (origin form "/p?q", absolute form
// "http://h/p?q", or "*") into req.path (decoded), rawPath and rawQuery,
// and sets req.target. False for a target that is not one of those forms
// or whose path has a malformed escape.
bool parseTarget(std::string_view target, Request& req);

}  // namespace quillet::http
