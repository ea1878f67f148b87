// The lines of the IMAP server that our code reads itself (the tagged
// status and response code, from the connection log), delivered in pieces:
// the result must not depend on where the reads split.
#include <libetpan/libetpan.h>

#include "fuzz_input.hpp"
#include "imap/session.hpp"

namespace {

std::pair<std::string, std::string> examine(const std::vector<std::string_view>& pieces) {
    quillet::imap::detail::MailimapPtr raw(mailimap_new(0, nullptr));
    raw->imap_tag = 7;
    mailimap* m = raw.get();
    quillet::imap::Session session(std::move(raw), quillet::imap::Timeouts{});
    m->imap_logger(m, MAILSTREAM_LOG_TYPE_DATA_SENT, "7 NOOP\r\n", 8, m->imap_logger_context);
    for (std::string_view p : pieces) {
        m->imap_logger(m, MAILSTREAM_LOG_TYPE_DATA_RECEIVED, p.data(), p.size(), m->imap_logger_context);
    }
    return {session.lastTaggedStatus(), session.lastResponseCode()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    auto in = quillet::fuzz::text(data + 1, size - 1);
    if (examine({in}) != examine(quillet::fuzz::pieces(in, data[0]))) __builtin_trap();
    return 0;
}
