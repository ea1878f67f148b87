// Modified UTF-7 mailbox names. The decoder accepts only the canonical form,
// so a name it accepts must encode back to exactly the same wire text.
#include "fuzz_input.hpp"
#include "imap/encoding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto in = quillet::fuzz::text(data, size);
    if (auto name = quillet::imap::decodeMailboxName(in)) {
        auto back = quillet::imap::encodeMailboxName(*name);
        if (!back || *back != in) __builtin_trap();
    }
    (void)quillet::imap::encodeMailboxName(in);
    return 0;
}
