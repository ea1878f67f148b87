// The multipart/form-data reader: a Content-Type line, then the body.
#include "fuzz_input.hpp"
#include "http/message.hpp"

// Runs parseMultipartForm and drops its result, so only crashes and the like show up; input
// without a newline has no header line and is skipped.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto in = quillet::fuzz::text(data, size);
    auto nl = in.find('\n');
    if (nl == std::string_view::npos) return 0;
    quillet::http::Request r;
    r.headers.add("Content-Type", std::string(in.substr(0, nl)));
    r.body = std::string(in.substr(nl + 1));
    (void)quillet::http::parseMultipartForm(r);
    return 0;
}
