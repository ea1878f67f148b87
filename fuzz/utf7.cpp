// Modified UTF-7 mailbox names. What a name decodes to must encode to a
// name that decodes to it again. (Two adjacent encoded runs, "&...-&...-",
// still decode; their one-run encoding differs, so the check is on the
// decoded side.)
#include "fuzz_input.hpp"
#include "imap/encoding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto in = quillet::fuzz::text(data, size);
    if (auto name = quillet::imap::decodeMailboxName(in)) {
        auto back = quillet::imap::encodeMailboxName(*name);
        if (!back) __builtin_trap();
        auto again = quillet::imap::decodeMailboxName(*back);
        if (!again || *again != *name) __builtin_trap();
    }
    (void)quillet::imap::encodeMailboxName(in);
    return 0;
}
