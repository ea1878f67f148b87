// The session cookie check. The first byte chooses what the rest is: a
// cookie value as a browser would send it (the signature check), or a
// payload signed here with the same key (the reading behind it).
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "auth/session.hpp"
#include "common/base64.hpp"
#include "fuzz_input.hpp"

namespace {

const std::string kSecret(32, 'k');

std::string sign(std::string_view payload) {
    std::string signedPart = quillet::base64Encode(payload, quillet::kBase64Url);
    std::string macInput = std::string(quillet::auth::kSessionCookieName) + "|" + signedPart;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()),
         reinterpret_cast<const unsigned char*>(macInput.data()), macInput.size(), mac, &len);
    return signedPart + "." +
           quillet::base64Encode(std::string_view(reinterpret_cast<const char*>(mac), len), quillet::kBase64Url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    auto in = quillet::fuzz::text(data + 1, size - 1);
    static const quillet::auth::SessionManager sessions(kSecret);
    std::string cookie = data[0] & 1 ? sign(in) : std::string(in);
    auto values = sessions.decode(cookie);
    if (values) {
        // What was read is what encoding it again gives back.
        auto again = sessions.encode(*values, quillet::Time::now());
        if (!again) __builtin_trap();
        auto back = sessions.decode(*again);
        if (!back || *back != *values) __builtin_trap();
    }
    quillet::http::Request r;
    r.headers.add("Cookie", std::string(quillet::auth::kSessionCookieName) + "=" + cookie);
    (void)sessions.GetUserEmail(r);
    return 0;
}
