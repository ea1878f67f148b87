/*
 * Checks a handler's answer and turns it into the text that goes ahead of the body. The session
 * calls sendableHead first and swaps in a 500 when it fails; writeResponseHead relies on that and
 * checks nothing again. It goes over the fields twice, first to learn what the handler set, then
 * to copy them, so the server's own fields can follow without clashing. The outcome tells the
 * session how many body bytes to send and whether to wait for another request.
 */
#include "http/response_head.hpp"

#include <algorithm>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

#include "http/server.hpp"
#include "http/static_files.hpp"

namespace quillet::http {
namespace {

bool iequals(std::string_view a, std::string_view b) { return boost::beast::iequals(a, b); }

}  // namespace

bool sendableHead(const Response& r) {
    if (r.status < 0 || r.status > 999) return false;
    // One pass per field (find_first_of looks each character up in the set).
    auto has = [](std::string_view text, auto&& bad) {
        return std::any_of(text.begin(), text.end(), [&](char c) { return bad(c); });
    };
    // A colon or blank would blur where the name ends; values may hold both, so their set is
    // smaller.
    auto badInName = [](char c) { return c == ':' || c == '\r' || c == '\n' || c == '\0' || c == ' ' || c == '\t'; };
    auto badInValue = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
    for (const auto& [name, value] : r.headers.all()) {
        if (name.empty() || name.size() > kMaxFieldLength || value.size() > kMaxFieldLength) return false;
        if (has(name, badInName) || has(value, badInValue)) return false;
    }
    return true;
}

HeadOutcome writeResponseHead(const Response& r, const HeadContext& context, std::string& out) {
    HeadOutcome outcome{context.keepAlive, context.headRequest ? 0 : context.bodyLength};
    bool hasDate = false, hasType = false;
    for (const auto& [name, value] : r.headers.all()) {
        // The field itself is dropped below, so its effect is kept here; it can turn keepAlive
        // off, never on.
        if (iequals(name, "Connection") && iequals(value, "close")) outcome.keepAlive = false;
        hasDate = hasDate || iequals(name, "Date");
        hasType = hasType || iequals(name, "Content-Type");
    }

    out.clear();
    const auto code = static_cast<unsigned>(r.status);
    // Each quotient is one digit only for 0 to 999: 404 gives 4, 40 % 10 = 0 and 4, while 7
    // becomes 007.
    const char statusLine[] = {'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', static_cast<char>('0' + code / 100),
                               static_cast<char>('0' + code / 10 % 10), static_cast<char>('0' + code % 10), ' '};
    out.append(statusLine, sizeof statusLine);
    out.append(boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(code)));
    out.append("\r\n");
    auto field = [&out](std::string_view name, std::string_view value) {
        out.append(name);
        out.append(": ");
        out.append(value);
        out.append("\r\n");
    };
    for (const auto& [name, value] : r.headers.all()) {
        if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") || iequals(name, "Connection")) {
            continue;
        }
        field(name, value);
    }
    if (!hasDate) field("Date", context.date);
    const bool bodyAllowed = !(code / 100 == 1 || code == 204 || code == 304);
    if (bodyAllowed) {
        // The full length, not bodyToSend: HEAD for a 1200-byte page announces 1200 and sends 0.
        field("Content-Length", std::to_string(context.bodyLength));
        if (context.bodyInMemory && context.bodyLength > 0 && !hasType) field("Content-Type", detectContentType(r.body));
    } else {
        outcome.bodyToSend = 0;
    }
    if (!outcome.keepAlive) {
        // HTTP/1.1 stays open by default, so that case writes no field.
        field("Connection", "close");
    } else if (context.http10) {
        field("Connection", "keep-alive");
    }
    out.append("\r\n");
    return outcome;
}

}  // namespace quillet::http
