#include "ai/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/text.hpp"

namespace quillet::ai::detail {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Builds a JsonValue tree from nlohmann's SAX events. Containers on the
// stack stay put: only the innermost open one ever grows.
class TreeBuilder {
public:
    // Far beyond any real answer; keeps the tree's recursive destruction
    // shallow whatever a peer sends.
    static constexpr std::size_t kMaxDepth = 1000;

    using json = nlohmann::json;

    JsonValue root;
    std::string error;

    bool null() { return add(JsonValue{}); }
    bool boolean(bool b) {
        JsonValue v;
        v.kind = JsonValue::Kind::Bool;
        v.boolean = b;
        return add(std::move(v));
    }
    bool number_integer(json::number_integer_t n) {
        JsonValue v;
        v.kind = JsonValue::Kind::Integer;
        v.integer = n;
        return add(std::move(v));
    }
    bool number_unsigned(json::number_unsigned_t n) {
        JsonValue v;
        v.kind = JsonValue::Kind::Unsigned;
        v.unsignedValue = n;
        return add(std::move(v));
    }
    bool number_float(json::number_float_t, const std::string& raw) {
        JsonValue v;
        v.kind = JsonValue::Kind::Float;
        v.text = raw;
        return add(std::move(v));
    }
    bool string(std::string& s) {
        JsonValue v;
        v.kind = JsonValue::Kind::String;
        v.text = std::move(s);
        return add(std::move(v));
    }
    bool binary(json::binary_t&) { return false; }  // not produced by the text format
    bool start_object(std::size_t) { return open(JsonValue::Kind::Object); }
    bool key(std::string& k) {
        pendingKey_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(JsonValue::Kind::Array); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " tag.
        if (!error.empty() && error.front() == '[') {
            auto end = error.find("] ");
            if (end != std::string::npos) error.erase(0, end + 2);
        }
        return false;
    }

private:
    JsonValue* slot() {
        if (stack_.empty()) return &root;
        JsonValue* top = stack_.back();
        if (top->kind == JsonValue::Kind::Array) return &top->items.emplace_back();
        return &top->members.emplace_back(std::move(pendingKey_), JsonValue{}).second;
    }
    bool add(JsonValue v) {
        *slot() = std::move(v);
        return true;
    }
    bool open(JsonValue::Kind kind) {
        if (stack_.size() >= kMaxDepth) {
            error = fmt::format("exceeded max depth of {}", kMaxDepth);
            return false;
        }
        JsonValue* v = slot();
        v->kind = kind;
        stack_.push_back(v);
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    std::vector<JsonValue*> stack_;  // open containers, innermost last
    std::string pendingKey_;         // key of the next member of the open object
};

// The code unit of a "\uXXXX" escape starting at pos, or -1.
int escapedUnit(std::string_view s, std::size_t pos) {
    if (pos + 6 > s.size() || s[pos] != '\\' || s[pos + 1] != 'u') return -1;
    int v = 0;
    for (std::size_t k = pos + 2; k < pos + 6; ++k) {
        int d = hexValue(s[k]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// A lone UTF-16 surrogate escape reads as U+FFFD, as with invalid UTF-8
// bytes; the parser would otherwise refuse the whole text. Everything else
// is left for the parser to judge.
std::string replaceLoneSurrogates(std::string text) {
    if (text.find("\\u") == std::string::npos) return text;
    std::string out;
    out.reserve(text.size());
    bool inString = false;
    for (std::size_t i = 0; i < text.size();) {
        char c = text[i];
        if (!inString) {
            if (c == '"') inString = true;
            out += c;
            ++i;
            continue;
        }
        if (c == '"') {
            inString = false;
            out += c;
            ++i;
            continue;
        }
        if (c != '\\') {
            out += c;
            ++i;
            continue;
        }
        int unit = escapedUnit(text, i);
        if (unit < 0xD800 || unit > 0xDFFF) {
            // Not a surrogate: copy the escape (or the backslash and the
            // escaped character) as it stands.
            std::size_t len = unit >= 0 ? 6 : std::min<std::size_t>(2, text.size() - i);
            out.append(text, i, len);
            i += len;
            continue;
        }
        int low = unit <= 0xDBFF ? escapedUnit(text, i + 6) : -1;
        if (low >= 0xDC00 && low <= 0xDFFF) {
            out.append(text, i, 12);
            i += 12;
        } else {
            out += "\\ufffd";
            i += 6;
        }
    }
    return out;
}

}  // namespace

Result<JsonValue> parseJson(std::string_view text) {
    // The parser would skip a byte order mark; it is not white space, so the
    // text is not one JSON value alone.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return fail("parse error at line 1, column 1: syntax error while parsing value - unexpected byte order mark");
    }
    std::string valid = replaceLoneSurrogates(toValidUtf8(text));
    TreeBuilder builder;
    bool ok = nlohmann::json::sax_parse(valid.begin(), valid.end(), &builder,
                                        nlohmann::json::input_format_t::json, true);
    if (!ok) return fail(builder.error.empty() ? std::string("invalid JSON") : builder.error);
    return std::move(builder.root);
}

std::string describe(const JsonValue& v) {
    switch (v.kind) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Bool: return "bool";
    case JsonValue::Kind::Integer: return fmt::format("number {}", v.integer);
    case JsonValue::Kind::Unsigned: return fmt::format("number {}", v.unsignedValue);
    case JsonValue::Kind::Float: return "number " + v.text;
    case JsonValue::Kind::String: return "string";
    case JsonValue::Kind::Array: return "array";
    case JsonValue::Kind::Object: return "object";
    }
    return "value";
}

bool keyEquals(std::string_view key, std::string_view name) {
    std::size_t i = 0;
    for (char n : name) {
        if (i >= key.size()) return false;
        auto b = static_cast<unsigned char>(n);
        if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
        // Unicode case folding puts two non-ASCII letters in the classes of
        // ASCII ones: LONG S with s and KELVIN SIGN with k.
        if (b == 's' && key.substr(i, 2) == "\xC5\xBF") {
            i += 2;
            continue;
        }
        if (b == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
            i += 3;
            continue;
        }
        auto a = static_cast<unsigned char>(key[i]);
        if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
        if (a != b) return false;
        ++i;
    }
    return i == key.size();
}

Status decodeString(const JsonValue& v, std::string_view key, std::string& out) {
    if (v.kind == JsonValue::Kind::Null) return {};
    if (v.kind != JsonValue::Kind::String) {
        return fail(fmt::format("cannot read {} into string field \"{}\"", describe(v), key));
    }
    out = v.text;
    return {};
}

Status decodeInt(const JsonValue& v, std::string_view key, std::int64_t& out) {
    switch (v.kind) {
    case JsonValue::Kind::Null:
        return {};
    case JsonValue::Kind::Integer:
        out = v.integer;
        return {};
    case JsonValue::Kind::Unsigned:
        if (v.unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return fail(fmt::format("number {} overflows integer field \"{}\"", v.unsignedValue, key));
        }
        out = static_cast<std::int64_t>(v.unsignedValue);
        return {};
    default:
        return fail(fmt::format("cannot read {} into integer field \"{}\"", describe(v), key));
    }
}

std::string toValidUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t len = decodeUtf8(s, i, cp);
        if (len == 0) {
            out += kReplacement;
            ++i;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    return out;
}

Result<std::string> formatJsonNumber(double v) {
    if (std::isnan(v)) return fail("unsupported value: NaN");
    if (std::isinf(v)) return fail(v > 0 ? "unsupported value: +Inf" : "unsupported value: -Inf");
    double a = std::fabs(v);
    // Plain decimals in the usual range, exponent form for the very small
    // and very large.
    auto format = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific
                                                        : std::chars_format::fixed;
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, format);
    if (ec != std::errc()) return fail("unsupported value");
    std::string out(buf, end);
    if (format == std::chars_format::scientific) {
        // 1e-07 reads shorter as 1e-7.
        auto e = out.find('e');
        if (e != std::string::npos) {
            std::size_t digits = e + 2;
            while (digits + 1 < out.size() && out[digits] == '0') out.erase(digits, 1);
        }
    }
    return out;
}

}  // namespace quillet::ai::detail
