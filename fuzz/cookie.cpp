// The Cookie header reader: each input line is one Cookie header.
#include "fuzz_input.hpp"
#include "http/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto in = quillet::fuzz::text(data, size);
    quillet::http::Request r;
    while (!in.empty()) {
        auto nl = in.find('\n');
        r.headers.add("Cookie", std::string(in.substr(0, nl)));
        in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    }
    for (const char* name : {"quillet_session", "a", "", "=", "\""}) (void)r.cookie(name);
    return 0;
}
