/*
 * Converts between bytes and base64 text, with one Base64Form steering both directions. Encoding
 * has OpenSSL produce the standard padded text, then edits it to the form; decoding gathers six
 * bits per character and checks the length and leftover bits once the digits end.
 */
#include "common/base64.hpp"

#include <cstdint>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace quillet {
namespace {

std::unexpected<Error> illegalAt(std::size_t pos) {
    return fail(fmt::format("illegal base64 data at input byte {}", pos));
}

// Where the "=" run starting at p is acceptable for the form.
bool validPadding(std::string_view in, std::size_t p, Base64Padding padding) {
    if (in.substr(p).find_first_not_of('=') != std::string_view::npos) return false;
    if (padding == Base64Padding::Tolerated) return true;
    // Required: one or two "=" completing the last quantum.
    std::size_t rem = p % 4;
    // "TQ==" has p = 2 and rem = 2, so its size must be 4. With rem 0 or 1 there is no quantum
    // that padding could complete.
    return rem >= 2 && in.size() == p + (4 - rem);
}

}  // namespace

int base64Digit(char c, char c62, char c63) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == c62) return 62;
    if (c == c63) return 63;
    return -1;
}

std::string base64Encode(std::string_view bytes, const Base64Form& form) {
    // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
    // appends: 4 bytes need 9. The resize to n drops the NUL.
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    if (form.padding == Base64Padding::None) {
        while (!out.empty() && out.back() == '=') out.pop_back();
    }
    if (form.c62 != '+' || form.c63 != '/') {
        for (char& c : out) {
            if (c == '+') c = form.c62;
            else if (c == '/') c = form.c63;
        }
    }
    return out;
}

Result<std::string> base64Decode(std::string_view in, const Base64Form& form) {
    std::string out;
    out.reserve(in.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t i = 0;
    for (; i < in.size(); ++i) {
        char c = in[i];
        if (c == '=' && form.padding != Base64Padding::None) {
            if (!validPadding(in, i, form.padding)) {
                // In the tolerant form only what follows the run can be wrong.
                if (form.padding == Base64Padding::Required) return illegalAt(i);
                return illegalAt(in.find_first_not_of('=', i));
            }
            break;
        }
        int d = base64Digit(c, form.c62, form.c63);
        if (d < 0) return illegalAt(i);
        acc = (acc << 6) | static_cast<std::uint32_t>(d);
        bits += 6;
        // bits counts the low bits of acc not yet written. "TQ" gives 19 and 16, so acc is 1232
        // with 12 bits: 1232 >> 4 is 77, 'M', and 4 bits remain.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    std::size_t digits = i;
    if (form.padding == Base64Padding::Required && in.size() % 4 != 0) return illegalAt(in.size());
    // A single leftover digit holds 6 bits, too few for a byte; the tolerant form drops it.
    if (form.padding != Base64Padding::Tolerated && digits % 4 == 1) return illegalAt(in.size());
    // "TR" leaves 4 bits of value 1 and is refused at offset 1, since "TQ" already encodes the
    // same byte.
    if (form.canonicalTail && bits > 0 && (acc & ((1u << bits) - 1)) != 0) return illegalAt(digits - 1);
    return out;
}

}  // namespace quillet
