// The URL-encoded form reader, in a body and in a query string, and the
// escapes it is built on.
#include "fuzz_input.hpp"
#include "http/message.hpp"
#include "http/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto in = quillet::fuzz::text(data, size);
    quillet::http::Request r;
    r.method = "POST";
    r.headers.add("Content-Type", "application/x-www-form-urlencoded");
    r.body = std::string(in);
    r.rawQuery = std::string(in);
    (void)r.form();
    (void)r.query();
    // What is escaped reads back as it was.
    if (auto v = quillet::http::queryUnescape(in)) {
        auto back = quillet::http::queryUnescape(quillet::http::queryEscape(*v));
        if (!back || *back != *v) __builtin_trap();
    }
    if (auto v = quillet::http::pathUnescape(in)) {
        auto back = quillet::http::pathUnescape(quillet::http::pathEscape(*v));
        if (!back || *back != *v) __builtin_trap();
    }
    return 0;
}
