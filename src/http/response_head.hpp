// The head of an answer as the server sends it: the status line, the
// handler's fields in its order, then what the server adds (Date,
// Content-Length, a guessed Content-Type, Connection). Written as text in
// one pass, so the head goes out with the body in one send; its bytes are
// those Beast's serializer makes for the same message (response_head_test).
// Pure functions; safe from any thread. Internal to quillet_http.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace quillet::http {

// Whether the handler's answer can be sent as it is: a status of three
// digits at most, and fields Beast could hold (kMaxFieldLength) without a
// line break or NUL that would split the answer. Otherwise the handler is
// at fault (an address echoed into a Location, say) and the answer is a 500.
bool sendableHead(const Response& r);

// What the connection knows of an answer beyond the handler's Response.
struct HeadContext {
    // The body's length: of Response::body, or of the file range sent.
    std::uint64_t bodyLength = 0;
    // The body is Response::body (not a file): when it is not empty and the
    // handler set no Content-Type, one is guessed from it.
    bool bodyInMemory = true;
    // The Date field, when the handler set none (HttpDateCache's text).
    std::string_view date;
    // The request and the server let the connection stay open.
    bool keepAlive = true;
    // The request was HTTP/1.0: staying open is said outright.
    bool http10 = false;
    // The request was HEAD: the head says the body's length, none is sent.
    bool headRequest = false;
};

struct HeadOutcome {
    // The connection stays open: false also when the handler said
    // "Connection: close".
    bool keepAlive = true;
    // How much of the body follows the head: none for HEAD, and none for a
    // status without a body (1xx, 204, 304), whose head has no Content-Length.
    std::uint64_t bodyToSend = 0;
};

// Writes r's head into out (replacing what it held). The handler's
// Content-Length, Transfer-Encoding and Connection fields are the server's
// to say and left out. r must be sendableHead.
HeadOutcome writeResponseHead(const Response& r, const HeadContext& context, std::string& out);

}  // namespace quillet::http
