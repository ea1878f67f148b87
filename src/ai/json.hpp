// JSON reading and writing for the chat-completion exchange, where the exact
// token matters: a whole number must stay apart from 85.0 or 1e2, a key may
// occur twice in different case and the last one wins, and the request body
// has a fixed key order and escapes of its own. Internal to quillet_ai.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace quillet::ai::detail {

struct JsonMember;

// One parsed JSON value, keeping what a DOM would lose: the token kind of a
// number (with its text) and every object member in document order,
// duplicates included.
struct JsonValue {
    enum class Kind { Null, Bool, Integer, Unsigned, Float, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t integer = 0;    // Integer (negative numbers)
    std::uint64_t unsignedValue = 0;  // Unsigned (non-negative whole numbers)
    std::string text;            // String content, or the token text of a Float
    std::vector<JsonValue> items;                             // Array
    std::vector<JsonMember> members;  // Object
};

// One object member. A struct of its own, not a pair: a pair of a type still
// being defined cannot be a vector's element for every compiler.
struct JsonMember {
    std::string first;  // the key
    JsonValue second;   // the value
};

// Parses exactly one JSON value; white space around it is allowed, anything
// else (a byte order mark included) is an error. Invalid UTF-8 bytes and
// lone surrogate escapes read as U+FFFD.
Result<JsonValue> parseJson(std::string_view text);

// Name of a kind as the reasons say it ("string", "number 85.5", "object").
std::string describe(const JsonValue& v);

// Case-insensitive key matching: ASCII letters, plus the two non-ASCII
// letters that fold onto them (U+017F onto s, U+212A onto k).
bool keyEquals(std::string_view key, std::string_view name);

// Field decoders with the reader's rules: JSON null leaves the field as it
// is; any other kind than the field's own is an error naming the key.
Status decodeString(const JsonValue& v, std::string_view key, std::string& out);
Status decodeInt(const JsonValue& v, std::string_view key, std::int64_t& out);

// Each invalid UTF-8 byte replaced by U+FFFD.
std::string toValidUtf8(std::string_view s);

// The shortest decimal text that reads back as the same double (0.3, 1, 0,
// 1e-7); an error for NaN and the infinities.
Result<std::string> formatJsonNumber(double v);

}  // namespace quillet::ai::detail
