// Request and response as the application's handlers see them.
//
// The server fills a Request from the wire (decoded path, raw query,
// headers, body) and sends the Response a handler fills. Both are used by
// one handler thread at a time; nothing here is shared between requests.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace quillet::http {

// Header names compare without regard to case; order of insertion is kept.
class Headers {
public:
    // First value of the header, if present.
    std::optional<std::string> get(std::string_view name) const;
    std::vector<std::string> values(std::string_view name) const;
    bool has(std::string_view name) const { return get(name).has_value(); }
    // Replaces every value of the header.
    void set(std::string name, std::string value);
    // Adds one more value (Set-Cookie).
    void add(std::string name, std::string value);
    void remove(std::string_view name);
    const std::vector<std::pair<std::string, std::string>>& all() const { return items_; }

private:
    std::vector<std::pair<std::string, std::string>> items_;
};

// Percent-encoding of a query value (space as "+", as HTML forms do).
std::string queryEscape(std::string_view s);
// Decodes "+" and %XX; nullopt on a malformed escape.
std::optional<std::string> queryUnescape(std::string_view s);

// Parsed form: every name with its values in the order sent.
using FormValues = std::map<std::string, std::vector<std::string>>;

class Request {
public:
    std::string method;     // as sent, case kept ("GET", "POST")
    std::string target;     // request-target as sent ("/verify?email=a%40b")
    std::string path;       // percent-decoded path ("/verify")
    std::string rawPath;    // escaped path as sent ("/verify")
    std::string rawQuery;   // query without "?" ("email=a%40b")
    Headers headers;
    std::string body;
    std::string remoteAddress;  // "127.0.0.1:53422"

    // Cookie value by name (first match), from the Cookie header(s).
    std::optional<std::string> cookie(std::string_view name) const;

    // First value of a form field: fields of a URL-encoded or multipart body
    // come before those of the query string. Empty when absent. The body is
    // parsed once, on first use; multipart bodies are bounded to 32 MiB.
    std::string formValue(std::string_view name) const;
    // The parsed body and query (body values first), for callers that need
    // to know whether a field was sent at all.
    const FormValues& form() const;
    // The query string's values alone.
    FormValues query() const;

    // Per-request slots for state that handlers and middlewares share
    // within one request (the decoded session, for instance).
    std::map<std::string, std::any, std::less<>>& locals() const { return locals_; }

private:
    mutable std::optional<FormValues> form_;
    mutable std::map<std::string, std::any, std::less<>> locals_;
};

// The fields of a multipart/form-data body alone (no query values, no file
// parts), or why the body cannot be read as one.
Result<FormValues> parseMultipartForm(const Request& r);

class Response {
public:
    int status = 200;
    Headers headers;
    std::string body;
    // When set, the body is streamed from this file (static files); the
    // server sends bytes [fileOffset, fileOffset + fileLength).
    std::string filePath;
    std::uint64_t fileOffset = 0;
    std::uint64_t fileLength = 0;

    // 303 See Other (or the given status) to a path of the same server.
    void redirect(std::string location, int code = 303);
    // Plain-text error: text/plain; charset=utf-8, nosniff, message + "\n".
    void plainError(int code, std::string_view message);
    // 200 text/html; charset=utf-8 with the given body.
    void html(std::string page);
    // Adds one Set-Cookie header.
    void addCookie(std::string setCookieValue) { headers.add("Set-Cookie", std::move(setCookieValue)); }
};

}  // namespace quillet::http
