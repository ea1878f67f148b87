/*
 * Holds the behaviour of HTTP messages: header lookup, cookies and form fields of a request, and
 * the ready-made answers of a response. Form fields flow from the body, through parseMultipart or
 * the query parser, into one map that Request::form builds on first use and formValue reads.
 * parseMultipartForm runs the same multipart parser but hands its error to the caller, where form
 * drops it.
 */
#include "http/message.hpp"

#include <algorithm>
#include <cctype>

#include "common/text.hpp"
#include "http/media_type.hpp"
#include "http/url.hpp"

namespace quillet::http {
namespace {

// Accepts visible ASCII except the separators, which are the characters an HTTP token may not
// contain.
bool isTokenChar(unsigned char c) {
    static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
    return c > 0x20 && c < 0x7f && kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
}

// Space, comma, semicolon, double quote, backslash and anything outside visible ASCII are refused,
// and Request::cookie then skips the whole pair.
bool isCookieValueChar(unsigned char c) {
    return c >= 0x21 && c < 0x7f && c != '"' && c != ';' && c != '\\' && c != ',';
}

// Values of a form body held in memory are bounded, so one request cannot
// make the process hold more than this on top of the body itself.
constexpr std::size_t kMaxMultipartMemory = 32u << 20;
// Counts all parts, uploads included, whereas the memory bound adds up only the values that are
// kept.
constexpr std::size_t kMaxMultipartParts = 1000;

// Parses a multipart/form-data body; file parts are left out, as they are
// not form values. On a malformed body or one over the bound nothing is
// added and the reason is returned.
Status parseMultipart(std::string_view body, const std::string& boundary, FormValues& out) {
    if (boundary.empty()) return fail("no multipart boundary param in Content-Type");
    if (boundary.size() > 70) return fail("multipart: boundary is longer than 70 characters");
    const std::string dash = "--" + boundary;
    // The line break before a boundary belongs to the delimiter, so a part's content ends without
    // it.
    const std::string delim = "\r\n" + dash;

    // The first delimiter may open the body or follow a preamble.
    std::size_t pos;
    if (body.substr(0, dash.size()) == dash) {
        pos = dash.size();
    } else {
        pos = body.find(delim);
        if (pos == std::string_view::npos) return fail("multipart: no opening boundary");
        pos += delim.size();
    }

    FormValues parsed;
    std::size_t used = 0, parts = 0;
    for (;;) {
        // At this point pos is just past a delimiter and at most body.size(), as substr requires.
        // Whatever follows the closing "--" is ignored.
        if (body.substr(pos, 2) == "--") break;  // closing delimiter
        // Transport padding, then the line break that ends the delimiter line.
        while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
        if (body.substr(pos, 2) != "\r\n") return fail("multipart: malformed boundary line");
        pos += 2;
        std::size_t headerEnd = body.find("\r\n\r\n", pos);
        std::size_t contentStart;
        std::string_view headerBlock;
        // The blank line comes at once here, so the search for "\r\n\r\n" above would find the end
        // of something later. Such a part has no disposition and is skipped below.
        if (body.substr(pos, 2) == "\r\n") {  // a part without headers
            headerBlock = {};
            contentStart = pos + 2;
        } else {
            if (headerEnd == std::string_view::npos) return fail("multipart: part headers do not end");
            headerBlock = body.substr(pos, headerEnd - pos);
            contentStart = headerEnd + 4;
        }
        std::size_t next = body.find(delim, contentStart);
        if (next == std::string_view::npos) return fail("multipart: unexpected end of body");
        std::string_view content = body.substr(contentStart, next - contentStart);
        // Moved on before the content is judged, so each continue below goes straight to the next
        // part.
        pos = next + delim.size();
        if (++parts > kMaxMultipartParts) return fail("multipart: too many parts");

        std::string disposition;
        while (!headerBlock.empty()) {
            std::size_t eol = headerBlock.find("\r\n");
            std::string_view line = headerBlock.substr(0, eol);
            headerBlock = eol == std::string_view::npos ? std::string_view{} : headerBlock.substr(eol + 2);
            std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) return fail("multipart: malformed part header");
            if (equalFoldAscii(trimBlanks(line.substr(0, colon)), "Content-Disposition")) {
                disposition = std::string(trimBlanks(line.substr(colon + 1)));
            }
        }
        MediaType cd = parseMediaType(disposition);
        if (cd.type != "form-data") continue;
        std::string name = cd.param("name");
        if (name.empty()) continue;
        // A part with a file name is an upload, not a form value.
        if (!cd.param("filename").empty()) continue;
        // Added up before the value is copied, so the part that would cross the bound is not
        // stored.
        used += content.size() + name.size();
        if (used > kMaxMultipartMemory) return fail("multipart: message too large");
        parsed[name].emplace_back(content);
    }
    // Merged only after the closing delimiter was seen, which keeps out untouched on failure.
    // Values go behind those already there under the same name.
    for (auto& [k, vs] : parsed) {
        auto& dst = out[k];
        for (auto& v : vs) dst.push_back(std::move(v));
    }
    return {};
}

}  // namespace

// ---- Headers ----

