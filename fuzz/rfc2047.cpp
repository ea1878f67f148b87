// Encoded words in envelope fields.
#include "common/text.hpp"
#include "fuzz_input.hpp"
#include "imap/encoding.hpp"

// Runs decodeEncodedWords on the raw input and drops the result, looking only for crashes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)quillet::imap::decodeEncodedWords(quillet::fuzz::text(data, size));
    return 0;
}
