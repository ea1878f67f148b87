#include "db/crypto.hpp"

#include <array>
#include <memory>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/base64.hpp"
#include "common/handle.hpp"

namespace quillet::db::crypto {
namespace {

using CtxPtr = CHandle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

// OpenSSL's own reason for the last failure, falling back to the step name.
Error opensslError(std::string_view what) {
    // Takes the oldest error queued on this thread, then empties the queue so that leftovers are
    // not blamed for a later failure.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return Error(std::string(what));
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return Error(fmt::format("{}: {}", what, buf));
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Result<std::string> seal(std::string_view key, std::string_view plaintext) {
    // Tested before the key, so empty text succeeds with a key of any length; open does the same.
    if (plaintext.empty()) return std::string();
    if (key.size() != kKeySize) return fail(fmt::format("encryption key must be {} bytes", kKeySize));

    CtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return fail(opensslError("failed to create cipher context"));
    // One buffer holds all three parts. A 5-byte plaintext needs 12 + 5 + 16 = 33 bytes, which
    // become 44 Base64 characters.
    std::string sealed(kNonceSize + plaintext.size() + kTagSize, '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(sealed.data());
    // GCM must never see the same nonce twice under one key, as that would expose plaintext
    // relations and allow forged tags; without random bytes nothing is sealed.
    if (RAND_bytes(nonce, int(kNonceSize)) != 1) return fail(opensslError("failed to read random nonce"));
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), nonce) != 1) {
        return fail(opensslError("failed to set up AES-256-GCM"));
    }
    int len = 0;
    auto* body = nonce + kNonceSize;
    if (EVP_EncryptUpdate(ctx.get(), body, &len, bytes(plaintext), int(plaintext.size())) != 1) {
        return fail(opensslError("failed to encrypt"));
    }
    int tail = 0;
    // GCM adds no padding, so this step writes no further bytes and the tag belongs directly after
    // plaintext.size() bytes of ciphertext.
    if (EVP_EncryptFinal_ex(ctx.get(), body + len, &tail) != 1) return fail(opensslError("failed to encrypt"));
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize), body + plaintext.size()) != 1) {
        return fail(opensslError("failed to read authentication tag"));
    }
    return base64Encode(sealed);
}

Result<std::string> open(std::string_view key, std::string_view stored) {
    if (stored.empty()) return std::string();
    auto raw = base64Decode(stored);
    if (!raw) return fail(raw.error());
    if (key.size() != kKeySize) return fail(fmt::format("encryption key must be {} bytes", kKeySize));
    if (raw->size() < kNonceSize) return fail("ciphertext too short");
    // Fewer than a tag's bytes after the nonce can never authenticate.
    if (raw->size() < kNonceSize + kTagSize) return fail("message authentication failed");

    std::string_view all(*raw);
    std::string_view nonce = all.substr(0, kNonceSize);
    // The subtraction cannot wrap, because the size checks above guarantee room for nonce and tag.
    // 33 decoded bytes leave a 5-byte body; exactly 28 leave an empty one, whose tag is still
    // verified below.
    std::string_view body = all.substr(kNonceSize, all.size() - kNonceSize - kTagSize);
    // Copied into a string of its own because the OpenSSL control call takes a non-const pointer.
    std::string tag(all.substr(all.size() - kTagSize));

    CtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return fail(opensslError("failed to create cipher context"));
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) != 1) {
        return fail(opensslError("failed to set up AES-256-GCM"));
    }
    std::string plain(body.size(), '\0');
    int len = 0;
    if (!body.empty() && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                                           bytes(body), int(body.size())) != 1) {
        return fail("message authentication failed");
    }
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag.data()) != 1) {
        return fail(opensslError("failed to set authentication tag"));
    }
    int tail = 0;
    // The tag is compared here, so it must be set beforehand, and plain must not be returned until
    // this succeeds: the bytes decrypted so far are unauthenticated.
    if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &tail) != 1) {
        // The caller gets a fixed message, so OpenSSL's queue is emptied to keep this failure out
        // of a later opensslError.
        ERR_clear_error();
        return fail("message authentication failed");
    }
    return plain;
}

Result<std::string> randomHex(std::size_t n) {
    std::string raw(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), int(n)) != 1) {
        return fail(opensslError("failed to read random bytes"));
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (unsigned char c : raw) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

}  // namespace quillet::db::crypto