std::optional<std::string> Headers::get(std::string_view name) const {
    // The first match wins when a header occurs more than once; values returns them all, in order.
    for (const auto& [k, v] : items_) {
        if (equalFoldAscii(k, name)) return v;
    }
    return std::nullopt;
}

std::vector<std::string> Headers::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : items_) {
        if (equalFoldAscii(k, name)) out.push_back(v);
    }
    return out;
}

void Headers::set(std::string name, std::string value) {
    // Must come before name is moved from. All earlier entries of that name go, and the new one
    // lands at the end.
    remove(name);
    items_.emplace_back(std::move(name), std::move(value));
}

// Keeps entries of the same name, which headers such as Set-Cookie rely on.
void Headers::add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }

void Headers::remove(std::string_view name) {
    std::erase_if(items_, [&](const auto& kv) { return equalFoldAscii(kv.first, name); });
}

// ---- Request ----

std::optional<std::string> Request::cookie(std::string_view name) const {
    for (const std::string& header : headers.values("Cookie")) {
        std::string_view rest = header;
        while (!rest.empty()) {
            std::size_t semi = rest.find(';');
            std::string_view pair = trimBlanks(rest.substr(0, semi));
            // Advanced before the checks, so a continue moves on to the next pair instead of
            // looping on this one.
            rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
            std::size_t eq = pair.find('=');
            if (eq == std::string_view::npos) continue;
            std::string_view key = pair.substr(0, eq);
            std::string_view value = pair.substr(eq + 1);
            // An invalid pair is passed over, not treated as the answer, so a later valid cookie
            // of the same name can still be found. Unlike header names, cookie names are compared
            // case-sensitively.
            if (key.empty() || !std::all_of(key.begin(), key.end(), [](char c) {
                    return isTokenChar(static_cast<unsigned char>(c));
                })) {
                continue;
            }
            // The size test keeps a lone quote from counting as both ends; it then fails the
            // character check below.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            if (!std::all_of(value.begin(), value.end(), [](char c) {
                    return isCookieValueChar(static_cast<unsigned char>(c));
                })) {
                continue;
            }
            if (key == name) return std::string(value);
        }
    }
    return std::nullopt;
}

// Parses once and keeps the result, so changes to body, headers or rawQuery after the first call
// are not seen. That first call writes form_ although the method is const, so it must not run on
// two threads at once.
const FormValues& Request::form() const {
    if (form_) return *form_;
    FormValues values;
    // Bodies carry form fields only for the methods that send them.
    if (method == "POST" || method == "PUT" || method == "PATCH") {
        MediaType ct = parseMediaType(headers.get("Content-Type").value_or(""));
        if (ct.type == "application/x-www-form-urlencoded") {
            parseQueryInto(body, values);
        } else if (ct.type == "multipart/form-data") {
            // A malformed body adds no fields; parseMultipartForm tells why.
            (void)parseMultipart(body, ct.param("boundary"), values);
        }
    }
    FormValues fromQuery;
    parseQueryInto(rawQuery, fromQuery);
    // Query values go behind the body's. With a=1 in the body and a=2 in the query, `a` holds 1
    // and 2, and formValue returns 1.
    for (auto& [k, vs] : fromQuery) {
        auto& dst = values[k];
        for (auto& v : vs) dst.push_back(std::move(v));
    }
    form_ = std::move(values);
    return *form_;
}

// Parses the body afresh on each call, whatever the method, and leaves out query values, unlike
// Request::form.
Result<FormValues> parseMultipartForm(const Request& r) {
    MediaType ct = parseMediaType(r.headers.get("Content-Type").value_or(""));
    if (ct.type != "multipart/form-data") return fail("request Content-Type isn't multipart/form-data");
    FormValues values;
    if (auto parsed = parseMultipart(r.body, ct.param("boundary"), values); !parsed) return fail(parsed.error());
    return values;
}

// A field that is absent and one sent empty both give an empty string; use form to tell them
// apart.
std::string Request::formValue(std::string_view name) const {
    const FormValues& f = form();
    auto it = f.find(std::string(name));
    if (it == f.end() || it->second.empty()) return {};
    return it->second.front();
}

// Parsed anew on each call and without body fields, so a value here surely came from the URL.
FormValues Request::query() const {
    FormValues out;
    parseQueryInto(rawQuery, out);
    return out;
}

// ---- Response ----

void Response::redirect(std::string location, int code) {
    // Sets only the status and Location; a body or file path set earlier stays.
    status = code;
    headers.set("Location", std::move(location));
}

void Response::plainError(int code, std::string_view message) {
    status = code;
    headers.set("Content-Type", "text/plain; charset=utf-8");
    // Tells browsers to keep to text/plain, so a message that contains markup is not rendered as a
    // page.
    headers.set("X-Content-Type-Options", "nosniff");
    body.assign(message);
    body.push_back('\n');
    // Clears a file chosen earlier, so the response carries only the message.
    filePath.clear();
}

// Sets status 200 itself, so a page with another status must set it after this call.
void Response::html(std::string page) {
    status = 200;
    headers.set("Content-Type", "text/html; charset=utf-8");
    body = std::move(page);
    filePath.clear();
}

}  // namespace quillet::http
