// A request as the server reads it: Beast's parser with the server's limits,
// then our part (target, headers, path, cookies, form, query).
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "fuzz_input.hpp"
#include "http/message.hpp"
#include "http/url.hpp"

namespace bhttp = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(60 * 1024);
    parser.body_limit(1024 * 1024);
    parser.eager(true);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(data, size), ec);
    if (ec || !parser.is_done()) return 0;
    auto& msg = parser.get();
    quillet::http::Request req;
    req.method = std::string(msg.method_string());
    if (!quillet::http::parseTarget(msg.target(), req)) return 0;
    for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(msg.body());
    // A clean path is its own clean form.
    std::string clean = quillet::http::cleanPath(req.path);
    if (quillet::http::cleanPath(clean) != clean) __builtin_trap();
    (void)req.cookie("quillet_session");
    (void)req.form();
    (void)req.query();
    (void)req.headers.get("Content-Type");
    return 0;
}
